// Paints the highlight rules over a pane's output with terminal markers and decorations (so the
// marks scroll with the text), shows them on the pane's overview ruler, and fires the triggers of
// rules marked notify. A scan runs after each parsed output write and looks only at the lines not
// scanned before: from the previous scan's cursor line (painted again, as it may have grown) to
// the current cursor line, at most 500 lines up. A line the terminal wrapped over several rows is
// one line. A line fires its triggers once the cursor has left it, so a line still being written
// fires once, complete. When the cursor goes back up (a progress display redrawing its lines),
// the lines scanned again lose their earlier paint first, so a line is never painted twice, and
// a line that has fired fires again only once its text has changed.

import type { IDecoration, IDisposable, IMarker, Terminal } from "@xterm/xterm";
import { anyRuleMayMatch, type CompiledRule, compileHighlightRules, findHighlights, HIGHLIGHT_COLOURS, type HighlightRule, rulesThatMayMatch } from "../shared/highlight";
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

/** The lines that start on rows start..cursor (at most `limit` of them), each row read once. */
function wrappedLines(term: Terminal, start: number, cursor: number, limit = Infinity): WrappedLine[] {
  const buffer = term.buffer.active;
  const lines: WrappedLine[] = [];
  let row = start;
  let line = buffer.getLine(row);
  while (row <= cursor && lines.length < limit) {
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

/** Where a write moves the cursor when it is plain text: printable ASCII, CR LF pairs and
 *  colour changes (`ESC [ ... m`, which print nothing) only, from column x on a terminal `cols`
 *  wide that wraps at its right edge. Null for anything else (another control or escape, a lone
 *  CR or LF, a byte outside ASCII), whose effect on the screen only the terminal knows. */
export function plainWriteEnd(bytes: Uint8Array, x: number, cols: number): { rows: number; x: number; coloured: boolean } | null {
  let rows = 0;
  let coloured = false;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b >= 0x20 && b <= 0x7e) {
      if (x >= cols) {
        rows++;
        x = 0;
      }
      x++;
    } else if (b === 0x0d && bytes[i + 1] === 0x0a) {
      rows++;
      x = 0;
      i++;
    } else if (b === 0x1b && bytes[i + 1] === 0x5b) {
      let j = i + 2;
      while (j < bytes.length && bytes[j] >= 0x30 && bytes[j] <= 0x3b) j++; // digits, : and ;
      if (bytes[j] !== 0x6d) return null;
      coloured = true;
      i = j;
    } else {
      return null;
    }
  }
  return { rows, x, coloured };
}

