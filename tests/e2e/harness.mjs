// Shared helpers of the end-to-end specs: start the real core with --no-window on a fresh data
// folder, and drive Debian's Chromium through playwright-core (installed by ui/package.json).
//
//   import { test } from "node:test";
//   import assert from "node:assert/strict";
//   import { withCore, withPage } from "../harness.mjs";
//
//   test("something", () => withCore(async (core) => withPage(core, async (page) => {
//     await page.goto(core.pageUrl);
//     ...
//   })));
//
// core: { pageUrl, origin, host, port, token, dataHome, dataDir, logFile, process }.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, "../..");
const require = createRequire(join(root, "ui", "package.json"));
export const { chromium } = require("playwright-core");

export const buildDir = process.env.MVK_BUILD_DIR ? resolve(process.env.MVK_BUILD_DIR) : join(root, "build");
export const coreBinary = join(buildDir, "src", "app", "maravelkin");

export const chromiumArgs = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

/** Starts the core on a fresh data folder and resolves once it printed the page address. */
export async function startCore({ env = {}, dataHome } = {}) {
  const home = dataHome ?? mkdtempSync(join(tmpdir(), `mvk-e2e-${process.pid}-`));
  const child = spawn(coreBinary, ["--no-window"], {
    env: { ...process.env, XDG_DATA_HOME: home, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const pageUrl = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the core printed no address: ${stderr}`)), 15000);
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("http://"));
      if (line) {
        clearTimeout(timer);
        ok(line.trim());
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the core exited with ${code}: ${stderr}`));
    });
  });
  const url = new URL(pageUrl);
  const dataDir = join(home, "io.maravelkin.desktop");
  return {
    pageUrl,
    origin: url.origin,
    host: url.host,
    port: Number(url.port),
    token: /token=([0-9a-f]+)/.exec(url.hash)[1],
    dataHome: home,
    dataDir,
    logFile: join(dataDir, "logs", "maravelkin.log"),
    process: child,
    log: () => (existsSync(join(dataDir, "logs", "maravelkin.log")) ? readFileSync(join(dataDir, "logs", "maravelkin.log"), "utf8") : ""),
    stderr: () => stderr,
  };
}

export async function stopCore(core, { keepData = false } = {}) {
  if (core.process.exitCode === null) {
    const exited = new Promise((ok) => core.process.once("exit", ok));
    core.process.kill("SIGTERM");
    await exited;
  }
  if (!keepData) rmSync(core.dataHome, { recursive: true, force: true });
}

export async function withCore(body, options) {
  const core = await startCore(options);
  try {
    return await body(core);
  } finally {
    await stopCore(core);
  }
}

/** A fresh headless Chromium with a fresh profile; `body` gets a new page. */
export async function withPage(core, body) {
  const profile = mkdtempSync(join(tmpdir(), `mvk-e2e-chromium-${process.pid}-`));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.MVK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1400, height: 860 },
  });
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    return await body(page, browser);
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

/** A private session bus with gnome-keyring (tests/peers/keyring/start) for the life of `body`;
 *  `body` gets { address, env } to hand to startCore and to secret-tool. */
export async function withKeyring(body) {
  const child = spawn(join(root, "tests", "peers", "keyring", "start"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const vars = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("the keyring peer did not start")), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      if (out.split("\n").includes("READY")) {
        clearTimeout(timer);
        ok(Object.fromEntries(out.split("\n").filter((l) => l.includes("=")).map((l) => l.split(/=(.*)/s).slice(0, 2))));
      }
    });
    child.on("exit", (code) => fail(new Error(`the keyring peer exited with ${code}`)));
  });
  const env = { DBUS_SESSION_BUS_ADDRESS: vars.DBUS_SESSION_BUS_ADDRESS };
  try {
    return await body({ address: vars.DBUS_SESSION_BUS_ADDRESS, env });
  } finally {
    const exited = new Promise((ok) => child.once("exit", ok));
    child.stdin.end();
    await exited;
  }
}

/** Opens the page and waits until its api is there; `call(name, args)` runs one command from
 *  the page and resolves with { ok, value } or { ok: false, error } (the raw rejection value). */
export async function openPage(core, page) {
  await page.goto(core.pageUrl);
  await page.waitForFunction(() => window.__maravelkin !== undefined);
  return (cmd, args = {}) =>
    page.evaluate(
      ([c, a]) =>
        window.__maravelkin.invoke(c, a).then(
          (value) => ({ ok: true, value }),
          (error) => ({ ok: false, error }),
        ),
      [cmd, args],
    );
}
