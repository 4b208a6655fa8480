// Helpers of the terminal specs: real sshd peers, the page's api through its
// test hook, and reading what a pane's terminal shows.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, appendFileSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endOf, promptStartFile, root, terminate, track, waitForPrompt, withCore, withPage } from "./harness.mjs";

const sshdScript = join(root, "tests", "peers", "sshd");

export const [sshUser, sshPassword] = execFileSync(sshdScript, ["user"], { encoding: "utf8" }).trim().split(" ");

/** An sshd with one ed25519 host key on a free loopback port (or the given
 *  one), accepting the test user's password and the client key in dir's parent
 *  folder; its shells print the harness's PROMPT and get `env` besides. `stop()`
 *  stops it once; later calls do nothing. */
export function startSshd(dir, { port, env = {} } = {}) {
  // One SetEnv line: sshd takes the first of a keyword.
  const setEnv = [`ENV=${promptStartFile(dir)}`, ...Object.entries(env).map(([k, v]) => `${k}=${v}`)].join(" ");
  // --owner: a spec process that dies (or is ended by the watchdog) takes its sshd along.
  const args = ["start", dir, "--keys", "ed25519", "--option", `SetEnv ${setEnv}`, "--owner", String(process.pid)];
  if (port) args.push("--port", String(port));
  const [p, pid] = execFileSync(sshdScript, args, { encoding: "utf8" }).trim().split(/\s+/).map(Number);
  const clientPub = join(dir, "..", "client_ed25519.pub");
  appendFileSync(join(dir, "authorized_keys"), readFileSync(clientPub));
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    execFileSync(sshdScript, ["stop", String(pid)]);
  };
  return { dir, port: p, pid, stop };
}

/** A folder for one spec's peers, with a client key made by ssh-keygen. */
export function peerFolder() {
  const dir = mkdtempSync(join(tmpdir(), `mvk-e2e-ssh-${process.pid}-`));
  // sshd reads authorized_keys below here as the test user: the folder must be passable.
  chmodSync(dir, 0o711);
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "client", "-f", join(dir, "client_ed25519")]);
  return { dir, clientKey: join(dir, "client_ed25519") };
}

/** The opening most specs share: a peer folder with a client key (`peers`), one sshd in its
 *  "sshd" folder, a fresh core and a fresh browser context whose page has loaded the core's
 *  page and its api. `body` gets { page, context, core, sshd, sshdDir, peers }; a spec that
 *  replaces its sshd puts the new one in `sshd` of that object. Afterwards the browser context,
 *  the core (a failed stop fails the test without hiding a failure of `body`), the sshd and the
 *  folder go, in that order.
 *  Options: `env` and `binary` for the core (as startCore takes them), `sshdEnv` for the sshd's
 *  sessions, `viewport` set before the page loads, `whatsNew` as withPage takes it, `open:
 *  false` to leave the page blank. */
export async function withSshdPage(body, { env, binary, sshdEnv, viewport, whatsNew = false, open = true } = {}) {
  const peers = peerFolder();
  try {
    const sshdDir = join(peers.dir, "sshd");
    mkdirSync(sshdDir);
    const ctx = { peers, sshdDir, sshd: startSshd(sshdDir, { env: sshdEnv }) };
    try {
      return await withCore(
        (core) =>
          withPage(
            core,
            async (page, context) => {
              Object.assign(ctx, { core, page, context });
              if (viewport) await page.setViewportSize(viewport);
              if (open) {
                await page.goto(core.pageUrl);
                await waitForApi(page);
              }
              return await body(ctx);
            },
            { whatsNew },
          ),
        { env, binary },
      );
    } finally {
      ctx.sshd.stop();
    }
  } finally {
    rmSync(peers.dir, { recursive: true, force: true });
  }
}

/** The fingerprint ssh-keygen prints for a host's public key. */
export function fingerprintOf(pubFile) {
  return execFileSync("ssh-keygen", ["-lf", pubFile], { encoding: "utf8" }).trim().split(/\s+/)[1];
}

export async function waitForApi(page) {
  // The page's first module sets up the api; the frame comes in a chunk after it, and its keys
  // (the palette's Ctrl+Shift+P among them) are bound by the same pass of its effects that sets
  // the theme attribute: a key pressed before that is lost.
  await page.waitForFunction(() => window.__maravelkin !== undefined && document.documentElement.hasAttribute("data-theme"), null, {
    timeout: 60000,
  });
}

/** Calls one wrapper of the page's api and returns its reply, or throws the
 *  normalised error. */
