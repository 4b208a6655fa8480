// Reading an asciicast v2 recording for the player: its size, title and output events on a play
// clock whose pauses are cut to 2 seconds, the search over its output, and the clock's text.

export interface RecordingEvent {
  /** Play time in seconds. */
  t: number;
  data: string;
}

export interface Recording {
  width: number;
  height: number;
  title: string;
  events: RecordingEvent[];
  duration: number;
}

export interface SearchHit {
  index: number;
  t: number;
  preview: string;
}

/** The longest pause the player keeps, in seconds. */
export const MAX_IDLE_SECS = 2;
export const MAX_HITS = 200;

function size(value: unknown, fallback: number, low: number, high: number): number {
  if (value === undefined || value === null) return fallback;
  if (typeof value !== "number" || !Number.isFinite(value)) return low;
  return Math.min(high, Math.max(low, Math.round(value)));
}

/** Parses the file's text; throws with the reader's message or "Not an asciicast v2 recording.". */
export function parseRecording(text: string): Recording {
  const lines = text.split("\n");
  const header: unknown = JSON.parse(lines[0]);
  if (typeof header !== "object" || header === null || Array.isArray(header) || (header as Record<string, unknown>).version !== 2)
    throw new Error("Not an asciicast v2 recording.");
  const h = header as Record<string, unknown>;
  const events: RecordingEvent[] = [];
  let previous = 0;
  let play = 0;
  for (const line of lines.slice(1)) {
    if (line.trim() === "") continue;
    let v: unknown;
    try {
      v = JSON.parse(line);
    } catch {
      continue;
    }
    if (!Array.isArray(v) || typeof v[0] !== "number" || v[1] !== "o" || typeof v[2] !== "string") continue;
    const gap = v[0] - previous;
    play += gap < 0 ? 0 : Math.min(gap, MAX_IDLE_SECS);
    previous = v[0];
    events.push({ t: play, data: v[2] });
  }
  return {
    width: size(h.width, 80, 20, 500),
    height: size(h.height, 24, 5, 200),
    title: typeof h.title === "string" ? h.title : "",
    events,
    duration: events.length > 0 ? events[events.length - 1].t : 0,
  };
}

// CSI (ESC [ params intermediates final), OSC (ESC ] ... BEL or ESC \), the strings a terminal
// takes in and never shows (DCS ESC P, SOS ESC X, PM ESC ^, APC ESC _: up to the next ESC, where
// ESC \ ends them, or to CAN or SUB, which abort them), and two-character escapes.
const ESCAPES =
  /\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[PX^_][^\x1b\x18\x1a]*(?:\x1b\\|[\x18\x1a])?|\x1b[\x40-\x5a\x5c-\x5f]/g;

export function stripEscapes(text: string): string {
  return text.replace(ESCAPES, "");
}

