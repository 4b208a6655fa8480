import { describe, expect, it } from "vitest";
import { WRITE_BATCH_BYTES, WriteQueue } from "./writeQueue";

/** A send whose calls stay outstanding until the test answers them. */
function manualSend() {
  const calls: { bytes: Uint8Array; resolve: () => void; reject: (e: unknown) => void }[] = [];
  const send = (b64: string) =>
    new Promise<void>((resolve, reject) => {
      calls.push({ bytes: new Uint8Array(Buffer.from(b64, "base64")), resolve, reject });
    });
  return { calls, send };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const fill = (n: number, seed: number) => {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + seed) & 0xff;
  return b;
};
const concat = (parts: Uint8Array[]) => Buffer.concat(parts);

async function drainAll(calls: ReturnType<typeof manualSend>["calls"]) {
  for (let i = 0; i < calls.length; i++) {
    calls[i].resolve();
    await tick();
  }
}

describe("WriteQueue batching", () => {
  it.each([
    // name, chunk sizes queued while a call is outstanding, max bytes,
    // the batch sizes that follow the outstanding call
    ["1 MiB paste becomes two 512 KiB calls", [1 << 20], WRITE_BATCH_BYTES, [524288, 524288]],
    ["chunk straddling the boundary is split", [300000, 300000], WRITE_BATCH_BYTES, [524288, 75712]],
    ["small chunks merge up to the limit", [4, 4, 4, 4, 4], 10, [10, 10]],
    ["exact fit", [5, 5], 10, [10]],
    ["one byte limit", [3], 1, [1, 1, 1]],
  ])("%s", async (_name, sizes, max, expected) => {
    const { calls, send } = manualSend();
    const q = new WriteQueue(send, max);
    const chunks = [fill(1, 99), ...sizes.map((n, i) => fill(n, i))];
    for (const c of chunks) q.push(c);
    await drainAll(calls);
    expect(calls.map((c) => c.bytes.length)).toEqual([1, ...expected]);
    expect(Buffer.compare(concat(calls.map((c) => c.bytes)), concat(chunks))).toBe(0);
    expect(q.queuedBytes).toBe(0);
  });

  it("keeps one call outstanding and merges keystrokes typed meanwhile", async () => {
    const { calls, send } = manualSend();
    const q = new WriteQueue(send);
    const enc = new TextEncoder();
    q.push(enc.encode("l"));
    await tick();
    q.push(enc.encode("s"));
    q.push(enc.encode(" "));
    q.push(enc.encode("-"));
    await tick();
    expect(calls.length).toBe(1);
    calls[0].resolve();
    await tick();
    expect(calls.length).toBe(2);
    expect(new TextDecoder().decode(calls[1].bytes)).toBe("s -");
  });

  it("drops queued input after a failed call and sends the next keystroke", async () => {
    const { calls, send } = manualSend();
    const q = new WriteQueue(send);
    q.push(fill(3, 1));
    await tick();
    q.push(fill(3, 2));
    calls[0].reject(new Error("session is closed"));
    await tick();
    await tick();
    expect(calls.length).toBe(1);
    expect(q.queuedBytes).toBe(0);
    q.push(new Uint8Array([0x0d]));
    await tick();
    expect(calls.length).toBe(2);
    expect(calls[1].bytes).toEqual(new Uint8Array([0x0d]));
  });

  it("ignores empty pushes and clear does not recall the batch in flight", async () => {
    const { calls, send } = manualSend();
    const q = new WriteQueue(send);
    q.push(new Uint8Array(0));
    await tick();
    expect(calls.length).toBe(0);
    q.push(fill(2, 0));
    await tick();
    q.push(fill(2, 9));
    q.clear();
    await drainAll(calls);
    expect(calls.length).toBe(1);
  });

  it("refuses a batch limit that is not a positive integer", () => {
    expect(() => new WriteQueue(async () => undefined, 0)).toThrow(RangeError);
  });
});
