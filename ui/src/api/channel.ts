// A channel carries the messages one command streams back to the page (a session's output, a
// test's progress, ...). Create it, set `onmessage`, pass it as the `onEvent`/`onProgress`
// argument. Messages reach the callback once each, in the order the core sent them; after the
// core ends the stream the callback is dropped. When the connection to the core ends first, the
// stream is gone for good (the core closes what fed it): `ongone` is called instead.
export class Channel<T = unknown> {
  /** Set by the bridge when the channel is first passed to a call. */
  id: number | null = null;
  onmessage: ((message: T) => void) | null = null;
  /** Called once when the core ends the stream (after the last message). */
  onend: (() => void) | null = null;
  /** Called once when the connection to the core ended before the stream did. */
  ongone: (() => void) | null = null;

  private nextSeq = 0;
  private held = new Map<number, T>();
  private ended: number | null = null;

  /** Delivers message `seq` (0, 1, 2, ...), holding early arrivals until their turn. */
  deliver(seq: number, message: T): void {
    if (seq < this.nextSeq) return;
    // The usual case, the next message with none held: handed on without going through the map.
    if (seq === this.nextSeq && this.held.size === 0) {
      this.nextSeq += 1;
      this.onmessage?.(message);
      if (this.ended !== null) this.drain();
      return;
    }
    this.held.set(seq, message);
    this.drain();
  }

  /** The core sent `count` messages in all and will send no more. */
  end(count: number): void {
    this.ended = count;
    this.drain();
  }

  /** The connection that carried the stream has ended: nothing more will arrive. */
  gone(): void {
    const ongone = this.ongone;
    this.onmessage = null;
    this.onend = null;
    this.ongone = null;
    this.held.clear();
    // Passed to a call again, it starts afresh on the new connection.
    this.id = null;
    this.nextSeq = 0;
    this.ended = null;
    ongone?.();
  }

  get isEnded(): boolean {
    return this.ended !== null && this.nextSeq >= this.ended;
  }

  private drain(): void {
    while (this.held.has(this.nextSeq)) {
      const message = this.held.get(this.nextSeq) as T;
      this.held.delete(this.nextSeq);
      this.nextSeq += 1;
      this.onmessage?.(message);
    }
    if (this.ended !== null && this.nextSeq >= this.ended) {
      const onend = this.onend;
      this.onmessage = null;
      this.onend = null;
      this.ongone = null;
      onend?.();
    }
  }
}
