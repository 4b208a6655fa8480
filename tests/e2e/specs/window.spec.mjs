// The window under Xvfb: the real binary without --no-window shows the page at 1400x860, centred,
// with a minimum of 960x600; a screenshot is kept in BUILD_DIR/e2e-artifacts/window.png.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, coreBinary, endOf, terminate, track } from "../harness.mjs";
import { startXvfb } from "../terminal.mjs";

async function until(what, probe, ms = 20000) {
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
