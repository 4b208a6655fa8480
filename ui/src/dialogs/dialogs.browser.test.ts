import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { type ServedPage, servePage } from "../testing/browser";

let served: ServedPage;
beforeAll(async () => {
  served = await servePage(new URL("./harness", import.meta.url).pathname);
}, 60_000);
afterAll(async () => served?.close());

async function open(query: string): Promise<Page> {
  return served.open(`index.html?${query}`);
}
const events = (page: Page) => page.evaluate(() => window.events);
const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent);

describe("Modal and ConfirmDialog", () => {
  it("opens with the focus on Cancel, so Enter cancels; focus returns to the opener", async () => {
    const page = await open("s=confirm");
    await page.click("#opener");
    const dialog = page.getByRole("dialog", { name: "Open many sessions" });
    await expect(dialog.getAttribute("aria-modal")).resolves.toBe("true");
    expect(await focusedId(page)).toBe("Cancel");
    await page.keyboard.press("Enter");
    expect(await events(page)).toEqual(["cancel"]);
    expect(await focusedId(page)).toBe("opener");
  });

  it.each([
    ["", "btn btn-primary"],
    ["&danger", "btn btn-danger"],
  ])("confirm button style %s", async (extra, classes) => {
    const page = await open(`s=confirm${extra}`);
    await page.click("#opener");
    const button = page.getByRole("button", { name: "Open 7 tabs" });
    expect(await button.getAttribute("class")).toBe(classes);
    expect(await page.locator(".modal").getAttribute("class")).toBe("modal");
    await button.click();
    expect(await events(page)).toEqual(["confirm"]);
  });

  it("a click on the backdrop leaves the dialog open", async () => {
    const page = await open("s=confirm");
    await page.click("#opener");
    await page.mouse.click(5, 5);
    expect(await page.locator(".modal").count()).toBe(1);
    expect(await events(page)).toEqual([]);
  });

  it("Tab wraps past a disabled last control, Escape closes only the inner dialog and spares key capture", async () => {
    const page = await open("s=nested");
    expect(await focusedId(page)).toBe("capture");
    await page.keyboard.press("Escape");
    expect(await events(page)).toEqual([]);
    await page.focus("#open-inner");
    await page.keyboard.press("Tab");
    expect(await focusedId(page)).toBe("capture");
    await page.keyboard.press("Shift+Tab");
    expect(await focusedId(page)).toBe("open-inner");
    await page.click("#open-inner");
    expect(await focusedId(page)).toBe("inner-button");
    await page.keyboard.press("Escape");
    expect(await events(page)).toEqual(["inner-close"]);
    expect(await focusedId(page)).toBe("open-inner");
    await page.keyboard.press("Escape");
    expect(await events(page)).toEqual(["inner-close", "outer-close"]);
  });
});

describe("HostKeyPrompt", () => {
  it.each([
    ["port 22, no environment", "port=22", "db1.example", false, false],
    ["port 2222 with a badge", "port=2222&env=UAT", "db1.example:2222", true, false],
    ["production-like", "port=22&env=PROD&prod", "db1.example", true, true],
  ])("%s", async (_n, query, hostText, badge, prodSentence) => {
    const page = await open(`s=hostkey&${query}`);
    const dialog = page.getByRole("dialog", { name: "Verify host key" });
    const text = (await dialog.textContent()) ?? "";
    expect(await dialog.locator("strong").first().textContent()).toBe(hostText);
    expect(await dialog.locator(".env-badge").count()).toBe(badge ? 1 : 0);
    expect(text.includes("(")).toBe(badge);
    expect(text).toContain("Key type ssh-ed25519");
    expect(await dialog.locator("code.fingerprint").textContent()).toBe("SHA256:abc+/def");
    expect(text).toContain("ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub");
    expect(text.includes("This is a production-like environment: verify the fingerprint out of band.")).toBe(prodSentence);
    expect(await focusedId(page)).toBe("Reject");
  });

  it("Escape rejects; Trust and connect accepts", async () => {
    const page = await open("s=hostkey");
    await page.waitForFunction(() => document.activeElement?.textContent === "Reject");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Trust and connect" }).click();
    expect(await events(page)).toEqual(["reject", "accept"]);
  });
});

