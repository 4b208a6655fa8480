import { bytesToBase64 } from "./base64";

/** The largest batch of raw bytes handed to one send. */
export const WRITE_BATCH_BYTES = 524288;

/** Delivers one batch, given as base64; resolves once the core answered and
 *  rejects when the call failed. */
export type SendBatch = (base64: string) => Promise<unknown>;

/**
 * First-in, first-out queue of input bytes for one session. It merges what
 * is queued into as few sends as possible, keeps at most one send
 * outstanding and never reorders a byte. A failed send drops everything
 * still queued.
 */
export class WriteQueue {
  private chunks: Uint8Array[] = [];
  private running = false;

  constructor(
    private readonly send: SendBatch,
    private readonly maxBytes: number = WRITE_BATCH_BYTES,
  ) {
    if (!Number.isInteger(maxBytes) || maxBytes < 1) {
      throw new RangeError("maxBytes must be a positive integer");
    }
  }

  /** Bytes waiting to be sent (not counting a batch already handed over). */
  get queuedBytes(): number {
    let n = 0;
    for (const c of this.chunks) n += c.length;
    return n;
  }

  push(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    this.chunks.push(bytes);
    void this.drain();
  }

  /** Empties the queue; a batch already handed to send is not recalled. */
  clear(): void {
    this.chunks = [];
  }

  private takeBatch(): Uint8Array {
    let total = 0;
    for (const c of this.chunks) {
      total += c.length;
      if (total >= this.maxBytes) break;
    }
    const size = Math.min(total, this.maxBytes);
    if (this.chunks.length > 0 && this.chunks[0].length === size) {
      return this.chunks.shift() as Uint8Array;
    }
    const batch = new Uint8Array(size);
    let filled = 0;
    while (filled < size) {
      const head = this.chunks[0];
      const room = size - filled;
      if (head.length <= room) {
        batch.set(head, filled);
        filled += head.length;
        this.chunks.shift();
      } else {
        batch.set(head.subarray(0, room), filled);
        filled += room;
        this.chunks[0] = head.subarray(room);
      }
    }
    return batch;
  }

  private async drain(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      while (this.chunks.length > 0) {
        const batch = this.takeBatch();
        try {
          await this.send(bytesToBase64(batch));
        } catch {
          this.chunks = [];
          return;
        }
      }
    } finally {
      this.running = false;
    }
  }
}