/** A colour change in a plain write: the screen shows the text on either side of it as one. */
const COLOUR_CHANGE = /\x1b\[[0-9;:]*m/g;

const GLEVEL: Readonly<Record<string, number>> = { "(": 0, ")": 1, "*": 2, "+": 3, "-": 1, ".": 2 };
/** The finals of the character sets the terminal knows ("B" is ASCII). */
const CHARSET_FINALS = "0AB4C5RQKYE6ZH7=`";

/** Follows the terminal's character sets through its parser, so that a write of plain text is
 *  known to show its own characters: not while any of G0-G3 holds another set than ASCII, nor
 *  after a cursor restore that may have brought one back. */
class CharsetWatch {
  private readonly other = [false, false, false, false];
  private restoredOther = false;
  private savedOther = false;
  private readonly subs: IDisposable[] = [];

  constructor(term: Terminal) {
    const parser = term.parser;
    const seen = (fn: () => void) => () => {
      fn();
      return false;
    };
    for (const [intermediate, level] of Object.entries(GLEVEL)) {
      for (const final of CHARSET_FINALS) {
        this.subs.push(parser.registerEscHandler({ intermediates: intermediate, final }, seen(() => (this.other[level] = final !== "B"))));
      }
    }
    const save = () => (this.savedOther ||= !this.ascii);
    const restore = () => (this.restoredOther = this.savedOther);
    const savesOrRestores = (params: (number | number[])[]) => params.some((p) => p === 1048 || p === 1049);
    this.subs.push(
      parser.registerEscHandler({ final: "7" }, seen(save)),
      parser.registerCsiHandler({ final: "s" }, seen(save)),
      parser.registerEscHandler({ final: "8" }, seen(restore)),
      parser.registerCsiHandler({ final: "u" }, seen(restore)),
      parser.registerCsiHandler({ prefix: "?", final: "h" }, (params) => (savesOrRestores(params) && save(), false)),
      parser.registerCsiHandler({ prefix: "?", final: "l" }, (params) => (savesOrRestores(params) && restore(), false)),
      parser.registerCsiHandler(
        { intermediates: "!", final: "p" },
        seen(() => {
          this.other.fill(false);
          this.restoredOther = false;
        }),
      ),
      parser.registerEscHandler(
        { final: "c" },
        seen(() => {
          this.other.fill(false);
          this.restoredOther = this.savedOther = false;
        }),
      ),
    );
  }

  get ascii(): boolean {
    return !this.restoredOther && !this.other.some(Boolean);
  }

  dispose(): void {
    for (const s of this.subs) s.dispose();
  }
}

// A plain write is ASCII, which the UTF-8 decoder (the engines' fast one) reads as it is.
const ascii = new TextDecoder();

/** A pane's write to its terminal: the highlighter scans each write once it is parsed. */
export function writeAndScan(term: Terminal, highlighter: PaneHighlighter): (bytes: Uint8Array, done: () => void) => void {
  return (bytes, done) =>
    term.write(bytes, () => {
      // The scan reads the bytes, which are the batcher's again once done.
      try {
        highlighter.scan(bytes);
      } finally {
        done();
      }
    });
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
  private readonly charsets: CharsetWatch;
  /** Where the previous scan left the cursor, when every row below it was empty: where the next
   *  write starts, if it is plain text. */
  private plainFrom: { x: number; cols: number } | null = null;
  private readonly resized: IDisposable;
  /** How many scans took a plain write as written (for tests). */
  plainScans = 0;

  constructor(
    private readonly term: Terminal,
    /** Called with a rule's pattern and the (trimmed, cut) line once the quiet time allows. */
    private readonly onTrigger: (pattern: string, line: string) => void,
    private readonly now: () => number = () => Date.now(),
    /** Where the marks show beside the scrollbar; none in a terminal without a ruler. */
    private readonly ruler: Pick<OverviewRuler, "mark"> | null = null,
  ) {
    this.charsets = new CharsetWatch(term);
    this.resized = term.onResize(() => (this.plainFrom = null));
  }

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

  /** Scans after a write the terminal has parsed; given the write's bytes, a write of plain text
   *  on an empty screen below the cursor is matched as written, without reading its lines back
   *  from the terminal, and only a rule it may match sends the scan through those lines. */
  scan(written?: Uint8Array): void {
    const term = this.term;
    const from = this.plainFrom;
    this.plainFrom = null;
    if (this.compiled.length === 0 || this.switchedOff) return;
    const buffer = term.buffer.active;
    if (buffer.type === "alternate") return;
    const cursor = buffer.baseY + buffer.cursorY;
    const floor = Math.max(0, cursor - term.rows);
    const marker = this.scanMarker;
    const known = marker && !marker.isDisposed && marker.line >= 0 && marker.line <= cursor;
    let start = known ? marker.line : floor;
    start = Math.max(start, cursor - SCAN_BACK_LINES);

    for (const p of this.cursorLine) p.marker.dispose();
    this.cursorLine = [];
    // A line the terminal wrapped over several rows is matched as one, from its first row.
    while (start > Math.max(0, cursor - SCAN_BACK_LINES) && buffer.getLine(start)?.isWrapped) start--;
    if (known && from && written && this.plainWriteMatchesNothing(written, from, marker.line, start, cursor)) {
      this.plainScans++;
      this.endScan();
      return;
    }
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

    this.endScan();
  }

  /** Whether the write was plain text that went where plain text goes (from the previous scan's
   *  cursor, wrapping at the edge, onto empty lines) and no rule may match the lines it made:
   *  the cursor line before it, read back as it now stands, then each line of the write. */
  private plainWriteMatchesNothing(written: Uint8Array, from: { x: number; cols: number }, was: number, start: number, cursor: number): boolean {
    const term = this.term;
    const modes = term.modes;
    if (from.cols !== term.cols || !modes.wraparoundMode || modes.insertMode || !this.charsets.ascii) return false;
    const end = plainWriteEnd(written, from.x, from.cols);
    const x = term.buffer.active.cursorX;
    if (!end || cursor - was !== end.rows || end.x !== x) return false;
    // The write's lines stay joined by CR LF: both end a line for a multi-line pattern.
    let text = ascii.decode(written);
    if (end.coloured) text = text.replace(COLOUR_CHANGE, "");
    const [before] = wrappedLines(term, start, cursor, 1);
    return !anyRuleMayMatch(this.compiled, before?.text ?? "") && !anyRuleMayMatch(this.compiled, text);
  }

  /** Marks the cursor line as scanned, and notes whether the next write may start plain. */
  private endScan(): void {
    const term = this.term;
    this.scanMarker?.dispose();
    this.scanMarker = term.registerMarker(0) ?? null;
    if (this.pastLines.length > PRUNE_AFTER) this.pastLines = this.pastLines.filter((p) => !p.marker.isDisposed);
    const buffer = term.buffer.active;
    let empty = buffer.type === "normal";
    for (let y = buffer.cursorY + 1; empty && y < term.rows; y++) empty = buffer.getLine(buffer.baseY + y)?.translateToString(true) === "";
    this.plainFrom = empty ? { x: buffer.cursorX, cols: term.cols } : null;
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
    this.charsets.dispose();
    this.resized.dispose();
    this.compile([]);
    for (const f of this.firedLines) f.marker.dispose();
    this.firedLines = [];
    this.scanMarker?.dispose();
    this.scanMarker = null;
  }
}
