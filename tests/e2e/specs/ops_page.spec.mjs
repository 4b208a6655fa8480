// The network tools and containers dialogs against the real core inside a network of our own
// (tests/peers/opsnet: this PC, a router one hop away, a far host two hops away, an address
// that swallows everything, a hosts file naming the far host): the core, sshd and Chromium all
// run in the "pc" namespace, so every tool meets only our own addresses. The runs are made from
// this PC and from an SSH session's host, as a person makes them in the dialog. The containers
// dialog lists podman's containers through its docker-compatible CLI on the session's host
// (podman cannot start containers on this machine: restart shows podman's refusal), and shows
// kubectl's complaint where it finds no cluster.
//
// This file runs itself a second time inside the namespace; the outer run only reports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { root, withKeyring } from "../harness.mjs";
import { enrolApprover, nextCode } from "../codes.mjs";
import { snap } from "../page.mjs";
import { callApi, profileDraft, sshUser, typeInto, waitForApi, waitForState, waitForText, withSshdPage } from "../terminal.mjs";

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
  /** Saves a profile for the sshd peer, connects it (trusting its key) and opens the containers
   *  dialog from the command palette. */
  const openContainersOn = async ({ page, sshd, peers }, name) => {
    await callApi(page, "saveProfile", profileDraft(name, sshd.port, { kind: "publicKey", keyPath: peers.clientKey }), { action: "keep" });
    await page.reload();
    await waitForApi(page);
    await page.getByRole("navigation", { name: "Sessions" }).getByRole("treeitem", { name }).first().dblclick();
    await page.getByRole("dialog", { name: "Verify host key" }).getByRole("button", { name: "Trust and connect" }).click();
    await waitForState(cells(page).first(), "READY");
    await page.keyboard.press("Control+Shift+P");
    await page.keyboard.type("Containers");
    await page.keyboard.press("Enter");
    return page.getByRole("dialog", { name: "Containers" });
  };

  test("network tools from this PC and from a session's host", (t) =>
    withSshdPage(async ({ page, sshd, peers }) => {
      const dialog = page.getByRole("dialog", { name: "Network tools" });
      const host = dialog.getByLabel("Host or IP address");
      const runs = dialog.getByRole("list", { name: "Runs" }).getByRole("listitem");
      const newest = () => runs.first();
      // The dialog keeps its place and height while its tools switch and runs come in.
      const place = () => dialog.evaluate((d) => [Math.round(d.getBoundingClientRect().top), Math.round(d.getBoundingClientRect().height)]);
      let first = null;
      /** Runs one tool as typed and waits for its verdict; resolves with the run's text. */
      const run = async (tab, text, { port, from } = {}) => {
        first ??= await place();
        await dialog.getByRole("tab", { name: tab }).click();
        assert.deepEqual(await place(), first, `switching to ${tab} moved the dialog`);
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
        assert.deepEqual(await place(), first, `the run of ${tab} moved the dialog`);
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
        await page.getByRole("navigation", { name: "Sessions" }).getByRole("treeitem", { name: "ops-peer" }).first().dblclick();
        const prompt = page.getByRole("dialog", { name: "Verify host key" });
        await prompt.getByRole("button", { name: "Trust and connect" }).click();
        await waitForState(cells(page).first(), "READY");
        await page.keyboard.press("Control+Shift+P");
        await page.keyboard.type("Network tools");
        await page.keyboard.press("Enter");
        await dialog.waitFor();
        first = null;
        assert.deepEqual(await dialog.getByLabel("Run from").locator("option").allTextContents(), ["From this PC", "From ops-peer"]);
        assert.match(await run("Ping", far, { from: "From ops-peer" }), new RegExp(`from ops-peer Reachable · \\d+ ms`));
        const trace = await run("Traceroute", far);
        assert.match(trace, /from ops-peer Done/);
        assert.ok(trace.includes(router), trace);
        await snap(page, "network-tools-session");
      });

      await t.test("the chosen session ends while the dialog is open: the picker and the runs both fall back to this PC", async () => {
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        // The session's shell ends itself once the test lets it.
        const gate = mkdtempSync(join(tmpdir(), `mvk-e2e-gate-${process.pid}-`));
        chmodSync(gate, 0o755);
        try {
          await typeInto(cells(page).first(), `while [ ! -e ${gate}/end ] && [ -d ${gate} ]; do sleep 0.1; done; exit\n`);
          await page.keyboard.press("Control+Shift+P");
          await page.keyboard.type("Network tools");
          await page.keyboard.press("Enter");
          await dialog.getByLabel("Run from").selectOption({ label: "From ops-peer" });
          writeFileSync(join(gate, "end"), "");
          await waitForState(cells(page).first(), "DISCONNECTED");
          assert.deepEqual(await dialog.getByLabel("Run from").locator("option").allTextContents(), ["From this PC"]);
          // With no session left the dialog says how to run from one: a line more.
          first = null;
          assert.match(await run("Ping", far), new RegExp(`^Ping ${far.replace(/\./g, "\\.")} from this PC Reachable · \\d+ ms`));
        } finally {
          rmSync(gate, { recursive: true, force: true });
        }
      });
    }));

  // The real docker client: no engine on this machine, or a socket this user may not open (one
  // only its owner, root, may open, with a listener behind it). Without /usr/bin in its path the
  // session's host has docker but no kubectl, and the dialog says so.
  const kubectlMissing = "kubectl (or k3s, microk8s, oc) was not found on this server: only Docker can be listed.";
  for (const { label, sshdEnv, message, raw, note } of [
    {
      label: "no Docker engine and no kubectl",
      sshdEnv: () => ({ PATH: "/usr/local/bin" }),
      message: "Docker is not running on this server: the docker command found no Docker engine to talk to.",
      raw: /Cannot connect to the Docker daemon/,
      note: kubectlMissing,
    },
    {
      label: "a Docker socket the user may not open",
      sshdEnv: (socket) => ({ PATH: "/usr/local/bin:/usr/bin:/bin", DOCKER_HOST: `unix://${socket}` }),
      message: "This user may not use Docker on this server: access to the Docker socket was denied.",
      raw: /permission denied while trying to connect to the Docker daemon socket/,
      note: null,
    },
  ])
    test(`docker with ${label}: a plain message above docker's own words`, async () => {
      const dir = mkdtempSync(join(tmpdir(), `mvk-e2e-docker-${process.pid}-`));
      const socket = join(dir, "docker.sock");
      const listener = createServer();
      await new Promise((done) => listener.listen(socket, done));
      chmodSync(dir, 0o755);
      chmodSync(socket, 0o600);
      try {
        await withSshdPage(
          async (ctx) => {
            const { page } = ctx;
            const dialog = await openContainersOn(ctx, "docker-host");
            // The first listing's complaint (kubectl's, where it is there) grows the dialog, which
            // stays centred: the tab is clicked once it has stopped moving.
            await dialog.locator("pre.ct-error").waitFor({ timeout: 60000 });
            await dialog.getByRole("tab", { name: "Docker" }).click();
            await dialog.getByRole("alert").filter({ hasText: message }).waitFor({ timeout: 60000 });
            assert.match(await dialog.getByLabel("What docker printed").textContent(), raw);
            assert.equal(await dialog.getByRole("table").count(), 0);
            assert.equal(await dialog.getByRole("status").filter({ hasText: kubectlMissing }).count(), note === null ? 0 : 1);
            const kubeTab = dialog.getByRole("tab", { name: "Kubernetes" });
            assert.equal(await kubeTab.isDisabled(), note !== null);
            // A runtime the server lacks: its tab is dimmed with the not-allowed pointer, as the
            // page's other disabled controls are, and its tooltip says why.
            const look = (tab) => tab.evaluate((el) => ({ opacity: Number(getComputedStyle(el).opacity), cursor: getComputedStyle(el).cursor, title: el.title }));
            assert.deepEqual(await look(dialog.getByRole("tab", { name: "Docker" })), { opacity: 1, cursor: "pointer", title: "" });
            assert.deepEqual(
              await look(kubeTab),
              note === null ? { opacity: 1, cursor: "pointer", title: "" } : { opacity: 0.45, cursor: "not-allowed", title: "kubectl (or k3s, microk8s, oc) was not found on this server" },
            );
            await snap(page, `containers-docker-${label.replace(/\W+/g, "-")}`);
          },
          { sshdEnv: sshdEnv(socket) },
        );
      } finally {
        await new Promise((done) => listener.close(done));
        rmSync(dir, { recursive: true, force: true });
      }
    });

  test("containers through podman's docker-compatible CLI on the session's host", async (t) => {
    const shared = mkdtempSync(join(tmpdir(), `mvk-e2e-podman-${process.pid}-`));
    const bin = join(shared, "bin");
    const rootfs = join(shared, "rootfs");
    mkdirSync(join(rootfs, "bin"), { recursive: true });
    mkdirSync(bin);
    symlinkSync("/usr/bin/podman", join(bin, "docker"));
    copyFileSync("/usr/local/lib/maravelkin/busybox-static/bin/busybox", join(rootfs, "bin", "busybox"));
    symlinkSync("busybox", join(rootfs, "bin", "sleep"));
    execFileSync("tar", ["-C", rootfs, "-cf", join(shared, "rootfs.tar"), "."]);
    for (const p of [shared, bin, join(shared, "rootfs.tar")]) chmodSync(p, 0o755);
    const tag = `mvk-e2e-${process.pid}`;
    const asUser = (line) => execFileSync("su", ["-s", "/bin/sh", sshUser, "-c", `cd /tmp && ${line}`], { encoding: "utf8" });
    asUser(
      `podman import -q ${shared}/rootfs.tar localhost/${tag}:1 >/dev/null && ` +
        `podman create -q --name ${tag}-web -p 127.0.0.1:18081:80 localhost/${tag}:1 /bin/sleep 300 >/dev/null && ` +
        `podman create -q --name ${tag}-db localhost/${tag}:1 /bin/sleep 300 >/dev/null`,
    );
    try {
      // No kubeconfig: kubectl is there but finds no cluster, and says so. The keyring holds the
      // approver's key.
      await withKeyring(({ env }) =>
        withSshdPage(
          async ({ page, sshd, peers }) => {
            const dialog = page.getByRole("dialog", { name: "Containers" });
            const openDialog = async () => {
              await page.keyboard.press("Control+Shift+P");
              await page.keyboard.type("Containers");
              await page.keyboard.press("Enter");
              await dialog.waitFor();
            };

            await t.test("without a connected session only the note shows", async () => {
              await openDialog();
              await dialog.getByText("Maravelkin uses the server's own tools and access: no cluster credentials are copied to this PC.", { exact: false }).waitFor();
              assert.equal(await dialog.getByRole("button").count(), 1);
              await page.keyboard.press("Escape");
              await dialog.waitFor({ state: "detached" });
            });

            await callApi(page, "saveProfile", profileDraft("podman-host", sshd.port, { kind: "publicKey", keyPath: peers.clientKey }, { environment: "PROD" }), {
              action: "keep",
            });
            // Approval is required on production: a restart there needs Ann's code as well.
            const ann = await enrolApprover(page, "Ann");
            await callApi(page, "setApprovalRequired", true, { approverId: ann.id, code: nextCode(ann.secret) });
            await page.reload();
            await waitForApi(page);
            await page.getByRole("navigation", { name: "Sessions" }).getByRole("treeitem", { name: "podman-host" }).first().dblclick();
            await page.getByRole("dialog", { name: "Verify host key" }).getByRole("button", { name: "Trust and connect" }).click();
            await waitForState(cells(page).first(), "READY");

            await t.test("kubectl without a cluster: the listing's error text instead of a table", async () => {
              await openDialog();
              await dialog.getByRole("tab", { name: "Kubernetes", selected: true }).waitFor({ timeout: 60000 });
              const complaint = dialog.locator("pre.ct-error");
              await complaint.waitFor({ timeout: 60000 });
              assert.match(await complaint.textContent(), /refused|connect|server/i);
              await dialog.getByRole("alert").filter({ hasText: "kubectl could not reach the cluster: nothing answered at the address it is set up for." }).waitFor();
              assert.equal(await dialog.getByRole("table").count(), 0);
              // The namespace picker beside it leaves the filter room to type in.
              const filterBox = await dialog.getByLabel("Filter").boundingBox();
              const pickerBox = await dialog.getByLabel("Namespace").boundingBox();
              assert.ok(filterBox.width >= 200 && filterBox.width > pickerBox.width, `filter ${filterBox.width} px beside a ${pickerBox.width} px picker`);
              await snap(page, "containers-kubectl-error");
            });

            await t.test("the Docker tab lists podman's containers; logs and inspect run on the host", async () => {
              await dialog.getByRole("tab", { name: "Docker" }).click();
              const table = dialog.getByRole("table", { name: "Containers" });
              await table.waitFor({ timeout: 60000 });
              await dialog.getByLabel("Filter").fill(tag);
              const rows = table.locator("tbody tr");
              await rows.nth(1).waitFor();
              assert.deepEqual(await rows.locator("td:first-child").allTextContents(), [`${tag}-db`, `${tag}-web`].sort());
              const web = rows.filter({ hasText: `${tag}-web` });
              assert.match(await web.innerText(), new RegExp(`localhost/${tag}:1`));
              assert.match(await web.innerText(), /127\.0\.0\.1:18081->80\/tcp/);
              assert.match((await web.locator("td").last().textContent()) ?? "", /^[0-9a-f]{12}$/);
              assert.equal(await web.locator(".ct-dot.ct-warn").count(), 1);
              await dialog.getByLabel("Filter").fill(`${tag} nothing-like-this`);
              await dialog.getByText("No containers match the filter.").waitFor();
              await dialog.getByLabel("Filter").fill(`${tag}-web`);
              await web.click();
              await dialog.getByRole("button", { name: "Logs" }).click();
              const output = dialog.getByLabel("Output");
              await output.getByText(`Logs: ${tag}-web`).waitFor({ timeout: 60000 });
              assert.match(await output.innerText(), /OK/);
              await dialog.getByRole("button", { name: "Inspect" }).click();
              await output.getByText(`Inspect: ${tag}-web`).waitFor({ timeout: 60000 });
              assert.ok((await output.locator("pre").textContent()).includes(`"${tag}-web"`) || (await output.locator("pre").textContent()).includes(`${tag}-web`));
              await snap(page, "containers-docker");
            });

            await t.test("restart on a PROD server waits for the typed title and an approver's code; podman's refusal shows as a failed output", async () => {
              await dialog.getByRole("button", { name: "Restart", exact: true }).click();
              const confirm = dialog.getByRole("alertdialog", { name: "Confirm restart" });
              await confirm.getByText(`Restart container ${tag}-web? It stops and starts again. This is recorded in the audit trail.`).waitFor();
              const go = confirm.getByRole("button", { name: "Restart", exact: true });
              assert.equal(await go.isDisabled(), true);
              await confirm.getByLabel("Type podman-host to confirm").fill("podman");
              assert.equal(await go.isDisabled(), true);
              await confirm.getByLabel("Type podman-host to confirm").fill("podman-host");
              assert.equal(await go.isDisabled(), true, "Restart is enabled without an approval");
              await confirm.getByLabel("Approver's code").fill(nextCode(ann.secret));
              await confirm.getByRole("button", { name: "Approve" }).click();
              await confirm.getByRole("status").filter({ hasText: "✓ Approved by Ann" }).waitFor();
              await snap(page, "containers-confirm");
              await go.click();
              const output = dialog.getByLabel("Output");
              await output.getByText(`Restart: ${tag}-web`).waitFor({ timeout: 60000 });
              assert.match(await output.innerText(), /Failed/);
              const audit = await callApi(page, "listAudit", "container.restart", 10);
              assert.equal(audit.length, 1);
              assert.equal(audit[0].outcome, "failed");
              const granted = (await callApi(page, "listAudit", "Restart container approved by Ann", 10)).filter((r) => r.action === "approval.granted");
              assert.equal(granted.length, 1);
              assert.equal(granted[0].target, "podman-host");
              await snap(page, "containers-restart-failed");
            });

            await t.test("Open shell types the core's line into the session's terminal", async () => {
              await dialog.getByRole("button", { name: "Open shell" }).click();
              await dialog.waitFor({ state: "detached" });
              await waitForText(cells(page).first(), /docker exec -it '[0-9a-f]{64}'/);
            });
          },
          { env, sshdEnv: { PATH: `${bin}:/usr/bin:/bin` } },
        ),
      );
    } finally {
      try {
        asUser(`podman rm -f ${tag}-web ${tag}-db >/dev/null; podman rmi -f localhost/${tag}:1 >/dev/null || true`);
      } finally {
        rmSync(shared, { recursive: true, force: true });
      }
    }
  });

  // Two clusters behind one kubectl on the session's host (a script of ours first on the
  // server's path): alpha answers at once, beta only once the test lets it, so the switch from
  // alpha to beta stays in flight while the test looks. Each cluster has a pod shop/db-0, told
  // apart by its node; a deleted pod is written down with the context it was deleted in.
  test("switching the cluster: the other cluster's rows are gone until its own arrive, and a delete goes to the cluster whose row was chosen", async () => {
    const bin = mkdtempSync(join(tmpdir(), `mvk-e2e-kube-${process.pid}-`));
    const pod = (node) =>
      JSON.stringify({
        items: [
          {
            metadata: { namespace: "shop", name: "db-0" },
            spec: { nodeName: node, containers: [{ name: "db" }] },
            status: { phase: "Running", containerStatuses: [{ ready: true, restartCount: 0, state: { running: {} } }] },
          },
        ],
      });
    writeFileSync(
      join(bin, "kubectl"),
      `#!/bin/sh
dir=${bin}
ctx=
if [ "$1" = --context ]; then ctx=$2; shift 2; fi
case "$*" in
  "config get-contexts -o name") printf 'alpha\\nbeta\\n' ;;
  "config current-context") echo alpha ;;
  "get namespaces -o name") echo namespace/shop ;;
  "get pods --all-namespaces -o json")
    if [ "$ctx" = beta ]; then
      while [ ! -e "$dir/release" ] && [ -d "$dir" ]; do sleep 0.1; done
      echo '${pod("beta-node")}'
    else
      echo '${pod("alpha-node")}'
    fi ;;
  "delete pod -n shop db-0 --wait=false") echo "$ctx" >> "$dir/deleted"; echo 'pod "db-0" deleted' ;;
  *) echo "unexpected: $*" >&2; exit 1 ;;
esac
`,
      { mode: 0o755 },
    );
    writeFileSync(join(bin, "deleted"), "");
    chmodSync(join(bin, "deleted"), 0o666);
    chmodSync(bin, 0o755);
    try {
      await withSshdPage(
        async (ctx) => {
          const dialog = await openContainersOn(ctx, "two-clusters");
          const rows = dialog.getByRole("table", { name: "Pods" }).locator("tbody tr");
          await rows.filter({ hasText: "alpha-node" }).waitFor({ timeout: 60000 });

          await dialog.getByLabel("Context").selectOption("beta");
          await dialog.getByRole("button", { name: "Loading…" }).waitFor();
          assert.equal(await rows.count(), 0, `while beta is listed, the table still shows: ${await rows.allInnerTexts()}`);

          writeFileSync(join(bin, "release"), "");
          const beta = rows.filter({ hasText: "beta-node" });
          await beta.waitFor({ timeout: 60000 });
          await beta.click();
          await dialog.getByLabel("Actions").getByRole("button", { name: "Delete pod" }).click();
          await dialog.getByRole("alertdialog", { name: "Confirm restart" }).getByRole("button", { name: "Delete pod" }).click();
          await dialog.getByLabel("Output").getByText('pod "db-0" deleted').waitFor({ timeout: 60000 });
          assert.equal(readFileSync(join(bin, "deleted"), "utf8"), "beta\n");
        },
        { sshdEnv: { PATH: `${bin}:/usr/bin:/bin` } },
      );
    } finally {
      rmSync(bin, { recursive: true, force: true });
    }
  });
}
