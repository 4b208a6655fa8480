// Shared by the pages: the recorded bridge frames to replay, a pump that hands
// them over one per task, as a socket's messages arrive, and the reporting.
import "@xterm/xterm/css/xterm.css";

const params = new URLSearchParams(location.search);

/** Loads the renderer named by ?renderer= into an opened terminal (the DOM renderer when none). */
export async function useRenderer(term: import("@xterm/xterm").Terminal): Promise<void> {
  if (params.get("renderer") !== "webgl") return;
  const { WebglAddon } = await import("@xterm/addon-webgl");
  term.loadAddon(new WebglAddon());
}

/** The time a replay took and the text the terminal shows at its end, which
 *  must be the same in both pages. */
export interface Replay {
  ms: number;
  screen: string;
}

/** The rows the terminal shows, one line each. */
export function screenText(term: import("@xterm/xterm").Terminal): string {
  const buffer = term.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < term.rows; y++) rows.push(buffer.getLine(buffer.viewportY + y)?.translateToString(true) ?? "");
  return rows.join("\n");
}

/** The recorded frames: the WebSocket text frames of one SSH session's output
 *  (bench_terminal_output --record), one per line, channel id 1. */
export async function loadFrames(): Promise<string[]> {
  const text = await (await fetch("/frames.txt")).text();
  return text.split("\n").filter((l) => l.length > 0);
}

/** Calls each(i) for i = 0..n-1, one per task. */
export function pump(n: number, each: (i: number) => void, done: () => void): void {
  const ch = new MessageChannel();
  let i = 0;
  ch.port1.onmessage = () => {
    each(i++);
    if (i < n) ch.port2.postMessage(0);
    else done();
  };
  ch.port2.postMessage(0);
}

/** With ?report=NAME (engines without a driver): runs the bench on load and
 *  posts its result to the server. */
export function reportWhenAsked(run: () => Promise<unknown>): void {
  const name = params.get("report");
  if (!name) return;
  window.addEventListener("load", async () => {
    let body: string;
    try {
      body = JSON.stringify({ ok: true, value: await run() });
    } catch (e) {
      body = JSON.stringify({ ok: false, error: String(e) });
    }
    await fetch(`/result?name=${encodeURIComponent(name)}`, { method: "POST", body });
  });
}

declare global {
  interface Window {
    runBench: () => Promise<unknown>;
  }
}
