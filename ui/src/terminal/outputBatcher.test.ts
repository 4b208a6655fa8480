import { describe, expect, it } from "vitest";
import { type BatcherHost, OutputBatcher } from "./outputBatcher";

/** A host whose frames, timers and parser are driven by the test. */
function fakeHost() {
  let nextId = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, () => void>();
  const writes: { bytes: Uint8Array; done: () => void }[] = [];
  const backlog: boolean[] = [];
  const host: BatcherHost = {
    write: (bytes, done) => writes.push({ bytes, done }),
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
