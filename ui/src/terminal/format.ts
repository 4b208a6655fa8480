// Texts the pane writes or shows itself.

const UNITS = ["KB", "MB", "GB", "TB"];

/** Byte counts as the pane shows them: "512 B", "1.5 KB", "120 MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value < 100 ? value.toFixed(1) : value.toFixed(0);
  return `${shown} ${UNITS[unit]}`;
}

/** The rounded share of bytes in total, at most 100; null without a total. */
export function percentOf(bytes: number, total: number | null | undefined): number | null {
  if (total === null || total === undefined) return null;
  if (total <= 0) return 100;
  return Math.min(100, Math.round((bytes / total) * 100));
}

const ESC = "\x1b";

/** A line the pane writes into the terminal itself: grey, ending in CR LF,
 *  and starting on a fresh line unless told otherwise. */
export function greyLine(text: string, freshLine = true): string {
  return `${freshLine ? "\r\n" : ""}${ESC}[90m${text}${ESC}[0m\r\n`;
}

/** The line written where output was thrown away because the terminal fell
 *  too far behind. */
export function skippedLine(bytes: number): string {
  return `[${formatSize(bytes)} of output skipped — the terminal fell behind]`;
}

/** What a pane shows when the page lost its connection to the application's core, which then
 *  closed the session: no output of it could reach this page again. */
export const CONNECTION_LOST_TEXT =
  "This session was closed because the window lost its connection to Maravelkin's background service.";
export const CONNECTION_LOST_LINE = "[session closed — the window lost its connection to Maravelkin]";

export function endedLine(exitCode: number | null | undefined): string {
  const code = exitCode === null || exitCode === undefined ? "" : ` — exit code ${exitCode}`;
  return `[session ended${code}]`;
}

export function reconnectBannerText(delaySecs: number, attempt: number, maxAttempts: number): string {
  return `Connection lost — reconnecting in ${delaySecs}s (attempt ${attempt} of ${maxAttempts})`;
}

/** The reason shown with a jump host's password prompt: the core's message
 *  with its first character in upper case and a full stop appended. */
export function jumpSecretReason(message: string): string {
  if (message === "") return ".";
  return `${message.charAt(0).toUpperCase()}${message.slice(1)}.`;
}

/** Host as the host-key dialogs show it: alone on port 22, else host:port. */
export function hostDisplay(host: string, port: number): string {
  return port === 22 ? host : `${host}:${port}`;
}

/** user@host, with :port unless the port is 22. */
export function profileAddress(p: { username: string; host: string; port: number }): string {
  return `${p.username}@${p.host}${p.port === 22 ? "" : `:${p.port}`}`;
}
