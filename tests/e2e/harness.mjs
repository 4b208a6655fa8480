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
import { after } from "node:test";
import { chmodSync, mkdtempSync, rmSync, readFileSync, existsSync, writeFileSync } from "node:fs";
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
/** The core with its update key and certificate authority taken from MVK_TEST_UPDATE_PUBLIC_KEY
 *  and MVK_TEST_UPDATE_CA_FILE (a test build; the program users get reads neither). */
export const updateTestingBinary = join(buildDir, "src", "app", "maravelkin_update_testing");

// ---- bounds
//
// Every spec file runs in a process of its own. Should one hang anyway (a child that never
// answers, a browser call that never settles), the watchdog below ends it with a message after
// MVK_E2E_FILE_TIMEOUT_MS (default 15 minutes), killing the children it started first, so that
// a hang costs minutes and names itself instead of eating CI's time.

const children = new Set();

/** Registers a child process of this spec file; the watchdog kills it if the file hangs. */
export function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

const fileBoundMs = Number(process.env.MVK_E2E_FILE_TIMEOUT_MS ?? 15 * 60 * 1000);
setTimeout(() => {
  process.stderr.write(`e2e: ${process.argv[1]} did not finish within ${fileBoundMs} ms: killing its ${children.size} child process(es) and failing\n`);
  for (const c of children) c.kill("SIGKILL");
  process.exit(1);
}, fileBoundMs).unref();

