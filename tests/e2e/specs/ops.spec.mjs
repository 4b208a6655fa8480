// The audit trail commands and the host monitor's host_stats through the page's api, against the
// real core and a real sshd on loopback.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startCore, stopCore, withPage } from "../harness.mjs";
import { callApi, profileDraft, waitForApi, withSshdPage } from "../terminal.mjs";

/** Opens an SSH session from the page, trusting the host key; resolves with the session id once
 *  the shell's first output arrived. */
async function openSession(page, profileId) {
  await page.evaluate(async (p) => {
    const { api, Channel } = window.__maravelkin;
    const log = (window.__ops = { events: [] });
    const ch = new Channel();
    ch.onmessage = (m) => {
      log.events.push(m);
      if (m.type === "hostKeyPrompt") api.respondHostKey(m.requestId, true);
    };
    log.id = await api.connectSsh(p, { cols: 80, rows: 24 }, null, ch);
  }, profileId);
  await page.waitForFunction(() => window.__ops.events.some((e) => e.type === "output" || e.type === "failed"), null, {
    timeout: 20000,
  });
  const failed = await page.evaluate(() => window.__ops.events.find((e) => e.type === "failed"));
  assert.equal(failed, undefined, JSON.stringify(failed));
  return page.evaluate(() => window.__ops.id);
}

test("audit trail commands: the page's two events, the limits, the search and the CSV export", async (t) => {
  const core = await startCore();
  try {
    await withPage(core, async (page) => {
      await page.goto(core.pageUrl);
      await waitForApi(page);
      const record = (event, target, environment, detail) => callApi(page, "recordAudit", event, target, environment, detail);

      await t.test("only snippet.run and guard.confirmed are accepted, exactly as spelled", async () => {
        for (const event of ["Guard.confirmed", "guard.confirmed ", "session.connect"])
          await assert.rejects(record(event, "x", null, "d"), { code: "INVALID_ARGUMENT", message: "unknown audit event" });
        await assert.rejects(record("nope", "x".repeat(201), null, "d"), { message: "unknown audit event" });
        assert.equal((await callApi(page, "listAudit", "", 100)).length, 0);
      });

      await t.test("target and detail limits count bytes; over-long text is refused, not cut", async () => {
        assert.equal(await record("guard.confirmed", "é".repeat(100), "PROD", "x".repeat(8000)), null);
        await assert.rejects(record("guard.confirmed", "é".repeat(100) + "a", "PROD", "d"), { message: "audit record is too long" });
        await assert.rejects(record("snippet.run", "t", null, "x".repeat(8001)), { message: "audit record is too long" });
      });

      await t.test("environments are kept as sent when 1 to 16 bytes, else dropped", async () => {
        for (const env of ["prod", " PROD ", "", "E".repeat(17), null]) await record("snippet.run", `env-${JSON.stringify(env)}`, env, "d");
        const list = await callApi(page, "listAudit", "env-", 100);
        const byTarget = Object.fromEntries(list.map((r) => [r.target, r.environment]));
        assert.deepEqual(byTarget, {
          'env-"prod"': "prod",
          'env-" PROD "': " PROD ",
          'env-""': null,
          [`env-"${"E".repeat(17)}"`]: null,
          "env-null": null,
        });
        assert.deepEqual(Object.keys(list[0]), ["id", "at", "actor", "action", "target", "environment", "outcome", "detail"]);
        assert.equal(list[0].outcome, "ok");
      });

      await t.test("a password in the detail is stored masked", async () => {
        await record("guard.confirmed", "web-1", "PROD", "command: mysql password=hunter22 -e 'drop table x'");
        const [r] = await callApi(page, "listAudit", "web-1", 10);
        assert.ok(!r.detail.includes("hunter22"), r.detail);
      });

      await t.test("list: newest first, limit 0 gives one, a 201-byte query is refused", async () => {
        const all = await callApi(page, "listAudit", "", 5000);
        assert.ok(all.length >= 7);
        for (let i = 1; i < all.length; i++) assert.ok(all[i - 1].at >= all[i].at);
        assert.equal((await callApi(page, "listAudit", "", 0)).length, 1);
        assert.equal((await callApi(page, "listAudit", "q".repeat(200), 10)).length, 0);
        await assert.rejects(callApi(page, "listAudit", "q".repeat(201), 10), { message: "search text is too long" });
      });

      await t.test("export writes the header and the matches to the trimmed path, replacing a file", async () => {
        const file = join(core.dataHome, "audit.csv");
        writeFileSync(file, "old content that must go\n".repeat(100));
        assert.equal(await callApi(page, "exportAudit", `  ${file}  `, "web-1"), 1);
        const lines = readFileSync(file, "utf8").trimEnd().split("\n");
        assert.equal(lines[0], "time_utc,actor,action,target,environment,outcome,detail");
        assert.equal(lines.length, 2);
        assert.match(lines[1], /guard\.confirmed,web-1,PROD,ok,/);
        assert.equal(await callApi(page, "exportAudit", file, "matches-nothing"), 0);
        assert.equal(readFileSync(file, "utf8"), "time_utc,actor,action,target,environment,outcome,detail\n");
        await assert.rejects(callApi(page, "exportAudit", join(core.dataHome, "no", "such", "a.csv"), ""), { code: "IO" });
        await assert.rejects(callApi(page, "exportAudit", "a\tb.csv", ""), { message: "invalid local path" });
      });
    });
  } finally {
    await stopCore(core);
  }
});

