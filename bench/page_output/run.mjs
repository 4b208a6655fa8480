// Replays recorded bridge frames (one SSH session's output as the page
// received it: real chunk sizes, JSON text with base64) in two pages: through
// the page's bridge client, channel and terminal pane, and straight into a bare
// xterm.js terminal given the same bytes. Runs both in headless Chromium and in
// WebKitGTK (the app's own engine, bench_blank_window under Xvfb), alternating
// the two pages, best of ROUNDS each, and compares the page's base64 decoders.
// Both terminals must show the same text at the end.
// A ratio line compares the window's rate with headless Chromium's on the same
// frames (bare xterm.js in each); the last line is the worse ratio (bare time /
// pane time) of the two engines.
//
//   node run.mjs FRAMES_FILE BLANK_WINDOW_PROGRAM
//
// Environment: ROUNDS (3), MAX_MB (replay only the first frames, up to this many
// MB of output), ENGINES (say chromium or webkitgtk to run one), SKIP_DECODE=1,
// RENDERER=webgl with WEBGL_ADDON=<folder of @xterm/addon-webgl> (the terminals
// draw with the WebGL addon instead of the DOM renderer; the page does not ship
// it), VERBOSE=1 (the pages' console and the window's errors), BEFORE=<another
// checkout> (its pane page as well, built from its own ui/src with this tree's
// xterm.js, run in the same rounds: a before and after in one run).
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const ui = resolve(here, "../../ui");
const { build } = await import(join(ui, "node_modules/vite/dist/node/index.js"));
const { chromium } = await import(join(ui, "node_modules/playwright-core/index.mjs"));