/** Resolves with `promise`, or fails with "`what` did not finish within `ms` ms". */
export async function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, fail) => (timer = setTimeout(() => fail(new Error(`${what} did not finish within ${ms} ms`)), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

export const chromiumArgs = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// ---- shells that say when they are ready
//
// A shell echoes what is typed before it has printed its first prompt, and then prints the
// prompt in front of the command's output ("$ T=xterm-256color"). Every shell the specs drive
// prints PROMPT, set through the ENV start file that dash and busybox sh read when interactive,
// and a spec types a line only once the shell sits at a fresh prompt.

/** The prompt of every shell the specs type into. */
export const PROMPT = "e2e-ready> ";

/** Writes the start file that sets PROMPT into `dir` (readable by the sshd test user) and
 *  returns its path, for the ENV variable of the shell. */
export function promptStartFile(dir) {
  const file = join(dir, "e2e-shellrc");
  writeFileSync(file, `PS1='${PROMPT}'\n`);
  chmodSync(file, 0o644);
  return file;
}

/** Whether a shell's output so far ends at a fresh prompt: nothing after the last prompt. */
export function atPrompt(text) {
  const last = text.replace(/\r/g, "").trimEnd().split("\n").pop();
  return last === PROMPT.trimEnd();
}

/** Waits until `read()` (a shell's output so far, or what its terminal shows) ends at a fresh
 *  prompt. Call it before each line typed, once the previous line's output has been seen. */
export async function waitForPrompt(read, { timeout = 60000, what = "the shell" } = {}) {
  const deadline = Date.now() + timeout;
  let text = "";
  for (;;) {
    text = await read();
    if (atPrompt(text)) return;
    if (Date.now() > deadline) throw new Error(`${what} never sat at its prompt "${PROMPT}"; it shows:\n${text.slice(-2000)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Starts the core (`binary`, by default coreBinary) on a fresh data folder and resolves once it
 *  printed the page address. Its local shells are /bin/sh first, with PROMPT. */
export async function startCore({ env = {}, dataHome, binary = coreBinary } = {}) {
  const home = dataHome ?? mkdtempSync(join(tmpdir(), `mvk-e2e-${process.pid}-`));
  const child = track(
    spawn(binary, ["--no-window"], {
      env: { ...process.env, XDG_DATA_HOME: home, SHELL: "/bin/sh", ENV: promptStartFile(home), ...env },
      stdio: ["ignore", "pipe", "pipe"],
    }),
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const pageUrl = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the core printed no address: ${stderr}`)), 60000);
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

/** How a child process ended, as "exit status N" or "signal NAME". */
export function endOf(code, signal) {
  return signal ? `signal ${signal}` : `exit status ${code}`;
}

/** Sends SIGTERM to `child` (unless it has already ended) and waits for its end, at most
 *  `timeout` ms (then SIGKILL). Resolves with { code, signal, hung }. */
export async function terminate(child, { timeout = 60000 } = {}) {
  if (child.exitCode !== null || child.signalCode !== null) return { code: child.exitCode, signal: child.signalCode, hung: false };
  const exited = new Promise((ok) => child.once("exit", (code, signal) => ok({ code, signal })));
  child.kill("SIGTERM");
  let timer;
  const hung = new Promise((ok) => (timer = setTimeout(() => ok(null), timeout)));
  const end = await Promise.race([exited, hung]);
  clearTimeout(timer);
  if (end) return { ...end, hung: false };
  child.kill("SIGKILL");
  return { ...(await exited), hung: true };
}

/** Stops the core with SIGTERM, as the desktop does at log-out. A core that does not end in
 *  time (it is killed then), or ends by a signal or with a status other than 0, fails the
 *  caller: a crash or hang at quit fails the test that quit it. The data folder goes either way
 *  (unless kept). */
export async function stopCore(core, { keepData = false, timeout = 60000 } = {}) {
  if (core.stopped) return;
  core.stopped = true;
  let end;
  try {
    end = await terminate(core.process, { timeout });
  } finally {
    if (!keepData) rmSync(core.dataHome, { recursive: true, force: true });
  }
  if (end.hung || end.signal || end.code !== 0) {
    const how = end.hung ? `did not end within ${timeout} ms of SIGTERM` : `ended with ${endOf(end.code, end.signal)}`;
    throw new Error(`the core ${how}; its stderr ends:\n${core.stderr().slice(-3000)}`);
  }
}

/** Runs `body` with a fresh core and stops the core after it; a failed stop fails the test,
 *  without hiding a failure of `body`. */
export async function withCore(body, options) {
  const core = await startCore(options);
  let result;
  try {
    result = await body(core);
  } catch (e) {
    await stopCore(core).catch((stop) => {
      if (e instanceof Error) e.message += `\n(stopping the core failed too: ${stop.message})`;
    });
    throw e;
  }
  await stopCore(core);
  return result;
}

/** Marks every version's release notes as seen unless the page has stored a version itself, so
 *  that the What's new dialog, shown once on a fresh profile, stays shut for the specs that are
 *  not about it. */
export async function quietWhatsNew(context) {
  await context.addInitScript(() => {
    try {
      if (localStorage.getItem("maravelkin.lastSeenVersion") === null) localStorage.setItem("maravelkin.lastSeenVersion", "9999.0.0");
    } catch {
      // a page without storage shows the dialog
    }
  });
}

// One headless Chromium per spec file, started by the first page that needs it and closed once
// the file's tests are done; every page gets a browser context of its own, which shares nothing
// with any other (no cookies, no localStorage, sessionStorage or IndexedDB, so the What's new
// dialog's first-run state starts afresh too). A browser that went away (crashed) is started
// again for the next page.
let browserStarting = null;
async function sharedBrowser() {
  const browser = browserStarting && (await browserStarting.catch(() => null));
  if (browser?.isConnected()) return browser;
  browserStarting = chromium.launch({
    executablePath: process.env.MVK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
  });
  return browserStarting;
}
after(async () => {
  const browser = browserStarting && (await browserStarting.catch(() => null));
  if (browser?.isConnected()) await browser.close();
});

/** A fresh browser context of the test file's Chromium, with nothing stored; `body` gets a new
 *  page and the context. With `whatsNew` the context stays as a first run leaves it, What's new
 *  dialog included. */
export async function withPage(core, body, { whatsNew = false } = {}) {
  const context = await (await sharedBrowser()).newContext({ viewport: { width: 1400, height: 860 } });
  if (!whatsNew) await quietWhatsNew(context);
  try {
    const page = await context.newPage();
    return await body(page, context);
  } finally {
    await context.close();
  }
}

/** A private session bus with gnome-keyring (tests/peers/keyring/start) for the life of `body`;
 *  `body` gets { address, env } to hand to startCore and to secret-tool. */
export async function withKeyring(body) {
  // Not tracked: the peer cleans up by itself once its standard input closes, as it does when
  // this process ends.
  const child = spawn(join(root, "tests", "peers", "keyring", "start"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const vars = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("the keyring peer did not start within 60 s")), 60000);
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
