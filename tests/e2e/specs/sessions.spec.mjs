// SSH sessions through the page's api (no panes): the events a session streams, closing it,
// reconnecting after the server side went away, host-key refusal, jump-host secrets and the
// profile connection test, against the real core and a real sshd on loopback.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitForPrompt } from "../harness.mjs";
import { callApi, closedPort, hasCommand, profileDraft, sshPassword, sshUser, withSshdPage } from "../terminal.mjs";

const CONNECT_STATES = ["RESOLVING", "CONNECTING", "HANDSHAKE", "HOST_VERIFY", "AUTHENTICATING"];

/** Opens an SSH session from the page; its events gather in the page under `key`, output decoded
 *  to text (output events keep only their text). Resolves with { ok, id } or { ok: false, error }
 *  carrying the raw error (code, message, subject). */
function connect(page, key, profileId, { size = { cols: 100, rows: 30 }, secret = null, jumpSecrets = null } = {}) {
  return page.evaluate(
    async ([k, p, s, sec, js]) => {
      const { api, Channel } = window.__maravelkin;
      // `early`: events that arrived before the reply (there must be none).
      const log = { events: [], text: "", ended: false, early: [] };
      (window.__sessions ??= {})[k] = log;
      const ch = new Channel();
      const decoder = new TextDecoder();
      ch.onmessage = (m) => {
        if (log.id === undefined) log.early.push(m.type);
        if (m.type === "output") {
          const bytes = Uint8Array.from(atob(m.data), (c) => c.charCodeAt(0));
          const text = decoder.decode(bytes, { stream: true });
          log.text += text;
          log.events.push({ type: "output", text });
        } else log.events.push(m);
      };
      ch.onend = () => (log.ended = true);
      try {
        log.id = await api.connectSsh(p, s, sec, ch, js);
        return { ok: true, id: log.id };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [key, profileId, size, secret, jumpSecrets],
  );
}

const events = (page, key) => page.evaluate((k) => window.__sessions[k].events, key);
const early = (page, key) => page.evaluate((k) => window.__sessions[k].early, key);

/** Events in a short form: "state:READY", "output", "notice:Reconnected", ... */
const brief = (list) =>
  list.map((e) =>
    e.type === "state" ? `state:${e.state}` : e.type === "notice" ? `notice:${e.message}` : e.type === "failed" ? `failed:${e.code}` : e.type,
  );

/** Waits until the session's events satisfy `pred(events, outputText)`; returns the events. */
async function waitFor(page, key, pred, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  let log;
  while (Date.now() < deadline) {
    log = await page.evaluate((k) => window.__sessions[k], key);
    if (pred(log.events, log.text)) return log.events;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`never saw ${what}; events: ${JSON.stringify(brief(log.events))}\noutput: ${log.text.slice(-2000)}`);
}

const waitType = (page, key, type) => waitFor(page, key, (ev) => ev.some((e) => e.type === type), type);
const waitOutput = (page, key, re) => waitFor(page, key, (_, text) => re.test(text), `output ${re}`);

function write(page, id, text) {
  return page.evaluate(([i, t]) => window.__maravelkin.api.write(i, btoa(t)), [id, text]);
}

/** Types one line into session `key` once its shell sits at a fresh prompt. */
async function run(page, key, id, line) {
  await waitForPrompt(() => page.evaluate((k) => window.__sessions[k].text, key), { what: `session ${key}` });
  await write(page, id, `${line}\n`);
}

/** Every process below `pid` (children first found, deepest last). */
function descendants(pid) {
  let out = [];
  try {
    for (const c of execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).trim().split(/\s+/).filter(Boolean))
      out = out.concat([Number(c)], descendants(c));
  } catch {
    // pgrep exits 1 when there is none
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("SSH sessions through the api: events, close, reconnect, host keys, jump secrets, profile test", (t) =>
  withSshdPage(async ({ page, sshd, sshdDir, peers }) => {
    if (!(await hasCommand(page, "listProfiles"))) {
      t.skip("this build has no profiles");
      return;
    }
    const save = async (draft, secret = { action: "keep" }) => (await callApi(page, "saveProfile", draft, secret)).id;
    const keyAuth = { kind: "publicKey", keyPath: peers.clientKey };
    const keyProfile = await save(profileDraft("api-key", sshd.port, keyAuth));

    await t.test("first connection: states in order, the prompt, READY, then output; TERM is xterm-256color", async () => {
      const r = await connect(page, "first", keyProfile);
      assert.ok(r.ok, JSON.stringify(r.error));
      const [prompt] = (await waitType(page, "first", "hostKeyPrompt")).filter((e) => e.type === "hostKeyPrompt");
      assert.equal(prompt.port, sshd.port);
      await callApi(page, "respondHostKey", prompt.requestId, true);
      await waitType(page, "first", "output");
      const seen = brief(await events(page, "first"));
      const ready = seen.indexOf("state:READY");
      assert.deepEqual(seen.slice(0, ready + 2), [
        ...CONNECT_STATES.slice(0, 4).map((s) => `state:${s}`),
        "hostKeyPrompt",
        "state:AUTHENTICATING",
        "state:READY",
        "output",
      ]);
      assert.deepEqual(await early(page, "first"), [], "events before the reply");
      await run(page, "first", r.id, "echo T=$TERM");
      await waitOutput(page, "first", /^T=xterm-256color\r?$/m);
    });

    await t.test("a trusted key connects silently; session_close after READY gives CLOSING, exited null", async () => {
      const r = await connect(page, "trusted", keyProfile);
      await waitType(page, "trusted", "output");
      const seen = brief(await events(page, "trusted"));
      assert.deepEqual(seen.slice(0, 7), [...CONNECT_STATES.map((s) => `state:${s}`), "state:READY", "output"]);
      await callApi(page, "close", r.id);
      const ended = await waitFor(page, "trusted", (ev) => ev.some((e) => e.type === "exited"), "exited");
      const tail = ended.filter((e) => e.type !== "output").slice(-2);
      assert.deepEqual(tail, [{ type: "state", state: "CLOSING" }, { type: "exited", exitCode: null }]);
      await assert.rejects(callApi(page, "write", r.id, "eA=="), { code: "NOT_FOUND" });
    });

    await t.test("stty size follows session_resize", async () => {
      const r = await connect(page, "resize", keyProfile, { size: { cols: 120, rows: 40 } });
      await waitType(page, "resize", "output");
      await run(page, "resize", r.id, "stty size");
      await waitOutput(page, "resize", /^40 120\r?$/m);
      await callApi(page, "resize", r.id, { cols: 77, rows: 19 });
      await run(page, "resize", r.id, "stty size");
      await waitOutput(page, "resize", /^19 77\r?$/m);
      await callApi(page, "close", r.id);
      await waitType(page, "resize", "exited");
    });

    await t.test("reject of an unknown key: HOST_KEY_REJECTED, and the next connect asks again", async () => {
      assert.equal(await callApi(page, "forgetHost", "127.0.0.1", sshd.port), 1);
      await connect(page, "reject", keyProfile);
      const [prompt] = (await waitType(page, "reject", "hostKeyPrompt")).filter((e) => e.type === "hostKeyPrompt");
      await callApi(page, "respondHostKey", prompt.requestId, false);
      const seen = await waitType(page, "reject", "failed");
      const failed = seen.find((e) => e.type === "failed");
      assert.equal(failed.code, "HOST_KEY_REJECTED");
      assert.ok(!seen.some((e) => e.type === "state" && e.state === "AUTHENTICATING"));
      // Nothing was stored: forgetting removes nothing, and a new connect prompts again.
      assert.equal(await callApi(page, "forgetHost", "127.0.0.1", sshd.port), 0);
      await connect(page, "reject-again", keyProfile);
      await waitType(page, "reject-again", "hostKeyPrompt");
    });

    await t.test("session_close before READY sends nothing more and the session is gone", async () => {
      // "reject-again" waits at its host-key prompt.
      const before = await events(page, "reject-again");
      const prompt = before.find((e) => e.type === "hostKeyPrompt");
      await callApi(page, "close", (await idOf("reject-again")));
      // An answer that comes late must not revive the session or store the key.
      await callApi(page, "respondHostKey", prompt.requestId, true).catch((e) => assert.equal(e.code, "PROMPT_EXPIRED"));
      await sleep(1500);
      assert.deepEqual(brief(await events(page, "reject-again")), brief(before));
      await assert.rejects(callApi(page, "write", await idOf("reject-again"), "eA=="), { code: "NOT_FOUND" });
      assert.equal(await callApi(page, "forgetHost", "127.0.0.1", sshd.port), 0);
      // Trust the key again for the tests below.
      await connect(page, "retrust", keyProfile);
      const [p] = (await waitType(page, "retrust", "hostKeyPrompt")).filter((e) => e.type === "hostKeyPrompt");
      await callApi(page, "respondHostKey", p.requestId, true);
      await waitType(page, "retrust", "output");
      await callApi(page, "close", await idOf("retrust"));
      await waitType(page, "retrust", "exited");
    });

    await t.test("reconnect after the server side went away; keystrokes typed meanwhile follow READY in order", async () => {
      const profile = await save(profileDraft("api-reconnect", sshd.port, keyAuth, { autoReconnect: true }));
      const before = new Set(descendants(sshd.pid));
      const r = await connect(page, "reconnect", profile, { size: { cols: 100, rows: 30 } });
      await waitType(page, "reconnect", "output");
      await callApi(page, "resize", r.id, { cols: 91, rows: 21 });
      await run(page, "reconnect", r.id, "echo up-$((1+1))");
      await waitOutput(page, "reconnect", /^up-2\r?$/m);
      cutConnections(before);
      await waitFor(page, "reconnect", (ev) => ev.some((e) => e.type === "reconnecting"), "reconnecting");
      await write(page, r.id, "echo A-$((2+1))\n");
      await write(page, r.id, "echo B-$((3+1)); stty size\n");
      const seen = await waitFor(page, "reconnect", (_, text) => /B-4\r?$/m.test(text) && /21 91\r?$/m.test(text), "typed lines after the reconnect");
      const after = seen.slice(seen.findIndex((e) => e.type === "state" && e.state === "CLOSING"));
      const reconnecting = after.find((e) => e.type === "reconnecting");
      assert.deepEqual(reconnecting, { type: "reconnecting", attempt: 1, maxAttempts: 5, delaySecs: 2 });
      const head = brief(after.filter((e) => e.type !== "output")).slice(0, 9);
      assert.deepEqual(head, [
        "state:CLOSING",
        "reconnecting",
        ...CONNECT_STATES.map((s) => `state:${s}`),
        "state:READY",
        "notice:Reconnected",
      ]);
      // The typed lines come only after READY, in the order they were written (typed ahead,
      // the shell may print its prompt before the first result).
      const ready = after.findIndex((e) => e.type === "state" && e.state === "READY");
      const text = after.slice(ready).filter((e) => e.type === "output").map((e) => e.text).join("");
      const a = text.search(/A-3\r?$/m);
      const b = text.search(/B-4\r?$/m);
      assert.ok(a >= 0 && b > a, `A then B after READY:\n${text}`);
      assert.ok(!after.slice(0, ready).some((e) => e.type === "output" && /A-3|B-4/.test(e.text)));
      await callApi(page, "close", r.id);
      await waitType(page, "reconnect", "exited");
    });

    await t.test("a failed first connection is reported once and never retried", async () => {
      const profile = await save(profileDraft("api-closed", await closedPort(), keyAuth, { autoReconnect: true }));
      const r = await connect(page, "closed", profile);
      assert.ok(r.ok);
      await waitType(page, "closed", "failed");
      await sleep(2500); // longer than the first reconnect delay
      const seen = await events(page, "closed");
      assert.equal(seen.filter((e) => e.type === "failed").length, 1);
      assert.equal(seen.find((e) => e.type === "failed").code, "CONNECT_FAILED");
      assert.ok(!seen.some((e) => e.type === "reconnecting"), JSON.stringify(brief(seen)));
      assert.deepEqual(await early(page, "closed"), [], "events before the reply");
      await assert.rejects(callApi(page, "write", r.id, "eA=="), { code: "NOT_FOUND" });
    });

    await t.test("a jump host without a stored password: JUMP_CREDENTIAL_MISSING naming it", async () => {
      const jump = await save(profileDraft("api-jump", sshd.port, { kind: "password" }));
      const target = await save(profileDraft("api-behind", sshd.port, keyAuth, { jumpProfileId: jump }));
      const r = await connect(page, "jump", target);
      assert.equal(r.ok, false);
      assert.equal(r.error.code, "JUMP_CREDENTIAL_MISSING");
      assert.equal(r.error.subject, jump);
      // With the password given for that hop the chain connects.
      const ok = await connect(page, "jump-ok", target, { jumpSecrets: { [jump]: sshPassword } });
      assert.ok(ok.ok, JSON.stringify(ok.error));
      const seen = await waitType(page, "jump-ok", "output");
      assert.ok(seen.some((e) => e.type === "notice" && e.message === `Connecting via jump host api-jump (${sshUser}@127.0.0.1)`));
      await callApi(page, "close", ok.id);
      await waitType(page, "jump-ok", "exited");
    });

    await t.test("profile_test: success text, and AUTH_FAILED with a wrong password", async () => {
      const draft = profileDraft("api-test", sshd.port, { kind: "password" });
      const test = (secret) =>
        page.evaluate(
          async ([d, s]) => {
            const { api, Channel } = window.__maravelkin;
            try {
              return { ok: true, value: await api.testProfile(d, s, new Channel()) };
            } catch (error) {
              return { ok: false, error };
            }
          },
          [draft, secret],
        );
      assert.deepEqual(await test(sshPassword), { ok: true, value: `Connected and authenticated as ${sshUser}@127.0.0.1` });
      const wrong = await test(`${sshPassword}-wrong`);
      assert.equal(wrong.ok, false);
      assert.equal(wrong.error.code, "AUTH_FAILED");
    });

    /** Kills every process that serves connections of `sshd` and was not there in `before`. */
    function cutConnections(before) {
      const serving = descendants(sshd.pid).filter((p) => !before.has(p));
      assert.ok(serving.length > 0, "no sshd process serves the session");
      for (const p of serving) {
        try {
          process.kill(p, "SIGKILL");
        } catch {
          // already gone with its parent
        }
      }
    }

    await t.test("a refused login during the reconnect series ends it", async () => {
      const profile = await save(profileDraft("api-refused", sshd.port, keyAuth, { autoReconnect: true }));
      const before = new Set(descendants(sshd.pid));
      await connect(page, "refused", profile);
      await waitType(page, "refused", "output");
      const keys = join(sshdDir, "authorized_keys");
      const saved = readFileSync(keys);
      writeFileSync(keys, "");
      try {
        cutConnections(before);
        await waitType(page, "refused", "failed");
        await sleep(2500); // longer than the next delay would be
      } finally {
        writeFileSync(keys, saved);
      }
      const seen = brief((await events(page, "refused")).filter((e) => e.type !== "output"));
      const tail = seen.slice(seen.indexOf("state:CLOSING"));
      assert.deepEqual(tail, ["state:CLOSING", "reconnecting", ...CONNECT_STATES.map((s) => `state:${s}`), "failed:AUTH_FAILED"]);
    });

    await t.test("the series waits 2 then 4 seconds; closing the tab while it waits ends it", async () => {
      const profile = await save(profileDraft("api-series", sshd.port, keyAuth, { autoReconnect: true }));
      const before = new Set(descendants(sshd.pid));
      const r = await connect(page, "series", profile);
      await waitType(page, "series", "output");
      cutConnections(before);
      sshd.stop(); // the first attempt comes 2 s after the cut
      const waits = (ev) => ev.filter((e) => e.type === "reconnecting");
      const seen = await waitFor(page, "series", (ev) => waits(ev).length >= 2, "a second reconnect wait");
      assert.deepEqual(
        waits(seen).map((e) => [e.attempt, e.maxAttempts, e.delaySecs]),
        [
          [1, 5, 2],
          [2, 5, 4],
        ],
      );
      await callApi(page, "close", r.id);
      const count = (await events(page, "series")).length;
      await sleep(4500); // past the end of the wait
      assert.equal((await events(page, "series")).length, count);
      await assert.rejects(callApi(page, "write", r.id, "eA=="), { code: "NOT_FOUND" });
    });

    /** The session id `connect` got for `key`. */
    async function idOf(key) {
      return page.evaluate((k) => window.__sessions[k].id, key);
    }
  }));
