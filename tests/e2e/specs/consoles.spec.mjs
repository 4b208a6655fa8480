// The serial/Telnet connect dialog and the recordings player against the real core: Telnet to
// busybox telnetd and a serial line through a socat pseudo-terminal pair, both opened from the
// dialog as a person does; with every session logged, the Telnet session's recording plays in
// the player and its final screen is the one tmux shows for `asciinema cat` of the same file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createReadStream, chmodSync, mkdtempSync, openSync, closeSync, writeSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { PROMPT, promptStartFile, root, startCore, stopCore, withPage } from "../harness.mjs";
import { snap } from "../page.mjs";
import { callApi, screenText, typeInto, waitForApi, waitForState, waitForText } from "../terminal.mjs";

const peersDir = join(root, "tests", "peers");
const cells = (page) => page.locator(".split:not([hidden]) .split-cell");

/** What tmux, an emulator of its own, shows once `asciinema cat` has printed the recording
 *  into it, on a screen of the recording's size (asciinema wants a terminal: tmux is one). */
function tmuxScreen(castFile, width, height, dir) {
  const conf = join(dir, "tmux.conf");
  writeFileSync(conf, "set -g status off\n");
  const server = ["-L", `mvk-e2e-${process.pid}`, "-f", conf];
  execFileSync("tmux", [...server, "new-session", "-d", "-x", String(width), "-y", String(height), `asciinema cat '${castFile}'; tmux wait-for -S shown; exec sleep 600`]);
  try {
    execFileSync("tmux", [...server, "wait-for", "shown"], { timeout: 20000 });
    return execFileSync("tmux", [...server, "capture-pane", "-p"], { encoding: "utf8" });
  } finally {
    execFileSync("tmux", [...server, "kill-server"]);
  }
}

const screenLines = (text) => {
  const lines = text.split("\n").map((l) => l.trimEnd());
  while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines;
};

/** Writes a recording of these outputs, a tenth of a second apart, into the session-log folder
 *  (beside the Telnet session's) and opens it in the player. */
async function playFixture(page, name, title, outputs) {
  const [telnet] = (await callApi(page, "listRecordings")).filter((e) => (e.title ?? "").includes("Telnet"));
  const lines = [{ version: 2, width: 80, height: 24, title }, ...outputs.map((d, i) => [0.1 * (i + 1), "o", d])];
  writeFileSync(join(dirname(telnet.path), `${name}-20260101-000000.cast`), lines.map((l) => JSON.stringify(l)).join("\n") + "\n", { mode: 0o600 });
  await page.locator(".dash-tile", { hasText: "Recordings" }).click();
  const rec = page.getByRole("dialog", { name: "Session recordings" });
  await rec.getByLabel("Filter recordings").fill(name);
  await rec.getByRole("button", { name: `Play ${title}` }).click();
  return page.getByRole("dialog", { name: `Recording: ${title}` });
}

