import { describe, expect, it } from "vitest";
import { fuzzyRank, fuzzyScore, termScore } from "./fuzzy";

describe("fuzzy ranking", () => {
  it.each([
    ["set", { label: "Settings" }, 2400],
    ["spr", { label: "Split pane right", hint: "Ctrl+Shift+D" }, 24],
    ["tag:web", { label: "app01", keywords: "DEV  tag:web" }, 1000 - 6 + 200],
    ["zzz", { label: "Settings" }, null],
    ["web", { label: "app01", hint: "ops@web.example", keywords: "tag:web" }, 1000 - 4 + 200],
  ])("%j scores %j at %j", (q, item, score) => {
    expect(fuzzyScore(q, item)).toBe(score);
  });

  it("a contiguous occurrence beats a scattered one, a word start gains 200", () => {
    expect(termScore("ab", "xab")).toBe(999);
    expect(termScore("ab", "x ab")).toBe(1198);
    expect(termScore("ab", "a-b")).toBe(2);
  });

  it("ranks a name containing the query before an environment-only match; ties keep list order", () => {
    const items = [
      { label: "db-main", keywords: "PROD" },
      { label: "proxy", keywords: "DEV" },
      { label: "Close tab" },
      { label: "Close tab" },
    ];
    expect(fuzzyRank(items, "pro").map((i) => i.label)).toEqual(["proxy", "db-main"]);
    const [a, b] = fuzzyRank(items, "close");
    expect(a).toBe(items[2]);
    expect(b).toBe(items[3]);
  });

  it("an empty query gives the first 60 in list order; no match gives nothing", () => {
    const many = Array.from({ length: 70 }, (_, i) => ({ label: `item ${i}` }));
    expect(fuzzyRank(many, "  ")).toHaveLength(60);
    expect(fuzzyRank(many, "  ")[59]).toBe(many[59]);
    expect(fuzzyRank(many, "item 69")[0]).toBe(many[69]);
    expect(fuzzyRank(many, "qqq")).toEqual([]);
  });
});
