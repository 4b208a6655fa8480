import { EnvBadge, stateLabel } from "../shared";
import type { ConnectionState, Profile } from "../terminal/types";
import type { LocalShell } from "./Dashboard";
import type { PaneSpec, PaneStatus } from "./tabs";

export interface StatusBarProps {
  pane?: PaneSpec;
  status?: PaneStatus;
  profile?: Profile;
  shell?: LocalShell;
  version?: string;
  runningTransfers: number;
}

const PARITY: Record<string, string> = { none: "N", odd: "O", even: "E" };

/** The port summary of a serial pane: "COM3 · 9600 8N1". */
export function serialSummary(c: { port: string; baudRate: number; dataBits: number; parity: string; stopBits: number }): string {
  return `${c.port} · ${c.baudRate} ${c.dataBits}${PARITY[c.parity] ?? "N"}${c.stopBits}`;
}

function kindLabel(pane: PaneSpec, shell?: LocalShell): string {
  switch (pane.kind) {
    case "ssh":
      return "SSH";
    case "serial":
      return "Serial";
    case "telnet":
      return "Telnet";
    default:
      return shell?.label ?? "Local";
  }
}

/** Describes the active pane's connection. */
export function StatusBar({ pane, status, profile, shell, version, runningTransfers }: StatusBarProps) {
  const environment = pane?.kind === "ssh" ? (profile?.environment ?? pane.environment) : undefined;
  return (
    <footer className="statusbar" aria-label="Session status">
      {pane === undefined ? (
        <span>No active session</span>
      ) : (
        <>
          {environment && (
            <span>
              <EnvBadge env={environment} />
            </span>
          )}
          <span>{kindLabel(pane, shell)}</span>
          {pane.kind === "serial" && pane.serial && <span>{serialSummary(pane.serial)}</span>}
          {pane.kind === "telnet" && pane.telnet && (
            <span>
              {pane.telnet.host}:{pane.telnet.port} · unencrypted
            </span>
          )}
          {profile && (
            <span>
              {profile.username}@{profile.host}:{profile.port}
              {profile.jumpProfileId ? " (via jump host)" : ""}
            </span>
          )}
          <span aria-live="polite" data-testid="pane-state">
            {status ? stateLabel(status.state as ConnectionState) : ""}
          </span>
          {status?.size && (
            <span data-testid="pane-size">
              {status.size.cols}×{status.size.rows}
            </span>
          )}
          <span>xterm-256color</span>
          <span>UTF-8</span>
        </>
      )}
      <span className="grow" />
      {runningTransfers > 0 && (
        <span>
          {runningTransfers} transfer{runningTransfers === 1 ? "" : "s"} running
        </span>
      )}
      <span>Offline-first · v{version ?? "…"}</span>
    </footer>
  );
}
