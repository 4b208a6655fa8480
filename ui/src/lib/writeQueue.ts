import { bytesToBase64 } from "./base64";
import { ByteQueue } from "./byteQueue";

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
  private readonly queue = new ByteQueue();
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
    return this.queue.bytes;
  }

  push(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    this.queue.push(bytes);
    void this.drain();
  }

  /** Empties the queue; a batch already handed to send is not recalled. */
  clear(): void {
    this.queue.clear();
  }

  private async drain(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      while (this.queue.bytes > 0) {
        const batch = this.queue.take(this.maxBytes);
        try {
          await this.send(bytesToBase64(batch));
        } catch {
          this.queue.clear();
          return;
        }
      }
    } finally {
      this.running = false;
    }
  }
}
