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

// CSI (ESC [ params intermediates final), OSC (ESC ] ... BEL or ESC \) and two-character escapes.
const ESCAPES = /\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[\x40-\x5a\x5c-\x5f]/g;

export function stripEscapes(text: string): string {
  return text.replace(ESCAPES, "");
}

/** The text lower-cased, and for each of its code units the offset in `text` of the character
 *  it comes from: "İ" (U+0130) lower-cases to two code units, so offsets in the two differ. */
function lowerCased(text: string): { lower: string; origin: number[] } {
  const lower = text.toLowerCase();
  const origin: number[] = [];
  for (let i = 0; i < text.length; ) {
    const ch = String.fromCodePoint(text.codePointAt(i)!);
    for (let n = ch.toLowerCase().length; n > 0; n--) origin.push(i);
    i += ch.length;
  }
  return { lower, origin };
}

/** Where the plain output holds the text, at most MAX_HITS. The output is searched as one text,
 *  so a match that arrived in pieces (a terminal's reads split output anywhere) is found too; a
 *  hit names the event its match ends in (playing up to it shows the whole match) and its preview
 *  holds only what the events from the match's first to that one show. One hit per event. */
export function searchRecording(rec: Recording, query: string): SearchHit[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [];
  const plains = rec.events.map((e) => stripEscapes(e.data).replace(/[\r\n]+/g, " "));
  const starts: number[] = [];
  let text = "";
  for (const p of plains) {
    starts.push(text.length);
    text += p;
  }
  const { lower, origin } = lowerCased(text);
  // The event holding the character at `pos` (the last whose start is at or before it).
  const eventAt = (pos: number) => {
    let lo = 0;
    let hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= pos) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  const hits: SearchHit[] = [];
  for (let found = lower.indexOf(q); found >= 0 && hits.length < MAX_HITS; found = lower.indexOf(q, found + 1)) {
    // The match's place in the output itself: lower-casing may lengthen a character.
    const at = origin[found];
    const lastChar = origin[found + q.length - 1];
    const end = lastChar + (text.codePointAt(lastChar)! > 0xffff ? 2 : 1);
    const first = eventAt(at);
    const last = eventAt(end - 1);
    if (hits.length > 0 && hits[hits.length - 1].index === last) continue;
    const from = Math.max(at - 30, starts[first]);
    const to = Math.min(end + 40, starts[last] + plains[last].length);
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
