// The pane's output path on a real terminal, for the browser tests: output
// is decoded and batched exactly as a pane does it.
import "@xterm/xterm/css/xterm.css";
import { Terminal } from "@xterm/xterm";
import { bytesToBase64 } from "../../lib/base64";
import { OutputBatcher } from "../outputBatcher";

// ?scrollback=N keeps N lines above the screen (100 when not given).
const scrollback = Number(new URLSearchParams(location.search).get("scrollback") ?? 100);
const term = new Terminal({ cols: 100, rows: 30, scrollback });
term.open(document.getElementById("term")!);
let frames = 0;
let parsedWrites = 0;
let parsedBytes = 0;
const batcher = new OutputBatcher({
  write: (bytes, done) =>
    term.write(bytes, () => {
      parsedWrites += 1;
      parsedBytes += bytes.length;
      done();
    }),
  requestFrame: (cb) =>
    requestAnimationFrame(() => {
      frames += 1;
      cb();
    }),
  cancelFrame: (id) => cancelAnimationFrame(id),
  setTimer: (cb, ms) => window.setTimeout(cb, ms),
  clearTimer: (id) => window.clearTimeout(id),
});

/** Pushes n output messages of size bytes each, one per task, as a channel
 *  delivers them. */
function feed(n: number, size: number): Promise<void> {
  const line = new TextEncoder().encode("0123456789abcdef".repeat(4) + "\r\n");
  const chunk = new Uint8Array(size);
  for (let i = 0; i < size; i++) chunk[i] = line[i % line.length];
  const message = bytesToBase64(chunk);
  return new Promise((resolve) => {
    let sent = 0;
    const next = () => {
      batcher.pushBase64(message);
      if (++sent < n) setTimeout(next, 0);
      else resolve();
    };
    next();
  });
}

/** Pushes numbered lines ("line 000000" to count - 1, CR LF after each) as
 *  output messages of chunk bytes each, perTask of them in each task. */
function feedLines(count: number, chunk: number, perTask: number): Promise<void> {
  let text = "";
  for (let i = 0; i < count; i++) text += `line ${String(i).padStart(6, "0")}\r\n`;
  const bytes = new TextEncoder().encode(text);
  const messages: string[] = [];
  for (let at = 0; at < bytes.length; at += chunk) messages.push(bytesToBase64(bytes.subarray(at, at + chunk)));
  return new Promise((resolve) => {
    let sent = 0;
    const next = () => {
      for (let i = 0; i < perTask && sent < messages.length; i++) batcher.pushBase64(messages[sent++]);
      if (sent < messages.length) setTimeout(next, 0);
      else resolve();
    };
    next();
  });
}

Object.assign(window, {
  feed,
  feedLines,
  stats: () => ({ frames, parsedWrites, parsedBytes, held: batcher.heldBytes }),
  lines: () => {
    const buffer = term.buffer.active;
    return [...Array(buffer.length).keys()].map((y) => buffer.getLine(y)?.translateToString(true) ?? "");
  },
  lastLine: () => term.buffer.active.getLine(term.buffer.active.cursorY - 1)?.translateToString(true) ?? "",
});
