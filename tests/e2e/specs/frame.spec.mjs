// The page as a person drives it, against the real core and a real sshd on loopback: a session
// made in the profile editor and tested there, found in the tree, by search and in the palette,
// opened three times, its tabs switched with the mouse and the keys, one closed; the host monitor;
// the top bar's menus, its room for the search placeholder (with and without an update offer)
// and its button names from 1000 to 1920 px; contrast and clipping at 1000×700. Screenshots go
// to build/e2e-artifacts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { updateTestingBinary } from "../harness.mjs";
import { clippedTexts, cutPlaceholders, lowContrastTexts, snap } from "../page.mjs";
import { folderRelease } from "../release.mjs";
import { callApi, openFromTree, profileDraft, sshPassword, sshUser, typeInto, waitForApi, waitForState, waitForText, withSshdPage } from "../terminal.mjs";

const tabs = (page) => page.getByRole("tablist", { name: "Terminal sessions" }).getByRole("tab");
const shownCells = (page) => page.locator(".split:not([hidden]) .split-cell");

/** Either side of each width at which the top bar gives up a part of itself whatever its font
 *  (1280: the brand's subtitle and the palette's key hint; 1100: the button labels), the default
 *  window (1400) and the window's least width (960). */
const BAR_WIDTHS = [960, 1000, 1100, 1101, 1280, 1281, 1400, 1500, 1920];

/** The boxes of the top bar's parts that come and go with its width: 0 wide when not shown. */
const barParts = (page) =>
  page.evaluate(async () => {
    // The bar fits itself to a new width as that width is first drawn.
    await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
    const width = (sel) => document.querySelector(`.topbar ${sel}`)?.getBoundingClientRect().width ?? 0;
    const bar = document.querySelector(".topbar");
    return {
      spill: bar.scrollWidth - bar.clientWidth,
      sub: width(".brand-sub"),
      keycap: width(".palette-button .keycap"),
      word: width(".brand-word"),
      labels: [...bar.querySelectorAll(".btn-label")].map((l) => l.getBoundingClientRect().width),
    };
  });

/** At each width the top bar spills nothing, the search box shows its whole placeholder, and
 *  what must be gone at 1280 and 1100 px is gone; `shown(width)` names what must still show
 *  there (the bar may give up more when its parts are wider than the font it was drawn for).
 *  Screenshots of the first, a middle and the last width as `${name}-${width}`. */
async function barFits(page, widths, name, shown = () => []) {
  for (const width of widths) {
    await page.setViewportSize({ width, height: 800 });
    const m = await barParts(page);
    assert.equal(m.spill, 0, `${name}: at ${width} px the top bar is ${m.spill} px too wide`);
    assert.deepEqual(await cutPlaceholders(page, ".topbar .search"), [], `${name} at ${width} px`);
    if (width <= 1280) assert.deepEqual([m.sub, m.keycap], [0, 0], `${name}: at ${width} px the subtitle and key cap show`);
    if (width <= 1100) assert.ok(m.labels.every((w) => w <= 1), `${name}: at ${width} px labels show: ${m.labels}`);
    for (const part of shown(width)) {
      const seen = part === "labels" ? m.labels.every((w) => w > 1) : m[part] > 0;
      assert.ok(seen, `${name}: at ${width} px the ${part} does not show: ${JSON.stringify(m)}`);
    }
    if ([widths[0], widths[Math.floor(widths.length / 2)], widths.at(-1)].includes(width)) await snap(page, `${name}-${width}`);
  }
}