/** The last index of a sorted list whose key is at or before `at` (-1 when none). */
function lastAtOrBefore<T>(list: readonly T[], key: (item: T) => number, at: number): number {
  let lo = -1;
  let hi = list.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (key(list[mid]) <= at) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** How offsets of a text made from a source by replacing some of its pieces lead back: the
 *  source's [source, source + sourceLength) became [made, made + madeLength); between the
 *  replaced pieces both texts run alike. Only the replaced pieces are kept. */
class Remap {
  private readonly pieces: { made: number; madeLength: number; source: number; sourceLength: number }[] = [];
  private shift = 0;

  /** The source's `sourceLength` code units at `at` became `madeLength` ones (in source order). */
  replaced(at: number, sourceLength: number, madeLength: number) {
    if (sourceLength === madeLength) return;
    this.pieces.push({ made: at + this.shift, madeLength, source: at, sourceLength });
    this.shift += madeLength - sourceLength;
  }

  /** Where in the source the made text's code unit at `at` comes from. */
  sourceOf(at: number): number {
    const p = this.pieces[lastAtOrBefore(this.pieces, (x) => x.made, at)];
    if (!p) return at;
    if (at < p.made + p.madeLength) return p.source;
    return at - p.made - p.madeLength + p.source + p.sourceLength;
  }

  /** Where in the source the made text's code unit at `at` ends. */
  sourceEndOf(at: number): number {
    const p = this.pieces[lastAtOrBefore(this.pieces, (x) => x.made, at)];
    if (p && at < p.made + p.madeLength) return p.source + p.sourceLength;
    return this.sourceOf(at) + 1;
  }

  /** Where the source's code unit at `at` went in the made text; for one that was replaced, where
   *  its piece's text begins (or, past the piece's first unit, what follows the piece). */
  madeOf(at: number): number {
    const p = this.pieces[lastAtOrBefore(this.pieces, (x) => x.source, at)];
    if (!p) return at;
    if (at === p.source) return p.made;
    if (at < p.source + p.sourceLength) return p.made + p.madeLength;
    return at - p.source - p.sourceLength + p.made + p.madeLength;
  }
}

// What the search drops from the output: escapes, and each run of line ends (which becomes a blank).
const NOT_SHOWN = new RegExp(`${ESCAPES.source}|[\\r\\n]+`, "g");

/** The text lower-cased, with the way back to `text`: "İ" (U+0130) lower-cases to two code units,
 *  the one character that changes length; a text that keeps its length keeps its offsets. */
function lowerCased(text: string): { lower: string; toText: Remap } {
  const lower = text.toLowerCase();
  const toText = new Remap();
  if (lower.length === text.length) return { lower, toText };
  for (let i = 0; i < text.length; ) {
    if (text.charCodeAt(i) < 0x80) {
      i++;
      continue;
    }
    const ch = String.fromCodePoint(text.codePointAt(i)!);
    toText.replaced(i, ch.length, ch.toLowerCase().length);
    i += ch.length;
  }
  return { lower, toText };
}

/** Where the plain output holds the text, at most MAX_HITS. The output is searched as one text,
 *  so a match that arrived in pieces (a terminal's reads split output anywhere, escapes included)
 *  is found too; a hit names the event its match ends in (playing up to it shows the whole match)
 *  and its preview holds only what the events from the match's first to that one show. One hit
 *  per event. */
export function searchRecording(rec: Recording, query: string): SearchHit[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [];
  const starts: number[] = [];
  let output = "";
  for (const e of rec.events) {
    starts.push(output.length);
    output += e.data;
  }
  const toOutput = new Remap();
  const text = output.replace(NOT_SHOWN, (dropped: string, at: number) => {
    const blank = dropped[0] === "\r" || dropped[0] === "\n";
    toOutput.replaced(at, dropped.length, blank ? 1 : 0);
    return blank ? " " : "";
  });
  const { lower, toText } = lowerCased(text);
  // The event that shows the text's code unit at `at`, and where in the text an event begins.
  const eventAt = (at: number) => Math.max(0, lastAtOrBefore(starts, (s) => s, toOutput.sourceOf(at)));
  const textStart = (index: number) => (index < starts.length ? toOutput.madeOf(starts[index]) : text.length);
  const hits: SearchHit[] = [];
  for (let found = lower.indexOf(q); found >= 0 && hits.length < MAX_HITS; found = lower.indexOf(q, found + 1)) {
    const at = toText.sourceOf(found);
    const end = toText.sourceEndOf(found + q.length - 1);
    const first = eventAt(at);
    const last = eventAt(end - 1);
    if (hits.length > 0 && hits[hits.length - 1].index === last) continue;
    const from = Math.max(at - 30, textStart(first));
    const to = Math.min(end + 40, textStart(last + 1));
    hits.push({ index: last, t: rec.events[last].t, preview: text.slice(from, to).trim() });
  }
  return hits;
}

/** m:ss below an hour, else h:mm:ss. */
export function timeText(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  const two = (n: number) => String(n).padStart(2, "0");
  if (s < 3600) return `${Math.floor(s / 60)}:${two(s % 60)}`;
  return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

/** How many events have played by the given time (the events' times never decrease). */
export function positionForTime(events: RecordingEvent[], t: number): number {
  let lo = 0;
  let hi = events.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (events[mid].t <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The events written together from `from`: it and those within 16 ms of play time × speed. */
export function batchEnd(events: RecordingEvent[], from: number, speed: number): number {
  let end = from + 1;
  while (end < events.length && events[end].t - events[from].t <= 0.016 * speed) end++;
  return end;
}
