// Collects decoded output and writes it to the terminal at most once per
// animation frame, every chunk of that frame joined into one write.
//
// A hidden or minimised window gets no animation frames, so a timer writes
// the pending output when no frame came in time. What the batcher holds is
// bounded: once the pending bytes reach maxPendingBytes they are written at
// once, and the bytes the terminal has been given but not yet parsed are
// reported so the owner can hold the stream back while they are high.

export interface BatcherHost {
  /** Writes bytes to the terminal; calls done once they are parsed. */
  write(bytes: Uint8Array, done: () => void): void;
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  setTimer(cb: () => void, ms: number): number;
  clearTimer(id: number): void;
  /** Called with true when the unparsed bytes pass the high mark and with
   *  false once they are back under the low mark. */
  onBacklog?(high: boolean): void;
  /** Called after each write has been parsed. */
  onWritten?(): void;
}

export interface BatcherLimits {
  fallbackMs: number;
  maxPendingBytes: number;
  highWaterBytes: number;
  lowWaterBytes: number;
}

export const DEFAULT_LIMITS: BatcherLimits = Object.freeze({
  fallbackMs: 100,
  maxPendingBytes: 1 << 20,
  highWaterBytes: 8 << 20,
  lowWaterBytes: 2 << 20,
});

export class OutputBatcher {
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private unparsedBytes = 0;
  private frame: number | null = null;
  private timer: number | null = null;
  private high = false;
  private disposed = false;

  constructor(
    private readonly host: BatcherHost,
    private readonly limits: BatcherLimits = DEFAULT_LIMITS,
  ) {}

  /** Bytes held here plus bytes handed to the terminal and not yet parsed. */
  get heldBytes(): number {
    return this.pendingBytes + this.unparsedBytes;
  }

  push(chunk: Uint8Array): void {
    if (this.disposed || chunk.length === 0) return;
    this.pending.push(chunk);
    this.pendingBytes += chunk.length;
    if (this.pendingBytes >= this.limits.maxPendingBytes) {
      this.flush();
      return;
    }
    if (this.frame === null) {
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

  /** Writes everything pending now, in arrival order, in one call. */
  flush(): void {
    this.cancelScheduled();
    if (this.disposed || this.pending.length === 0) return;
    let joined: Uint8Array;
    if (this.pending.length === 1) {
      joined = this.pending[0];
    } else {
      joined = new Uint8Array(this.pendingBytes);
      let at = 0;
      for (const c of this.pending) {
        joined.set(c, at);
        at += c.length;
      }
    }
    this.pending = [];
    this.pendingBytes = 0;
    const size = joined.length;
    this.unparsedBytes += size;
    this.updateBacklog();
    this.host.write(joined, () => {
      this.unparsedBytes -= size;
      if (this.disposed) return;
      this.updateBacklog();
      this.host.onWritten?.();
    });
  }

  dispose(): void {
    this.cancelScheduled();
    this.pending = [];
    this.pendingBytes = 0;
    this.disposed = true;
    if (this.high) {
      this.high = false;
      this.host.onBacklog?.(false);
    }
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

  private updateBacklog(): void {
    if (!this.high && this.unparsedBytes >= this.limits.highWaterBytes) {
      this.high = true;
      this.host.onBacklog?.(true);
    } else if (this.high && this.unparsedBytes <= this.limits.lowWaterBytes) {
      this.high = false;
      this.host.onBacklog?.(false);
    }
  }
}
