// xterm.js alone: the bytes of each recorded frame (decoded before the clock
// starts) written straight to the terminal.
import { Terminal } from "@xterm/xterm";
import { base64ToBytes } from "../../../ui/src/lib/base64";
import { loadFrames, pump, type Replay, reportWhenAsked, screenText, useRenderer } from "./common";

window.runBench = async () => {
  const chunks = (await loadFrames()).map((f) => base64ToBytes(JSON.parse(f).data.data as string));
  const term = new Terminal({ cols: 120, rows: 40, scrollback: 10000 });
  term.open(document.getElementById("term")!);
  await useRenderer(term);
  return new Promise<Replay>((resolve) => {
    const start = performance.now();
    let left = chunks.length;
    pump(
      chunks.length,
      (i) =>
        term.write(chunks[i], () => {
          if (--left === 0) resolve({ ms: performance.now() - start, screen: screenText(term) });
        }),
      () => undefined,
    );
  });
};
reportWhenAsked(() => window.runBench());
