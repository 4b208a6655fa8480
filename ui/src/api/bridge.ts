import { Channel } from "./channel";

// The page's connection to the core: one WebSocket at /bridge on the page's own origin.
//
// Frames (JSON text):
//   page -> core  {"t":"call","id":N,"cmd":"name","args":{...}}   a channel argument is its id
//                 {"t":"dialog","id":N,"op":"open"|"save","options":{...}}
//   core -> page  {"t":"reply","id":N,"ok":true,"value":V}
//                 {"t":"reply","id":N,"ok":false,"error":E}  E: the core's error object, or the
//                                                            bridge's own refusal as plain text
//                 {"t":"msg","ch":C,"seq":S,"data":V}         S counts from 0 per channel
//                 {"t":"end","ch":C,"count":K}                K messages were sent in all
//
// The access token arrives in the URL fragment (#token=...) and goes to the core as a
// WebSocket sub-protocol, never in a URL the core could log.

export const BRIDGE_PROTOCOL = "maravelkin.v1";
const MAX_OPEN_RETRIES = 5;
const TOKEN_KEY = "maravelkin.bridgeToken";

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

export interface Transport {
  send(text: string): void;
}

export class Bridge {
  private nextId = 1;
  private nextChannel = 1;
  private pending = new Map<number, Pending>();
  private channels = new Map<number, Channel<unknown>>();
  private socket: WebSocket | null = null;
  private queue: string[] = [];
  private failedOpens = 0;
  private settledWaiters: (() => void)[] = [];

  constructor(private readonly connect: (() => WebSocket) | null = null) {}

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const wire: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(args)) wire[k] = v instanceof Channel ? this.attach(v) : v;
    return this.request<T>({ t: "call", cmd, args: wire });
  }

  dialog<T = unknown>(op: "open" | "save", options: Record<string, unknown>): Promise<T> {
    return this.request<T>({ t: "dialog", op, options });
  }

  /** Resolves once the connection being made has opened or been closed, at once when none is
   *  being made: the page's first module waits on it before it runs the rest of the page, so
   *  that the calls queued meanwhile go out before that long run holds the page's thread. */
  settled(): Promise<void> {
    if (!this.socket || this.socket.readyState !== 0 /* CONNECTING */) return Promise.resolve();
    return new Promise((resolve) => this.settledWaiters.push(resolve));
  }

  private settle(): void {
    for (const resolve of this.settledWaiters.splice(0)) resolve();
  }

  /** Handles one frame from the core. */
  receive(text: string): void {
    let frame: Record<string, unknown>;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (frame.t === "reply") {
      const p = this.pending.get(frame.id as number);
      if (!p) return;
      this.pending.delete(frame.id as number);
      if (frame.ok) p.resolve(frame.value ?? null);
      else p.reject(frame.error);
    } else if (frame.t === "msg") {
      this.channels.get(frame.ch as number)?.deliver(frame.seq as number, frame.data);
    } else if (frame.t === "end") {
      const ch = this.channels.get(frame.ch as number);
      if (ch) {
        ch.end(frame.count as number);
        if (ch.isEnded) this.channels.delete(frame.ch as number);
      }
    }
  }

  /** The connection closed: every call still waiting fails with the bridge's text. When it had
   *  opened, every stream it carried is gone (a new connection starts channels of its own); a
   *  connection that never opened carried none, and the calls that named them fail. */
  lost(reason = "the connection to the core was lost", opened = true): void {
    this.socket = null;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    const streams = [...this.channels.values()];
    this.channels.clear();
    for (const ch of streams) {
      if (opened) ch.gone();
      else ch.id = null;
    }
    for (const p of waiting) p.reject(reason);
  }

  private attach(ch: Channel<unknown>): number {
    if (ch.id === null) {
      ch.id = this.nextChannel++;
      this.channels.set(ch.id, ch);
    }
    return ch.id;
  }

  private request<T>(frame: Record<string, unknown>): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.transmit(JSON.stringify({ ...frame, id }));
    });
  }

  private transmit(text: string): void {
    const ws = this.open();
    if (!ws) {
      this.queue.push(text);
      return;
    }
    if (ws.readyState === 1 /* OPEN */) ws.send(text);
    else this.queue.push(text);
  }

  private open(): WebSocket | null {
    if (this.socket) return this.socket;
    if (!this.connect) return null;
    const ws = this.connect();
    this.socket = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      this.failedOpens = 0;
      const q = this.queue;
      this.queue = [];
      for (const t of q) ws.send(t);
      this.settle();
    };
    ws.onmessage = (ev) => this.receive(String(ev.data));
    ws.onclose = () => {
      this.settle();
      if (this.socket !== ws) return;
      // The core takes one page connection at a time: right after a reload the old one may not
      // have closed yet, so a refused handshake is tried again a few times before calls fail.
      if (!opened && this.failedOpens < MAX_OPEN_RETRIES) {
        this.failedOpens += 1;
        this.socket = null;
        setTimeout(() => {
          if (!this.socket && (this.queue.length > 0 || this.pending.size > 0)) this.open();
        }, 100 * this.failedOpens);
        return;
      }
      this.failedOpens = 0;
      // Cleared first: what `lost` sets off (a stream that watches again) queues for the next
      // connection.
      this.queue = [];
      this.lost(undefined, opened);
    };
    return ws;
  }
}

/** The token of this launch: from the fragment on first load, then from this tab's storage. */
export function bridgeToken(): string {
  const m = /(?:^|[#&])token=([0-9a-f]+)/.exec(window.location.hash);
  if (m) {
    try {
      sessionStorage.setItem(TOKEN_KEY, m[1]);
    } catch {
      /* storage unavailable: the fragment stays the only copy */
    }
    history.replaceState(null, "", window.location.pathname + window.location.search);
    return m[1];
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

function defaultBridge(): Bridge {
  if (typeof window === "undefined" || typeof WebSocket === "undefined") return new Bridge(null);
  const token = bridgeToken();
  const url = `${window.location.protocol === "https:" ? "wss" : "ws"}://${window.location.host}/bridge`;
  return new Bridge(() => new WebSocket(url, [BRIDGE_PROTOCOL, `token.${token}`]));
}

export const bridge = defaultBridge();
export const invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => bridge.invoke<T>(cmd, args);
