import { describe, expect, it } from "vitest";
import { cutUtf8 } from "./utf8";

const bytes = (s: string) => new TextEncoder().encode(s).length;

describe("cutting at UTF-8 boundaries", () => {
  it.each([
    ["short", 10, "short"],
    ["x".repeat(10), 10, "x".repeat(10)],
    ["x".repeat(11), 10, `${"x".repeat(7)}…`],
    ["é".repeat(10), 10, `${"é".repeat(3)}…`],
    ["😀😀😀", 8, "😀…"],
  ])("%j in %i bytes", (text, max, out) => {
    expect(cutUtf8(text, max)).toBe(out);
    expect(bytes(cutUtf8(text, max))).toBeLessThanOrEqual(max);
  });
});