export async function callApi(page, name, ...args) {
  const r = await page.evaluate(
    async ([n, a]) => {
      try {
        return { ok: true, value: await window.__maravelkin.api[n](...a) };
      } catch (e) {
        return { ok: false, error: window.__maravelkin.normaliseError(e) };
      }
    },
    [name, args],
  );
  if (!r.ok) throw Object.assign(new Error(`${r.error.code}: ${r.error.message}`), r.error);
  return r.value;
}

/** Whether the core of this build serves a command. */
export async function hasCommand(page, name, ...args) {
  try {
    await callApi(page, name, ...args);
    return true;
  } catch (e) {
    return !/not available in this build/.test(e.message);
  }
}

export function profileDraft(name, port, auth, extra = {}) {
  return { name, host: "127.0.0.1", port, username: sshUser, auth, environment: "DEV", favorite: true, ...extra };
}

/** The text a pane's terminal shows, one line per row. */
export function screenText(cell) {
  return cell.locator(".xterm-rows").evaluate((el) =>
    [...el.children].map((row) => row.textContent.replace(/\u00a0/g, " ").trimEnd()).join("\n"),
  );
}

export async function waitForText(cell, pattern, timeout = 60000) {
  const deadline = Date.now() + timeout;
  let text = "";
  while (Date.now() < deadline) {
    text = await screenText(cell);
    const m = pattern.exec(text);
    if (m) return m;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the terminal never showed ${pattern}; it shows:\n${text}`);
}

export async function waitForState(cell, state, timeout = 60000) {
  await cell.page().waitForFunction(
    ([el, s]) => el.getAttribute("data-state") === s,
    [await cell.elementHandle(), state],
    { timeout },
  );
}

/** Types into a pane's terminal (Enter for each \n), once its shell sits at a
 *  fresh prompt; `click: false` types without clicking the terminal first
 *  (where the keyboard focus itself is under test). */
export async function typeInto(cell, text, { click = true } = {}) {
  await waitForPrompt(() => screenText(cell), { what: "the pane's shell" });
  if (click) await cell.locator(".terminal-host").click();
  await cell.page().keyboard.type(text);
}

/** Pastes text into a pane the way the system clipboard does. */
export async function pasteInto(cell, text) {
  await cell.locator("textarea").evaluate((ta, t) => {
    const data = new DataTransfer();
    data.setData("text/plain", t);
    ta.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

/** An Xvfb server on a free display (it picks the number itself). Its stderr is read all
 *  along (the last bytes kept for messages): Xvfb writes keymap warnings for every client that
 *  loads a keymap, and a pipe nobody reads fills up and stops the whole X server. */
export async function startXvfb(width = 1400, height = 860) {
  const child = track(
    spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    }),
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  const display = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`Xvfb printed no display within 60 s: ${stderr}`)), 60000);
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        ok(`:${out.trim()}`);
      }
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      fail(new Error(`Xvfb ended with ${endOf(code, signal)}: ${stderr}`));
    });
  });
  /** Runs an X client on this display; one that does not end in `ms` fails with its name. */
  const x = (program, args, ms = 60000) => {
    try {
      return execFileSync(program, ["-display", display, ...args], { timeout: ms, killSignal: "SIGKILL" });
    } catch (e) {
      if (e.code === "ETIMEDOUT" || e.signal === "SIGKILL")
        throw new Error(`${program} ${args.join(" ")} did not finish within ${ms} ms on ${display}; Xvfb's stderr ends:\n${stderr}`);
      throw e;
    }
  };
  return {
    display,
    x,
    /** Saves the whole screen as PNG. */
    screenshot: (file) => x("import", ["-window", "root", file]),
    stop: () => terminate(child, { timeout: 5000 }),
  };
}

/** Opens a saved session from the sessions tree and waits until it is ready, trusting its host
 *  key when asked; resolves with the pane's cell. */
export async function openFromTree(page, name) {
  await page.getByRole("navigation", { name: "Sessions" }).getByRole("treeitem", { name }).first().dblclick();
  const prompt = page.getByRole("dialog", { name: "Verify host key" });
  const cell = page.locator(".split:not([hidden]) .split-cell").first();
  await Promise.race([prompt.waitFor(), waitForState(cell, "READY")]);
  if (await prompt.isVisible()) {
    await prompt.getByRole("button", { name: "Trust and connect" }).click();
    await waitForState(cell, "READY");
  }
  return cell;
}

/** A loopback port nothing listens on (taken and given back at once). */
export async function closedPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}
