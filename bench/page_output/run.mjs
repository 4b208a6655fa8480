// Renders the same output in headless Chromium twice: through the terminal
// pane's output path and straight into a bare xterm.js terminal, and prints
// the ratio of the times (bare / ours; higher is better for us).
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const ui = resolve(here, "../../ui");
const { build } = await import(join(ui, "node_modules/vite/dist/node/index.js"));
const { chromium } = await import(join(ui, "node_modules/playwright-core/index.mjs"));

const out = mkdtempSync(join(tmpdir(), `mvk-page-output-${process.pid}-`));
const mib = Number(process.env.MIB ?? 64);
const rounds = Number(process.env.ROUNDS ?? 3);
try {
  await build({
    root: join(here, "web"),
    logLevel: "error",
    configFile: false,
    resolve: { alias: { "@xterm": join(ui, "node_modules/@xterm") } },
    build: {
      outDir: out,
      emptyOutDir: true,
      rollupOptions: { input: { bare: join(here, "web/bare.html"), pane: join(here, "web/pane.html") } },
    },
  });

  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer(async (req, res) => {
    try {
      const path = join(out, new URL(req.url, "http://x").pathname);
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

  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const times = { bare: [], pane: [] };
  try {
    for (let r = 0; r < rounds; r++) {
      for (const name of r % 2 === 0 ? ["bare", "pane"] : ["pane", "bare"]) {
        const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
        await page.goto(`${base}/${name}.html?mib=${mib}`);
        const ms = await page.evaluate(() => window.runBench());
        times[name].push(ms);
        console.log(`round ${r + 1} ${name}: ${(ms / 1000).toFixed(2)} s`);
        await page.close();
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  const best = (xs) => Math.min(...xs);
  const bare = best(times.bare);
  const pane = best(times.pane);
  console.log(`${mib} MiB rendered: bare xterm.js ${(bare / 1000).toFixed(2)} s (${(mib / (bare / 1000)).toFixed(1)} MiB/s), pane ${(pane / 1000).toFixed(2)} s (${(mib / (pane / 1000)).toFixed(1)} MiB/s)`);
  console.log(`ratio=${(bare / pane).toFixed(3)} page output render time, bare xterm.js / our pane (best of ${rounds})`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
