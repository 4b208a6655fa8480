// The terminal pane's output path: the channel's base64 output messages are
// decoded and handed to the pane's batcher, which writes to a terminal made
// with the pane's options.
import { Terminal } from "@xterm/xterm";
import { base64ToBytes, bytesToBase64 } from "../../../ui/src/lib/base64";
import { OutputBatcher } from "../../../ui/src/terminal/outputBatcher";
import { CREATE_OPTIONS, terminalOptions } from "../../../ui/src/terminal/themes";
import { DEFAULT_SETTINGS } from "../../../ui/src/shared/settings";
import { makeChunks, pump } from "./common";

window.runBench = () =>
  new Promise<number>((resolve) => {
    // Encoding is the core's work: done before the clock starts.
    const messages = makeChunks().map((c) => ({ type: "output", data: bytesToBase64(c) }));
    const look = { ...DEFAULT_SETTINGS.terminal, scrollback: 10000 };
    const term = new Terminal({ ...CREATE_OPTIONS, ...terminalOptions(look, "dark"), cols: 120, rows: 40 });
    term.open(document.getElementById("term")!);
    let delivered = false;
    const batcher = new OutputBatcher({
      write: (bytes, done) => term.write(bytes, done),
      requestFrame: (cb) => requestAnimationFrame(cb),
      cancelFrame: (id) => cancelAnimationFrame(id),
      setTimer: (cb, ms) => window.setTimeout(cb, ms),
      clearTimer: (id) => window.clearTimeout(id),
      onWritten: () => {
        if (delivered && batcher.heldBytes === 0) resolve(performance.now() - start);
      },
    });
    const start = performance.now();
    pump(
      messages.length,
      (i) => batcher.push(base64ToBytes(messages[i].data)),
      () => {
        delivered = true;
      },
    );
  });
