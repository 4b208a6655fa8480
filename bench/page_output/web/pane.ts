// The page's own output path: each recorded frame's text goes to the page's
// bridge client, which parses it and hands the message to the session's
// channel; the pane's handler decodes the output into the pane's batcher,
// which writes to a terminal made with the pane's options, its overview ruler
// and the default highlight rules, scanned after each parsed write.
import { Terminal } from "@xterm/xterm";
import { Bridge } from "../../../ui/src/api/bridge";
import { Channel } from "../../../ui/src/api/channel";
import { DEFAULT_LIMITS, OutputBatcher } from "../../../ui/src/terminal/outputBatcher";
import { PaneHighlighter, writeAndScan } from "../../../ui/src/terminal/highlighter";
import { OverviewRuler } from "../../../ui/src/terminal/ruler";
import { CREATE_OPTIONS, terminalOptions } from "../../../ui/src/terminal/themes";
import { DEFAULT_SETTINGS } from "../../../ui/src/shared/settings";
import { loadFrames, pump, type Replay, reportWhenAsked, screenText, useRenderer } from "./common";

window.runBench = async () => {
  const frames = await loadFrames();
  const look = { ...DEFAULT_SETTINGS.terminal, scrollback: 10000 };
  const term = new Terminal({ ...CREATE_OPTIONS, ...terminalOptions(look, "dark"), cols: 120, rows: 40 });
  term.open(document.getElementById("term")!);
  await useRenderer(term);
  const highlighter = new PaneHighlighter(term, () => {}, undefined, new OverviewRuler(term));
  highlighter.compile(DEFAULT_SETTINGS.highlights);
  const bridge = new Bridge(null);
  const channel = new Channel<{ type: string; data?: string }>();
  void bridge.invoke("ssh_connect", { onEvent: channel }); // gives the channel id 1; never answered here
  return new Promise<Replay>((resolve) => {
    let delivered = false;
    const batcher = new OutputBatcher({
      write: writeAndScan(term, highlighter),
      requestFrame: (cb) => requestAnimationFrame(cb),
      cancelFrame: (id) => cancelAnimationFrame(id),
      setTimer: (cb, ms) => window.setTimeout(cb, ms),
      clearTimer: (id) => window.clearTimeout(id),
      onWritten: () => {
        if (delivered && batcher.heldBytes === 0) resolve({ ms: performance.now() - start, screen: screenText(term) });
      },
      // The replay arrives faster than any terminal parses: the pane's limits, but no output
      // thrown away, so the pane renders every byte the bare terminal does.
    }, { ...DEFAULT_LIMITS, maxBacklogBytes: Number.POSITIVE_INFINITY });
    channel.onmessage = (m) => {
      if (m.type === "output") batcher.pushBase64(m.data as string);
    };
    const start = performance.now();
    pump(
      frames.length,
      (i) => bridge.receive(frames[i]),
      () => {
        delivered = true;
      },
    );
  });
};
reportWhenAsked(() => window.runBench());
