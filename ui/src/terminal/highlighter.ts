// Paints the highlight rules over a pane's output with terminal markers and decorations (so the
// marks scroll with the text), shows them on the pane's overview ruler, and fires the triggers of
// rules marked notify. A scan runs after each parsed output write and looks only at the lines not
// scanned before: from the previous scan's cursor line (painted again, as it may have grown) to
// the current cursor line, at most 500 lines up. A line the terminal wrapped over several rows is
// one line. A line fires its triggers once the cursor has left it, so a line still being written
// fires once, complete. When the cursor goes back up (a progress display redrawing its lines),
// the lines scanned again lose their earlier paint first, so a line is never painted twice, and
// a line that has fired fires again only once its text has changed.

import type { IDecoration, IMarker, Terminal } from "@xterm/xterm";
import { type CompiledRule, compileHighlightRules, findHighlights, HIGHLIGHT_COLOURS, type HighlightRule, rulesThatMayMatch } from "../shared/highlight";
import type { OverviewRuler } from "./ruler";

const SCAN_BACK_LINES = 500;
const PRUNE_AFTER = 5000;
const TRIGGER_QUIET_MS = 5000;
const TRIGGER_LINE_MAX = 300;

interface Painted {
  marker: IMarker;
  decoration: IDecoration | undefined;
}

/** Where each UTF-16 unit of a line's text stands: its row and the cells [x, end) of its
 *  character (a wide character takes two cells, a character with combining marks several units). */
interface Place {
  row: number;
  x: number;
  end: number;
}

/** One line as the terminal wrapped it: rows first..last, and its text without the blanks after
 *  the last written cell. */
interface WrappedLine {
  first: number;
  last: number;
  text: string;
}

/** The lines that start on rows start..cursor, each row read once. */
function wrappedLines(term: Terminal, start: number, cursor: number): WrappedLine[] {
  const buffer = term.buffer.active;
  const lines: WrappedLine[] = [];
  let row = start;
  let line = buffer.getLine(row);
  while (row <= cursor) {
    const first = row;
    let text = "";
    for (;;) {
      const next = row < cursor ? buffer.getLine(row + 1) : undefined;
      const wraps = next?.isWrapped === true;
      text += line?.translateToString(!wraps) ?? "";
      row++;
      line = next;
      if (!wraps) break;
    }
    lines.push({ first, last: row - 1, text });
  }
  return lines;
}

/** The place of each unit of that text, taken cell by cell as the terminal makes the text. */
function placesOf(term: Terminal, first: number, last: number): Place[] {
  const buffer = term.buffer.active;
  const cell = buffer.getNullCell();
  const places: Place[] = [];
  for (let row = first; row <= last; row++) {
    const line = buffer.getLine(row);
    for (let x = 0; line && x < line.length; ) {
      line.getCell(x, cell);
      const units = (cell.getChars() || " ").length;
      const end = x + (cell.getWidth() || 1);
      for (let i = 0; i < units; i++) places.push({ row, x, end });
      x = end;
    }
  }
  return places;
}

export class PaneHighlighter {
  private compiled: CompiledRule[] = [];
  private scanMarker: IMarker | null = null;
  private cursorLine: Painted[] = [];
  private pastLines: Painted[] = [];
  private pastBottom: IMarker | null = null;
  /** The lines that have fired, by their first row, with the rule's pattern and the line's text:
   *  a line scanned again unchanged (the cursor went back up over it) does not fire again. */
  private firedLines: { marker: IMarker; pattern: string; text: string }[] = [];
  private switchedOff = false;
  /** The rules compiled last, as text: the same rules again (every stored settings object is
   *  new) keep what is painted. */
  private rulesText: string | null = null;
  private readonly lastFired = new Map<string, number>();

  constructor(
    private readonly term: Terminal,
    /** Called with a rule's pattern and the (trimmed, cut) line once the quiet time allows. */
    private readonly onTrigger: (pattern: string, line: string) => void,
    private readonly now: () => number = () => Date.now(),
    /** Where the marks show beside the scrollbar; none in a terminal without a ruler. */
    private readonly ruler: Pick<OverviewRuler, "mark"> | null = null,
  ) {}