test("host_stats: one sample of the sshd host, close to its /proc/meminfo; lookups refused by kind", (t) =>
  withSshdPage(async ({ page, sshd, peers }) => {
    const profile = await callApi(page, "saveProfile", profileDraft("stats", sshd.port, { kind: "publicKey", keyPath: peers.clientKey }), {
      action: "keep",
    });
    const id = await openSession(page, profile.id);

    await t.test("two samples: counters grow, memory and disk match this host", async () => {
      const a = await callApi(page, "hostStats", id);
      const b = await callApi(page, "hostStats", id);
      assert.deepEqual(Object.keys(a), [
        "supported", "cpuBusy", "cpuTotal", "cpus", "memTotalKb", "memAvailableKb", "diskTotalKb", "diskUsedKb", "uptimeSecs", "responseMs",
      ]);
      assert.equal(a.supported, true);
      assert.ok(b.cpuTotal >= a.cpuTotal && a.cpuTotal > 0);
      const meminfo = readFileSync("/proc/meminfo", "utf8");
      const total = Number(/^MemTotal:\s+(\d+)/m.exec(meminfo)[1]);
      assert.equal(a.memTotalKb, total);
      assert.ok(a.memAvailableKb > 0 && a.memAvailableKb <= total);
      assert.ok(a.diskTotalKb > 0 && a.diskUsedKb <= a.diskTotalKb);
      // The sshd host is this machine: its nproc, and the size of its root filesystem by df.
      assert.equal(a.cpus, Number(execFileSync("nproc", { encoding: "utf8" }).trim()));
      const df = execFileSync("df", ["-Pk", "/"], { encoding: "utf8" }).trim().split("\n").pop().split(/\s+/);
      assert.equal(a.diskTotalKb, Number(df[1]));
      assert.ok(a.uptimeSecs > 0);
      assert.ok(a.responseMs < 5000);
    });

    await t.test("an unknown session, a local shell and a closed session are refused", async () => {
      await assert.rejects(callApi(page, "hostStats", "00000000-0000-4000-8000-000000000000"), { code: "NOT_FOUND", message: "session not found" });
      const shells = await callApi(page, "listShells");
      if (shells.length > 0) {
        const local = await page.evaluate(async (shellId) => {
          const { api, Channel } = window.__maravelkin;
          return api.openLocal(shellId, { cols: 80, rows: 24 }, new Channel());
        }, shells[0].id);
        await assert.rejects(callApi(page, "hostStats", local), { code: "INVALID_ARGUMENT", message: "this is not an SSH session" });
        await callApi(page, "close", local);
      }
      await callApi(page, "close", id);
      await page.waitForFunction(() => window.__ops.events.some((e) => e.type === "exited"), null, { timeout: 20000 });
      await assert.rejects(callApi(page, "hostStats", id), (e) => e.code === "NOT_FOUND" || e.code === "SESSION_CLOSED");
    });
  }));
