import { describe, expect, it } from "vitest";
import { checkHighlightPattern, compileHighlightRules, DEFAULT_HIGHLIGHTS, findHighlights, type HighlightRule, newHighlightId, rulesThatMayMatch } from "./highlight";

const rule = (pattern: string, extra: Partial<HighlightRule> = {}): HighlightRule => ({
  id: pattern,
  pattern,
  regex: false,
  caseSensitive: false,
  color: "blue",
  notify: false,
  enabled: true,
  ...extra,
});

describe("highlight rule check", () => {
  it.each([
    ["", false, "Enter text or a pattern to match."],
    ["x".repeat(201), false, "Use at most 200 characters."],
    ["x".repeat(200), false, null],
    ["a*", true, "This pattern also matches empty text; make it more specific."],
    ["(x)?", true, "This pattern also matches empty text; make it more specific."],
    ["(", false, null],
    ["OutOfMemory", true, null],
  ])("%j (regex %s) gives %j", (pattern, regex, message) => {
    expect(checkHighlightPattern(pattern, regex)).toBe(message);
  });

  it("an invalid regular expression names the engine's error", () => {
    expect(checkHighlightPattern("(", true)).toMatch(/^Not a valid regular expression: /);
  });
});

describe("matching one line", () => {
  it("the defaults paint error red, warning yellow, success green, in order of start", () => {
    const spans = findHighlights("WARNING: build failed, tests passed", compileHighlightRules(DEFAULT_HIGHLIGHTS));
    expect(spans.map((s) => [s.start, s.length, s.rule.color])).toEqual([
      [0, 7, "yellow"],
      [15, 6, "red"],
      [29, 6, "green"],
    ]);
    expect(DEFAULT_HIGHLIGHTS.some((r) => r.notify)).toBe(false);
  });

  it("an earlier rule wins overlapping text; the later one keeps its other matches", () => {
    const compiled = compileHighlightRules([rule("disk full"), rule("full"), rule("(", { enabled: false })]);
    const spans = findHighlights("disk full, tank full", compiled);
    expect(spans.map((s) => [s.start, s.rule.pattern])).toEqual([
      [0, "disk full"],
      [16, "full"],
    ]);
  });

  it("plain rules match their characters literally; case counts only when asked", () => {
    const compiled = compileHighlightRules([rule("a.b(c)"), rule("Err", { caseSensitive: true })]);
    expect(findHighlights("axb(c) a.b(c) err Err", compiled).map((s) => s.start)).toEqual([7, 18]);
  });

  it("skips rules that fail the check and zero-length matches; looks at 2000 characters only", () => {
    expect(compileHighlightRules([rule("a*", { regex: true }), rule("")])).toEqual([]);
    const compiled = compileHighlightRules([rule("x?y", { regex: true })]);
    expect(findHighlights("aay", compiled).map((s) => s.start)).toEqual([2]);
    const long = `${"a".repeat(1998)}error error`;
    const spans = findHighlights(long, compileHighlightRules([rule("error")]));
    expect(spans).toEqual([]);
    expect(findHighlights(`${"a".repeat(1995)}error`, compileHighlightRules([rule("error")]))).toHaveLength(1);
  });

  it("a block of lines keeps every rule that matches one of them, line ends and case as line by line", () => {
    const lines = ["ERR at the start", "the build is Done", "", "nothing here", `${"a".repeat(1996)} late`].map((text) => ({ text }));
    const compiled = compileHighlightRules([
      rule("^ERR", { regex: true }),
      rule("done$", { regex: true }),
      rule("^nothing here$", { regex: true }),
      rule("here$\\n^a", { regex: true }),
      rule("^start", { regex: true }),
      rule("late"),
      rule("absent"),
      rule("DONE", { caseSensitive: true }),
      rule("build(?! is)", { regex: true }),
    ]);
    const kept = rulesThatMayMatch(compiled, lines);
    // A pattern across lines may be kept (line by line it then finds nothing); a lookaround could
    // look past its line, so it is always matched line by line.
    expect(kept.map((c) => c.rule.pattern)).toEqual(["^ERR", "done$", "^nothing here$", "here$\\n^a", "build(?! is)"]);
    const matching = compiled.filter((c) => lines.some((l) => findHighlights(l.text, [c]).length > 0));
    expect(matching.every((c) => kept.includes(c))).toBe(true);
    expect(rulesThatMayMatch(compiled, [])).toEqual([]);
  });

  it("new identifiers satisfy the core's identifier rule and differ", () => {
    const a = newHighlightId();
    expect(a).toMatch(/^h-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(a.length).toBeLessThanOrEqual(64);
    expect(newHighlightId()).not.toBe(a);
  });
});
