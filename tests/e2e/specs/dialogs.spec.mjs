// The page's dialogs where a second press or a hidden tab could make them act twice or for the
// wrong session, against the real core and a real sshd on loopback: the profile editor stores
// one session however often it is submitted before the save answers; a host-key prompt in a tab
// the user has left waits for that tab (an Escape pressed elsewhere does not answer it) and takes
// the keyboard when its tab shows again; the shortcut recorder takes a combination that is
// bound already (two bindings swapped) instead of running its action; every control of the
// settings and the profile editor shows words of its own; a folder's actions menu in the sessions
// tree shows its entries whole, beyond the sidebar's edge. A dialog opened over What's new
// comes on top of it, with the keys; the palette is as tall as its results; a field's
// suggestions are the page's own list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withCore, withPage } from "../harness.mjs";
import { snap } from "../page.mjs";
import { callApi, profileDraft, sshUser, waitForApi, waitForState, withSshdPage } from "../terminal.mjs";

const tabs = (page) => page.getByRole("tablist", { name: "Terminal sessions" }).getByRole("tab");
const shownCell = (page) => page.locator(".split:not([hidden]) .split-cell").first();

/** The entries of the open menu that cannot be read or pressed whole: the point at the end of
 *  each entry's text belongs to something else (the menu is cut by a box around it). */
const hiddenMenuEntries = (page) =>
  page.getByRole("menu").evaluate((menu) =>
    [...menu.querySelectorAll('[role="menuitem"]')]
      .filter((item) => {
        const r = item.getBoundingClientRect();
        const y = r.top + r.height / 2;
        return [r.left + 2, r.right - 2].some((x) => !item.contains(document.elementFromPoint(x, y)));
      })
      .map((item) => item.textContent),
  );

/** The controls shown in `box` that a sighted person finds no words for: no text of their own,
 *  no visible label, no placeholder and no tooltip (a choice list shows its value). */
const wordlessControls = (box) =>
  box.evaluate((root) =>
    [...root.querySelectorAll("button, input, select, textarea")]
      .filter((el) => el.getClientRects().length > 0 && el.tagName !== "SELECT")
      .filter((el) => {
        const text = el.tagName === "BUTTON" ? el.textContent.trim() : "";
        const label = [...(el.labels ?? [])].some((l) => l.getClientRects().length > 0 && !l.classList.contains("sr-only") && l.textContent.trim() !== "");
        return text === "" && !label && !el.placeholder && !el.title;
      })
      .map((el) => el.getAttribute("aria-label") ?? el.outerHTML.slice(0, 80)),
  );

