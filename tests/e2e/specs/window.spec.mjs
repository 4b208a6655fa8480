// The window under Xvfb: the real binary without --no-window shows the page at 1400x860, centred,
// with a minimum of 960x600; a screenshot is kept in BUILD_DIR/e2e-artifacts/window.png. The page
// in the window beside the same page in Chromium: a field's suggestions, the drop-downs and
// placeholders in every theme, the tab strip's scrollbar, the save dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, coreBinary, endOf, terminate, track, withCore, withPage } from "../harness.mjs";
import { callApi, startXvfb, waitForText } from "../terminal.mjs";

/** Every process below `pid`, with its first argument and the environment it was started with. */
function descendantsOf(pid) {
  const parent = new Map();
  for (const d of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}
  }
  const out = [];
  for (const [p] of parent) {
    let up = parent.get(p);
    while (up !== undefined && up !== pid && up > 1) up = parent.get(up);
    if (up !== pid) continue;
    try {
      const argv0 = readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0")[0];
      const env = new Map(readFileSync(`/proc/${p}/environ`, "utf8").split("\0").filter(Boolean).map((e) => [e.slice(0, e.indexOf("=")), e.slice(e.indexOf("=") + 1)]));
      out.push({ pid: p, argv0, env });
    } catch {}
  }
  return out;
}

