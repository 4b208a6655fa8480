// Collects decoded output and writes it to the terminal at most once per
// animation frame, every chunk of that frame joined into one write.
//
// A hidden or minimised window gets no animation frames, so a timer writes
// the pending output when no frame came in time, and pending output that
// reaches maxWriteBytes is written at once. The terminal is never handed
// more than highWaterBytes it has not parsed yet (past a fixed mark it
// throws written data away); while it is that far behind, output waits here
// and goes on as the terminal reports its writes parsed. What waits here is
// capped at maxBacklogBytes: past it the oldest waiting output is thrown away
// (a terminal that far behind shows the newest output first) and the host's
// marker for the count takes its place in the stream.

import { ByteQueue } from "../lib/byteQueue";

export interface BatcherHost {
  /** Writes bytes to the terminal; calls done once they are parsed. */
  write(bytes: Uint8Array, done: () => void): void;
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  setTimer(cb: () => void, ms: number): number;
  clearTimer(id: number): void;
  /** Called with true when output starts waiting for the terminal and with
   *  false once it no longer does. */
  onBacklog?(high: boolean): void;
  /** Called after each write has been parsed. */
  onWritten?(): void;
  /** The bytes written in place of output that was thrown away. */
  droppedMarker?(bytes: number): Uint8Array;
}

export interface BatcherLimits {
  fallbackMs: number;
  maxWriteBytes: number;
  highWaterBytes: number;
  maxBacklogBytes: number;
}

export const DEFAULT_LIMITS: BatcherLimits = Object.freeze({
  fallbackMs: 100,
  maxWriteBytes: 1 << 20,
  highWaterBytes: 8 << 20,
  maxBacklogBytes: 8 << 20,
});

export class OutputBatcher {
  private readonly pending = new ByteQueue();
  private unparsedBytes = 0;
  private frame: number | null = null;
  private timer: number | null = null;
  private high = false;
  private disposed = false;
  private droppedBytes = 0;
  private droppedTotal = 0;
  private peak = 0;

  constructor(
    private readonly host: BatcherHost,
    private readonly limits: BatcherLimits = DEFAULT_LIMITS,
  ) {}

  /** Bytes held here plus bytes handed to the terminal and not yet parsed. */
  get heldBytes(): number {
    return this.pending.bytes + this.unparsedBytes;
  }

  /** Bytes handed to the terminal and not yet parsed. */
  get unparsed(): number {
    return this.unparsedBytes;
  }

  /** Bytes waiting here for the terminal. */
  get waiting(): number {
    return this.pending.bytes;
  }

  /** The most that ever waited here at once. */
  get peakWaiting(): number {
    return this.peak;
  }

  /** Output thrown away so far because the terminal fell too far behind. */
  get dropped(): number {
    return this.droppedTotal;
  }

  push(chunk: Uint8Array): void {
    if (this.disposed || chunk.length === 0) return;
    this.pending.push(chunk);
    const over = this.pending.bytes - this.limits.maxBacklogBytes;
    if (over > 0) {
      const gone = this.pending.discard(over);
      this.droppedBytes += gone;
      this.droppedTotal += gone;
    }
    if (this.pending.bytes > this.peak) this.peak = this.pending.bytes;
    if (this.pending.bytes >= this.limits.maxWriteBytes) {
      this.flush();
      return;
    }
    if (this.frame === null && !this.high) {
      this.frame = this.host.requestFrame(() => {
        this.frame = null;
        this.flush();
      });
      this.timer = this.host.setTimer(() => {
        this.timer = null;
        this.flush();
      }, this.limits.fallbackMs);
    }
  }

  /** Writes what is pending now, in arrival order, as far as the terminal
   *  keeps up. */
  flush(): void {
    this.cancelScheduled();
    if (this.disposed) return;
    if (this.droppedBytes > 0 && this.unparsedBytes < this.limits.highWaterBytes) {
      const marker = this.host.droppedMarker?.(this.droppedBytes);
      this.droppedBytes = 0;
      if (marker && marker.length > 0) this.writeOut(marker);
    }
    while (this.pending.bytes > 0 && this.unparsedBytes < this.limits.highWaterBytes) {
      this.writeOut(this.pending.take(this.limits.maxWriteBytes));
    }
    this.setHigh(this.pending.bytes > 0);
  }

  private writeOut(bytes: Uint8Array): void {
    const size = bytes.length;
    this.unparsedBytes += size;
    this.host.write(bytes, () => this.parsed(size));
  }

  dispose(): void {
    this.cancelScheduled();
    this.pending.clear();
    this.disposed = true;
    this.setHigh(false);
  }

  private parsed(size: number): void {
    this.unparsedBytes -= size;
    if (this.disposed) return;
    if (this.high) this.flush();
    this.host.onWritten?.();
  }

  private cancelScheduled(): void {
    if (this.frame !== null) {
      this.host.cancelFrame(this.frame);
      this.frame = null;
    }
    if (this.timer !== null) {
      this.host.clearTimer(this.timer);
      this.timer = null;
    }
  }

  private setHigh(high: boolean): void {
    if (high === this.high) return;
    this.high = high;
    this.host.onBacklog?.(high);
  }
}

/** The live panes by pane key, with their output batcher and session, read
 *  by the page's test hook. */
export const livePanes = new Map<string, { batcher: OutputBatcher; sessionId: () => string | null }>();