test("serial and Telnet from the connect dialog, and the Telnet recording played back", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "mvk-e2e-con-"));
  chmodSync(dir, 0o755);
  // telnetd hands each connection an environment of PATH and HOME only: the login program
  // sets the prompt the harness waits for.
  const login = join(dir, "login");
  writeFileSync(login, `#!/bin/sh\nENV='${promptStartFile(dir)}' exec /bin/sh -i\n`);
  chmodSync(login, 0o755);
  const [telnetPort, telnetPid] = execFileSync(join(peersDir, "telnetd"), ["start", "--login", login, "--owner", String(process.pid)], { encoding: "utf8" })
    .trim()
    .split(" ");
  const [portPath, devicePath, socatPid] = execFileSync(join(peersDir, "ptypair"), ["start", join(dir, "pty"), "--owner", String(process.pid)], {
    encoding: "utf8",
  })
    .trim()
    .split(" ");
  const core = await startCore();
  try {
    await withPage(core, async (page) => {
      await page.goto(core.pageUrl);
      await waitForApi(page);
      const stored = await callApi(page, "getSettings");
      await callApi(page, "setSettings", { ...stored, logging: { ...stored.logging, logAllSessions: true } });
      const dialog = page.getByRole("dialog", { name: "Connect" });
      // The fields of the tab shown (the other tab's fields keep their room, out of sight).
      const shown = dialog.getByRole("tabpanel");
      const place = () => dialog.evaluate((d) => [Math.round(d.getBoundingClientRect().top), Math.round(d.getBoundingClientRect().height)]);

      await t.test("with no recordings yet, the dialog's directions lead to switches that are there", async () => {
        await page.locator(".dash-tile", { hasText: "Recordings" }).click();
        const rec = page.getByRole("dialog", { name: "Session recordings" });
        const note = rec.getByText(/^No recordings yet\./);
        await note.waitFor();
        const text = await note.innerText();
        const [, editorTab, editorSwitch] = /Edit session → (.+?) → (.+?)\)/.exec(text) ?? [];
        const [, section, settingsSwitch] = /Settings → (.+?) → (.+?)\)/.exec(text) ?? [];
        assert.ok(editorSwitch && settingsSwitch, text);
        await page.keyboard.press("Escape");
        await rec.waitFor({ state: "detached" });
        await page.getByRole("button", { name: "New Session" }).click();
        const editor = page.getByRole("dialog", { name: "New SSH session" });
        await editor.getByRole("tab", { name: editorTab, exact: true }).click();
        await editor.getByRole("checkbox", { name: editorSwitch, exact: true }).waitFor();
        await editor.getByRole("button", { name: "Cancel" }).click();
        await page.getByRole("button", { name: "Settings", exact: true }).click();
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section, exact: true }).click();
        await settings.getByRole("checkbox", { name: settingsSwitch, exact: true }).waitFor();
        await settings.getByRole("button", { name: "Cancel" }).click();
        await settings.waitFor({ state: "detached" });
      });

      await t.test("the dialog opens on its serial tab from the start page and checks the Telnet target", async () => {
        await page.locator(".dash-tile", { hasText: "Serial / Telnet" }).click();
        await dialog.getByRole("tab", { name: "Serial (COM)", selected: true }).waitFor();
        await shown.getByText("Opens", { exact: false }).waitFor();
        // The machine's ports have been listed once the field holds the first or says there is none.
        const portField = shown.getByLabel("Port");
        await page.waitForFunction((el) => el.value !== "" || el.placeholder.startsWith("No ports found"), await portField.elementHandle());
        // The dialog keeps its place and height while its tabs switch and messages come and go.
        const first = await place();
        // The port field starts with the first port the machine lists, if any.
        await portField.fill("  ");
        await dialog.getByRole("button", { name: "Open port" }).click();
        await dialog.getByRole("alert").filter({ hasText: /^Choose a serial port\.$/ }).waitFor();
        assert.deepEqual(await place(), first, "the serial tab's message moved the dialog");
        await dialog.getByRole("tab", { name: "Telnet" }).click();
        assert.equal(await dialog.getByRole("alert").count(), 0);
        await shown.getByText("Telnet sends everything, including passwords, unencrypted.", { exact: false }).waitFor();
        assert.deepEqual(await place(), first, "switching to Telnet moved the dialog");
        const host = shown.getByLabel("Host");
        const port = shown.getByLabel("Port");
        for (const [h, p, message] of [
          ["", "23", "Enter a host name or IP address."],
          ["root@127.0.0.1", "23", "Enter only a host name or IP address."],
          ["127.0.0.1", "", "The port must be between 1 and 65535."],
        ]) {
          await host.fill(h);
          await port.fill(p);
          await page.keyboard.press("Enter");
          await dialog.getByRole("alert").filter({ hasText: message }).waitFor();
          assert.deepEqual(await place(), first, `"${message}" moved the dialog`);
        }
        await snap(page, "connect-telnet-refused");
        await dialog.getByRole("tab", { name: "Serial (COM)" }).click();
        assert.deepEqual(await place(), first, "switching back to the serial tab moved the dialog");
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      });

      let castTitle = "";
      await t.test("Telnet to busybox telnetd opens a tab that runs commands", async () => {
        await page.keyboard.press("Control+Shift+P");
        await page.keyboard.type("Telnet connection");
        await page.keyboard.press("Enter");
        await dialog.getByRole("tab", { name: "Telnet", selected: true }).waitFor();
        await shown.getByLabel("Host").fill(" 127.0.0.1 ");
        await shown.getByLabel("Port").fill(telnetPort);
        await dialog.getByRole("button", { name: "Connect" }).click();
        await dialog.waitFor({ state: "detached" });
        await page.locator(".tab", { hasText: "127.0.0.1 (Telnet)" }).waitFor();
        const cell = cells(page).first();
        await waitForState(cell, "READY");
        // The word reaches the terminal in two reads, half a second apart: the search must find it
        // across them.
        await typeInto(cell, "printf 'build \\033[1;31mERR'; sleep 0.5; printf 'OR\\033[0m marker-%s\\n' $((40+2))\n");
        await waitForText(cell, /^build ERROR marker-42$/m);
        await typeInto(cell, "echo done-$((6*7))\n");
        await waitForText(cell, /^done-42$/m);
        await waitForText(cell, new RegExp(`^done-42\\n${PROMPT.trimEnd()}`, "m"));
        await snap(page, "telnet-tab");
        castTitle = "127.0.0.1";
        await page.keyboard.press("Control+Shift+W");
        await page.locator(".dashboard").waitFor();
      });

      await t.test("the dialog remembers the Telnet target as typed", async () => {
        await page.locator(".dash-tile", { hasText: "Serial / Telnet" }).click();
        await dialog.getByRole("tab", { name: "Telnet" }).click();
        assert.equal(await shown.getByLabel("Host").inputValue(), " 127.0.0.1 ");
        assert.equal(await shown.getByLabel("Port").inputValue(), telnetPort);
        await dialog.getByRole("tab", { name: "Serial (COM)" }).click();
      });

      await t.test("a serial line through a socat pair: the device's bytes show, typed bytes reach it", async () => {
        await shown.getByLabel("Port").fill(portPath);
        await shown.getByLabel("Speed (baud)").selectOption("115200");
        await shown.getByText(`Opens ${portPath} · 115200 8N1 in a new tab.`).waitFor();
        await snap(page, "connect-serial");
        await dialog.getByRole("button", { name: "Open port" }).click();
        await dialog.waitFor({ state: "detached" });
        await page.locator(".tab", { hasText: `${portPath} · 115200 8N1` }).waitFor();
        const cell = cells(page).first();
        await waitForState(cell, "READY");
        const fd = openSync(devicePath, "r+");
        try {
          writeSync(fd, "hello from the device\r\n");
          await waitForText(cell, /^hello from the device$/m);
          const received = new Promise((ok) => {
            let text = "";
            const stream = createReadStream(devicePath);
            stream.on("data", (d) => {
              text += d;
              if (text.includes("AT+PING\r")) {
                stream.destroy();
                ok(text);
              }
            });
          });
          await cell.locator(".terminal-host").click();
          await page.keyboard.type("AT+PING");
          await page.keyboard.press("Enter");
          assert.match(await received, /AT\+PING\r/);
        } finally {
          closeSync(fd);
        }
        await page.keyboard.press("Control+Shift+W");
        await page.locator(".dashboard").waitFor();
      });

      await t.test("the Telnet recording plays to the screen tmux shows for asciinema cat", async () => {
        const list = await callApi(page, "listRecordings");
        const entry = list.find((e) => e.name.endsWith(".cast") && (e.title ?? "").includes(castTitle) && (e.title ?? "").includes("Telnet"));
        assert.ok(entry, JSON.stringify(list));
        await page.locator(".dash-tile", { hasText: "Recordings" }).click();
        const rec = page.getByRole("dialog", { name: "Session recordings" });
        await rec.getByRole("list", { name: "Recordings" }).waitFor();
        await snap(page, "recordings-list");
        await rec.getByLabel("Filter recordings").fill("no such session");
        await rec.getByText("No recordings match the filter.", { exact: true }).waitFor();
        await rec.getByLabel("Filter recordings").fill("telnet");
        await rec.getByRole("button", { name: `Play ${entry.title}` }).click();
        const player = page.getByRole("dialog", { name: `Recording: ${entry.title}` });
        await player.getByLabel("Speed").selectOption("8");
        const screen = player.locator(".player-screen");
        await page.waitForFunction((el) => el.dataset.position === el.dataset.events && Number(el.dataset.events) > 0, await screen.elementHandle(), {
          timeout: 60000,
        });
        await player.getByRole("button", { name: "Play", exact: true }).waitFor();
        const header = JSON.parse((await callApi(page, "readRecording", entry.path)).split("\n")[0]);
        const expected = screenLines(tmuxScreen(entry.path, header.width, header.height, dir));
        assert.ok(expected.some((l) => l === "done-42"), expected.join("\n"));
        // The terminal draws what it was given once its parser has run: wait for the last line.
        await waitForText(screen, /^done-42$/m);
        assert.deepEqual(screenLines(await screenText(screen)), expected);
        await snap(page, "recording-played");
      });

      await t.test("searching finds the coloured word; a hit pauses with its output last on screen", async () => {
        const player = page.getByRole("dialog", { name: /^Recording: / });
        await player.getByLabel("Search the recording").fill("error");
        // The output's hit reads as the screen did, though the word came in two pieces.
        const hit = player.getByRole("list", { name: "Matches" }).getByRole("button", { name: /build ERROR marker-42/ });
        assert.match(await hit.textContent(), /^0:\d\d .*build ERROR marker-42/);
        await player.getByRole("button", { name: "Restart" }).click();
        await hit.click();
        await player.getByRole("button", { name: "Play", exact: true }).waitFor();
        await waitForText(player.locator(".player-screen"), /^build ERROR marker-42$/m);
        assert.doesNotMatch(await screenText(player.locator(".player-screen")), /^done-42$/m);
        await player.getByLabel("Search the recording").fill("nothing like this");
        await player.getByText("No matches.").waitFor();
        await snap(page, "recording-search");
        await player.getByRole("button", { name: "Back to list" }).click();
        await page.getByRole("dialog", { name: "Session recordings" }).waitFor();
        await page.keyboard.press("Escape");
      });

      await t.test("hits name the output that shows them: after text that lower-cases longer (İ), and across a split escape", async () => {
        const dotted = `${"İ".repeat(12)} needle`;
        // The colour escape before ERROR is cut between two reads, as a terminal's reads may cut it.
        const data = [`${dotted}\r\n`, "other output here\r\n", "$ make\r\nbuild \x1b[1;3", "1mERROR\x1b[0m done\r\n", "later output\r\n"];
        const player = await playFixture(page, "istanbul", "İstanbul build log", data);
        const screen = player.locator(".player-screen");
        // Each hit reads as the screen shows it, and playing to it shows its line and not the next event's.
        for (const [query, preview, line, next] of [
          ["needle", dotted, dotted, "other output here"],
          ["build error", "$ make build ERROR done", "build ERROR done", "later output"],
        ]) {
          const hits = player.getByRole("list", { name: "Matches" });
          // An empty search shows nothing: what shows after the query is this query's answer.
          await player.getByLabel("Search the recording").fill("");
          await hits.waitFor({ state: "detached" });
          await player.getByLabel("Search the recording").fill(query);
          await hits.or(player.getByText("No matches.")).waitFor();
          const hit = hits.getByRole("button");
          assert.deepEqual(await hit.allTextContents(), [`0:00 ${preview}`]);
          await hit.click();
          await waitForText(screen, new RegExp(`^${line}$`, "m"));
          assert.ok(!(await screenText(screen)).includes(next), query);
        }
        await page.keyboard.press("Escape");
      });

      await t.test("a tall recording fits the player, and the slider's end plays every event", async () => {
        // 60 rows of output in a 120x50 terminal, the last at 3.05 s: between two slider steps.
        const outputs = Array.from({ length: 60 }, (_, i) => `${i + 1}\r\n`);
        const [telnet] = (await callApi(page, "listRecordings")).filter((e) => (e.title ?? "").includes("Telnet"));
        const lines = [{ version: 2, width: 120, height: 50, title: "Tall log" }, ...outputs.map((d, i) => [0.05 * (i + 1) + 0.05, "o", d])];
        writeFileSync(join(dirname(telnet.path), "tall-20260101-000000.cast"), lines.map((l) => JSON.stringify(l)).join("\n") + "\n", { mode: 0o600 });
        await page.locator(".dash-tile", { hasText: "Recordings" }).click();
        const rec = page.getByRole("dialog", { name: "Session recordings" });
        await rec.getByLabel("Filter recordings").fill("tall");
        await rec.getByRole("button", { name: "Play Tall log" }).click();
        const player = page.getByRole("dialog", { name: "Recording: Tall log" });
        const screen = player.locator(".player-screen");
        await player.getByRole("button", { name: "Pause" }).click();
        await player.getByLabel("Position").focus();
        await page.keyboard.press("End");
        await page.waitForFunction((el) => el.dataset.position === el.dataset.events, await screen.elementHandle());
        await waitForText(screen, /^60$/m);
        // The whole terminal is in sight: nothing to scroll to inside the box or the dialog.
        const sizes = await screen.evaluate((el) => {
          const term = el.querySelector(".xterm-screen").getBoundingClientRect();
          const box = el.getBoundingClientRect();
          return { termBottom: term.bottom, boxBottom: box.bottom, termRight: term.right, boxRight: box.right, scroll: el.scrollHeight - el.clientHeight };
        });
        assert.ok(sizes.termBottom <= sizes.boxBottom && sizes.termRight <= sizes.boxRight && sizes.scroll <= 0, JSON.stringify(sizes));
        await snap(page, "recording-tall");
        await page.keyboard.press("Escape");
      });

      await t.test("the strings a terminal takes in and never shows (DCS, SOS, PM, APC) give no hits", async () => {
        const unseen = [
          "\x1bPq#0;2;0;0;0#0~~needle-in-dcs~~\x1b\\",
          "\x1bXneedle-in-sos\x1b\\",
          "\x1b^needle-in-pm\x1b\\",
          "\x1b_Ga=T,f=100;needle-in-apc\x1b\\",
          "\x1bPneedle-in-dcs cut by CAN\x18",
        ];
        const player = await playFixture(page, "strings", "Control strings log", [...unseen.map((u, i) => `${u}shown-${i}\r\n`), "a visible needle line\r\n"]);
        const screen = player.locator(".player-screen");
        await page.waitForFunction((el) => el.dataset.position === el.dataset.events, await screen.elementHandle());
        await waitForText(screen, /^a visible needle line$/m);
        assert.doesNotMatch(await screenText(screen), /needle-in/);
        await player.getByLabel("Search the recording").fill("needle");
        const hits = player.getByRole("list", { name: "Matches" }).getByRole("button");
        await hits.first().waitFor();
        assert.deepEqual(await hits.allTextContents(), ["0:00 a visible needle line"]);
        await player.getByLabel("Search the recording").fill("shown-3");
        await player.getByRole("list", { name: "Matches" }).getByRole("button", { name: "0:00 shown-3", exact: true }).waitFor();
        await page.keyboard.press("Escape");
      });

      await t.test("a hit played after output that ended inside an escape shows its line whole", async () => {
        const player = await playFixture(page, "cut", "Cut colour log", ["first line\r\n", "tail \x1b[1;3"]);
        const screen = player.locator(".player-screen");
        // Played to its end, the terminal stands inside the cut colour escape.
        await page.waitForFunction((el) => el.dataset.position === el.dataset.events, await screen.elementHandle());
        await waitForText(screen, /^tail$/m);
        await player.getByLabel("Search the recording").fill("first");
        await player.getByRole("list", { name: "Matches" }).getByRole("button").click();
        // The screen showed the first line before the click too: wait for the replay to the hit.
        await waitForText(screen, /^first line$(?![\s\S]*tail)/m);
        assert.doesNotMatch(await screenText(screen), /tail/);
        await page.keyboard.press("Escape");
      });
    });
  } finally {
    await stopCore(core);
    execFileSync(join(peersDir, "telnetd"), ["stop", telnetPid]);
    execFileSync(join(peersDir, "ptypair"), ["stop", socatPid]);
    rmSync(dir, { recursive: true, force: true });
  }
});
