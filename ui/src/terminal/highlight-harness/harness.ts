// Output highlighting on a real terminal, for the browser tests: every write is scanned after
// it was parsed, as a pane does it; the clock is the test's own.
import "@xterm/xterm/css/xterm.css";
import { type IDecorationOptions, Terminal } from "@xterm/xterm";
import { DEFAULT_HIGHLIGHTS, type HighlightRule } from "../../shared/highlight";
import { PaneHighlighter } from "../highlighter";

const term = new Terminal({ cols: 80, rows: 10, scrollback: 1000, allowProposedApi: true });
term.open(document.getElementById("term")!);

// Every decoration registered, with its marker, so the test can see what is painted now.
const painted: { options: IDecorationOptions }[] = [];
const register = term.registerDecoration.bind(term);
term.registerDecoration = (options) => {
  painted.push({ options });
  return register(options);
};

let clock = 0;
const triggers: string[] = [];
const highlighter = new PaneHighlighter(term, (pattern, line) => triggers.push(`${pattern}|${line}`), () => clock);
highlighter.compile(DEFAULT_HIGHLIGHTS);

Object.assign(window, {
  write: (text: string) => new Promise<void>((done) => term.write(text, () => (highlighter.scan(), done()))),
  setRules: (rules: HighlightRule[]) => highlighter.compile(rules),
  advance: (ms: number) => (clock += ms),
  triggers: () => triggers,
  /** What is painted now: "line:column+width=background". */
  painted: () =>
    painted
      .filter((p) => !p.options.marker.isDisposed)
      .map((p) => `${p.options.marker.line}:${p.options.x}+${p.options.width}=${p.options.backgroundColor}`),
});
