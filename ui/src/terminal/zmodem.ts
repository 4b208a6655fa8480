import { formatSize, percentOf } from "./format";
import { EMPTY_ZMODEM, type ZmodemEvent, type ZmodemRecord } from "./types";

export interface ZmodemStep {
  /** The record after the event; null when the transfer is over. */
  record: ZmodemRecord | null;
  /** A grey line to write after CR LF, if any. */
  line?: string;
}

/** Applies one ZMODEM event to the pane's transfer record. */
export function applyZmodem(current: ZmodemRecord | null, ev: ZmodemEvent): ZmodemStep {
  const r = current ?? EMPTY_ZMODEM;
  switch (ev.kind) {
    case "started":
      return { record: { ...r, direction: ev.direction, awaitingFiles: false } };
    case "uploadRequested":
      return { record: { ...r, direction: "upload", awaitingFiles: true } };
    case "fileStarted":
      return { record: { ...r, file: ev.name, bytes: 0, total: ev.size } };
    case "progress":
      return { record: { ...r, file: ev.name, bytes: ev.bytes, total: ev.total } };
    case "fileCompleted": {
      const size = formatSize(ev.bytes);
      const line = ev.path !== null && ev.path !== undefined
        ? `[ZMODEM] ${ev.name} — ${size} saved to ${ev.path}`
        : `[ZMODEM] ${ev.name} — ${size} sent`;
      return { record: { ...r, completed: [...r.completed, ev.name] }, line };
    }
    case "fileSkipped":
      return { record: r, line: `[ZMODEM] skipped ${ev.name}: ${ev.reason}` };
    case "finished":
      return { record: null };
    case "failed":
      return { record: null, line: `[ZMODEM] transfer failed: ${ev.reason}` };
    case "cancelled":
      return { record: null, line: "[ZMODEM] transfer cancelled" };
    default:
      return { record: current };
  }
}

/** The banner text of a running transfer (not while files are awaited). */
export function zmodemBannerText(r: ZmodemRecord): string {
  let text = `ZMODEM ${r.direction === "upload" ? "upload" : "download"}`;
  if (r.file !== null) text += `: ${r.file}`;
  text += ` — ${formatSize(r.bytes)}`;
  if (r.total !== null) text += ` / ${formatSize(r.total)}`;
  return text;
}

export function zmodemPercent(r: ZmodemRecord): number {
  return percentOf(r.bytes, r.total) ?? 0;
}
