// For tests that need a real browser: builds a page with Vite into a fresh
// temporary folder, serves it on a loopback port and opens Debian's
// Chromium through playwright-core.
import { mkdtempSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, resolve, sep } from "node:path";
import { type Browser, chromium, type Page } from "playwright-core";
import { build } from "vite";

const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export interface ServedPage {
  base: string;
  browser: Browser;
  /** The one tab of these tests, loaded afresh at `path` (below `base`): a new document, the
   *  same tab. A new tab costs a new browser context and renderer, seconds on a loaded machine,
   *  which is most of what a small test takes. */
  open: (path: string) => Promise<Page>;
  close: () => Promise<void>;
}

/** Builds the page whose index.html lies in root and opens a browser on it. */
export async function servePage(root: string): Promise<ServedPage> {
  const out = mkdtempSync(join(tmpdir(), `mvk-ui-test-${process.pid}-`));
  await build({ root: resolve(root), logLevel: "error", configFile: false, build: { outDir: out, emptyOutDir: true } });
  const server: Server = createServer(async (req, res) => {
    try {
      const path = join(out, new URL(req.url ?? "/", "http://x").pathname.replace(/\/$/, "/index.html"));
      if (!path.startsWith(out + sep)) throw new Error("outside the page");
      const body = await readFile(path);
      res.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const tab = await browser.newPage();
  // The first load of the page pays for the renderer's start and the first compile of the
  // bundle: here, within beforeAll's bound, not within the first test's.
  await tab.goto(`${base}/index.html`);
  return {
    base,
    browser,
    open: async (path: string) => {
      await tab.goto(`${base}/${path}`);
      return tab;
    },
    close: async () => {
      await browser.close();
      await new Promise((r) => server.close(r));
      rmSync(out, { recursive: true, force: true });
    },
  };
}