  /** Takes a new rule list; when it differs from the one in use, everything painted so far is
   *  removed (earlier output stays plain). */
  compile(rules: readonly HighlightRule[]): void {
    const text = JSON.stringify(rules);
    if (text === this.rulesText) return;
    this.rulesText = text;
    for (const p of this.cursorLine) p.marker.dispose();
    for (const p of this.pastLines) p.marker.dispose();
    this.cursorLine = [];
    this.pastLines = [];
    this.pastBottom?.dispose();
    this.pastBottom = null;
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
    let start = marker && !marker.isDisposed && marker.line >= 0 && marker.line <= cursor ? marker.line : floor;
    start = Math.max(start, cursor - SCAN_BACK_LINES);

    for (const p of this.cursorLine) p.marker.dispose();
    this.cursorLine = [];
    // A line the terminal wrapped over several rows is matched as one, from its first row.
    while (start > Math.max(0, cursor - SCAN_BACK_LINES) && buffer.getLine(start)?.isWrapped) start--;
    // Lines painted before and now scanned again (the cursor went back up since) are painted
    // afresh, not a second time.
    const bottom = this.pastBottom;
    if (bottom && !bottom.isDisposed && bottom.line >= start) {
      this.pastLines = this.pastLines.filter((p) => {
        if (p.marker.line < start) return !p.marker.isDisposed;
        p.marker.dispose();
        return false;
      });
      bottom.dispose();
      this.pastBottom = start > 0 ? (term.registerMarker(start - 1 - cursor) ?? null) : null;
    }
    try {
      const lines = wrappedLines(term, start, cursor);
      const rules = rulesThatMayMatch(this.compiled, lines);
      if (rules.length > 0) for (const line of lines) this.paintLine(line, cursor, rules);
    } catch {
      this.switchedOff = true;
      console.warn("output highlighting disabled");
    }

    this.scanMarker?.dispose();
    this.scanMarker = term.registerMarker(0) ?? null;
    if (this.pastLines.length > PRUNE_AFTER) this.pastLines = this.pastLines.filter((p) => !p.marker.isDisposed);
  }

  /** Paints the line; it is the cursor line when it ends on the cursor's row. */
  private paintLine({ first, last, text }: WrappedLine, cursor: number, rules: readonly CompiledRule[]): void {
    const term = this.term;
    if (text === "") return;
    const spans = findHighlights(text, rules);
    const places = spans.length > 0 ? placesOf(term, first, last) : [];
    const onCursorLine = last === cursor;
    const fired = new Set<HighlightRule>();
    for (const span of spans) {
      const { background, foreground } = HIGHLIGHT_COLOURS[span.rule.color] ?? HIGHLIGHT_COLOURS.blue;
      // One decoration per row the match stands on.
      for (let at = span.start, stop = span.start + span.length; at < stop; ) {
        const row = places[at].row;
        let next = at;
        while (next + 1 < stop && places[next + 1].row === row) next++;
        const marker = term.registerMarker(row - cursor);
        if (marker) {
          const decoration = term.registerDecoration({
            marker,
            x: places[at].x,
            width: places[next].end - places[at].x,
            backgroundColor: background,
            foregroundColor: foreground,
            layer: "top",
          });
          this.ruler?.mark(marker, background);
          if (onCursorLine) {
            this.cursorLine.push({ marker, decoration });
          } else {
            this.pastLines.push({ marker, decoration });
            this.notePast(row, cursor);
          }
        }
        at = next + 1;
      }
      if (!onCursorLine && span.rule.notify && !fired.has(span.rule)) {
        fired.add(span.rule);
        this.fireOnce(span.rule.pattern, text, first, cursor);
      }
    }
  }

  /** Keeps a marker on the lowest row that holds past-line paint. */
  private notePast(row: number, cursor: number): void {
    const bottom = this.pastBottom;
    if (bottom && !bottom.isDisposed && bottom.line >= row) return;
    bottom?.dispose();
    this.pastBottom = this.term.registerMarker(row - cursor) ?? null;
  }

  private fireOnce(pattern: string, text: string, row: number, cursor: number): void {
    if (this.firedLines.some((f) => f.marker.line === row && f.pattern === pattern && f.text === text)) return;
    const marker = this.term.registerMarker(row - cursor);
    if (marker) {
      if (this.firedLines.length > PRUNE_AFTER) this.firedLines = this.firedLines.filter((f) => !f.marker.isDisposed);
      this.firedLines.push({ marker, pattern, text });
    }
    this.trigger(pattern, text);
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
    for (const f of this.firedLines) f.marker.dispose();
    this.firedLines = [];
    this.scanMarker?.dispose();
    this.scanMarker = null;
  }
}
