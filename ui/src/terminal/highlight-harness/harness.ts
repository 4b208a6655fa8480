// Output highlighting on a real terminal, for the browser tests: every write is scanned after
// it was parsed, as a pane does it; the clock is the test's own.
import "@xterm/xterm/css/xterm.css";
import { type IDecorationOptions, Terminal } from "@xterm/xterm";
import { DEFAULT_HIGHLIGHTS, type HighlightRule } from "../../shared/highlight";
import { PaneHighlighter } from "../highlighter";
import { OverviewRuler } from "../ruler";

const term = new Terminal({ cols: 80, rows: 10, scrollback: 1000, allowProposedApi: true, theme: { overviewRulerBorder: "#123456" } });
term.open(document.getElementById("term")!);
const ruler = new OverviewRuler(term);

// Every decoration registered, with its marker, so the test can see what is painted now.
const painted: { options: IDecorationOptions }[] = [];
const register = term.registerDecoration.bind(term);
term.registerDecoration = (options) => {
  painted.push({ options });
  return register(options);
};

// A second terminal of the same size whose scans are never given the written bytes, so it
// always reads the lines back: what it paints is what the first must paint.
const readBack = new Terminal({ cols: 80, rows: 10, scrollback: 1000, allowProposedApi: true });
readBack.open(document.getElementById("read-back")!);
const readBackPainted: IDecorationOptions[] = [];
const registerReadBack = readBack.registerDecoration.bind(readBack);
readBack.registerDecoration = (options) => {
  readBackPainted.push(options);
  return registerReadBack(options);
};
const readBackHighlighter = new PaneHighlighter(readBack, () => {});
readBackHighlighter.compile(DEFAULT_HIGHLIGHTS);
const encoder = new TextEncoder();
const shown = (list: IDecorationOptions[]) =>
  list.filter((o) => !o.marker.isDisposed).map((o) => `${o.marker.line}:${o.x}+${o.width}=${o.backgroundColor}`);

let clock = 0;
const triggers: string[] = [];
const highlighter = new PaneHighlighter(term, (pattern, line) => triggers.push(`${pattern}|${line}`), () => clock, ruler);
highlighter.compile(DEFAULT_HIGHLIGHTS);

Object.assign(window, {
  write: (text: string) => new Promise<void>((done) => term.write(text, () => (highlighter.scan(), done()))),
  /** Writes to both terminals, as bytes: the first scans with them, the other reads back. */
  writeBoth: (text: string) => {
    const bytes = encoder.encode(text);
    return Promise.all([
      new Promise<void>((done) => term.write(bytes, () => (highlighter.scan(bytes), done()))),
      new Promise<void>((done) => readBack.write(bytes, () => (readBackHighlighter.scan(), done()))),
    ]);
  },
  setRules: (rules: HighlightRule[]) => (highlighter.compile(rules), readBackHighlighter.compile(rules)),
  readBackPainted: () => shown(readBackPainted),
  plainScans: () => highlighter.plainScans,
  advance: (ms: number) => (clock += ms),
  frames: (n: number) => new Promise<void>((done) => {
    const next = (left: number) => (left === 0 ? done() : requestAnimationFrame(() => next(left - 1)));
    next(n);
  }),
  rulerPaints: () => ruler.paints,
  rulerIdle: () => ruler.idle,
  rulerShown: () => getComputedStyle(document.querySelector("canvas.xterm-decoration-overview-ruler")!).display !== "none",
  /** The ruler's canvas rows (device pixels, top first) whose pixel at column x is the colour
   *  #rrggbb; x counts from the right when negative. */
  rulerRows: (x: number, hex: string) => {
    const canvas = document.querySelector<HTMLCanvasElement>("canvas.xterm-decoration-overview-ruler")!;
    const ctx = canvas.getContext("2d")!;
    const col = x < 0 ? canvas.width + x : x;
    const data = ctx.getImageData(col, 0, 1, canvas.height).data;
    const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const rows: number[] = [];
    for (let y = 0; y < canvas.height; y++) {
      if (data[y * 4] === want[0] && data[y * 4 + 1] === want[1] && data[y * 4 + 2] === want[2] && data[y * 4 + 3] === 255) rows.push(y);
    }
    return { rows, height: canvas.height };
  },
  triggers: () => triggers,
  /** What is painted now: "line:column+width=background". */
  painted: () =>
    painted
      .filter((p) => !p.options.marker.isDisposed)
      .map((p) => `${p.options.marker.line}:${p.options.x}+${p.options.width}=${p.options.backgroundColor}`),
});
