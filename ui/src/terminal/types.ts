// What a session streams to its pane, and the profile fields the pane reads.

export type ConnectionState =
  | "DISCONNECTED"
  | "RESOLVING"
  | "CONNECTING"
  | "HANDSHAKE"
  | "HOST_VERIFY"
  | "AUTHENTICATING"
  | "READY"
  | "CLOSING"
  | "FAILED";

export type ZmodemEvent =
  | { kind: "started"; direction: "upload" | "download" }
  | { kind: "uploadRequested" }
  | { kind: "fileStarted"; name: string; size: number | null }
  | { kind: "progress"; name: string; bytes: number; total: number | null }
  | { kind: "fileCompleted"; name: string; path: string | null; bytes: number }
  | { kind: "fileSkipped"; name: string; reason: string }
  | { kind: "finished"; direction: "upload" | "download" }
  | { kind: "failed"; reason: string }
  | { kind: "cancelled" };

export type SessionEvent =
  | { type: "state"; state: ConnectionState }
  | { type: "output"; data: string }
  | { type: "hostKeyPrompt"; requestId: string; host: string; port: number; algorithm: string; fingerprint: string }
  | {
      type: "hostKeyMismatch";
      host: string;
      port: number;
      algorithm: string;
      fingerprint: string;
      known: { host: string; port: number; algorithm: string; fingerprint: string; addedAt: number }[];
    }
  | { type: "failed"; code: string; message: string; retryable: boolean }
  | { type: "exited"; exitCode: number | null }
  | { type: "reconnecting"; attempt: number; maxAttempts: number; delaySecs: number }
  | { type: "notice"; message: string }
  | { type: "zmodem"; event: ZmodemEvent }
  | { type: "logging"; path: string };

export type AuthConfig = { kind: "password" } | { kind: "publicKey"; keyPath: string } | { kind: "agent" };

export interface Profile {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth: AuthConfig;
  environment: string;
  group: string | null;
  favorite: boolean;
  notes: string;
  tags: string[];
  jumpProfileId: string | null;
  downloadDir: string | null;
  logSession: boolean;
  autoReconnect: boolean;
  credentialRef: string | null;
  createdAt?: number;
  updatedAt?: number;
  lastConnectedAt?: number | null;
}

/** The stored profile's fields copied one to one into a draft. */
export function draftOf(p: Profile) {
  return {
    id: p.id,
    name: p.name,
    host: p.host,
    port: p.port,
    username: p.username,
    auth: p.auth,
    environment: p.environment,
    group: p.group,
    favorite: p.favorite,
    notes: p.notes,
    tags: p.tags,
    jumpProfileId: p.jumpProfileId,
    downloadDir: p.downloadDir,
    logSession: p.logSession,
    autoReconnect: p.autoReconnect,
  };
}

export interface ZmodemRecord {
  direction: "upload" | "download" | null;
  awaitingFiles: boolean;
  file: string | null;
  bytes: number;
  total: number | null;
  completed: string[];
}

export const EMPTY_ZMODEM: ZmodemRecord = Object.freeze({
  direction: null,
  awaitingFiles: false,
  file: null,
  bytes: 0,
  total: null,
  completed: [],
}) as ZmodemRecord;
