// The release notes the page carries, the version order, and which notes the What's new dialog
// shows: once per version, from the version after the last one seen up to the running one.
import { firstUse } from "../lib/firstUse";

export interface ReleaseNote {
  version: string;
  highlights: string[];
}

/** Newest first. */
export const RELEASE_NOTES: readonly ReleaseNote[] = Object.freeze([
  {
    version: "1.0.0",
    highlights: [
      "Sessions organised as Project › Environment › Module, with PROD banners, coloured tabs, quick connect (user@host) and a new start page.",
      'Containers (Ctrl+Shift+P → "Containers"): Kubernetes pods and Docker containers on any connected server — logs, describe, shell, restart.',
      "Second-person approval for risky production actions, with an authenticator-app code (Settings → Second-person approval).",
      "Remote desktop (RDP or VNC) through an SSH session, network tools (ping, port check, DNS, traceroute), and in-app updates.",
      "Pageant keys, a password prompt for jump hosts, and snippets and highlighting rules in workspace export.",
    ],
  },
  {
    version: "0.11.0-beta.1",
    highlights: [
      "Audit trail (shield icon): connections, MultiExec runs, confirmed production commands, host keys and tunnels, with CSV export.",
      "Session recordings (play icon): replay logged sessions with speed control, a seek bar and search.",
      "Host monitor in the status bar: CPU, memory, disk and response time of the active SSH server (switch on with one click).",
      "Serial (COM) and Telnet sessions (plug icon).",
    ],
  },
  {
    version: "0.10.0-beta.1",
    highlights: [
      "Command palette: Ctrl+Shift+P to open anything by typing.",
      "Snippets (Ctrl+Shift+S) and MultiExec (Ctrl+Shift+M) with canary and batch runs.",
      "Production guard: risky commands and multi-line pastes on PROD sessions ask first.",
      "Errors, warnings and success words are highlighted in terminal output; triggers can alert you.",
    ],
  },
]);

/** The local-storage key of the version whose What's new the user last closed. */
export const LAST_SEEN_VERSION_KEY = "maravelkin.lastSeenVersion";

const preRelease = firstUse(() => new Intl.Collator(undefined, { numeric: true }));

function parts(v: string): { numbers: number[]; pre: string | undefined } {
  let text = v.trim();
  if (text.startsWith("v")) text = text.slice(1);
  const [core, pre] = text.split("-");
  const numbers = (core ?? "").split(".").map((piece) => {
    const n = Number(piece);
    return piece.trim() !== "" && Number.isFinite(n) ? n : 0;
  });
  return { numbers, pre };
}

/** −1, 0 or 1: a against b, by the first three numbers, then the pre-release part (a release
 *  is above its pre-releases; pre-releases compare with their digit runs as numbers). */
export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    const d = (x.numbers[i] ?? 0) - (y.numbers[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  if (x.pre === y.pre) return 0;
  if (x.pre !== undefined) {
    if (y.pre === undefined) return -1;
    const c = preRelease().compare(x.pre, y.pre);
    return c === 0 ? 0 : c < 0 ? -1 : 1;
  }
  return 1;
}

/** The notes to show for the running version: none when the last seen one is not lower;
 *  without a last seen version only the running version's own entry. */
export function releaseNotesToShow(lastSeen: string | null, running: string, notes: readonly ReleaseNote[] = RELEASE_NOTES): ReleaseNote[] {
  if (lastSeen !== null) {
    if (compareVersions(lastSeen, running) >= 0) return [];
    return notes.filter((n) => compareVersions(n.version, running) <= 0 && compareVersions(n.version, lastSeen) > 0);
  }
  return notes.filter((n) => n.version === running);
}
