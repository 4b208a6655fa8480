// Collects decoded output and writes it to the terminal at most once per
// animation frame, every chunk of that frame joined into one write.
//
// A hidden or minimised window gets no animation frames, so a timer writes
// the pending output when no frame came in time, and pending output that
// reaches maxWriteBytes is written at once.
//
// The terminal gets the output in pieces of at most pieceBytes: it parses a
// piece in one go and only yields to input, painting and timers between
// pieces, so a piece must be small enough to parse in a few milliseconds
// (64 KiB: about 1-3 ms) while a burst still moves at full speed.
//
// The terminal is never handed more than highWaterBytes it has not parsed
// yet (past a fixed mark it
// throws written data away); while it is that far behind, output waits here
// and goes on as the terminal reports its writes parsed. What waits here is
// capped at maxBacklogBytes: past it the oldest waiting output is thrown away
// (a terminal that far behind shows the newest output first) and the host's
// marker for the count takes its place in the stream.
//
// Output is kept in piece-sized buffers from the start: a chunk is copied
// (or, given as base64, decoded) straight into the newest piece with room for
// it, and each piece goes to the terminal as one write. Once the terminal has
// parsed a piece its buffer is used again, so a steady stream allocates no
// memory: on recorded output (bench/page_output) a new array for every chunk
// and for every write cost more than the decoding itself.

import { base64DecodeInto, base64MaxBytes, base64ToBytes } from "../lib/base64";

export interface BatcherHost {
  /** Writes bytes to the terminal; calls done once they are parsed. The
   *  bytes are the batcher's again once done is called: the host reads them
   *  no more after that. */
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
  /** Pending output of this size is written at once, without waiting for a frame. */
  maxWriteBytes: number;
  /** The largest single write; maxWriteBytes when not given. */
  pieceBytes?: number;
  highWaterBytes: number;
  maxBacklogBytes: number;
}

export const DEFAULT_LIMITS: BatcherLimits = Object.freeze({
  fallbackMs: 100,
  maxWriteBytes: 1 << 20,
  pieceBytes: 64 << 10,
  highWaterBytes: 8 << 20,
  maxBacklogBytes: 8 << 20,
});

/** Parsed pieces' buffers waiting to be used again, by size, shared by every
 *  pane and capped in all (a burst's buffers beyond that are left to the
 *  collector). */
const FREE_CAP_BYTES = 2 << 20;
const freeBuffers = new Map<number, Uint8Array[]>();
let freeBytes = 0;

function newBuffer(size: number): Uint8Array {
  const buffer = freeBuffers.get(size)?.pop();
  if (buffer === undefined) return new Uint8Array(size);
  freeBytes -= size;
  return buffer;
}

function freeBuffer(buffer: Uint8Array): void {
  if (freeBytes + buffer.length > FREE_CAP_BYTES) return;
  let list = freeBuffers.get(buffer.length);
  if (list === undefined) freeBuffers.set(buffer.length, (list = []));
  list.push(buffer);
  freeBytes += buffer.length;
}

/** Output waiting for the terminal: bytes [start, end) of its buffer. */
interface Piece {
  buffer: Uint8Array;
  start: number;
  end: number;
}

