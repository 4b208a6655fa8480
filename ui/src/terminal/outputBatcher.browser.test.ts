import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type ServedPage, servePage } from "../testing/browser";

let served: ServedPage;
beforeAll(async () => {
  served = await servePage(new URL("./harness", import.meta.url).pathname);
}, 60_000);
afterAll(async () => served?.close());

type Stats = { frames: number; parsedWrites: number; parsedBytes: number; held: number };

describe("pane output on a real terminal", () => {
  it("writes a large burst completely, holding little at any time", async () => {
    const errors: string[] = [];
    const page = await served.open("index.html");
    page.on("pageerror", (e) => errors.push(e.message));
    await page.waitForFunction(() => "feed" in window);
    const total = 256 * 65536;
    await page.evaluate("window.maxHeld = 0; setInterval(() => { window.maxHeld = Math.max(window.maxHeld, stats().held); }, 5)");
    await page.evaluate("feed(256, 65536)");
    await page.waitForFunction((n) => (window as unknown as { stats: () => Stats }).stats().parsedBytes === n, total, {
      timeout: 30_000,
    });
    const s = (await page.evaluate("stats()")) as Stats;
    expect(s.held).toBe(0);
    expect(await page.evaluate("lastLine()")).toBe("0123456789abcdef".repeat(4));
    expect((await page.evaluate("window.maxHeld")) as number).toBeLessThan(total);
    expect(errors).toEqual([]);
  }, 40_000);

  it("shows every line in order when chunks that cut lines are decoded into shared pieces", async () => {
    const errors: string[] = [];
    const count = 20000;
    const page = await served.open(`index.html?scrollback=${count}`);
    page.on("pageerror", (e) => errors.push(e.message));
    await page.waitForFunction(() => "feedLines" in window);
    // 13-byte lines in 1000-byte chunks, ten to a task: lines cut at chunk ends, many chunks to
    // a piece, and new output arriving while written pieces still wait to be parsed.
    await page.evaluate(`feedLines(${count}, 1000, 10)`);
    await page.waitForFunction((n) => (window as unknown as { stats: () => Stats }).stats().parsedBytes === n, count * 13, {
      timeout: 30_000,
    });
    const lines = (await page.evaluate("lines()")) as string[];
    const expected = [...Array(count).keys()].map((i) => `line ${String(i).padStart(6, "0")}`);
    expect(lines.slice(0, count).join("\n")).toBe(expected.join("\n"));
    expect(lines.slice(count).every((l) => l === "")).toBe(true);
    expect(errors).toEqual([]);
  }, 40_000);
});