describe("HostKeyMismatchDialog", () => {
  it("lists every trusted key and enables removal only for the typed host name", async () => {
    const page = await open("s=mismatch&port=2222");
    const dialog = page.getByRole("alertdialog", { name: "WARNING: host key has changed" });
    expect(await dialog.getAttribute("class")).toBe("modal danger");
    const text = (await dialog.textContent()) ?? "";
    expect(text).toContain("The key presented by DB1.example:2222 does not match");
    expect(text).toContain("Trusted (ssh-ed25519), added");
    expect(text).toContain("Trusted (ecdsa-sha2-nistp256), added");
    expect(await dialog.locator("code.fingerprint").allTextContents()).toEqual([
      "SHA256:presentedpresentedpresentedpresentedpresen",
      "SHA256:trustedAAAA",
      "SHA256:trustedBBBB",
    ]);
    const remove = page.getByRole("button", { name: "Remove stored key" });
    const field = page.getByLabel("Type the host name to confirm");
    for (const [typed, enabled] of [
      ["db1", false],
      ["db1.example:2222", false],
      ["  db1.EXAMPLE ", true],
    ] as const) {
      await field.fill(typed);
      expect(await remove.isEnabled()).toBe(enabled);
    }
    await remove.click();
    await expect(page.locator(".field-error").textContent()).resolves.toBe("Could not remove the stored key.");
    expect(await remove.isEnabled()).toBe(true);
    await remove.click();
    await expect(page.locator(".field-error").textContent()).resolves.toBe("the page said no");
    await remove.click();
    await page.waitForFunction(() => window.events.length === 3);
    expect(await page.locator(".field-error").count()).toBe(0);
    await page.getByRole("button", { name: "Close (stay disconnected)" }).click();
    await page.keyboard.press("Escape");
    expect(await events(page)).toEqual(["forget-1", "forget-2", "forget-3", "close", "close"]);
  });
});

describe("SecretPrompt", () => {
  it("never submits an empty password and empties the field on submit", async () => {
    const page = await open("s=secret&reason=No%20saved%20password%20was%20found%20for%20this%20session.");
    const dialog = page.getByRole("dialog", { name: "Password for ops@db1.example" });
    expect(await dialog.textContent()).toContain("No saved password was found for this session.");
    const connect = page.getByRole("button", { name: "Connect" });
    expect(await connect.isEnabled()).toBe(false);
    await page.keyboard.press("Enter");
    const input = page.getByLabel("Password", { exact: true });
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await input.getAttribute("type")).toBe("password");
    await input.fill("s3cret");
    await page.getByLabel("Remember in the OS credential store").check();
    await page.keyboard.press("Enter");
    expect(await input.inputValue()).toBe("");
    expect(await events(page)).toEqual([{ secret: "s3cret", remember: true }]);
    await page.keyboard.press("Escape");
    expect(await events(page)).toEqual([{ secret: "s3cret", remember: true }, "cancel"]);
  });

  it("submits an empty passphrase, never remembered", async () => {
    const page = await open("s=secret&kind=passphrase");
    await page.getByRole("dialog", { name: "Key passphrase for ops@db1.example" }).waitFor();
    await page.getByLabel("Remember in the OS credential store").check();
    await page.getByRole("button", { name: "Connect" }).click();
    expect(await events(page)).toEqual([{ secret: "", remember: false }]);
  });
});

describe("stylesheet themes", () => {
  it.each([
    // theme attribute, page background, text colour, focus outline
    [null, "rgb(10, 15, 30)", "rgb(226, 232, 240)", "2px solid rgb(0, 229, 255)"],
    ["dark", "rgb(10, 15, 30)", "rgb(226, 232, 240)", "2px solid rgb(0, 229, 255)"],
    ["light", "rgb(251, 252, 254)", "rgb(15, 23, 42)", "2px solid rgb(0, 119, 182)"],
    ["highContrast", "rgb(0, 0, 0)", "rgb(255, 255, 255)", "3px solid rgb(255, 255, 0)"],
  ])("data-theme %s", async (theme, background, text, outline) => {
    const page = await open("s=theme");
    const look = await page.evaluate((t) => {
      if (t === null) document.documentElement.removeAttribute("data-theme");
      else document.documentElement.setAttribute("data-theme", t);
      const body = getComputedStyle(document.body);
      return { background: body.backgroundColor, text: body.color };
    }, theme);
    await page.keyboard.press("Tab");
    const focus = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement!);
      return `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`;
    });
    expect([look.background, look.text, focus]).toEqual([background, text, outline]);
  });
});
