import { test } from "node:test";
import assert from "node:assert/strict";
import { withCore, withPage } from "../harness.mjs";

test("the page loads past the splash and the core answers app_info", () =>
  withCore((core) =>
    withPage(core, async (page) => {
      await page.goto(core.pageUrl);
      // The root component replaced the splash.
      await page.waitForFunction(() => !document.querySelector(".splash") && document.getElementById("root")?.childElementCount > 0);
      const info = await page.evaluate(() => window.__maravelkin.api.appInfo());
      assert.deepEqual(Object.keys(info), ["version", "schemaVersion", "platform", "arch", "defaultDownloadDir", "defaultSessionLogDir"]);
      assert.equal(info.version, "1.0.0");
      assert.equal(info.schemaVersion, 3);
      assert.ok(info.defaultSessionLogDir.startsWith(core.dataDir));
      // The token left the address bar once read.
      assert.ok(!page.url().includes("token="));
    }),
  ));

test("an unknown command is refused and normalised to UNKNOWN", () =>
  withCore((core) =>
    withPage(core, async (page) => {
      await page.goto(core.pageUrl);
      await page.waitForFunction(() => window.__maravelkin !== undefined);
      const e = await page.evaluate(() =>
        window.__maravelkin.invoke("window_set_title", { title: "x" }).then(
          () => null,
          (err) => window.__maravelkin.normaliseError(err),
        ),
      );
      assert.deepEqual(e, { code: "UNKNOWN", message: "Command window_set_title not allowed by ACL" });
    }),
  ));

test("the content security policy refuses an inline script", () =>
  withCore((core) =>
    withPage(core, async (page) => {
      const violations = [];
      page.on("console", (m) => violations.push(m.text()));
      await page.goto(core.pageUrl);
      await page.waitForFunction(() => window.__maravelkin !== undefined);
      const ran = await page.evaluate(async () => {
        window.__inlineRan = false;
        const refused = new Promise((ok) => document.addEventListener("securitypolicyviolation", (e) => ok(e.violatedDirective), { once: true }));
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true";
        document.body.appendChild(s);
        const directive = await refused;
        return { inline: window.__inlineRan, directive };
      });
      assert.equal(ran.inline, false);
      assert.match(ran.directive, /^script-src/);
      // A data: image is allowed.
      const dataImage = await page.evaluate(
        () =>
          new Promise((ok) => {
            const img = new Image();
            img.onload = () => ok(true);
            img.onerror = () => ok(false);
            img.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
          }),
      );
      assert.equal(dataImage, true);
    }),
  ));
