import { describe, expect, it } from "vitest";
import commands from "./commands.json";
import { makeApi, Channel, normaliseError } from "./index";
import { Bridge } from "./bridge";

describe("api", () => {
  it("has one wrapper per command, building the argument object from its parameters in order", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const api = makeApi(async (cmd, args) => {
      calls.push([cmd, args]);
      return null as never;
    });
    expect(Object.keys(api)).toEqual(commands.map((c) => c[0]));
    for (const [key, cmd, params] of commands as [string, string, string[]][]) {
      const fn = (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[key];
      const required = params.filter((p) => !p.endsWith("?"));
      await fn(...required.map((p) => `v-${p}`));
      const expected = Object.fromEntries(
        params.map((p) => (p.endsWith("?") ? [p.slice(0, -1), null] : [p, `v-${p}`])),
      );
      expect(calls.pop()).toEqual([cmd, expected]);
    }
    expect(commands.length).toBe(63);
  });
});

function socketPair() {
  const sent: Record<string, unknown>[] = [];
  const ws = { readyState: 1, send: (t: string) => sent.push(JSON.parse(t)) } as unknown as WebSocket;
  const bridge = new Bridge(() => ws);
  return { bridge, sent, ws };
}

describe("bridge", () => {
  it("resolves replies by id in any order and rejects with the core's error unchanged", async () => {
    const { bridge, sent } = socketPair();
    const a = bridge.invoke("app_info");
    const b = bridge.invoke("profile_delete", { profileId: "x" });
    expect(sent.map((f) => [f.t, f.cmd])).toEqual([["call", "app_info"], ["call", "profile_delete"]]);
    const err = { code: "NOT_FOUND", message: "profile not found" };
    bridge.receive(JSON.stringify({ t: "reply", id: sent[1].id, ok: false, error: err }));
    bridge.receive(JSON.stringify({ t: "reply", id: sent[0].id, ok: true, value: { name: "Maravelkin" } }));
    await expect(a).resolves.toEqual({ name: "Maravelkin" });
    await expect(b).rejects.toEqual(err);
  });

  it("sends a channel as its id and delivers its messages once, in sequence, then ends it", async () => {
    const { bridge, sent } = socketPair();
    const ch = new Channel<number>();
    const got: number[] = [];
    let ended = 0;
    ch.onmessage = (m) => got.push(m);
    ch.onend = () => ended++;
    void bridge.invoke("local_open", { shellId: "sh", size: { cols: 80, rows: 24 }, onEvent: ch });
    const id = (sent[0].args as Record<string, unknown>).onEvent as number;
    expect(id).toBe(ch.id);
    for (const seq of [1, 0, 3, 2, 2]) bridge.receive(JSON.stringify({ t: "msg", ch: id, seq, data: seq * 10 }));
    bridge.receive(JSON.stringify({ t: "end", ch: id, count: 5 }));
    expect(got).toEqual([0, 10, 20, 30]);
    expect(ended).toBe(0);
    bridge.receive(JSON.stringify({ t: "msg", ch: id, seq: 4, data: 40 }));
    expect(got).toEqual([0, 10, 20, 30, 40]);
    expect(ended).toBe(1);
    bridge.receive(JSON.stringify({ t: "msg", ch: id, seq: 5, data: 50 }));
    expect(got.length).toBe(5);
  });

  it("tells each stream of a lost connection once that it is gone; passed again, a channel starts afresh", () => {
    const { bridge, sent } = socketPair();
    const ch = new Channel<number>();
    const got: number[] = [];
    let gone = 0;
    ch.onmessage = (m) => got.push(m);
    ch.ongone = () => gone++;
    void bridge.invoke("local_open", { shellId: "sh", size: { cols: 80, rows: 24 }, onEvent: ch }).catch(() => undefined);
    const old = (sent[0].args as Record<string, unknown>).onEvent as number;
    bridge.receive(JSON.stringify({ t: "msg", ch: old, seq: 1, data: 1 }));
    bridge.lost();
    bridge.receive(JSON.stringify({ t: "msg", ch: old, seq: 0, data: 0 }));
    expect([got, gone]).toEqual([[], 1]);
    // An ended stream is not gone: the core ended it itself.
    const done = new Channel<number>();
    done.ongone = () => gone++;
    void bridge.invoke("local_open", { shellId: "sh", size: { cols: 80, rows: 24 }, onEvent: done }).catch(() => undefined);
    bridge.receive(JSON.stringify({ t: "end", ch: (sent[1].args as Record<string, unknown>).onEvent, count: 0 }));
    void bridge.invoke("local_open", { shellId: "sh", size: { cols: 80, rows: 24 }, onEvent: ch }).catch(() => undefined);
    const fresh = (sent[2].args as Record<string, unknown>).onEvent as number;
    expect(fresh).not.toBe(old);
    ch.onmessage = (m) => got.push(m);
    bridge.receive(JSON.stringify({ t: "msg", ch: fresh, seq: 0, data: 7 }));
    bridge.lost();
    expect([got, gone]).toEqual([[7], 1]);
  });

  it("fails waiting calls with plain text when the connection is lost", async () => {
    const { bridge } = socketPair();
    const p = bridge.invoke("settings_get");
    bridge.lost();
    await expect(p.catch(normaliseError)).resolves.toEqual({ code: "UNKNOWN", message: "the connection to the core was lost" });
  });
});