const [framesFile, webkitProgram] = process.argv.slice(2);
const rounds = Number(process.env.ROUNDS ?? 3);
const renderer = process.env.RENDERER ?? "dom";
if (renderer !== "dom" && !(renderer === "webgl" && process.env.WEBGL_ADDON)) {
  throw new Error("RENDERER is dom or webgl, and webgl needs WEBGL_ADDON");
}
const query = renderer === "dom" ? "" : `?renderer=${renderer}`;
const maxChars = process.env.MAX_MB ? (Number(process.env.MAX_MB) * 1e6 * 4) / 3 : Infinity;
// Only the output frames were recorded: they become channel 1's messages 0, 1, 2, ...
let frameCount = 0;
let kept = 0;
const frames = readFileSync(framesFile, "utf8")
  .split("\n")
  .filter((l) => l && (kept += l.length) <= maxChars)
  .map((l) => l.replace(/^\{"t":"msg","ch":\d+,"seq":\d+,/, () => `{"t":"msg","ch":1,"seq":${frameCount++},`))
  .join("\n");
// Both builds take this tree's xterm.js (and, with RENDERER=webgl, the given addon).
const aliases = [
  { find: "@xterm/addon-webgl", replacement: process.env.WEBGL_ADDON ?? join(here, "web/no_webgl.ts") },
  { find: "@xterm", replacement: join(ui, "node_modules/@xterm") },
];
const out = mkdtempSync(join(tmpdir(), `mvk-page-output-${process.pid}-`));
const waiting = new Map();
let xvfb = null;
try {
  await build({
    root: join(here, "web"),
    logLevel: "error",
    configFile: false,
    resolve: { alias: aliases },
    build: {
      outDir: out,
      emptyOutDir: true,
      rollupOptions: {
        input: { bare: join(here, "web/bare.html"), pane: join(here, "web/pane.html"), decode: join(here, "web/decode.html") },
      },
    },
  });

  const before = process.env.BEFORE ? resolve(process.env.BEFORE, "bench/page_output/web") : null;
  if (before) {
    await build({
      root: before,
      base: "/before/",
      logLevel: "error",
      configFile: false,
      resolve: { alias: aliases },
      build: { outDir: join(out, "before"), emptyOutDir: true, rollupOptions: { input: { pane: join(before, "pane.html") } } },
    });
  }

  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (req.method === "POST" && url.pathname === "/result") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        res.end();
        waiting.get(url.searchParams.get("name"))?.(JSON.parse(body));
      });
      return;
    }
    if (url.pathname === "/frames.txt") {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(frames);
      return;
    }
    try {
      const path = join(out, url.pathname);
      if (!path.startsWith(out)) throw new Error("outside");
      const body = await readFile(path);
      res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const bytes = (frames.length * 3) / 4 / 1e6; // about: the decoded bytes
  console.log(`${frameCount} recorded frames, about ${bytes.toFixed(0)} MB of output, ${renderer} renderer`);

  const engines = {};
  // Chromium, driven by playwright.
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    engines.chromium = async (name) => {
      const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
      page.on("console", (m) => process.env.VERBOSE && console.log(`chromium ${name} console: ${m.text()}`));
      const failed = new Promise((_, reject) => {
        page.on("pageerror", (e) => reject(new Error(`chromium ${name}: ${e.message}`)));
        page.on("crash", () => reject(new Error(`chromium ${name}: the page crashed`)));
      });
      await page.goto(`${base}/${name}.html${query}`);
      const v = await Promise.race([page.evaluate(() => window.runBench()), failed]);
      await page.close();
      return v;
    };
    // WebKitGTK: the page reports its result to the server.
    if (webkitProgram && existsSync(webkitProgram)) {
      const display = await startXvfb();
      engines.webkitgtk = (name) =>
        new Promise((resolveRun, reject) => {
          const tag = `${name}-${Math.random()}`;
          const child = spawn(webkitProgram, [`${base}/${name}.html${query}${query ? "&" : "?"}report=${encodeURIComponent(tag)}`], {
            env: { ...process.env, DISPLAY: display },
            stdio: ["ignore", "ignore", process.env.VERBOSE ? "inherit" : "ignore"],
          });
          const timer = setTimeout(() => reject(new Error(`webkitgtk ${name}: no result`)), 300_000);
          waiting.set(tag, (r) => {
            clearTimeout(timer);
            waiting.delete(tag);
            child.kill();
            r.ok ? resolveRun(r.value) : reject(new Error(r.error));
          });
        });
    } else {
      console.log("webkitgtk: bench_blank_window is not built; skipped");
    }

    const ratios = [];
    const bareRates = {};
    const only = process.env.ENGINES?.split(",");
    for (const [engine, run] of Object.entries(engines)) {
      if (only && !only.includes(engine)) continue;
      const decode = process.env.SKIP_DECODE ? {} : await run("decode");
      console.log(`${engine} base64 decode MB/s: ${Object.entries(decode).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ")}`);
      const times = { bare: [], pane: [], ...(before ? { "before/pane": [] } : {}) };
      const screens = {};
      for (let r = 0; r < rounds; r++) {
        const names = Object.keys(times);
        for (const name of r % 2 === 0 ? names : names.reverse()) {
          const result = await run(name);
          // A page of another checkout may give the time alone.
          const ms = typeof result === "number" ? result : result.ms;
          if (typeof result !== "number") {
            screens[name] = result.screen;
            if (screens.bare !== undefined && screens.pane !== undefined && screens.bare !== screens.pane) {
              throw new Error(`${engine}: the pane's terminal shows other text than the bare one at the end`);
            }
          }
          times[name].push(ms);
          console.log(`${engine} round ${r + 1} ${name}: ${(ms / 1000).toFixed(2)} s`);
        }
      }
      const bare = Math.min(...times.bare);
      const pane = Math.min(...times.pane);
      console.log(`${engine}: bare xterm.js ${(bare / 1000).toFixed(2)} s (${(bytes / (bare / 1000)).toFixed(1)} MB/s), pane ${(pane / 1000).toFixed(2)} s (${(bytes / (pane / 1000)).toFixed(1)} MB/s), ratio ${(bare / pane).toFixed(3)}`);
      if (before) {
        const old = Math.min(...times["before/pane"]);
        console.log(`${engine}: before, pane ${(old / 1000).toFixed(2)} s (${(bytes / (old / 1000)).toFixed(1)} MB/s), ratio ${(bare / old).toFixed(3)}`);
      }
      ratios.push(bare / pane);
      bareRates[engine] = bytes / (bare / 1000);
    }
    if (bareRates.chromium && bareRates.webkitgtk) {
      console.log(`ratio=${(bareRates.webkitgtk / bareRates.chromium).toFixed(3)} bare xterm.js rate in the application's WebKitGTK window / in headless Chromium (best of ${rounds})`);
    }
    server.close();
    console.log(`ratio=${Math.min(...ratios).toFixed(3)} page output render time, bare xterm.js / our bridge client, channel and pane (worse of ${Object.keys(engines).join(" and ")}, best of ${rounds})`);
  } finally {
    await browser.close();
  }
} finally {
  xvfb?.kill();
  rmSync(out, { recursive: true, force: true });
}

function startXvfb() {
  return new Promise((resolveDisplay, reject) => {
    const p = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    xvfb = p;
    let text = "";
    p.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolveDisplay(`:${text.trim()}`);
    });
    p.on("exit", () => reject(new Error("Xvfb ended")));
  });
}
