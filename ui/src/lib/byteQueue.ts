/** A first-in, first-out queue of byte arrays from which batches of a
 *  bounded size are taken without reordering or copying more than needed. */
export class ByteQueue {
  private chunks: Uint8Array[] = [];
  private total = 0;

  get bytes(): number {
    return this.total;
  }

  push(chunk: Uint8Array): void {
    if (chunk.length === 0) return;
    this.chunks.push(chunk);
    this.total += chunk.length;
  }

  clear(): void {
    this.chunks = [];
    this.total = 0;
  }

  /** Throws away up to max bytes from the front; returns how many went. */
  discard(max: number): number {
    let left = Math.min(this.total, max);
    const gone = left;
    while (left > 0) {
      const first = this.chunks[0];
      if (first.length <= left) {
        left -= first.length;
        this.chunks.shift();
      } else {
        this.chunks[0] = first.subarray(left);
        left = 0;
      }
    }
    this.total -= gone;
    return gone;
  }

  /** Takes up to max bytes from the front: whole chunks while they fit, then
   *  the first part of the next one, which stays queued with its rest. */
  take(max: number): Uint8Array {
    const size = Math.min(this.total, max);
    const head = this.chunks[0];
    if (head !== undefined && head.length === size) {
      this.chunks.shift();
      this.total -= size;
      return head;
    }
    const batch = new Uint8Array(size);
    let filled = 0;
    while (filled < size) {
      const first = this.chunks[0];
      const room = size - filled;
      if (first.length <= room) {
        batch.set(first, filled);
        filled += first.length;
        this.chunks.shift();
      } else {
        batch.set(first.subarray(0, room), filled);
        filled += room;
        this.chunks[0] = first.subarray(room);
      }
    }
    this.total -= size;
    return batch;
  }
}
