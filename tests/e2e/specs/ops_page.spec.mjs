// The network tools dialog against the real core inside a network of our own
// (tests/peers/opsnet: this PC, a router one hop away, a far host two hops away, an address
// that swallows everything, a hosts file naming the far host): the core, sshd and Chromium all
// run in the "pc" namespace, so every tool meets only our own addresses. The runs are made from
// this PC and from an SSH session's host, as a person makes them in the dialog.
//
// This file runs itself a second time inside the namespace; the outer run only reports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { root, startCore, stopCore, withPage } from "../harness.mjs";
import { snap } from "../page.mjs";
import { callApi, peerFolder, profileDraft, startSshd, waitForApi, waitForState } from "../terminal.mjs";

const inside = process.env.OPS_FAR_ADDR !== undefined;

if (!inside) {
  test("the operations dialogs inside a network namespace of our own", () => {
    const env = { ...process.env };
    // The inner run reports for itself, as a program of its own.
    for (const k of Object.keys(env)) if (k.startsWith("NODE_TEST")) delete env[k];
    const r = spawnSync(join(root, "tests", "peers", "opsnet"), ["run", process.execPath, "--test", "--test-reporter=spec", fileURLToPath(import.meta.url)], {
      env,
      encoding: "utf8",
      timeout: 12 * 60 * 1000,
    });
    process.stderr.write(r.stdout + r.stderr);
    assert.equal(r.status, 0, `the run inside the namespace failed:\n${r.stdout.slice(-6000)}\n${r.stderr.slice(-3000)}`);
  });
} else {
  const far = process.env.OPS_FAR_ADDR;
  const router = process.env.OPS_ROUTER_ADDR;
  const cells = (page) => page.locator(".split:not([hidden]) .split-cell");

  test("network tools from this PC and from a session's host", async (t) => {
    const peers = peerFolder();
    const sshdDir = join(peers.dir, "sshd");
    mkdirSync(sshdDir);
    const sshd = startSshd(sshdDir);
    const core = await startCore();
    try {
      await withPage(core, async (page) => {
        await page.goto(core.pageUrl);
        await waitForApi(page);
        const dialog = page.getByRole("dialog", { name: "Network tools" });
        const host = dialog.getByLabel("Host or IP address");
        const runs = dialog.getByRole("list", { name: "Runs" }).getByRole("listitem");
        const newest = () => runs.first();
        /** Runs one tool as typed and waits for its verdict; resolves with the run's text. */
        const run = async (tab, text, { port, from } = {}) => {
          await dialog.getByRole("tab", { name: tab }).click();
          await host.fill(text);
          if (port !== undefined) await dialog.getByLabel("Port").fill(String(port));
          if (from !== undefined) await dialog.getByLabel("Run from").selectOption({ label: from });
          const before = await runs.count();
          await host.press("Enter");
          await page.waitForFunction(
            ([list, n]) => list.children.length > n && !/Running…/.test(list.children[0].textContent),
            [await dialog.getByRole("list", { name: "Runs" }).elementHandle(), Math.min(before, 19)],
            { timeout: 120000 },
          );
          return newest().innerText();
        };

        await t.test("from this PC: verdicts, outputs and the core's refusals in their runs", async () => {
          await page.locator(".dash-tile", { hasText: "Network tools" }).click();
          await dialog.getByText("Connect an SSH session to run the tools from that server (for example behind a jump host).").waitFor();
          assert.equal(await host.evaluate((el) => el === document.activeElement), true);
          // A blank host runs nothing.
          await host.fill("   ");
          await host.press("Enter");
          assert.equal(await runs.count(), 0);
          assert.equal(await dialog.getByRole("button", { name: "Run", exact: true }).isDisabled(), true);

          assert.match(await run("Ping", far), new RegExp(`^Ping ${far.replace(/\./g, "\\.")} from this PC Reachable · \\d+ ms`));
          assert.match(await run("Ping", process.env.OPS_SILENT_ADDR), /from this PC No reply · \d+ ms/);
          assert.match(await run("Port check", "127.0.0.1", { port: sshd.port }), new RegExp(`^Port check 127\\.0\\.0\\.1:${sshd.port} from this PC Port open`));
          assert.match(await run("Port check", far, { port: 9 }), /Closed or filtered/);
          const dns = await run("DNS lookup", `  ${process.env.OPS_FAR_NAME}  `);
          assert.match(dns, new RegExp(`^DNS lookup ${process.env.OPS_FAR_NAME} from this PC Resolved`));
          assert.ok(dns.includes(far), dns);
          assert.match(await run("DNS lookup", "nothing.ops.test"), /Not found/);
          const trace = await run("Traceroute", far);
          assert.match(trace, /Done/);
          assert.ok(trace.includes(router) && trace.indexOf(router) < trace.lastIndexOf(far), trace);
          // The port field emptied sends 0, which the core refuses; a bad host likewise.
          assert.match(await run("Port check", far, { port: "" }), /enter a port between 1 and 65535$/);
          assert.match(await run("Ping", "a;id"), /host: must be a hostname or IP address$/);
          await snap(page, "network-tools-local");
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached" });
        });

        await t.test("from the session's host: the same far host, two hops away", async () => {
          await callApi(page, "saveProfile", profileDraft("ops-peer", sshd.port, { kind: "publicKey", keyPath: peers.clientKey }), { action: "keep" });
          await page.reload();
          await waitForApi(page);
          await page.getByRole("navigation", { name: "Sessions" }).getByRole("treeitem", { name: "ops-peer" }).dblclick();
          const prompt = page.getByRole("dialog", { name: "Verify host key" });
          await prompt.getByRole("button", { name: "Trust and connect" }).click();
          await waitForState(cells(page).first(), "READY");
          await page.keyboard.press("Control+Shift+P");
          await page.keyboard.type("Network tools");
          await page.keyboard.press("Enter");
          await dialog.waitFor();
          assert.deepEqual(await dialog.getByLabel("Run from").locator("option").allTextContents(), ["From this PC", "From ops-peer"]);
          assert.match(await run("Ping", far, { from: "From ops-peer" }), new RegExp(`from ops-peer Reachable · \\d+ ms`));
          const trace = await run("Traceroute", far);
          assert.match(trace, /from ops-peer Done/);
          assert.ok(trace.includes(router), trace);
          await snap(page, "network-tools-session");
        });
      });
    } finally {
      await stopCore(core);
      sshd.stop();
      rmSync(peers.dir, { recursive: true, force: true });
    }
  });
}
