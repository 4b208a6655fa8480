import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { type ServedPage, servePage } from "../testing/browser";

let served: ServedPage;
beforeAll(async () => {
  served = await servePage(new URL("./highlight-harness", import.meta.url).pathname);
}, 60_000);
afterAll(async () => served?.close());

const notify = (pattern: string) => ({ id: "n1", pattern, regex: false, caseSensitive: true, color: "purple", notify: true, enabled: true });

async function open(): Promise<Page> {
  const page = await served.open("index.html");
  await page.waitForFunction(() => "write" in window);
  return page;
}
const write = (page: Page, text: string) => page.evaluate((t) => (window as unknown as { write: (t: string) => Promise<void> }).write(t), text);
const call = <T>(page: Page, expr: string) => page.evaluate(expr) as Promise<T>;
const setRules = (page: Page, rules: unknown[]) => page.evaluate((r) => (window as unknown as { setRules: (r: unknown[]) => void }).setRules(r), rules);

describe("highlighting a real terminal's output", () => {
  it("paints the default rules where the words stand, and nothing on the alternate screen", async () => {
    const page = await open();
    await write(page, "all fine\r\nan error here\r\n");
    expect(await call(page, "painted()")).toEqual(["1:3+5=#7f1d1d"]);
    await write(page, "\x1b[?1049hanother error\r\n");
    await write(page, "\x1b[?1049l");
    expect(await call(page, "painted()")).toEqual(["1:3+5=#7f1d1d"]);
  }, 30_000);

  it("a trigger fires once the cursor has left its line, once per pattern in five seconds", async () => {
    const page = await open();
    await setRules(page, [notify("OOM")]);
    await write(page, "OOM killer woke");
    expect(await call(page, "triggers()")).toEqual([]);
    expect(await call<string[]>(page, "painted()")).toHaveLength(1);
    await write(page, " up  \r\nOOM again\r\n");
    expect(await call(page, "triggers()")).toEqual(["OOM|OOM killer woke up"]);
    await call(page, "advance(5001)");
    await write(page, "and OOM once more\r\n");
    expect(await call(page, "triggers()")).toEqual(["OOM|OOM killer woke up", "OOM|and OOM once more"]);
  }, 30_000);

  it("lines painted again after the cursor went back up keep one mark each", async () => {
    const page = await open();
    await write(page, "an error here\r\nall fine\r\na fatal one\r\n");
    const once = await call<string[]>(page, "painted()");
    expect(once).toEqual(["0:3+5=#7f1d1d", "2:2+5=#7f1d1d"]);
    // As a progress display does: up over its lines, redraw, down again, each in a write of its own.
    for (let i = 0; i < 3; i++) {
      await write(page, "\x1b[3A");
      await write(page, "\r\n\r\n\r\n");
    }
    expect(await call(page, "painted()")).toEqual(once);
  }, 30_000);

  it("a line scanned again after the cursor went back up does not fire again; a redrawn one does", async () => {
    const page = await open();
    await setRules(page, [notify("OOM")]);
    await write(page, "OOM here\r\nall fine\r\n");
    expect(await call(page, "triggers()")).toEqual(["OOM|OOM here"]);
    await call(page, "advance(5001)");
    await write(page, "\x1b[2A");
    await write(page, "\r\n\r\n");
    expect(await call(page, "triggers()")).toEqual(["OOM|OOM here"]);
    await write(page, "\x1b[2A");
    await write(page, "\rOOM again\r\n\r\n");
    expect(await call(page, "triggers()")).toEqual(["OOM|OOM here", "OOM|OOM again"]);
  }, 30_000);

  it("new rules remove what the old ones painted; earlier output stays plain", async () => {
    const page = await open();
    await write(page, "error one\r\nerror two\r\n");
    expect(await call<string[]>(page, "painted()")).toHaveLength(2);
    await setRules(page, [notify("two")]);
    expect(await call(page, "painted()")).toEqual([]);
    await write(page, "two more\r\n");
    expect(await call(page, "painted()")).toEqual(["2:0+3=#4c1d95"]);
  }, 30_000);

  // Each case's writes go to two terminals: one scans with the written bytes (plain text taken as
  // written), the other reads every line back; both must paint the same.
  const rule = (pattern: string, color = "blue") => ({ id: pattern, pattern, regex: false, caseSensitive: true, color, notify: false, enabled: true });
  it.each([
    ["plain lines, a match among them", null, ["line\r\n".repeat(30), "an error here\r\nmore\r\n", "tail\r\n".repeat(5)]],
    ["a word split over two writes", null, ["an err", "or here\r\n", "x\r\n"]],
    ["coloured lines, a word split by a colour change", null, ["\x1b[32mok\x1b[0m\r\n".repeat(20), "x\r\nan \x1b[1;31merr\x1b[0mor\r\n", "\x1b[32mok\x1b[0m\r\n".repeat(5)]],
    ["a colour change cut at the end of a write", null, ["x\r\nan err\x1b[3", "1mor\r\n"]],
    ["a match across the wrap of a long line", null, [`z\r\n${"a".repeat(76)} error here\r\n`]],
    ["line-drawing characters from ASCII letters", [rule("──")], ["\x1b(0", "x\r\nqq\r\n", "\x1b(B", "x\r\nqq\r\n"]],
    ["line drawing brought back by a cursor restore", [rule("──")], ["\x1b(0\x1b7\x1b(B", "qq", "\x1b8", "y\r\nqq\r\n"]],
    ["a cursor moved up over old text", null, ["AAAA\r\nBBBB error\r\n\r\n", "\x1b[3A", "xx\r\nyy\r\n"]],
    ["no wrap at the right edge", [rule("ax")], ["\x1b[?7l", `z\r\n${"a".repeat(79)}bx\r\n`, "z\r\n"]],
  ])("plain text taken as written paints as read back: %s", async (_name, rules, writes) => {
    const page = await open();
    if (rules) await setRules(page, rules);
    for (const w of writes as string[]) await page.evaluate((t) => (window as unknown as { writeBoth: (t: string) => Promise<void> }).writeBoth(t), w);
    expect(await call(page, "painted()")).toEqual(await call(page, "readBackPainted()"));
    if (_name.startsWith("plain lines") || _name.startsWith("coloured lines")) {
      expect(await call<string[]>(page, "painted()")).toHaveLength(1);
      expect(await call<number>(page, "plainScans()")).toBeGreaterThan(0);
    }
  }, 30_000);

  it("the overview ruler marks a painted line at its place in the buffer, follows output, and paints nothing for plain output", async () => {
    const page = await open();
    const red = (test: string) => page.waitForFunction(`(() => { const { rows, height } = rulerRows(-2, "#7f1d1d"); return ${test}; })()`);
    await page.waitForFunction("rulerPaints() > 0 && rulerIdle()");
    const before = await call<number>(page, "rulerPaints()");
    await write(page, "plain\r\n".repeat(300));
    await call(page, "frames(2)");
    expect([await call(page, "rulerPaints()"), await call(page, "rulerIdle()")]).toEqual([before, true]);
    const border = await call<{ rows: number[]; height: number }>(page, 'rulerRows(0, "#123456")');
    expect(border.rows).toHaveLength(border.height);

    // The line stands last of about 311, then at a third of about 911 once more output came.
    await write(page, "an error here\r\n");
    await red("rows.length > 0 && rows[0] > 0.8 * height");
    await write(page, "plain\r\n".repeat(600));
    await red("rows.length > 0 && rows[0] > 0.25 * height && rows[rows.length - 1] < 0.42 * height");
    // The alternate screen has no scrollback to show.
    await write(page, "\x1b[?1049h");
    expect(await call(page, "rulerShown()")).toBe(false);
    await write(page, "\x1b[?1049l");
    expect(await call(page, "rulerShown()")).toBe(true);
    // A zoom to two device pixels per pixel paints the strip at twice the pixels.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setDeviceMetricsOverride", { width: 0, height: 0, deviceScaleFactor: 2, mobile: false });
    await page.waitForFunction(`document.querySelector("canvas.xterm-decoration-overview-ruler").width === ${2 * 14}`);
    await red("rows.length > 0");
    await setRules(page, []);
    await red("rows.length === 0");
  }, 30_000);
});