export class OutputBatcher {
  /** Oldest first; the last one takes further output while it has room. */
  private pending: Piece[] = [];
  private pendingBytes = 0;
  private readonly pieceSize: number;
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
  ) {
    this.pieceSize = Math.min(limits.pieceBytes ?? limits.maxWriteBytes, limits.maxWriteBytes);
  }

  /** Bytes held here plus bytes handed to the terminal and not yet parsed. */
  get heldBytes(): number {
    return this.pendingBytes + this.unparsedBytes;
  }

  /** Bytes handed to the terminal and not yet parsed. */
  get unparsed(): number {
    return this.unparsedBytes;
  }

  /** Bytes waiting here for the terminal. */
  get waiting(): number {
    return this.pendingBytes;
  }

  /** The most that ever waited here at once. */
  get peakWaiting(): number {
    return this.peak;
  }

  /** Output thrown away so far because the terminal fell too far behind. */
  get dropped(): number {
    return this.droppedTotal;
  }

  /** Queues bytes after those queued before (they are copied). */
  push(chunk: Uint8Array): void {
    if (this.disposed || chunk.length === 0) return;
    for (let at = 0; at < chunk.length; ) {
      const piece = this.pieceWithRoom(1);
      const n = Math.min(chunk.length - at, piece.buffer.length - piece.end);
      piece.buffer.set(n === chunk.length ? chunk : chunk.subarray(at, at + n), piece.end);
      piece.end += n;
      at += n;
    }
    this.added(chunk.length);
  }

  /** Queues the bytes of a base64 text, decoded straight into the pending
   *  output. Throws on text that is not base64, queuing nothing of it. */
  pushBase64(text: string): void {
    if (this.disposed || text.length === 0) return;
    const most = base64MaxBytes(text);
    if (most > this.pieceSize) {
      this.push(base64ToBytes(text));
      return;
    }
    const piece = this.pieceWithRoom(most);
    const n = base64DecodeInto(text, piece.buffer.subarray(piece.end));
    if (n === 0) return;
    piece.end += n;
    this.added(n);
  }

  /** The newest pending piece when it has room for n more bytes, else a new one. */
  private pieceWithRoom(n: number): Piece {
    const last = this.pending[this.pending.length - 1];
    if (last !== undefined && last.buffer.length - last.end >= n) return last;
    const piece = { buffer: newBuffer(this.pieceSize), start: 0, end: 0 };
    this.pending.push(piece);
    return piece;
  }

  private added(bytes: number): void {
    this.pendingBytes += bytes;
    const over = this.pendingBytes - this.limits.maxBacklogBytes;
    if (over > 0) {
      const gone = this.discard(over);
      this.droppedBytes += gone;
      this.droppedTotal += gone;
    }
    if (this.pendingBytes > this.peak) this.peak = this.pendingBytes;
    if (this.pendingBytes >= this.limits.maxWriteBytes) {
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

  /** Throws away up to max pending bytes from the front; returns how many went. */
  private discard(max: number): number {
    let left = Math.min(max, this.pendingBytes);
    const gone = left;
    while (left > 0) {
      const first = this.pending[0];
      const size = first.end - first.start;
      if (size <= left) {
        left -= size;
        this.pending.shift();
        freeBuffer(first.buffer);
      } else {
        first.start += left;
        left = 0;
      }
    }
    this.pendingBytes -= gone;
    return gone;
  }

  /** Writes what is pending now, in arrival order, as far as the terminal
   *  keeps up. */
  flush(): void {
    this.cancelScheduled();
    if (this.disposed) return;
    if (this.droppedBytes > 0 && this.unparsedBytes < this.limits.highWaterBytes) {
      const marker = this.host.droppedMarker?.(this.droppedBytes);
      this.droppedBytes = 0;
      if (marker && marker.length > 0) this.writeOut(marker, null);
    }
    while (this.pending.length > 0 && this.unparsedBytes < this.limits.highWaterBytes) {
      const piece = this.pending.shift() as Piece;
      const size = piece.end - piece.start;
      if (size === 0) {
        freeBuffer(piece.buffer);
        continue;
      }
      this.pendingBytes -= size;
      this.writeOut(piece.buffer.subarray(piece.start, piece.end), piece.buffer);
    }
    this.setHigh(this.pendingBytes > 0);
  }

  /** Hands bytes to the terminal; `own` is the piece buffer they lie in, used again once they
   *  are parsed. */
  private writeOut(bytes: Uint8Array, own: Uint8Array | null): void {
    const size = bytes.length;
    this.unparsedBytes += size;
    this.host.write(bytes, () => {
      if (own !== null) freeBuffer(own);
      this.parsed(size);
    });
  }

  dispose(): void {
    this.cancelScheduled();
    for (const piece of this.pending) freeBuffer(piece.buffer);
    this.pending = [];
    this.pendingBytes = 0;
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