test("a person adds a host, tests it, finds it and works in three tabs", (t) =>
  withSshdPage(
    async ({ page, sshd, peers }) => {
      const tree = page.getByRole("navigation", { name: "Sessions" });
      await tree.getByText("No saved sessions yet.").waitFor();
      const editor = page.getByRole("dialog", { name: "New SSH session" });

      await t.test("New Session opens the editor with port 22, DEV and password sign-in", async () => {
        await page.getByRole("button", { name: "New Session" }).click();
        await editor.waitFor();
        assert.equal(await editor.getByLabel("Name", { exact: true }).evaluate((el) => el === document.activeElement), true);
        assert.equal(await editor.getByLabel("Port", { exact: true }).inputValue(), "22");
        assert.equal(await editor.getByLabel("Environment", { exact: true }).inputValue(), "DEV");
        // The dialog keeps its place while its tabs are switched.
        const box = () => editor.evaluate((d) => [Math.round(d.getBoundingClientRect().top), Math.round(d.getBoundingClientRect().height)]);
        const place = await box();
        await editor.getByRole("tab", { name: "Authentication" }).click();
        assert.equal(await editor.getByLabel("Method", { exact: true }).inputValue(), "password");
        assert.deepEqual(await box(), place, "switching to Authentication moved the dialog");
        await editor.getByRole("tab", { name: "Advanced" }).click();
        assert.deepEqual(await box(), place, "switching to Advanced moved the dialog");
        await editor.getByRole("tab", { name: "General" }).click();
        assert.deepEqual(await box(), place, "switching back to General moved the dialog");
      });

      await t.test("a form error names the field and keeps the dialog open", async () => {
        await editor.getByRole("button", { name: "Save" }).click();
        await editor.getByText("Name is required").waitFor();
        await editor.getByLabel("Name", { exact: true }).fill("shop-api-with-a-rather-long-name-01");
        await editor.getByLabel("Host", { exact: true }).fill("ops@127.0.0.1");
        await editor.getByRole("button", { name: "Save" }).click();
        await editor.getByText("Enter a hostname or IP address (no user@ or :port)").waitFor();
      });

      await t.test("Test connection: the host-key prompt inside the editor, success, then AUTH_FAILED", async () => {
        await editor.getByLabel("Host", { exact: true }).fill("127.0.0.1");
        await editor.getByLabel("Port", { exact: true }).fill(String(sshd.port));
        await editor.getByLabel("Username", { exact: true }).fill(sshUser);
        await editor.getByLabel("Project", { exact: true }).fill("Shop");
        await editor.getByLabel("Module", { exact: true }).fill("api");
        await editor.getByLabel("Tags", { exact: true }).fill("web, Web, linux");
        await editor.getByRole("tab", { name: "Authentication" }).click();
        await editor.getByLabel("Password", { exact: true }).fill(sshPassword);
        await editor.getByRole("button", { name: "Test connection" }).click();
        const prompt = page.getByRole("dialog", { name: "Verify host key" });
        await prompt.waitFor();
        await snap(page, "editor-hostkey-prompt");
        await prompt.getByRole("button", { name: "Trust and connect" }).click();
        const result = editor.locator(".test-result");
        await result.filter({ hasText: `Connected and authenticated as ${sshUser}@127.0.0.1` }).waitFor({ timeout: 20000 });
        assert.match(await result.getAttribute("class"), /form-note ok/);
        await editor.getByLabel("Password", { exact: true }).fill("not-the-password");
        await editor.getByRole("button", { name: "Test connection" }).click();
        await editor.locator(".test-result.field-error").waitFor({ timeout: 30000 });
        assert.doesNotMatch(await result.textContent(), /Connected/);
        await snap(page, "editor-auth-failed");
      });

      await t.test("Test connection: a rejected host key and a key file that is not there, in plain words", async () => {
        const result = editor.locator(".test-result.field-error");
        const missing = "/nonexistent/mvk-e2e/id_gone";
        await callApi(page, "forgetHost", "127.0.0.1", sshd.port);
        await editor.getByLabel("Method", { exact: true }).selectOption("publicKey");
        await editor.getByLabel("Private key", { exact: true }).fill(missing);
        await editor.getByRole("button", { name: "Test connection" }).click();
        const prompt = page.getByRole("dialog", { name: "Verify host key" });
        await prompt.getByRole("button", { name: "Reject" }).click();
        await result.filter({ hasText: "The host key was not accepted, so the test did not connect." }).waitFor({ timeout: 30000 });
        await editor.getByRole("button", { name: "Test connection" }).click();
        await prompt.getByRole("button", { name: "Trust and connect" }).click();
        await result.filter({ hasText: `The key file ${missing} does not exist.` }).waitFor({ timeout: 30000 });
        await snap(page, "editor-key-file-missing");
      });

      await t.test("saved with a key, the session shows in its folder with its tags", async () => {
        await editor.getByLabel("Method", { exact: true }).selectOption("publicKey");
        await editor.getByLabel("Private key", { exact: true }).fill(peers.clientKey);
        await editor.getByRole("button", { name: "Save" }).click();
        await editor.waitFor({ state: "detached" });
        const row = tree.getByRole("treeitem", { name: "shop-api-with-a-rather-long-name-01" });
        await row.waitFor();
        assert.match(await row.getAttribute("title"), /Tags: web, linux/);
        assert.ok(await tree.getByRole("button", { name: "Shop" }).isVisible());
        await snap(page, "tree-after-save");
      });

      const search = page.getByRole("searchbox", { name: "Search sessions" });
      await t.test("the top bar's search filters the tree by term and prefix", async () => {
        await search.fill("module:api");
        await tree.getByRole("treeitem", { name: "shop-api-with-a-rather-long-name-01" }).waitFor();
        await search.fill("env:prod");
        await tree.getByText("No sessions match “env:prod”.", { exact: false }).waitFor();
        await search.fill("");
      });

      await t.test("the palette finds the session and opens it; the tab connects", async () => {
        await page.keyboard.press("Control+Shift+P");
        const palette = page.getByRole("dialog", { name: "Command palette" });
        await palette.waitFor();
        await page.keyboard.type("shop api");
        await snap(page, "palette");
        assert.equal(await palette.getByRole("option").first().locator(".palette-label").textContent(), "shop-api-with-a-rather-long-name-01");
        await page.keyboard.press("Enter");
        await palette.waitFor({ state: "detached" });
        await waitForState(shownCells(page).first(), "READY");
        assert.equal(await tabs(page).count(), 1);
      });

      await t.test("a second tab by double click, a third by Enter on the tree row", async () => {
        const row = tree.getByRole("treeitem", { name: "shop-api-with-a-rather-long-name-01" });
        await row.dblclick();
        await waitForState(shownCells(page).first(), "READY");
        await row.focus();
        await page.keyboard.press("Enter");
        await waitForState(shownCells(page).first(), "READY");
        assert.equal(await tabs(page).count(), 3);
        assert.equal(await tabs(page).nth(2).getAttribute("aria-selected"), "true");
        await typeInto(shownCells(page).first(), "echo third-$((1+2))\n");
        await waitForText(shownCells(page).first(), /^third-3$/m);
      });

      await t.test("tabs switch with the mouse and the keys; hidden tabs keep their sessions", async () => {
        await tabs(page).nth(0).click();
        assert.equal(await tabs(page).nth(0).getAttribute("aria-selected"), "true");
        await typeInto(shownCells(page).first(), "echo first-$((0+1))\n");
        await waitForText(shownCells(page).first(), /^first-1$/m);
        await tabs(page).nth(0).focus();
        await page.keyboard.press("ArrowRight");
        assert.equal(await tabs(page).nth(1).getAttribute("aria-selected"), "true");
        await tabs(page).nth(2).focus();
        await page.keyboard.press("Enter");
        assert.equal(await tabs(page).nth(2).getAttribute("aria-selected"), "true");
        await waitForText(shownCells(page).first(), /^third-3$/m);
        await snap(page, "three-tabs");
      });

      await t.test("closing the middle tab leaves two; Ctrl+Shift+W closes the active one", async () => {
        await tabs(page).nth(1).getByRole("button", { name: /^Close / }).click();
        assert.equal(await tabs(page).count(), 2);
        assert.equal(await tabs(page).nth(1).getAttribute("aria-selected"), "true");
        await shownCells(page).first().locator(".terminal-host").click();
        await page.keyboard.press("Control+Shift+W");
        assert.equal(await tabs(page).count(), 1);
      });

      await t.test("quick connect opens the saved profile with that user, host and port", async () => {
        await search.fill(`${sshUser}@127.0.0.1:${sshd.port}`);
        await search.press("Enter");
        assert.equal(await search.inputValue(), "");
        assert.equal(await tabs(page).count(), 2);
        await waitForState(shownCells(page).first(), "READY");
      });

      await t.test("quick connect to a host with no profile opens the editor filled in, saving nothing yet", async () => {
        const before = (await callApi(page, "listProfiles")).length;
        await search.fill(`newcomer@127.0.0.1:${sshd.port}`);
        await search.press("Enter");
        const draft = page.getByRole("dialog", { name: "New SSH session" });
        await draft.waitFor();
        assert.equal(await draft.getByLabel("Username", { exact: true }).inputValue(), "newcomer");
        assert.equal(await draft.getByLabel("Host", { exact: true }).inputValue(), "127.0.0.1");
        assert.equal(await draft.getByLabel("Port", { exact: true }).inputValue(), String(sshd.port));
        await draft.getByRole("button", { name: "Cancel" }).click();
        await draft.waitFor({ state: "detached" });
        assert.equal((await callApi(page, "listProfiles")).length, before);
      });

      await t.test("the host monitor shows figures close to the sshd host's /proc/meminfo", async () => {
        await page.getByRole("button", { name: "Host monitor: off" }).click();
        const monitor = page.getByRole("group", { name: "Host monitor" });
        await monitor.waitFor({ timeout: 20000 });
        const text = await monitor.textContent();
        const mem = Number(/Mem (\d+)%/.exec(text)[1]);
        const meminfo = readFileSync("/proc/meminfo", "utf8");
        const total = Number(/^MemTotal:\s+(\d+)/m.exec(meminfo)[1]);
        const avail = Number(/^MemAvailable:\s+(\d+)/m.exec(meminfo)[1]);
        assert.ok(Math.abs(mem - Math.round(((total - avail) / total) * 100)) <= 10, `${text} vs meminfo`);
        assert.match(text, /Disk \/ \d+%/);
        assert.match(text, / \d+ ms/);
        // The second sample gives a CPU figure.
        await page.waitForFunction(() => /CPU \d+%/.test(document.querySelector('[aria-label="Host monitor"]')?.textContent ?? ""), null, { timeout: 30000 });
      });

      await t.test("switching tabs and back shows a CPU figure at once", async () => {
        await tabs(page).nth(0).click();
        await page.waitForFunction(() => /CPU \d+%/.test(document.querySelector('[aria-label="Host monitor"]')?.textContent ?? ""), null, { timeout: 30000 });
        await tabs(page).nth(1).click();
        // The first sample after the switch is compared with this session's last one.
        await page.waitForFunction(() => /CPU \d+%/.test(document.querySelector('[aria-label="Host monitor"]')?.textContent ?? ""), null, { timeout: 8000 });
        await snap(page, "host-monitor");
      });

      await t.test("from 960 px on the status bar shows each of its items whole, the host monitor's too", async () => {
        for (const width of [1400, 1100, 960]) {
          await page.setViewportSize({ width, height: 700 });
          const cut = await page.locator(".statusbar").evaluate(async (bar) => {
            await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
            const edge = bar.getBoundingClientRect().right;
            return [...bar.children]
              .filter((el) => el.getBoundingClientRect().width > 1 && !el.classList.contains("grow"))
              .filter((el) => el.scrollWidth > el.clientWidth || el.getBoundingClientRect().right > edge + 0.5)
              .map((el) => `${el.textContent}: ${el.scrollWidth} px in ${el.clientWidth}`);
          });
          assert.deepEqual(cut, [], `at ${width} px`);
          assert.match(await page.getByRole("group", { name: "Host monitor" }).textContent(), /CPU \d+% Mem \d+% Disk \/ \d+%/);
        }
        await snap(page, "status-bar-960");
        await page.setViewportSize({ width: 1280, height: 800 });
      });

      // The strip's scrollbar is looked at in the window (window.spec.mjs): headless Chromium draws none.
      await t.test("a tab opened past the strip's edge comes into view, and so does the first again", async () => {
        const strip = page.getByRole("tablist", { name: "Terminal sessions" });
        const [shell] = await callApi(page, "listShells");
        const before = await tabs(page).count();
        const activeInView = () =>
          strip.evaluate((s) => {
            const tab = s.querySelector('[aria-selected="true"]').getBoundingClientRect();
            const box = s.getBoundingClientRect();
            return tab.left >= box.left - 0.5 && tab.right <= box.right + 0.5;
          });
        for (let i = 0; i < 16 && !(await strip.evaluate((s) => s.scrollWidth > s.clientWidth + 100)); i++) {
          await page.locator("header.topbar").getByRole("button", { name: "Local shell" }).click();
          await page.getByRole("menu").getByRole("menuitem", { name: shell.label, exact: true }).click();
          await waitForState(shownCells(page).first(), "READY");
          assert.equal(await activeInView(), true, `tab ${before + i + 1} opened out of sight`);
        }
        assert.ok(await strip.evaluate((s) => s.scrollWidth > s.clientWidth + 100), "the strip never filled");
        // From the last tab the arrow key wraps to the first, which comes back into view.
        await tabs(page).last().focus();
        await page.keyboard.press("ArrowRight");
        assert.equal(await tabs(page).first().getAttribute("aria-selected"), "true");
        assert.equal(await activeInView(), true, "the first tab stayed out of sight");
        await snap(page, "tab-strip-full");
        while ((await tabs(page).count()) > before) await tabs(page).last().getByRole("button", { name: /^Close / }).click();
      });

      await t.test("the top bar's menus open the views the palette lists, under their palette labels, and a local shell", async () => {
        const palette = page.getByRole("dialog", { name: "Command palette" });
        const more = page.getByRole("button", { name: "More tools" });
        const menu = page.getByRole("menu");
        const paletteLabels = async () => {
          await page.keyboard.press("Control+Shift+P");
          await palette.waitFor();
          const labels = await palette.locator(".palette-label").allTextContents();
          await page.keyboard.press("Escape");
          await palette.waitFor({ state: "detached" });
          return labels;
        };
        const listed = await paletteLabels();
        for (const [label, dialogName] of [
          ["Network tools: ping, port check, DNS", "Network tools"],
          ["Containers: Kubernetes pods and Docker", "Containers"],
          ["Remote desktop: RDP or VNC through SSH", "Remote desktop (RDP / VNC)"],
        ]) {
          assert.ok(listed.includes(label), `the palette lists ${label}`);
          await more.click();
          await menu.getByRole("menuitem", { name: label, exact: true }).click();
          await menu.waitFor({ state: "detached" });
          const dialog = page.getByRole("dialog", { name: dialogName });
          await dialog.waitFor();
          if (label.startsWith("Containers")) await snap(page, "top-bar-containers");
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached" });
        }
        // A click beside the menu closes it.
        await more.click();
        await menu.waitFor();
        await snap(page, "top-bar-more-tools");
        await page.locator(".workspace").click({ position: { x: 5, y: 5 } });
        await menu.waitFor({ state: "detached" });

        const before = await tabs(page).count();
        const [shell] = await callApi(page, "listShells");
        await page.locator("header.topbar").getByRole("button", { name: "Local shell" }).click();
        await menu.getByRole("menuitem", { name: shell.label, exact: true }).click();
        await waitForState(shownCells(page).first(), "READY");
        assert.equal(await tabs(page).count(), before + 1);
        await tabs(page).last().getByRole("button", { name: /^Close / }).click();
        assert.equal(await tabs(page).count(), before);
      });

      await t.test("from 960 to 1920 px the top bar cuts nothing off, keeps the placeholder whole, and shows the key cap at 1400", () =>
        // Above 1280 px the key cap goes only for want of room: the default window has it.
        barFits(page, BAR_WIDTHS, "top-bar", (w) => (w >= 1920 ? ["keycap", "labels", "sub"] : w >= 1400 ? ["keycap", "labels"] : [])));

      await t.test("at 1000 px every top-bar button has a name and a tooltip", async () => {
        await page.setViewportSize({ width: 1000, height: 700 });
        const buttons = await page.locator("header.topbar button").evaluateAll((list) =>
          list.map((b) => ({ name: (b.getAttribute("aria-label") ?? b.textContent).trim(), title: b.title })),
        );
        for (const b of buttons) {
          assert.notEqual(b.name, "", JSON.stringify(b));
          assert.notEqual(b.title, "", `${b.name} has no tooltip`);
        }
        assert.ok(buttons.length >= 14, JSON.stringify(buttons));
        // The labelled buttons show icons only at this width, and are still found by name.
        for (const name of ["Commands", "Local shell", "New Session"]) {
          const label = page.locator("header.topbar").getByRole("button", { name }).locator(".btn-label");
          assert.equal(await label.evaluate((el) => el.getBoundingClientRect().width <= 1), true, name);
        }
      });

      await t.test("every text reaches 4.5:1 in every theme; nothing clips at 1000×700", async () => {
        await page.setViewportSize({ width: 1000, height: 700 });
        for (const theme of ["dark", "light", "highContrast"]) {
          await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
          assert.deepEqual(await lowContrastTexts(page), [], theme);
          await snap(page, `frame-1000x700-${theme}`);
        }
        await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
        assert.deepEqual(await clippedTexts(page, ".statusbar > span, .topbar > *, .tab .title, .tree-item .name, .tree-item .host"), []);
      });
    },
    { viewport: { width: 1280, height: 800 } },
  ));

test("beside an update offer and a PROD session the search box keeps its placeholder", async () => {
  const dir = mkdtempSync(join(tmpdir(), `mvk-e2e-offer-${process.pid}-`));
  try {
    await withSshdPage(
      async ({ page, sshd, peers }) => {
        const stored = await callApi(page, "getSettings");
        await callApi(page, "setSettings", { ...stored, updates: { ...stored.updates, location: dir } });
        await callApi(page, "saveProfile", profileDraft("web-1", sshd.port, { kind: "publicKey", keyPath: peers.clientKey }, { environment: "PROD" }), { action: "keep" });
        await page.reload();
        await waitForApi(page);
        await page.getByRole("button", { name: "Update to 2.0.0" }).waitFor({ timeout: 20000 });
        await openFromTree(page, "web-1");
        await page.locator("header.topbar").getByText("PROD").waitFor();
        // The bar draws its parts closer before it gives up its word-mark, which goes only
        // below the window's least width.
        await barFits(page, BAR_WIDTHS, "top-bar-offer", (w) => (w >= 1920 ? ["keycap", "labels", "word"] : ["word"]));
      },
      { binary: updateTestingBinary, env: { MVK_TEST_UPDATE_PUBLIC_KEY: folderRelease(dir) } },
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
