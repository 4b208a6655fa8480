import { describe, expect, it } from "vitest";
import { type BatcherHost, OutputBatcher } from "./outputBatcher";

/** A host whose frames, timers and parser are driven by the test. It keeps a copy of each
 *  write, as the terminal parses it, and checks that the bytes it was handed stayed as they were
 *  until it called done. */
function fakeHost() {
  let nextId = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, () => void>();
  const writes: { bytes: Uint8Array; done: () => void }[] = [];
  const backlog: boolean[] = [];
  const host: BatcherHost = {
    write: (handed, done) => {
      const bytes = handed.slice();
      writes.push({
        bytes,
        done: () => {
          expect([...handed], "the bytes of a write changed before it was parsed").toEqual([...bytes]);
          done();
        },
      });
    },
    requestFrame: (cb) => (frames.set(nextId, cb), nextId++),
    cancelFrame: (id) => frames.delete(id),
    setTimer: (cb) => (timers.set(nextId, cb), nextId++),
    clearTimer: (id) => timers.delete(id),
    onBacklog: (high) => backlog.push(high),
  };
  const run = (m: Map<number, () => void>) => {
    const cbs = [...m.values()];
    m.clear();
    cbs.forEach((cb) => cb());
  };
  return { host, frames, timers, writes, backlog, runFrames: () => run(frames), runTimers: () => run(timers) };
}

const limits = { fallbackMs: 100, maxWriteBytes: 64, highWaterBytes: 100, maxBacklogBytes: 1000 };
const b = (...v: number[]) => new Uint8Array(v);
const joined = (writes: { bytes: Uint8Array }[]) => [...Buffer.concat(writes.map((w) => w.bytes))];

describe("OutputBatcher", () => {
  it("joins the chunks of one frame into one write, in order", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, limits);
    batcher.push(b(1, 2));
    batcher.push(b(3));
    batcher.push(b(4, 5));
    expect(h.frames.size).toBe(1);
    expect(h.writes.length).toBe(0);
    h.runFrames();
    expect(h.writes.map((w) => [...w.bytes])).toEqual([[1, 2, 3, 4, 5]]);
    expect(h.timers.size).toBe(0);
  });

  it("writes from the timer when no animation frame comes (hidden window)", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, limits);
    batcher.push(b(7));
    batcher.push(b(8));
    h.runTimers();
    expect(h.writes.map((w) => [...w.bytes])).toEqual([[7, 8]]);
    expect(h.frames.size).toBe(0);
    batcher.push(b(9));
    expect(h.frames.size).toBe(1);
    expect(h.timers.size).toBe(1);
  });

  it("writes pending output at once when it reaches the write size, without frames or timers", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, limits);
    for (let i = 0; i < 7; i++) batcher.push(new Uint8Array(10).fill(i));
    expect(h.writes.map((w) => w.bytes.length)).toEqual([64, 6]);
    expect(batcher.heldBytes).toBe(70);
    expect(h.frames.size + h.timers.size).toBe(0);
    expect(joined(h.writes).filter((_, i) => i % 10 === 0)).toEqual([0, 1, 2, 3, 4, 5, 6]);
  });

  it("never lets the terminal fall more than the high mark behind, and loses nothing", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, limits);
    const sent: number[] = [];
    for (let i = 0; i < 50; i++) {
      const chunk = new Uint8Array(13).map((_, j) => (i * 13 + j) & 0xff);
      sent.push(...chunk);
      batcher.push(chunk);
      expect(batcher.unparsed).toBeLessThan(limits.highWaterBytes + limits.maxWriteBytes);
    }
    expect(h.backlog).toEqual([true]);
    // The terminal parses its writes one by one; the last chunks wait for a frame.
    let parsed = 0;
    const parseAll = () => {
      while (parsed < h.writes.length) {
        h.writes[parsed++].done();
        expect(batcher.unparsed).toBeLessThan(limits.highWaterBytes + limits.maxWriteBytes);
      }
    };
    parseAll();
    h.runFrames();
    parseAll();
    expect(joined(h.writes)).toEqual(sent);
    expect(batcher.heldBytes).toBe(0);
    expect(h.backlog).toEqual([true, false]);
  });

  it("caps what waits for a terminal that stopped parsing: the oldest goes, a marker takes its place", () => {
    const h = fakeHost();
    const marks: number[] = [];
    const batcher = new OutputBatcher(
      { ...h.host, droppedMarker: (n) => (marks.push(n), new TextEncoder().encode(`[${n}]`)) },
      { ...limits, maxBacklogBytes: 200 },
    );
    // A flood of 5000 bytes while the terminal parses nothing (a hidden window).
    const sent: number[] = [];
    for (let i = 0; i < 500; i++) {
      const chunk = new Uint8Array(10).map((_, j) => (i * 10 + j) & 0xff);
      sent.push(...chunk);
      batcher.push(chunk);
      expect(batcher.waiting).toBeLessThanOrEqual(200);
      expect(batcher.heldBytes).toBeLessThan(200 + limits.highWaterBytes + limits.maxWriteBytes);
    }
    const early = h.writes.length;
    const writtenFirst = joined(h.writes);
    expect(batcher.dropped).toBe(5000 - writtenFirst.length - 200);
    // The terminal catches up: the marker, then the newest 200 bytes, in order.
    let parsed = 0;
    const parseAll = () => {
      while (parsed < h.writes.length) h.writes[parsed++].done();
    };
    parseAll();
    h.runFrames();
    parseAll();
    const later = joined(h.writes.slice(early));
    const marker = [...new TextEncoder().encode(`[${batcher.dropped}]`)];
    expect(later).toEqual([...marker, ...sent.slice(-200)]);
    expect(marks).toEqual([batcher.dropped]);
    expect(batcher.heldBytes).toBe(0);
    expect(writtenFirst).toEqual(sent.slice(0, writtenFirst.length));
  });

  it("dispose cancels the pending frame and timer and drops late pushes", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, limits);
    batcher.push(b(1));
    batcher.dispose();
    expect(h.frames.size).toBe(0);
    expect(h.timers.size).toBe(0);
    batcher.push(b(2));
    expect(h.frames.size).toBe(0);
    expect(h.writes.length).toBe(0);
  });
});

