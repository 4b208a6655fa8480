// The start page, What's new and the update dialog against the real core: recent sessions come
// from a real connection to sshd, the counts filter the tree, the tabs left open come back; the
// release notes show once per version; a release found by the test build's updater is offered,
// kept by "Later", dropped by "Skip this version", and a release whose signature does not check
// out fails in the dialog, which can try again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startCore, stopCore, updateTestingBinary, withPage } from "../harness.mjs";
import { snap } from "../page.mjs";
import { folderRelease } from "../release.mjs";
import { callApi, openFromTree, profileDraft, sshUser, waitForApi, waitForState, withSshdPage } from "../terminal.mjs";

const cells = (page) => page.locator(".split:not([hidden]) .split-cell");

/** Loads the page and waits until the start-up replies were applied (the version line shows). */
async function load(page, url) {
  if (url) await page.goto(url);
  else await page.reload();
  await waitForApi(page);
  await page.locator(".dash-version").waitFor();
}

test("start page and What's new", (t) =>
  withSshdPage(
    async ({ page, core, sshd, peers }) => {
      const whatsNew = page.getByRole("dialog", { name: /^What's new in Maravelkin/ });

      await t.test("a first run shows the running version's notes alone, without a heading, once", async () => {
        await load(page, core.pageUrl);
        await whatsNew.waitFor();
        assert.equal(await whatsNew.getByRole("heading", { level: 2 }).textContent(), "What's new in Maravelkin 1.0.0");
        assert.equal(await whatsNew.locator("h3").count(), 0);
        assert.equal(await whatsNew.getByRole("listitem").count(), 5);
        await whatsNew.getByText("The full list is in CHANGELOG.md in the release.").waitFor();
        await snap(page, "start-whats-new");
        await whatsNew.getByRole("button", { name: "Got it" }).click();
        await whatsNew.waitFor({ state: "detached" });
        assert.equal(await page.evaluate(() => localStorage.getItem("maravelkin.lastSeenVersion")), "1.0.0");
        await load(page);
        assert.equal(await whatsNew.count(), 0);
      });

      await t.test("after 0.10.0-beta.1 the two newer versions show under their headings; Escape closes", async () => {
        await page.evaluate(() => localStorage.setItem("maravelkin.lastSeenVersion", "0.10.0-beta.1"));
        await load(page);
        await whatsNew.waitFor();
        assert.deepEqual(await whatsNew.locator("h3").allTextContents(), ["1.0.0", "0.11.0-beta.1"]);
        await page.keyboard.press("Escape");
        await whatsNew.waitFor({ state: "detached" });
        assert.equal(await page.evaluate(() => localStorage.getItem("maravelkin.lastSeenVersion")), "1.0.0");
      });

      const key = { kind: "publicKey", keyPath: peers.clientKey };
      const address = `${sshUser}@127.0.0.1:${sshd.port}`;
      await t.test("the cards: no sessions yet, then recent, favourites, environments and projects", async () => {
        const dash = page.locator(".dashboard");
        for (const card of ["Environments", "Projects"])
          await dash.getByRole("region", { name: card }).getByText("No saved sessions yet.").waitFor();
        await dash.getByRole("region", { name: "Recent sessions" }).getByText("None yet.").waitFor();
        const web = await callApi(page, "saveProfile", profileDraft("web-1", sshd.port, key, { group: "Shop" }), { action: "keep" });
        await callApi(page, "saveProfile", profileDraft("db-1", sshd.port, key, { group: "Shop/db", environment: "PROD", favorite: false }), {
          action: "keep",
        });
        await callApi(page, "saveProfile", profileDraft("lb-1", sshd.port, key, { group: "Infra", environment: "PROD", favorite: false }), {
          action: "keep",
        });
        // One real connection gives web-1 its last-connected time.
        await page.evaluate(async (id) => {
          const { api, Channel } = window.__maravelkin;
          const ch = new Channel();
          const seen = (window.__seen = []);
          ch.onmessage = (m) => {
            seen.push(m.type);
            if (m.type === "hostKeyPrompt") api.respondHostKey(m.requestId, true);
          };
          window.__sid = await api.connectSsh(id, { cols: 80, rows: 24 }, null, ch);
        }, web.id);
        await page.waitForFunction(() => window.__seen.includes("output") || window.__seen.includes("failed"), null, { timeout: 20000 });
        assert.ok(!(await page.evaluate(() => window.__seen.includes("failed"))));
        await page.evaluate(() => window.__maravelkin.api.close(window.__sid));
        await load(page);

        const recent = dash.getByRole("region", { name: "Recent sessions" });
        assert.deepEqual(await recent.getByRole("button").evaluateAll((els) => els.map((e) => e.title)), [`Connect to ${address}`]);
        assert.deepEqual(await dash.getByRole("region", { name: "Favorites" }).locator(".dash-name").allTextContents(), ["web-1"]);
        // Projects in the tree's order (Infra, then Shop); PROD before DEV inside Shop.
        assert.deepEqual(await dash.getByRole("region", { name: "Environments" }).getByRole("button").allInnerTexts(), [
          "PROD\n2 sessions",
          "DEV\n1 session",
        ]);
        assert.deepEqual(await dash.getByRole("region", { name: "Projects" }).getByRole("button").allInnerTexts(), [
          "Infra\nPROD · 1",
          "Shop\nPROD · DEV · 2",
        ]);
        assert.equal(await dash.locator(".dash-version").textContent(), "Version 1.0.0 · linux/x86_64 · works without Internet access");
        await snap(page, "start-page");
      });

      await t.test("a session opened from the tree heads the recent sessions once its tab closes", async () => {
        await openFromTree(page, "db-1");
        await page.keyboard.press("Control+Shift+W");
        const names = page.locator(".dashboard").getByRole("region", { name: "Recent sessions" }).locator(".dash-name");
        await names.first().filter({ hasText: "db-1" }).waitFor();
        assert.deepEqual(await names.allTextContents(), ["db-1", "web-1"]);
      });

      await t.test("a count filters the sessions tree through the search box", async () => {
        const tree = page.getByRole("navigation", { name: "Sessions" });
        await page.locator(".dashboard").getByRole("region", { name: "Environments" }).getByRole("button", { name: /PROD/ }).click();
        assert.equal(await page.getByRole("searchbox", { name: "Search sessions" }).inputValue(), "env:PROD");
        await tree.getByRole("treeitem", { name: "db-1" }).waitFor();
        await tree.getByRole("treeitem", { name: "web-1" }).first().waitFor({ state: "detached" });
        await page.locator(".dashboard").getByRole("region", { name: "Projects" }).getByRole("button", { name: /Shop/ }).click();
        assert.equal(await page.getByRole("searchbox", { name: "Search sessions" }).inputValue(), "project:Shop");
        await tree.getByRole("treeitem", { name: "web-1" }).first().waitFor();
        await tree.getByRole("treeitem", { name: "lb-1" }).waitFor({ state: "detached" });
        await page.getByRole("searchbox", { name: "Search sessions" }).fill("");
      });

      await t.test("a recent session connects; its tab and a shell tab come back after a reload", async () => {
        await page.locator(".dashboard").getByRole("region", { name: "Recent sessions" }).getByRole("button", { name: /web-1/ }).click();
        await waitForState(cells(page).first(), "READY");
        await page.keyboard.press("Control+Shift+W");
        await page.locator(".dashboard").waitFor();
        const tiles = page.locator(".dash-tile");
        assert.deepEqual(await tiles.locator("strong").allTextContents(), ["Serial / Telnet", "MultiExec", "Recordings", "Audit trail", "Network tools"]);
        await page.locator(".dashboard").getByRole("button", { name: /web-1/ }).first().click();
        await waitForState(cells(page).first(), "READY");
        await load(page).catch(() => undefined);
        await page.getByRole("button", { name: "Restore 1 tab from last time" }).click();
        await waitForState(cells(page).first(), "READY");
        assert.equal(await page.locator(".dashboard").count(), 0);
      });
    },
    { whatsNew: true, open: false },
  ));

test("the update dialog: offered at start, Later keeps it, a bad signature fails in the dialog, Skip drops it", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), `mvk-e2e-update-page-${process.pid}-`));
  const core = await startCore({ binary: updateTestingBinary, env: { MVK_TEST_UPDATE_PUBLIC_KEY: folderRelease(dir, { signed: false }) } });
  try {
    await withPage(core, async (page) => {
      await load(page, core.pageUrl);
      const stored = await callApi(page, "getSettings");
      await callApi(page, "setSettings", { ...stored, updates: { ...stored.updates, location: dir } });
      await load(page);
      const offer = page.getByRole("button", { name: "Update to 2.0.0" });
      const dialog = page.getByRole("dialog", { name: "Maravelkin 2.0.0 is available" });

      await t.test("the start-up check offers the release in the top bar; Later keeps the offer", async () => {
        await offer.click({ timeout: 20000 });
        await dialog.getByText(/^You have 1\.0\.0\. The update keeps your sessions and settings/).waitFor();
        assert.equal(await dialog.locator(".update-notes").textContent(), "Faster transfers.\nA new start page.");
        await dialog.getByText("Updates are signed; Maravelkin installs one only when its signature checks out.").waitFor();
        await snap(page, "update-dialog");
        await dialog.getByRole("button", { name: "Later" }).click();
        await dialog.waitFor({ state: "detached" });
        await offer.waitFor();
      });

      await t.test("a release whose signature does not check out fails in the dialog and can be tried again", async () => {
        await offer.click();
        await dialog.getByRole("button", { name: "Update now" }).click();
        const alert = dialog.getByRole("alert");
        await alert.waitFor({ timeout: 30000 });
        assert.match(await alert.textContent(), /^The update could not be installed: .+/);
        await snap(page, "update-dialog-failed");
        for (const name of ["Skip this version", "Later", "Update now"]) assert.equal(await dialog.getByRole("button", { name }).isEnabled(), true);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      });

      await t.test("Skip stores the version: the next start offers nothing, an explicit check offers it again", async () => {
        await offer.click();
        await dialog.getByRole("button", { name: "Skip this version" }).click();
        await dialog.waitFor({ state: "detached" });
        await offer.waitFor({ state: "detached" });
        const after = await callApi(page, "getSettings");
        assert.equal(after.updates.skippedVersion, "2.0.0");
        const checks = () => core.log().split("\n").filter((l) => l.includes("call command=update_check ")).length;
        const before = checks();
        await load(page);
        // The start-up check's answer has reached the page once the core logged the call and a
        // later call came back over the same connection.
        for (const end = Date.now() + 20000; checks() === before; await new Promise((r) => setTimeout(r, 100)))
          assert.ok(Date.now() < end, "the start-up update check was never sent");
        await callApi(page, "appInfo");
        assert.equal(await offer.count(), 0);
        await page.keyboard.press("Control+,");
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.getByRole("button", { name: "About & updates" }).click();
        await settings.getByRole("button", { name: "Check for updates now" }).click();
        await dialog.waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      });
    });
  } finally {
    await stopCore(core);
    rmSync(dir, { recursive: true, force: true });
  }
});