describe("bridge connection", () => {
  it("tries a refused handshake again and keeps the waiting call", async () => {
    const sockets: Record<string, unknown>[] = [];
    const bridge = new Bridge(() => {
      const ws = { readyState: 0, sent: [] as string[], send(t: string) { this.sent.push(t); } } as Record<string, unknown> & { sent: string[] };
      sockets.push(ws);
      return ws as unknown as WebSocket;
    });
    const p = bridge.invoke("app_info");
    (sockets[0].onclose as () => void)();  // refused before it opened
    await new Promise((ok) => setTimeout(ok, 150));
    expect(sockets.length).toBe(2);
    const ws = sockets[1] as { readyState: number; sent: string[]; onopen: () => void };
    ws.readyState = 1;
    ws.onopen();
    const id = JSON.parse(ws.sent[0]).id;
    bridge.receive(JSON.stringify({ t: "reply", id, ok: true, value: 1 }));
    await expect(p).resolves.toBe(1);
  });
});

describe("bridge settled", () => {
  type FakeSocket = { readyState: number; send(t: string): void; onopen: () => void; onclose: () => void };
  it.each([
    ["opens", (ws: FakeSocket) => ((ws.readyState = 1), ws.onopen())],
    ["is refused", (ws: FakeSocket) => ((ws.readyState = 3), ws.onclose())],
  ])("waits until the connection being made %s", async (_, end) => {
    const sockets: FakeSocket[] = [];
    const bridge = new Bridge(() => {
      const ws = { readyState: 0, send() {} } as unknown as FakeSocket;
      sockets.push(ws);
      return ws as unknown as WebSocket;
    });
    await bridge.settled();  // none is being made yet
    void bridge.invoke("app_info").catch(() => undefined);
    let settled = false;
    const waiting = bridge.settled().then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    end(sockets[0]);
    await waiting;
    expect(settled).toBe(true);
  });
});

describe("bridge connection lost", () => {
  it("carries what a gone stream asks again to the next connection", async () => {
    type FakeSocket = { readyState: number; sent: string[]; send(t: string): void; onopen: () => void; onclose: () => void };
    const sockets: FakeSocket[] = [];
    const bridge = new Bridge(() => {
      const ws = { readyState: 0, sent: [] as string[], send(t: string) { this.sent.push(t); } } as FakeSocket;
      sockets.push(ws);
      return ws as unknown as WebSocket;
    });
    const watch = new Channel();
    watch.ongone = () => void bridge.invoke("transfer_watch", { onEvent: watch }).catch(() => undefined);
    void bridge.invoke("transfer_watch", { onEvent: watch }).catch(() => undefined);
    sockets[0].readyState = 1;
    sockets[0].onopen();
    sockets[0].onclose();  // the core dropped the page
    expect(sockets.length).toBe(2);
    sockets[1].readyState = 1;
    sockets[1].onopen();
    expect(sockets[1].sent.map((t) => JSON.parse(t).cmd)).toEqual(["transfer_watch"]);
  });
});

describe("normaliseError", () => {
  const boom = new Error("boom");
  it.each([
    [{ code: "VALIDATION", message: "bad port", field: "port" }, { code: "VALIDATION", message: "bad port", field: "port" }],
    [{ code: "JUMP_CREDENTIAL_MISSING", message: "m", subject: "p1" }, { code: "JUMP_CREDENTIAL_MISSING", message: "m", subject: "p1" }],
    ["command not allowed: x", { code: "UNKNOWN", message: "command not allowed: x" }],
    [boom, { code: "UNKNOWN", message: "boom" }],
    [{ code: "IO" }, { code: "UNKNOWN", message: "[object Object]" }],
    [{ code: 7, message: 8 }, { code: "7", message: "8" }],
  ])("%o", (input, expected) => {
    expect(normaliseError(input)).toEqual(expected);
  });
});