test("dialogs act once, and only for the session on screen", (t) =>
  withSshdPage(async ({ page, sshd, peers }) => {
    const tree = page.getByRole("navigation", { name: "Sessions" });
    await tree.getByText("No saved sessions yet.").waitFor();

    await t.test("a new session submitted twice before the save answers is stored once", async () => {
      await page.getByRole("button", { name: "New Session" }).click();
      const editor = page.getByRole("dialog", { name: "New SSH session" });
      await editor.getByLabel("Name", { exact: true }).fill("twice-saved");
      await editor.getByLabel("Host", { exact: true }).fill("127.0.0.1");
      await editor.getByLabel("Username", { exact: true }).fill(sshUser);
      // Enter in a field and a click on Save, both before the core's reply can arrive.
      await page.evaluate(() => {
        const form = document.getElementById("profile-editor-form");
        form.requestSubmit();
        form.requestSubmit();
      });
      await editor.waitFor({ state: "detached" });
      await tree.getByRole("treeitem", { name: "twice-saved" }).first().waitFor();
      const stored = (await callApi(page, "listProfiles")).filter((p) => p.name === "twice-saved");
      assert.equal(stored.length, 1, "profiles stored by one editor");
      assert.equal(await tree.getByRole("treeitem", { name: "twice-saved" }).count(), 1);
    });

    await t.test("a password the credential store cannot keep is refused at the password field", async () => {
      await page.getByRole("button", { name: "New Session" }).click();
      const editor = page.getByRole("dialog", { name: "New SSH session" });
      await editor.getByLabel("Name", { exact: true }).fill("keyless");
      await editor.getByLabel("Host", { exact: true }).fill("127.0.0.1");
      await editor.getByLabel("Username", { exact: true }).fill(sshUser);
      await editor.getByRole("tab", { name: "Authentication" }).click();
      await editor.getByLabel("Method").selectOption("password");
      const secretField = editor.getByLabel("Password", { exact: true });
      await secretField.fill("not-kept");
      await editor.getByRole("checkbox", { name: /^Save password/ }).check();
      await editor.getByRole("tab", { name: "General" }).click();
      await editor.getByRole("button", { name: "Save", exact: true }).click();
      const alert = editor.getByRole("alert");
      await alert.waitFor();
      assert.match(await alert.textContent(), /credential store unavailable/);
      // The editor shows the tab of the field at fault, with the message under it.
      assert.equal(await secretField.isVisible(), true);
      assert.equal(await secretField.getAttribute("aria-invalid"), "true");
      await snap(page, "editor-secret-store-refused");
      await editor.getByRole("button", { name: "Cancel" }).click();
      await editor.waitFor({ state: "detached" });
    });

    await t.test("a host-key prompt in a tab left for another is not answered by an Escape there", async () => {
      await callApi(page, "saveProfile", profileDraft("unknown-key", sshd.port, { kind: "publicKey", keyPath: peers.clientKey }, { favorite: false }), { action: "keep" });
      const [shell] = await callApi(page, "listShells");
      await page.reload();
      await tree.getByRole("treeitem", { name: "unknown-key" }).dblclick();
      const prompt = page.getByRole("dialog", { name: "Verify host key" });
      await prompt.waitFor();

      // The palette opens over the prompt; a local shell chosen there takes a tab of its own.
      await page.keyboard.press("Control+Shift+P");
      const palette = page.getByRole("dialog", { name: "Command palette" });
      await palette.waitFor();
      await page.keyboard.type(shell.label);
      await page.keyboard.press("Enter");
      await palette.waitFor({ state: "detached" });
      await waitForState(shownCell(page), "READY");
      assert.equal(await prompt.isVisible(), false);

      // A click on the status bar leaves the focus with no element; Escape then belongs to no
      // dialog on screen.
      await page.getByRole("contentinfo", { name: "Session status" }).click();
      assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
      await page.keyboard.press("Escape");

      await tabs(page).nth(0).click();
      await Promise.race([prompt.waitFor(), shownCell(page).locator(".pane-banner.error").waitFor()]);
      assert.equal(await prompt.isVisible(), true, "the prompt still waits in its tab");
      const reject = prompt.getByRole("button", { name: "Reject" });
      await page.waitForFunction((el) => el === document.activeElement, await reject.elementHandle());
      await snap(page, "dialogs-prompt-back-in-its-tab");
      await prompt.getByRole("button", { name: "Trust and connect" }).click();
      await waitForState(shownCell(page), "READY");
    });

    await t.test("the shortcut recorder takes combinations bound already: two bindings swap", async () => {
      const sidebar = page.getByRole("navigation", { name: "Sessions" });
      await page.getByRole("button", { name: "Settings" }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.getByRole("button", { name: "Shortcuts", exact: true }).click();
      for (const [title, keys, text] of [
        ["Split pane right", "Control+Shift+E", "Ctrl+Shift+E"],
        ["Split pane down", "Control+Shift+D", "Ctrl+Shift+D"],
        ["Close tab", "Control+B", "Ctrl+B"],
      ]) {
        const key = settings.getByRole("button", { name: new RegExp(`^${title}: `) });
        await key.click();
        assert.equal(await key.textContent(), "Press keys…");
        await page.keyboard.press(keys);
        assert.equal(await key.textContent(), text, title);
      }
      assert.equal(await tabs(page).count(), 2, "no tab was split or closed while recording");
      assert.equal(await sidebar.isVisible(), true, "the sessions panel stayed while recording");
      await settings.getByRole("button", { name: "Save settings" }).click();
      await settings.waitFor({ state: "detached" });
      const { keybindings } = await callApi(page, "getSettings");
      assert.deepEqual([keybindings.splitRight, keybindings.splitDown, keybindings.closeTab], ["Ctrl+Shift+E", "Ctrl+Shift+D", "Ctrl+B"]);
    });
  
    await t.test("every control of the settings and the profile editor shows words of its own", async () => {
      await page.getByRole("button", { name: "Settings" }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      const nav = settings.getByRole("navigation", { name: "Settings sections" });
      const wordless = [];
      for (const section of await nav.getByRole("button").allTextContents()) {
        await nav.getByRole("button", { name: section, exact: true }).click();
        for (const c of await wordlessControls(settings.locator("section.settings-body"))) wordless.push(`${section}: ${c}`);
      }
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "New Session" }).click();
      const editor = page.getByRole("dialog", { name: "New SSH session" });
      for (const tab of ["General", "Authentication", "Proxy / Jump & Advanced"]) {
        await editor.getByRole("tab", { name: tab }).click();
        for (const c of await wordlessControls(editor)) wordless.push(`${tab}: ${c}`);
      }
      await page.keyboard.press("Escape");
      assert.deepEqual(wordless, []);
    });
  
    await t.test("a folder's actions menu shows its entries whole at every level of the tree", async () => {
      await callApi(page, "saveProfile", profileDraft("pay-1", sshd.port, { kind: "agent" }, { group: "Payments platform/api internal", environment: "PROD", favorite: false }), { action: "keep" });
      await page.reload();
      await tree.getByRole("treeitem", { name: "pay-1" }).waitFor();
      for (const [label, title] of [
        ["Payments platform", "Payments platform"],
        ["PROD", "Payments platform › PROD"],
        ["api internal", "Payments platform › PROD › api internal"],
      ]) {
        await tree.locator(".tree-folder-row").filter({ hasText: label }).last().hover();
        await tree.getByRole("button", { name: `Actions for ${title}`, exact: true }).click();
        await page.getByRole("menu").waitFor();
        assert.deepEqual(await hiddenMenuEntries(page), [], title);
        await snap(page, `dialogs-tree-menu-${label.replace(/\W+/g, "-")}`);
        await page.keyboard.press("Escape");
        await page.getByRole("menu").waitFor({ state: "detached" });
      }
      await tree.locator(".tree-folder-row").filter({ hasText: "api internal" }).last().hover();
      await tree.getByRole("button", { name: "Actions for Payments platform › PROD › api internal", exact: true }).click();
      await page.getByRole("menuitem", { name: "New session here…" }).click();
      const editor = page.getByRole("dialog", { name: "New SSH session" });
      assert.equal(await editor.getByLabel("Module", { exact: true }).inputValue(), "api internal");
      await page.keyboard.press("Escape");
    });
  }, { env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/mvk-no-bus" } }));

/** Whether `dialog` is what a person sees and types into: the points near its corners and its
 *  centre show it, and the keyboard focus is inside it. */
const onTop = (dialog) =>
  dialog.evaluate((d) => {
    const r = d.getBoundingClientRect();
    const points = [[r.left + 8, r.top + 8], [r.right - 8, r.bottom - 8], [r.left + r.width / 2, r.top + r.height / 2]];
    return points.every(([x, y]) => d.contains(document.elementFromPoint(x, y))) && d.contains(document.activeElement);
  });

test("the dialog opened last is on top; the palette fits its results; suggestions are the page's own", () =>
  withCore((core) =>
    withPage(
      core,
      async (page) => {
        await page.goto(core.pageUrl);
        await waitForApi(page);
        const whatsNew = page.getByRole("dialog", { name: /^What's new in Maravelkin/ });
        await whatsNew.waitFor();
        for (const [keys, name] of [
          ["Control+Shift+N", "New SSH session"],
          ["Control+,", "Settings"],
          ["Control+Shift+M", "MultiExec — run on many sessions"],
        ]) {
          await page.keyboard.press(keys);
          const dialog = page.getByRole("dialog", { name, exact: true });
          await dialog.waitFor();
          assert.ok(await onTop(dialog), `${name}, opened over What's new, is not on top with the focus`);
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached" });
          assert.ok(await onTop(whatsNew), `What's new is not on top with the focus again after ${name}`);
        }
        await page.keyboard.press("Escape");
        await whatsNew.waitFor({ state: "detached" });

        // The palette: every result up to 70% of the window, a single line when nothing matches,
        // its top edge in one place.
        await page.keyboard.press("Control+Shift+P");
        const palette = page.getByRole("dialog", { name: "Command palette" });
        await palette.waitFor();
        const measure = () =>
          palette.evaluate((p) => {
            const parts = [...p.children].reduce((sum, c) => sum + c.getBoundingClientRect().height, 0);
            const r = p.getBoundingClientRect();
            return { top: r.top, height: r.height, spare: r.height - parts };
          });
        const full = await measure();
        await page.keyboard.type("no such thing at all");
        await palette.getByText("No matches").waitFor();
        const empty = await measure();
        assert.ok(full.height <= 860 * 0.7 + 1, `the palette is ${full.height} px high`);
        assert.equal(empty.top, full.top);
        assert.ok(empty.spare <= 2 && empty.height < full.height, `around "No matches" the palette is ${empty.height} px high, ${empty.spare} px more than it shows`);
        await page.keyboard.press("Escape");
        await palette.waitFor({ state: "detached" });

        // The profile editor's project suggestions: typed text narrows them, Down and Enter take one.
        for (const [name, group] of [["api-1", "Payments/api"], ["web-1", "Portal/web"]])
          await callApi(page, "saveProfile", profileDraft(name, 22, { kind: "agent" }, { group, favorite: false }), { action: "keep" });
        await page.reload();
        await page.getByRole("navigation", { name: "Sessions" }).getByRole("treeitem", { name: "web-1" }).waitFor();
        await page.keyboard.press("Control+Shift+N");
        const editor = page.getByRole("dialog", { name: "New SSH session" });
        const project = editor.getByRole("combobox", { name: "Project" });
        await project.fill("");
        await project.pressSequentially("pay");
        const list = editor.getByRole("listbox");
        await list.waitFor();
        assert.deepEqual(await list.getByRole("option").allTextContents(), ["Payments"]);
        await snap(page, "dialogs-editor-suggestions");
        await page.keyboard.press("ArrowDown");
        await page.keyboard.press("Enter");
        await list.waitFor({ state: "hidden" });
        assert.equal(await project.inputValue(), "Payments");
        assert.ok(await editor.isVisible(), "Enter on a suggestion closed the editor");
        await page.keyboard.press("Escape");
        await editor.waitFor({ state: "detached" });
      },
      { whatsNew: true },
    ),
  ));
