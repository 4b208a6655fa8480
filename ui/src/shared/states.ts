import type { ConnectionState } from "../terminal/types";

export const STATE_LABELS: Readonly<Record<ConnectionState, string>> = Object.freeze({
  DISCONNECTED: "Disconnected",
  RESOLVING: "Resolving host…",
  CONNECTING: "Connecting…",
  HANDSHAKE: "Negotiating…",
  HOST_VERIFY: "Verifying host key…",
  AUTHENTICATING: "Authenticating…",
  READY: "Connected",
  CLOSING: "Closing…",
  FAILED: "Failed",
});

export function stateLabel(state: ConnectionState): string {
  return STATE_LABELS[state] ?? state;
}

const CONNECTING: ReadonlySet<string> = new Set(["RESOLVING", "CONNECTING", "HANDSHAKE", "HOST_VERIFY", "AUTHENTICATING"]);

export function isConnectingState(state: string): boolean {
  return CONNECTING.has(state);
}