async function until(what, probe, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

test("the window shows the page at 1400x860, centred, at least 960x600", { timeout: 120000 }, async () => {
  const xvfb = await startXvfb(1920, 1080);
  const home = mkdtempSync(join(tmpdir(), `mvk-e2e-window-${process.pid}-`));
  const core = track(spawn(coreBinary, [], { env: { ...process.env, DISPLAY: xvfb.display, XDG_DATA_HOME: home }, stdio: "ignore" }));
  let end;
  try {
    const logFile = join(home, "io.maravelkin.desktop", "logs", "maravelkin.log");
    // The page has loaded past the splash once its frame asked the core for app_info. WebKit's
    // first start on a loaded machine has been seen to take 16 s: a minute is the bound.
    await until("the page's first app_info", () => existsSync(logFile) && /call command=app_info id=\d+ duration_ms=[\d.]+ result=ok/.test(readFileSync(logFile, "utf8")), 60000);
    const line = await until("the window", () =>
      xvfb.x("xwininfo", ["-root", "-tree"]).toString().split("\n").find((l) => /"Maravelkin": \(/.test(l) && /\d+x\d+\+\d+\+\d+/.test(l) && !/10x10/.test(l)),
    );
    const [, w, h, x, y] = /(\d+)x(\d+)\+(\d+)\+(\d+)/.exec(line);
    assert.deepEqual([+w, +h], [1400, 860]);
    assert.deepEqual([+x, +y], [(1920 - 1400) / 2, (1080 - 860) / 2]);
    const id = line.trim().split(/\s+/)[0];
    const hints = xvfb.x("xprop", ["-id", id, "WM_NORMAL_HINTS"]).toString();
    assert.match(hints, /minimum size: 960 by 600/);
    assert.doesNotMatch(hints, /maximum size/);

    // A loaded machine paints late: shoot until the screen holds the page (a blank screen
    // compresses to a few kilobytes).
    const outDir = join(buildDir, "e2e-artifacts");
    mkdirSync(outDir, { recursive: true });
    const file = join(outDir, "window.png");
    await until("a painted window in the screenshot", () => {
      xvfb.screenshot(file);
      return statSync(file).size > 10000;
    });
  } finally {
    end = await terminate(core);
    await xvfb.stop();
    rmSync(home, { recursive: true, force: true });
  }
  // With a window the core keeps SIGTERM's default action: it may end by that signal.
  assert.ok(!end.hung, "the windowed core did not end within 15 s of SIGTERM");
  assert.ok(end.code === 0 || end.signal === "SIGTERM", `the windowed core ended with ${endOf(end.code, end.signal)}`);
});

// ---- the page in the window, beside the same page in Chromium ----

const W = 1400;
const H = 860;

/** The screenshot's pixels as RGB bytes, row by row. */
function pixelsOf(file) {
  return execFileSync("convert", [file, "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 });
}
const luminance = (p, i) => {
  const f = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * f(p[i]) + 0.7152 * f(p[i + 1]) + 0.0722 * f(p[i + 2]);
};
/** The contrast of a box's text with its face: the face is the box's most common colour, the
 *  text the pixel that stands out most from it. */
function contrastIn(pixels, { x, y, w, h }) {
  const counts = new Map();
  for (let row = Math.round(y); row < Math.round(y + h); row++)
    for (let col = Math.round(x); col < Math.round(x + w); col++) {
      const i = (row * W + col) * 3;
      const key = (pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2];
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  const face = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const fp = [face >> 16, (face >> 8) & 255, face & 255];
  const lf = luminance(fp, 0);
  let best = 1;
  for (const key of counts.keys()) {
    const l = luminance([key >> 16, (key >> 8) & 255, key & 255], 0);
    best = Math.max(best, (Math.max(l, lf) + 0.05) / (Math.min(l, lf) + 0.05));
  }
  return best;
}
/** The share of a grid of points over the screen where two screenshots show the same colour
 *  (within a small difference: the engines draw shadows and text edges a little differently). */
function likeness(a, b, step = 5) {
  let same = 0;
  let all = 0;
  for (let y = 2; y < H; y += step)
    for (let x = 2; x < W; x += step) {
      const i = (y * W + x) * 3;
      all++;
      if (Math.abs(a[i] - b[i]) <= 16 && Math.abs(a[i + 1] - b[i + 1]) <= 16 && Math.abs(a[i + 2] - b[i + 2]) <= 16) same++;
    }
  return same / all;
}

/** The drop-downs and text fields of the topmost dialog: where their text is, and whether it is a
 *  value or a placeholder. */
function controlsOf(page) {
  return page.evaluate(() => {
    const dialogs = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')];
    const dialog = dialogs.at(-1);
    const out = [];
    for (const el of dialog.querySelectorAll("select, input, textarea")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || el.disabled || el.closest("[hidden]")) continue;
      if (el.tagName === "INPUT" && !["text", "search", "number", "password", "url", ""].includes(el.type)) continue;
      const select = el.tagName === "SELECT";
      // An empty field with the focus shows its caret in the text colour beside the placeholder.
      const kind = select ? "select" : el.value !== "" ? "value" : el.placeholder && el !== document.activeElement ? "placeholder" : null;
      if (kind === null) continue;
      const label = el.labels?.[0]?.textContent?.trim() || el.getAttribute("aria-label") || el.id;
      // Inside the border and the padding; a drop-down's arrow on the right is left out.
      out.push({ label, kind, x: r.x + 3, y: r.y + 4, w: r.width - (select ? 28 : 6), h: r.height - 8 });
    }
    return out;
  });
}

/** The check boxes shown in the topmost dialog (not those of a tab that keeps its room while
 *  another shows), a pixel inside their edges. */
function checkBoxesOf(page) {
  return page.evaluate(() =>
    [...[...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].at(-1).querySelectorAll('input[type="checkbox"]')]
      .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible")
      .map((el) => {
        const r = el.getBoundingClientRect();
        return { label: el.labels?.[0]?.textContent?.trim() || el.getAttribute("aria-label") || el.id, x: r.x + 1, y: r.y + 1, w: r.width - 2, h: r.height - 2 };
      }),
  );
}
/** The share of a box's pixels that two screenshots show in the same colour. */
function likenessIn(a, b, { x, y, w, h }) {
  let same = 0;
  let all = 0;
  for (let row = Math.round(y); row < Math.round(y + h); row++)
    for (let col = Math.round(x); col < Math.round(x + w); col++) {
      const i = (row * W + col) * 3;
      all++;
      if (Math.abs(a[i] - b[i]) <= 16 && Math.abs(a[i + 1] - b[i + 1]) <= 16 && Math.abs(a[i + 2] - b[i + 2]) <= 16) same++;
    }
  return same / all;
}

test("in the window, drop-downs and placeholders read in every theme; the save dialog opens at home", { timeout: 300000 }, async (t) => {
  const xvfb = await startXvfb(W, H);
  const home = mkdtempSync(join(tmpdir(), `mvk-e2e-window-${process.pid}-`));
  const workdir = mkdtempSync(join(tmpdir(), `mvk-e2e-window-cwd-${process.pid}-`));
  // A local shell under a long name: its tabs are as wide as tabs get, so a few fill the strip.
  const shell = join(home, "a-local-shell-under-a-long-name-that-fills-its-tab");
  symlinkSync("/bin/sh", shell);
  const env = { ...process.env, DISPLAY: xvfb.display, XDG_DATA_HOME: home, HOME: home, SHELL: shell };
  const app = track(spawn(coreBinary, [], { cwd: workdir, env, stdio: "ignore" }));
  const xdo = (...args) => execFileSync("xdotool", args, { env, timeout: 60000, killSignal: "SIGKILL" });
  const outDir = join(buildDir, "e2e-artifacts");
  mkdirSync(outDir, { recursive: true });
  let end;
  try {
    await withCore(async (core) =>
      withPage(
        core,
        async (page) => {
          await page.goto(core.pageUrl);
          const logFile = join(home, "io.maravelkin.desktop", "logs", "maravelkin.log");
          await until("the page's first app_info", () => existsSync(logFile) && /call command=app_info id=\d+ duration_ms=[\d.]+ result=ok/.test(readFileSync(logFile, "utf8")), 60000);
          const line = await until("the window", () =>
            xvfb.x("xwininfo", ["-root", "-tree"]).toString().split("\n").find((l) => /"Maravelkin": \(/.test(l) && /1400x860\+0\+0/.test(l)),
          );
          const windowId = line.trim().split(/\s+/)[0];
          xdo("windowfocus", "--sync", String(Number(windowId)));

          /** Waits until the window shows what Chromium shows (nearly all of the screen, and more
           *  of it than Chromium's previous state), and keeps both screenshots. */
          let before = null;
          const alike = async (name) => {
            const mine = join(outDir, `${name}-chromium.png`);
            await page.screenshot({ path: mine });
            const want = pixelsOf(mine);
            const file = join(outDir, `${name}-window.png`);
            let got;
            let seen = "";
            try {
              await until(`the window to show ${name} as Chromium does`, () => {
                xvfb.screenshot(file);
                got = pixelsOf(file);
                if (got.length !== want.length) return false;
                const now = likeness(got, want);
                const then = before ? likeness(got, before) : 0;
                seen = `${now.toFixed(3)} alike, ${then.toFixed(3)} to the state before`;
                return now > 0.93 && now > then;
              }, 30000);
            } catch (e) {
              e.message += ` (${seen})`;
              throw e;
            }
            before = want;
            return { want, got };
          };
          const click = async (locator) => {
            const box = await locator.boundingBox();
            await locator.click();
            xdo("mousemove", "--sync", String(Math.round(box.x + box.width / 2)), String(Math.round(box.y + box.height / 2)), "click", "1");
          };
          const key = async (playwrightKey, xKey) => {
            await page.keyboard.press(playwrightKey);
            xdo("key", "--clearmodifiers", xKey);
          };

          // A first run shows What's new in both.
          await page.getByRole("dialog", { name: /What's new/ }).waitFor();
          await alike("window-whats-new");
          await key("Escape", "Escape");
          await alike("window-start");

          await t.test("a field's suggestions are the page's own list; the engine opens no list of its own", async () => {
            const editor = page.getByRole("dialog", { name: "New SSH session" });
            // The keyboard alone goes from field to field: the window's engine has been seen to
            // take a click before the keys typed ahead of it.
            const type = (text) => {
              xdo("type", "--delay", "20", text);
              return page.keyboard.type(text);
            };
            const replace = async (text) => {
              await key("Control+a", "ctrl+a");
              await type(text);
            };
            // A saved session gives the project field a suggestion.
            await key("Control+Shift+N", "ctrl+shift+n");
            await editor.waitFor();
            await alike("window-suggest-editor");
            // Name, host, port, username, project.
            for (const text of ["webserver-1", "127.0.0.1", null, "operator", "alpha-project"]) {
              if (text !== "webserver-1") await key("Tab", "Tab");
              if (text !== null) await replace(text);
            }
            await key("Enter", "Return");
            await editor.waitFor({ state: "detached" });
            await page.getByRole("treeitem", { name: "webserver-1" }).first().waitFor();
            await alike("window-suggest-saved");
            await key("Control+Shift+N", "ctrl+shift+n");
            await editor.waitFor();
            await alike("window-suggest-editor-again");
            for (let i = 0; i < 4; i++) await key("Tab", "Tab");
            await replace("al");
            await editor.getByRole("option", { name: "alpha-project" }).waitFor();
            await alike("window-suggest-list");
            // The engine's own list is a window of the combo type (its tooltips are of their own).
            const combos = xvfb
              .x("xwininfo", ["-root", "-children"])
              .toString()
              .split("\n")
              .map((l) => /^\s+(0x[0-9a-f]+)/.exec(l)?.[1])
              .filter((id) => id && /Map State: IsViewable/.test(xvfb.x("xwininfo", ["-id", id]).toString()))
              .filter((id) => /_NET_WM_WINDOW_TYPE_COMBO/.test(xvfb.x("xprop", ["-id", id, "_NET_WM_WINDOW_TYPE"]).toString()));
            assert.deepEqual(combos, [], `the engine shows a suggestion list of its own (${join(outDir, "window-suggest-list-window.png")})`);
            await key("Escape", "Escape");
            await key("Escape", "Escape");
            await editor.waitFor({ state: "detached" });
            await alike("window-suggest-closed");
          });
          const editor = page.getByRole("dialog", { name: "New SSH session" });
          const settings = page.getByRole("dialog", { name: "Settings" });
          const readings = [];
          const boxes = [];
          const measure = async (name) => {
            const shots = await alike(name);
            for (const c of await controlsOf(page))
              for (const engine of ["window", "chromium"]) {
                const ratio = contrastIn(engine === "window" ? shots.got : shots.want, c);
                readings.push({ name, engine, ...c, ratio });
              }
            for (const c of await checkBoxesOf(page)) boxes.push({ name, label: c.label, same: likenessIn(shots.got, shots.want, c) });
          };
          for (const theme of ["dark", "light", "highContrast"]) {
            if (theme !== "dark") {
              await key("Control+,", "ctrl+comma");
              await settings.waitFor();
              await click(settings.getByRole("button", { name: "Appearance" }));
              await click(settings.getByText("Theme", { exact: true }));
              await key("ArrowDown", "Down");
              await click(settings.getByRole("button", { name: "Save settings" }));
              await settings.waitFor({ state: "detached" });
            }
            await key("Control+Shift+N", "ctrl+shift+n");
            await editor.waitFor();
            await measure(`window-editor-${theme}`);
            await key("Escape", "Escape");
            await editor.waitFor({ state: "detached" });
            await key("Control+,", "ctrl+comma");
            await settings.waitFor();
            await measure(`window-settings-${theme}`);
            await click(settings.getByRole("button", { name: "Transfers" }));
            await measure(`window-transfers-${theme}`);
            await key("Escape", "Escape");
            await settings.waitFor({ state: "detached" });
          }
          const report = readings.map((r) => `${r.name} ${r.engine} ${r.kind} ${r.label}: ${r.ratio.toFixed(2)}`).join("\n");
          await t.test("every drop-down's value and every typed value reads at 4.5:1 or more", () => {
            const low = readings.filter((r) => r.kind !== "placeholder" && r.ratio < 4.5);
            assert.deepEqual(low.map((r) => `${r.name} ${r.engine} ${r.label}: ${r.ratio.toFixed(2)}`), [], report);
          });
          await t.test("placeholders read at 4.5:1 and are visibly lighter than the values beside them", () => {
            const wrong = [];
            for (const r of readings.filter((x) => x.kind === "placeholder")) {
              const values = readings.filter((x) => x.name === r.name && x.engine === r.engine && x.kind !== "placeholder").map((x) => x.ratio);
              if (r.ratio < 4.5 || (values.length > 0 && r.ratio > Math.min(...values) / 1.25)) wrong.push(`${r.name} ${r.engine} ${r.label}: ${r.ratio.toFixed(2)} beside ${values.map((v) => v.toFixed(2))}`);
            }
            assert.deepEqual(wrong, [], report);
          });

          await t.test("check boxes are drawn in the theme's colours, as in Chromium", () => {
            assert.ok(boxes.length >= 6, `only ${boxes.length} check boxes were measured`);
            const unlike = boxes.filter((b) => b.same < 0.9).map((b) => `${b.name} ${b.label}: ${(b.same * 100).toFixed(0)}% alike`);
            assert.deepEqual(unlike, []);
          });

          await t.test("a tab strip fuller than the window shows its scrollbar", async () => {
            const [{ label }] = await callApi(page, "listShells");
            const strip = page.getByRole("tablist", { name: "Terminal sessions" });
            const overfull = async () => (await strip.count()) > 0 && strip.evaluate((s) => s.scrollWidth > s.clientWidth + 200);
            for (let i = 0; i < 12 && !(await overfull()); i++) {
              await key("Control+Shift+P", "ctrl+shift+p");
              await page.getByRole("dialog", { name: "Command palette" }).waitFor();
              await alike(`window-tabs-palette-${i}`);
              await page.keyboard.type(label);
              xdo("type", "--delay", "20", label);
              await key("Enter", "Return");
              await page.getByRole("dialog", { name: "Command palette" }).waitFor({ state: "detached" });
              await alike(`window-tabs-${i}`);
            }
            assert.ok(await overfull(), `twelve tabs of ${label} did not fill the strip`);
            const box = await strip.boundingBox();
            const shot = join(outDir, "window-tabs-full.png");
            xvfb.screenshot(shot);
            // A row through the scrollbar, just above the strip's bottom border: the thumb is a long
            // run of pixels that stand out from the track.
            const pixels = pixelsOf(shot);
            const row = Math.round(box.y + box.height - 4);
            const runs = [];
            let run = 0;
            const start = Math.round(box.x);
            // The last tab is the active one, so the strip is scrolled to its end: its thumb is on
            // the right, the track at the left end.
            const track = [...pixels.subarray((row * W + start + 2) * 3, (row * W + start + 3) * 3)];
            for (let x = start; x < Math.round(box.x + box.width); x++) {
              const i = (row * W + x) * 3;
              const l1 = luminance(pixels, i);
              const l2 = luminance(track, 0);
              const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
              run = ratio >= 2 ? run + 1 : 0;
              runs.push(run);
            }
            const longest = Math.max(...runs);
            assert.ok(longest >= 40, `no scrollbar thumb in row ${row} of ${shot}: the longest run that stands out is ${longest} px`);
          });

          await t.test("the window's shells get the user's environment, not the engine's painting setting", () => {
            // Without a render node the program sets the variable for its web process only.
            const setting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
            const renderNode = existsSync("/dev/dri") && readdirSync("/dev/dri").some((n) => n.startsWith("renderD"));
            const own = process.env[setting] === undefined && !renderNode;
            const tree = descendantsOf(app.pid);
            const shells = tree.filter((p) => p.argv0 === shell);
            const web = tree.filter((p) => p.argv0.endsWith("WebKitWebProcess"));
            assert.ok(shells.length >= 1, `no shell under the window: ${tree.map((p) => p.argv0).join(", ")}`);
            assert.ok(web.length >= 1, `no web process under the window: ${tree.map((p) => p.argv0).join(", ")}`);
            for (const p of shells) {
              assert.equal(p.env.get(setting), own ? undefined : process.env[setting], `shell ${p.pid}`);
              assert.equal(p.env.get("HOME"), home, `shell ${p.pid}`);
            }
            if (own) for (const p of web) assert.equal(p.env.get(setting), "1", `web process ${p.pid}`);
          });

          await t.test("a highlighted line's mark shows on the pane's overview ruler", async () => {
            const pane = page.locator(".split:not([hidden]) .split-cell").first();
            await click(pane.locator(".xterm-screen"));
            // The command line itself does not match: the shell joins the quoted word.
            const command = "seq 1 400; echo an err''or here; seq 1 100\n";
            xdo("type", "--delay", "20", command);
            await page.keyboard.type(command);
            await waitForText(pane, /^99\n100\n/m);
            // The error line stands at about 80 % of the buffer: the ruler's right part shows the
            // default errors colour there, and only near there. The ruler paints at a frame of its
            // own after the output, so each engine is given until it shows.
            const where = (pixels, box, width) => {
              const x = Math.round(box.x + box.width - 2);
              const rows = [];
              for (let y = Math.round(box.y); y < Math.round(box.y + box.height); y++) {
                const i = (y * width + x) * 3;
                if (pixels[i] === 0x7f && pixels[i + 1] === 0x1d && pixels[i + 2] === 0x1d) rows.push((y - box.y) / box.height);
              }
              return rows;
            };
            const placed = (rows) => rows.length > 0 && rows[0] > 0.7 && rows[rows.length - 1] < 0.9;
            const ruler = pane.locator("canvas.xterm-decoration-overview-ruler");
            let seen = [];
            try {
              await page.waitForFunction(
                (canvas) => {
                  const data = canvas.getContext("2d").getImageData(canvas.width - 2, 0, 1, canvas.height).data;
                  const rows = [];
                  for (let y = 0; y < canvas.height; y++) if (data[y * 4] === 0x7f && data[y * 4 + 1] === 0x1d && data[y * 4 + 2] === 0x1d) rows.push(y / canvas.height);
                  return rows.length > 0 && rows[0] > 0.7 && rows[rows.length - 1] < 0.9;
                },
                await ruler.elementHandle(),
                { timeout: 30000 },
              );
            } catch (e) {
              e.message += ` (chromium: the ruler's mark never stood at 70-90 % of it)`;
              throw e;
            }
            const { want } = await alike("window-ruler");
            const box = await ruler.boundingBox();
            assert.ok(placed(where(want, box, W)), `chromium: the mark stands at ${where(want, box, W).join(", ")} of the ruler`);
            const shot = join(outDir, "window-ruler-window.png");
            try {
              await until("the window's ruler to show the mark", () => {
                xvfb.screenshot(shot);
                seen = where(pixelsOf(shot), box, W);
                return placed(seen);
              }, 30000);
            } catch (e) {
              e.message += ` (window: the mark stands at ${seen.join(", ") || "nowhere"})`;
              throw e;
            }
          });

          await t.test("the save dialog opens in the home folder", async () => {
            await key("Control+,", "ctrl+comma");
            await settings.waitFor();
            await click(settings.getByRole("button", { name: "Workspace" }));
            await alike("window-settings-workspace");
            await click(settings.getByRole("button", { name: "Export workspace…" }));
            const dialogLine = await until("the save dialog", () =>
              xvfb.x("xwininfo", ["-root", "-tree"]).toString().split("\n").find((l) => /"Export workspace": \(/.test(l) && !/ 1x1\+/.test(l)),
            );
            const dialogId = String(Number(dialogLine.trim().split(/\s+/)[0]));
            xdo("windowfocus", "--sync", dialogId);
            const shot = join(outDir, "window-save-dialog.png");
            xvfb.screenshot(shot);
            xdo("key", "--clearmodifiers", "Return");
            const saved = join(home, "maravelkin-workspace.json");
            await until("the export in the home folder", () => existsSync(saved) && statSync(saved).size > 0);
            assert.equal(existsSync(join(workdir, "maravelkin-workspace.json")), false);
            xvfb.screenshot(join(outDir, "window-exported.png"));
          });
        },
        { whatsNew: true },
      ),
      { env: { SHELL: shell } },
    );
  } finally {
    end = await terminate(app);
    await xvfb.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(workdir, { recursive: true, force: true });
  }
  assert.ok(!end.hung, "the windowed core did not end within 15 s of SIGTERM");
});