describe("OutputBatcher pieces", () => {
  const pieced = { fallbackMs: 100, maxWriteBytes: 64, pieceBytes: 16, highWaterBytes: 1000, maxBacklogBytes: 10000 };

  it("hands the terminal a burst in pieces of at most pieceBytes, joining small chunks, in order", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, pieced);
    const sent: number[] = [];
    for (const size of [5, 40, 3, 1, 30]) {
      const chunk = new Uint8Array(size).map((_, j) => (sent.length + j) & 0xff);
      sent.push(...chunk);
      batcher.push(chunk);
    }
    // 45 bytes wait for the frame; the push that reaches 64 writes everything at once.
    h.runFrames();
    expect(h.writes.map((w) => w.bytes.length)).toEqual([16, 16, 16, 16, 15]);
    expect(joined(h.writes)).toEqual(sent);
  });

  it("a single chunk larger than a piece is cut, and nothing waits for a frame", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, pieced);
    batcher.push(new Uint8Array(70).map((_, i) => i));
    expect(h.writes.map((w) => w.bytes.length)).toEqual([16, 16, 16, 16, 6]);
    expect(joined(h.writes)).toEqual([...Array(70).keys()]);
    expect(h.frames.size + h.timers.size).toBe(0);
    h.writes.forEach((w) => w.done());
    expect(batcher.heldBytes).toBe(0);
  });

  it("by default never writes more than 64 KiB at once, even for a 1 MiB burst", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host);
    for (let i = 0; i < 16; i++) batcher.push(new Uint8Array(65536).fill(i));
    h.runFrames();
    expect(h.writes.length).toBe(16);
    expect(Math.max(...h.writes.map((w) => w.bytes.length))).toBe(65536);
    expect(h.writes.map((w) => w.bytes[0])).toEqual([...Array(16).keys()]);
  });
});

describe("OutputBatcher base64 output", () => {
  const pieced = { fallbackMs: 100, maxWriteBytes: 64, pieceBytes: 16, highWaterBytes: 1000, maxBacklogBytes: 10000 };
  const text = (...v: number[]) => Buffer.from(v).toString("base64");
  const run = (n: number, from = 0) => [...Array(n).keys()].map((i) => (from + i) & 0xff);
  type Step = number[] | string;

  it.each<[string, Step[], number[]]>([
    ["chunks of one frame join into one write", [text(1, 2, 3), text(4, 5)], [5]],
    ["a chunk with no room left in the newest piece starts the next", [text(...run(12)), text(...run(12, 12))], [12, 12]],
    ["bytes and base64 keep their order in one piece", [[9], text(1, 2, 3), [7, 8], text(4)], [7]],
    ["copied bytes fill a piece and run on into the next", [text(...run(10)), run(10, 10)], [16, 4]],
    ["a text that decodes to more than a piece is cut into pieces", [text(...run(40))], [16, 16, 8]],
    // U+1F600 is F0 9F 98 80: its bytes arrive in two events and lie in two pieces.
    ["a character's UTF-8 bytes split over events and pieces", [text(...run(13), 0xf0), text(0x9f, 0x98, 0x80)], [14, 3]],
  ])("%s", (_name, steps, sizes) => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, pieced);
    const sent: number[] = [];
    for (const step of steps) {
      if (typeof step === "string") {
        sent.push(...Buffer.from(step, "base64"));
        batcher.pushBase64(step);
      } else {
        sent.push(...step);
        batcher.push(new Uint8Array(step));
      }
    }
    h.runFrames();
    expect(h.writes.map((w) => w.bytes.length)).toEqual(sizes);
    expect(joined(h.writes)).toEqual(sent);
    h.writes.forEach((w) => w.done());
    expect(batcher.heldBytes).toBe(0);
  });

  it("a text that is not base64 throws and queues nothing of it", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, pieced);
    batcher.push(b(1));
    expect(() => batcher.pushBase64("AQID" + "a$b=")).toThrow();
    batcher.push(b(2));
    h.runFrames();
    expect(joined(h.writes)).toEqual([1, 2]);
  });

  it("a parsed piece's buffer takes new output while later pieces wait to be parsed", () => {
    const h = fakeHost();
    const batcher = new OutputBatcher(h.host, { ...pieced, highWaterBytes: 24 });
    const sent: number[] = [];
    let parsed = 0;
    const parseAll = () => {
      while (parsed < h.writes.length) h.writes[parsed++].done();
    };
    for (let i = 0; i < 12; i++) {
      const bytes = run(12, i * 12);
      sent.push(...bytes);
      batcher.pushBase64(text(...bytes));
      h.runFrames();
      // The terminal parses one write for every two chunks; the fake host checks that no write's
      // bytes change before it is parsed.
      if (i % 2 === 1) h.writes[parsed++].done();
    }
    parseAll();
    h.runFrames();
    parseAll();
    expect(joined(h.writes)).toEqual(sent);
    expect(batcher.heldBytes).toBe(0);
  });
});
