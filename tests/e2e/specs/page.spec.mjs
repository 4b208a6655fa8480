// The page's own faults against the real core with local shells: the terminal's fit leaves the
// overview ruler a strip of its own, a failed shell_list shows in the error banner, and output
// that floods a hidden window is capped instead of piling up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withCore, withPage } from "../harness.mjs";
import { callApi, typeInto, waitForApi, waitForState, waitForText } from "../terminal.mjs";

const cells = (page) => page.locator(".split:not([hidden]) .split-cell");

/** Loads the page and opens one local shell tab; resolves with its cell. */
async function openShellTab(page, core) {
  await page.goto(core.pageUrl);
  await waitForApi(page);
  const [shell] = await callApi(page, "listShells");
  await page.getByRole("button", { name: `Open ${shell.label}` }).click();
  const cell = cells(page).first();
  await waitForState(cell, "READY");
  return cell;
}

test("page faults: ruler room, shell_list failure, capped backlog", async (t) => {
  await t.test("the last column is not under the overview ruler, and the shell's width is the pane's", () =>
    withCore((core) =>
      withPage(core, async (page) => {
        const cell = await openShellTab(page, core);
        const box = await cell.evaluate((el) => {
          const rect = (sel) => el.querySelector(sel).getBoundingClientRect();
          const host = el.querySelector(".terminal-host");
          const pad = parseFloat(getComputedStyle(host).paddingRight);
          return {
            screenRight: rect(".xterm-screen").right,
            rulerLeft: rect(".xterm-decoration-overview-ruler").left,
            rulerRight: rect(".xterm-decoration-overview-ruler").right,
            hostInnerRight: host.getBoundingClientRect().right - pad,
          };
        });
        assert.ok(box.screenRight <= box.rulerLeft + 0.5, `text ends at ${box.screenRight}, the ruler starts at ${box.rulerLeft}`);
        assert.ok(box.rulerRight <= box.hostInnerRight + 0.5, `the ruler ends at ${box.rulerRight}, past the host's content (${box.hostInnerRight})`);
        // The shell sees the pane's size, and a line of exactly that width stays on one row.
        await typeInto(cell, "stty size\n");
        const [, rows, cols] = await waitForText(cell, /^(\d+) (\d+)$/m);
        assert.equal(`${cols}x${rows}`, `${await cell.getAttribute("data-cols")}x${await cell.getAttribute("data-rows")}`);
        await typeInto(cell, `printf '%${cols - 1}s|\\n' '' | tr ' ' '='\n`);
        await waitForText(cell, new RegExp(`^={${cols - 1}}\\|$`, "m"));
      }),
    ),
  );

  await t.test("a failed shell_list shows its message in the error banner", () =>
    withCore((core) =>
      withPage(core, async (page) => {
        // The bridge to the real core, with the reply to shell_list turned into an error.
        await page.routeWebSocket(/\/bridge$/, (ws) => {
          const server = ws.connectToServer();
          const refused = new Set();
          ws.onMessage((text) => {
            const frame = JSON.parse(text);
            if (frame.t === "call" && frame.cmd === "shell_list") refused.add(frame.id);
            server.send(text);
          });
          server.onMessage((text) => {
            const frame = JSON.parse(text);
            if (frame.t === "reply" && refused.has(frame.id)) {
              ws.send(JSON.stringify({ t: "reply", id: frame.id, ok: false, error: { code: "IO", message: "the shells could not be listed" } }));
            } else ws.send(text);
          });
        });
        await page.goto(core.pageUrl);
        await waitForApi(page);
        const banner = page.locator(".main > .pane-banner.error[role=alert]");
        await banner.waitFor();
        assert.match(await banner.textContent(), /the shells could not be listed/);
        assert.equal(await page.getByRole("button", { name: /^Open / }).count(), 0);
      }),
    ),
  );

  await t.test("a flood to a hidden window waits capped at 8 MiB; shown again, the newest output shows", () =>
    withCore((core) =>
      withPage(core, async (page) => {
        // A hidden window gets no animation frames and one timer wake-up a second, so the
        // terminal parses next to nothing while output keeps arriving. Headless Chromium
        // never hides a page: its policy for hidden pages is applied here while __hidden is set.
        await page.addInitScript(() => {
          const setTimer = window.setTimeout.bind(window);
          const frame = window.requestAnimationFrame.bind(window);
          const held = [];
          window.__hidden = false;
          window.setTimeout = (cb, ms, ...rest) => setTimer(cb, window.__hidden ? Math.max(ms ?? 0, 1000) : ms, ...rest);
          window.requestAnimationFrame = (cb) => {
            if (!window.__hidden) return frame(cb);
            held.push(cb);
            return 0;
          };
          window.__show = () => {
            window.__hidden = false;
            for (const cb of held.splice(0)) frame(cb);
          };
        });
        const cell = await openShellTab(page, core);
        const key = await cell.getAttribute("data-pane");
        const stats = () => page.evaluate((k) => window.__maravelkin.panes()[k], key);
        await typeInto(cell, "echo ready-$((1+1))\n");
        await waitForText(cell, /^ready-2$/m);
        await page.evaluate(() => (window.__hidden = true));
        const floodBytes = 48 << 20;
        await typeInto(cell, `head -c ${floodBytes} /dev/zero | tr '\\0' x; echo; echo flood-$((6*7))\n`);
        const deadline = Date.now() + 60000;
        let s = await stats();
        while (s.dropped < 8 << 20) {
          assert.ok(s.waiting <= 8 << 20, `${s.waiting} bytes wait for the terminal`);
          assert.ok(Date.now() < deadline, `the hidden pane never had to skip output: ${JSON.stringify(s)}`);
          await new Promise((r) => setTimeout(r, 100));
          s = await stats();
        }
        // Shown again, the terminal catches up with the newest output, and the shell goes on.
        await page.evaluate(() => window.__show());
        await waitForText(cell, /^flood-42$/m, 90000);
        s = await stats();
        assert.ok(s.peakWaiting <= 8 << 20, `${s.peakWaiting} bytes waited at the most`);
        assert.ok(s.dropped < floodBytes, JSON.stringify(s));
        await typeInto(cell, "echo after-$((2+3))\n");
        await waitForText(cell, /^after-5$/m);
      }),
    ),
  );
});
