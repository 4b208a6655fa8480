// xterm.js alone: each chunk written straight to the terminal.
import { Terminal } from "@xterm/xterm";
import { makeChunks, pump } from "./common";

window.runBench = () =>
  new Promise<number>((resolve) => {
    const chunks = makeChunks();
    const term = new Terminal({ cols: 120, rows: 40, scrollback: 10000 });
    term.open(document.getElementById("term")!);
    const start = performance.now();
    let left = chunks.length;
    pump(
      chunks.length,
      (i) =>
        term.write(chunks[i], () => {
          if (--left === 0) resolve(performance.now() - start);
        }),
      () => undefined,
    );
  });
