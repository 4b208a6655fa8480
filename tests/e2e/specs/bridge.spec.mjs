// The page's connection to the core, from the page in Chromium: what one connection carries and
// what keeps it up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { withCore, withPage, openPage } from "../harness.mjs";
import { snap } from "../page.mjs";
import { callApi, openFromTree, profileDraft, typeInto, waitForApi, waitForState, waitForText, withSshdPage } from "../terminal.mjs";

/** An asciicast recording of at least `bytes` bytes: a header and one output line after another. */
function largeRecording(bytes) {
  const lines = [JSON.stringify({ version: 2, width: 80, height: 24, title: "large" })];
  let size = lines[0].length + 1;
  for (let i = 0; size < bytes; i++) {
    const line = JSON.stringify([i / 1000, "o", `line ${i} "quoted" ${"x".repeat(1000)}\r\n`]);
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join("\n") + "\n";
}

test("replies larger than the output queue reach the page whole on the same connection", () =>
  withCore((core) =>
    withPage(core, async (page) => {
      // 12 MB: three times the bytes the bridge queues for the page before senders wait, and
      // well inside the 50 MB a recording may have.
      const folder = join(core.dataDir, "session-logs");
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      const path = join(folder, "large.cast");
      const text = largeRecording(12 * 1024 * 1024);
      writeFileSync(path, text, { mode: 0o600 });
      const call = await openPage(core, page);
      const read = await call("recording_read", { path });
      assert.equal(read.ok, true, JSON.stringify(read.error));
      assert.equal(read.value.length, text.length);
      assert.equal(read.value, text);
      // Two at once: the second is queued while the first is still leaving.
      const both = await Promise.all([call("recording_read", { path }), call("recording_read", { path })]);
      for (const r of both) {
        assert.equal(r.ok, true, JSON.stringify(r.error));
        assert.equal(r.value, text);
      }
      assert.equal((await call("app_info")).ok, true);
      const log = core.log();
      assert.doesNotMatch(log, /page disconnected reason=/);
      assert.equal(log.match(/page connected/g).length, 1, log);
    }),
  ));

/** Whether process `pid` runs (a zombie does not). */
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

/** Polls `ready` until it holds; fails with `what` after `ms`. */
async function until(ready, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!(await ready())) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The process id of the shell behind a pane, as the shell itself prints it. */
async function shellPid(cell, tag) {
  await typeInto(cell, `echo ${tag}-$$\n`);
  const [, pid] = await waitForText(cell, new RegExp(`^${tag}-(\\d+)$`, "m"));
  return Number(pid);
}

const shownCell = (page) => page.locator(".split:not([hidden]) .split-cell").first();

/** Opens a local shell from the start page and the saved SSH session "peer" from the tree, each
 *  in a tab of its own; resolves with the SSH pane and both shells' process ids. */
async function openLocalAndSsh(page) {
  const [shell] = await callApi(page, "listShells");
  await page.getByRole("button", { name: `Open ${shell.label}` }).click();
  const localCell = shownCell(page);
  await waitForState(localCell, "READY");
  const local = await shellPid(localCell, "local");
  const sshCell = await openFromTree(page, /peer/);
  const remote = await shellPid(sshCell, "remote");
  return { sshCell, local, remote };
}

test("the terminals of a page that goes away: its sessions end, and a page that stays says so", (t) =>
  withSshdPage(async ({ page, context, core, sshd, peers }) => {
    await callApi(page, "saveProfile", profileDraft("peer", sshd.port, { kind: "publicKey", keyPath: peers.clientKey }), { action: "keep" });
    await page.reload();
    await waitForApi(page);
    let opened = await openLocalAndSsh(page);

    await t.test("a second page is refused while the first is connected, and the first's terminals carry on", async () => {
      const other = await context.newPage();
      await other.goto(core.pageUrl);
      await until(() => /page connection refused reason=another page is connected/.test(core.log()), "the refusal");
      await other.close();
      await typeInto(opened.sshCell, "echo still-$((1+1))\n");
      await waitForText(opened.sshCell, /^still-2$/m);
      assert.ok(running(opened.local) && running(opened.remote));
    });

    await t.test("a reload ends the sessions of the old page: the local shell and the server's shell", async () => {
      await page.reload();
      await waitForApi(page);
      await until(() => !running(opened.local), `the local shell ${opened.local} ending`);
      await until(() => !running(opened.remote), `the remote shell ${opened.remote} ending`);
    });

    await t.test("a page the core drops for not reading marks its terminals closed, ends their sessions and reconnects", async () => {
      await page.waitForSelector(".welcome");
      opened = await openLocalAndSsh(page);
      const { sshCell } = opened;
      await typeInto(sshCell, "yes flood-line\n");
      await waitForText(sshCell, /^flood-line$/m);
      // The page stops reading: its script is held in the debugger while the output piles up.
      const cdp = await context.newCDPSession(page);
      await cdp.send("Debugger.enable");
      await cdp.send("Debugger.pause");
      await until(() => /page disconnected reason=the page stopped reading/.test(core.log()), "the core dropping the page", 90000);
      await cdp.send("Debugger.resume");
      await cdp.detach();
      const banner = sshCell.locator(".pane-banner", { hasText: "lost its connection" });
      await banner.waitFor({ timeout: 20000 });
      await waitForState(sshCell, "DISCONNECTED");
      await snap(page, "pane-page-connection-lost");
      await until(() => !running(opened.local), `the local shell ${opened.local} ending`);
      await until(() => !running(opened.remote), `the remote shell ${opened.remote} ending`);
      await page.getByRole("tab").first().click();
      const localBanner = shownCell(page).locator(".pane-banner", { hasText: "lost its connection" });
      await localBanner.getByRole("button", { name: "Restart shell" }).waitFor();
      await page.getByRole("tab").nth(1).click();
      await banner.getByRole("button", { name: "Reconnect" }).click();
      await waitForState(sshCell, "READY");
      assert.notEqual(await shellPid(sshCell, "again"), opened.remote);
    });

    await t.test("after the drop the transfer queue follows the core again", async () => {
      const remote = join(peers.dir, "after-drop.txt");
      writeFileSync(remote, "sent after the drop\n", { mode: 0o644 });
      const into = mkdtempSync(join(tmpdir(), "mvk-e2e-after-drop-"));
      try {
        const [sessionId] = Object.values(await page.evaluate(() => window.__maravelkin.panes()))
          .map((p) => p.sessionId)
          .filter(Boolean);
        await page.getByRole("button", { name: "Files", exact: true }).click();
        const panel = page.getByRole("complementary", { name: "Files" });
        await panel.waitFor();
        await callApi(page, "enqueueTransfer", { sessionId, protocol: "sftp", direction: "download", localPath: into, remotePath: remote, collision: "rename" });
        await panel.locator(".job.job-completed", { has: page.locator(".job-name", { hasText: "after-drop.txt" }) }).waitFor({ timeout: 20000 });
        assert.equal(readFileSync(join(into, "after-drop.txt"), "utf8"), "sent after the drop\n");
      } finally {
        rmSync(into, { recursive: true, force: true });
      }
    });
  }));
