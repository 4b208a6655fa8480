// Start-up of the real binary: private files, the kept port, a newer database stopping the start,
// the log filter, the libraries a start loads.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { coreBinary, startCore, stopCore } from "../harness.mjs";

test("a database of a newer schema stops the start with its message and is left untouched", () => {
  const home = mkdtempSync(join(tmpdir(), `mvk-e2e-${process.pid}-`));
  try {
    const dir = join(home, "io.maravelkin.desktop");
    mkdirSync(dir, { recursive: true });
    execFileSync("sqlite3", [join(dir, "maravelkin.db"), "CREATE TABLE future (x); PRAGMA user_version = 4;"]);
    const r = spawnSync(coreBinary, ["--no-window"], { env: { ...process.env, XDG_DATA_HOME: home }, timeout: 10000 });
    assert.equal(r.status, 1);
    assert.equal(r.stdout.toString(), "");
    assert.equal(r.stderr.toString(), "error while running Maravelkin: database schema version 4 is newer than this build supports (3)\n");
    assert.equal(execFileSync("sqlite3", [join(dir, "maravelkin.db"), "PRAGMA user_version;"]).toString(), "4\n");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("files are private, the port is kept across launches and the filter applies", async () => {
  const first = await startCore({ env: { MARAVELKIN_LOG: "maravelkin_desktop_lib=warn" } });
  await stopCore(first, { keepData: true });
  try {
    for (const p of [first.dataDir, join(first.dataDir, "logs"), join(first.dataDir, "maravelkin.db"), first.logFile])
      assert.equal(statSync(p).mode & 0o077, 0, p);
    // Filtered to warn: the start-up info lines are not written.
    assert.equal(first.log().includes("Maravelkin starting"), false);

    const second = await startCore({ dataHome: first.dataHome });
    await stopCore(second, { keepData: true });
    assert.equal(second.port, first.port);
    assert.notEqual(second.token, first.token);
    assert.match(second.log(), /info maravelkin_desktop_lib: Maravelkin starting version=1\.0\.0/);
    assert.deepEqual(readdirSync(join(first.dataDir, "logs")), ["maravelkin.log"]);
  } finally {
    rmSync(first.dataHome, { recursive: true, force: true });
  }
});

test("a start loads no https library: libcurl and what it links wait for the first update transfer", async () => {
  const core = await startCore();
  try {
    assert.match(core.token, /^[0-9a-f]{64}$/);
    const maps = readFileSync(`/proc/${core.process.pid}/maps`, "utf8");
    const loaded = [...new Set(maps.match(/[^/\s]+\.so[.\d]*$/gm))];
    assert.ok(loaded.some((l) => l.startsWith("libssh.so")), loaded.join(" "));
    for (const lib of ["libcurl", "libgnutls", "libssl", "libldap", "libssh2", "librtmp"])
      assert.equal(loaded.find((l) => l.startsWith(lib + ".so")), undefined, lib);
  } finally {
    await stopCore(core);
  }
});

test("stopping a core that crashed or hangs at quit fails the test that stopped it", async () => {
  const crashed = await startCore();
  const gone = new Promise((ok) => crashed.process.once("exit", ok));
  crashed.process.kill("SIGKILL");
  await gone;
  await assert.rejects(stopCore(crashed), /the core ended with signal SIGKILL/);

  const hung = await startCore();
  hung.process.kill("SIGSTOP");
  await assert.rejects(stopCore(hung, { timeout: 1000 }), /the core did not end within 1000 ms of SIGTERM/);
  assert.equal(hung.process.signalCode, "SIGKILL");

  const clean = await startCore();
  await stopCore(clean);
  assert.equal(clean.process.exitCode, 0);
});
