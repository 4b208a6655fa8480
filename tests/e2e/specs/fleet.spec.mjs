// Snippets and MultiExec as a person uses them, against the real core and a real sshd on
// loopback: a snippet with placeholders is written in the panel and runs in a terminal (and in
// the audit trail); MultiExec runs on three saved sessions, one of them unreachable, shows each
// result and the grouped outputs, is left alone when closed after its end, and a stopped run
// shows what did not run.
import { test } from "node:test";
import assert from "node:assert/strict";
import { clippedTexts, lowContrastTexts, snap } from "../page.mjs";
import { callApi, closedPort, openFromTree, profileDraft, waitForApi, waitForText, withSshdPage } from "../terminal.mjs";

/** Counts the page's calls of multiexec_cancel from now on. */
const countCancels = (page) =>
  page.evaluate(() => {
    const api = window.__maravelkin.api;
    const real = api.cancelMultiExec;
    window.__cancels = 0;
    api.cancelMultiExec = (id) => {
      window.__cancels += 1;
      return real(id);
    };
  });

test("snippets and MultiExec on real sessions", (t) =>
  withSshdPage(async ({ page, sshd, peers }) => {
    const key = { kind: "publicKey", keyPath: peers.clientKey };
    await callApi(page, "saveProfile", profileDraft("web-a", sshd.port, key, { tags: ["web"] }), { action: "keep" });
    await callApi(page, "saveProfile", profileDraft("web-b", sshd.port, key, { tags: ["webserver"] }), { action: "keep" });
    await callApi(page, "saveProfile", profileDraft("gone-box", await closedPort(), key), { action: "keep" });
    await page.reload();
    await waitForApi(page);
    // The host key is trusted once, in a terminal: MultiExec accepts only trusted keys.
    const pane = await openFromTree(page, "web-a");

    const panel = page.getByRole("complementary", { name: "Snippets" });
    await t.test("a snippet with placeholders is saved and runs in the active terminal", async () => {
      await page.getByRole("button", { name: "Snippets", exact: true }).click();
      await panel.getByText("Save commands you run often.", { exact: false }).waitFor();
      await panel.getByText("Runs in: web-a").waitFor();
      const editor = panel.getByRole("form", { name: "Snippet editor" });
      // Escape leaves the editor as Cancel does.
      await panel.getByRole("button", { name: "New snippet" }).click();
      await editor.getByLabel("Name").press("Escape");
      await editor.waitFor({ state: "detached" });
      await panel.getByRole("button", { name: "New snippet" }).click();
      assert.equal(await editor.getByLabel("Name").evaluate((el) => el === document.activeElement), true);
      await editor.getByRole("button", { name: "Save snippet" }).click();
      await editor.getByRole("alert").filter({ hasText: "Give the snippet a name." }).waitFor();
      await editor.getByLabel("Name").fill("  greet  ");
      await editor.getByLabel("Command").fill('echo "{{word}}-{{n|7}}-$((40+2))"');
      await editor.getByLabel("Description").fill("says hello");
      await editor.getByRole("button", { name: "Save snippet" }).click();
      await editor.waitFor({ state: "detached" });
      const row = panel.locator(".snippet").filter({ hasText: "greet" });
      await row.getByText("2 values").waitFor();
      const [stored] = (await callApi(page, "getSettings")).snippets;
      assert.equal(stored.name, "greet");
      assert.match(stored.id, /^s-[0-9a-z]+-[0-9a-z]+$/);
      await snap(page, "snippets-panel");
      assert.deepEqual(await lowContrastTexts(page), []);

      await row.getByRole("button", { name: "Run greet" }).click();
      const dialog = page.getByRole("dialog", { name: "Run snippet: greet" });
      await dialog.waitFor();
      const run = dialog.getByRole("button", { name: "Run" });
      assert.equal(await run.isDisabled(), true, "Run is enabled with the value of word missing");
      assert.equal(await dialog.getByLabel("n", { exact: true }).getAttribute("placeholder"), "7");
      await dialog.getByLabel("word", { exact: true }).fill("hello");
      assert.equal(await dialog.getByLabel("Command to send").textContent(), 'echo "hello-7-$((40+2))"');
      await snap(page, "snippet-run");
      await dialog.getByLabel("word", { exact: true }).press("Enter");
      await dialog.waitFor({ state: "detached" });
      await waitForText(pane, /^hello-7-42$/m);
      const record = (await callApi(page, "listAudit", "snippet", 10)).find((r) => r.action === "snippet.run");
      assert.equal(record.detail, 'greet: echo "hello-7-$((40+2))"');
      assert.equal(record.target, "web-a");
      assert.equal(record.environment, "DEV");
      await panel.getByRole("button", { name: "Close snippets panel" }).click();
      await panel.waitFor({ state: "detached" });
    });

    const dialog = page.getByRole("dialog", { name: "MultiExec — run on many sessions" });
    const rows = dialog.locator(".mx-host");
    await t.test("MultiExec on three sessions, one unreachable: per-session results and grouped outputs", async () => {
      await page.getByRole("button", { name: "MultiExec", exact: true }).click();
      await dialog.waitFor();
      await dialog.getByText("Choose sessions and a command, then run it. Results appear here per session.").waitFor();
      // tag:web is the exact tag; the plain text finds webserver too.
      const filter = dialog.getByLabel("Filter sessions");
      await filter.fill("tag:web");
      assert.deepEqual(await dialog.locator(".mx-target span:not(.env-badge):not(.muted)").allTextContents(), ["web-a"]);
      await filter.fill("");
      // Ticked out of order, run in list order.
      for (const name of ["web-b", "gone-box", "web-a"]) await dialog.locator(".mx-target").filter({ hasText: name }).getByRole("checkbox").check();
      await dialog.getByText("Sessions · 3 of 3").waitFor();
      await dialog.getByLabel("Use a snippet").selectOption({ label: "greet" });
      assert.equal(await dialog.getByLabel("Command", { exact: true }).inputValue(), 'echo "{{word}}-{{n|7}}-$((40+2))"');
      await dialog.getByLabel("Command", { exact: true }).fill("echo mx-$((6*7)); echo   ");
      await dialog.getByLabel("Mode").selectOption("parallel");
      await dialog.getByRole("button", { name: "Run on 3 sessions" }).click();
      await dialog.getByText("Finished").waitFor({ timeout: 60000 });
      await dialog.getByText("● 2 succeeded").waitFor();
      await dialog.getByText("● 1 failed").waitFor();
      assert.deepEqual(await rows.locator(".mx-name").allTextContents(), ["gone-box", "web-a", "web-b"]);
      assert.deepEqual(await rows.locator(".mx-state").allTextContents(), ["failed", "ok", "ok"]);
      assert.equal(await rows.nth(1).locator(".mx-outcome").textContent(), "exit 0");
      assert.notEqual(await rows.nth(0).locator(".mx-outcome").textContent(), "");
      await rows.nth(1).getByRole("button").click();
      assert.match(await rows.nth(1).locator(".mx-output").textContent(), /^mx-42\n/);
      await snap(page, "multiexec-sessions");
      await dialog.getByRole("tab", { name: "Compare outputs" }).click();
      const groups = dialog.locator(".mx-group");
      assert.equal(await groups.count(), 2);
      // A group names its sessions in the order of the Sessions list, whichever host ended first.
      assert.equal(await groups.nth(0).locator(".mx-group-head").textContent(), "2: web-a, web-b");
      assert.equal(await groups.nth(0).locator("pre").textContent(), "mx-42");
      assert.equal(await groups.nth(1).locator(".mx-group-head").textContent(), "1: gone-box");
      await snap(page, "multiexec-compare");
      assert.deepEqual(await lowContrastTexts(page), []);
      assert.deepEqual(await clippedTexts(page, ".mx-group-head, .mx-summary span"), []);
    });

    await t.test("closing after the end stops nothing", async () => {
      await countCancels(page);
      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => window.__cancels), 0);
    });

    await t.test("after a run from the keyboard, Escape closes the dialog", async () => {
      await page.getByRole("button", { name: "MultiExec", exact: true }).click();
      await dialog.waitFor();
      await dialog.locator(".mx-target").filter({ hasText: "web-a" }).getByRole("checkbox").check();
      await dialog.getByLabel("Command", { exact: true }).fill("echo esc");
      // The Run button is disabled while the run goes, and the focus on it falls out of the dialog.
      await dialog.getByRole("button", { name: "Run on 1 session" }).focus();
      await page.keyboard.press("Enter");
      await dialog.getByText("Finished").waitFor({ timeout: 60000 });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => window.__cancels), 0);
    });

    await t.test("a stopped run shows what did not run, and the trail holds the cancel", async () => {
      await page.getByRole("button", { name: "MultiExec", exact: true }).click();
      await dialog.waitFor();
      await dialog.locator(".mx-target").filter({ hasText: "web-a" }).getByRole("checkbox").check();
      await dialog.locator(".mx-target").filter({ hasText: "web-b" }).getByRole("checkbox").check();
      await dialog.getByLabel("Command", { exact: true }).fill("sleep 120");
      await dialog.getByLabel("Mode").selectOption("sequential");
      await dialog.getByRole("button", { name: "Run on 2 sessions" }).click();
      await dialog.getByText("Batch 1 of 2").waitFor();
      // Escape does not close a running dialog.
      await page.keyboard.press("Escape");
      assert.equal(await dialog.isVisible(), true);
      await dialog.getByRole("button", { name: "Stop run" }).click();
      await dialog.getByText("Stopped · 2 not run").waitFor();
      assert.deepEqual(await rows.locator(".mx-state").allTextContents(), ["skipped", "skipped"]);
      assert.equal(await page.evaluate(() => window.__cancels), 1);
      const cancelled = (await callApi(page, "listAudit", "stopped by the user", 10)).filter((r) => r.action === "multiexec.run");
      assert.equal(cancelled.length, 1);
      assert.equal(cancelled[0].outcome, "cancelled");
      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => window.__cancels), 1);
    });
  }));
