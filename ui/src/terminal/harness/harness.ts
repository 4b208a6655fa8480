// The pane's output path on a real terminal, for the browser tests: output
// is decoded and batched exactly as a pane does it.
import "@xterm/xterm/css/xterm.css";
import { Terminal } from "@xterm/xterm";
import { bytesToBase64 } from "../../lib/base64";
import { OutputBatcher } from "../outputBatcher";

const term = new Terminal({ cols: 100, rows: 30, scrollback: 100 });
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

Object.assign(window, {
  feed,
  stats: () => ({ frames, parsedWrites, parsedBytes, held: batcher.heldBytes }),
  lastLine: () => term.buffer.active.getLine(term.buffer.active.cursorY - 1)?.translateToString(true) ?? "",
});
