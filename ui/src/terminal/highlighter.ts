// Paints the highlight rules over a pane's output with terminal markers and decorations (so the
// marks scroll with the text and show on the overview ruler), and fires the triggers of rules
// marked notify. A scan runs after each parsed output write and looks only at the lines not
// scanned before: from the previous scan's cursor line (painted again, as it may have grown) to
// the current cursor line, at most 500 lines up. A line fires its triggers once the cursor has
// left it, so a line still being written fires once, complete.

import type { IBufferCell, IBufferLine, IDecoration, IMarker, Terminal } from "@xterm/xterm";
import { type CompiledRule, compileHighlightRules, findHighlights, HIGHLIGHT_COLOURS, type HighlightRule } from "../shared/highlight";

const SCAN_BACK_LINES = 500;
const PRUNE_AFTER = 5000;
const TRIGGER_QUIET_MS = 5000;
const TRIGGER_LINE_MAX = 300;

interface Painted {
  marker: IMarker;
  decoration: IDecoration | undefined;
}

/** The cell column of each UTF-16 unit of the line's text, and one past the end: a wide
 *  character takes two cells and a character with combining marks several units. */
function cellColumns(line: IBufferLine, cell: IBufferCell): number[] {
  const columns: number[] = [];
  for (let x = 0; x < line.length; ) {
    line.getCell(x, cell);
    const units = (cell.getChars() || " ").length;
    for (let i = 0; i < units; i++) columns.push(x);
    x += cell.getWidth() || 1;
  }
  columns.push(line.length);
  return columns;
}

export class PaneHighlighter {
  private compiled: CompiledRule[] = [];
  private scanMarker: IMarker | null = null;
  private cursorLine: Painted[] = [];
  private pastLines: Painted[] = [];
  private switchedOff = false;
  private readonly lastFired = new Map<string, number>();

  constructor(
    private readonly term: Terminal,
    /** Called with a rule's pattern and the (trimmed, cut) line once the quiet time allows. */
    private readonly onTrigger: (pattern: string, line: string) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** Takes a new rule list; everything painted so far is removed (earlier output stays plain). */
  compile(rules: readonly HighlightRule[]): void {
    for (const p of this.cursorLine) p.marker.dispose();
    for (const p of this.pastLines) p.marker.dispose();
    this.cursorLine = [];
    this.pastLines = [];
    this.compiled = compileHighlightRules(rules);
  }

  scan(): void {
    const term = this.term;
    if (this.compiled.length === 0 || this.switchedOff) return;
    const buffer = term.buffer.active;
    if (buffer.type === "alternate") return;
    const cursor = buffer.baseY + buffer.cursorY;
    const floor = Math.max(0, cursor - term.rows);
    const marker = this.scanMarker;
    let start = marker && !marker.isDisposed && marker.line >= 0 ? marker.line : floor;
    if (start > cursor) start = floor;
    start = Math.max(start, cursor - SCAN_BACK_LINES);

    for (const p of this.cursorLine) p.marker.dispose();
    this.cursorLine = [];
    try {
      for (let y = start; y <= cursor; y++) this.paintLine(y, cursor);
    } catch {
      this.switchedOff = true;
      console.warn("output highlighting disabled");
    }

    this.scanMarker?.dispose();
    this.scanMarker = term.registerMarker(0) ?? null;
    if (this.pastLines.length > PRUNE_AFTER) this.pastLines = this.pastLines.filter((p) => !p.marker.isDisposed);
  }

  private paintLine(y: number, cursor: number): void {
    const term = this.term;
    const line = term.buffer.active.getLine(y);
    const text = line?.translateToString(true) ?? "";
    if (line === undefined || text === "") return;
    const spans = findHighlights(text, this.compiled);
    const columns = spans.length > 0 ? cellColumns(line, term.buffer.active.getNullCell()) : [];
    const fired = new Set<HighlightRule>();
    for (const span of spans) {
      const marker = term.registerMarker(y - cursor);
      if (!marker) continue;
      const { background, foreground } = HIGHLIGHT_COLOURS[span.rule.color] ?? HIGHLIGHT_COLOURS.blue;
      const x = columns[span.start];
      const decoration = term.registerDecoration({
        marker,
        x,
        width: columns[span.start + span.length] - x,
        backgroundColor: background,
        foregroundColor: foreground,
        layer: "top",
        overviewRulerOptions: { color: background, position: "right" },
      });
      (y === cursor ? this.cursorLine : this.pastLines).push({ marker, decoration });
      if (y < cursor && span.rule.notify && !fired.has(span.rule)) {
        fired.add(span.rule);
        this.trigger(span.rule.pattern, text);
      }
    }
  }

  private trigger(pattern: string, line: string): void {
    const at = this.now();
    const last = this.lastFired.get(pattern);
    if (last !== undefined && at - last < TRIGGER_QUIET_MS) return;
    this.lastFired.set(pattern, at);
    this.onTrigger(pattern, line.trim().slice(0, TRIGGER_LINE_MAX));
  }

  dispose(): void {
    this.compile([]);
    this.scanMarker?.dispose();
    this.scanMarker = null;
  }
}
