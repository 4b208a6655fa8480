// Output highlighting rules: their colours, the three defaults, the rule check shown in the
// settings dialog, compiling, and matching one line of output.

export type HighlightColor = "red" | "yellow" | "green" | "blue" | "purple";

export interface HighlightRule {
  id: string;
  pattern: string;
  regex: boolean;
  caseSensitive: boolean;
  color: HighlightColor;
  notify: boolean;
  enabled: boolean;
}

export const HIGHLIGHT_COLOURS: Readonly<Record<HighlightColor, { background: string; foreground: string }>> = Object.freeze({
  red: { background: "#7f1d1d", foreground: "#fee2e2" },
  yellow: { background: "#713f12", foreground: "#fef9c3" },
  green: { background: "#14532d", foreground: "#dcfce7" },
  blue: { background: "#1e3a8a", foreground: "#dbeafe" },
  purple: { background: "#4c1d95", foreground: "#ede9fe" },
});

export const HIGHLIGHT_COLOR_NAMES: readonly HighlightColor[] = ["red", "yellow", "green", "blue", "purple"];

const rule = (id: string, color: HighlightColor, pattern: string): HighlightRule => ({
  id,
  pattern,
  regex: true,
  caseSensitive: false,
  color,
  notify: false,
  enabled: true,
});

export const DEFAULT_HIGHLIGHTS: readonly HighlightRule[] = Object.freeze([
  rule("errors", "red", "\\b(error|fatal|critical|failed|failure|exception)\\b"),
  rule("warnings", "yellow", "\\b(warn|warning)\\b"),
  rule("success", "green", "\\b(success|succeeded|passed|completed)\\b"),
]);

/** Characters of one line that matching looks at. */
export const HIGHLIGHT_SCAN_LIMIT = 2000;
const PATTERN_MAX = 200;

/** Why a pattern cannot be used, or null when it can. */
export function checkHighlightPattern(pattern: string, regex: boolean): string | null {
  if (pattern === "") return "Enter text or a pattern to match.";
  if (pattern.length > PATTERN_MAX) return "Use at most 200 characters.";
  if (!regex) return null;
  let re: RegExp;
  try {
    re = new RegExp(pattern);
  } catch (e) {
    return `Not a valid regular expression: ${e instanceof Error ? e.message : String(e)}`;
  }
  if (re.test("")) return "This pattern also matches empty text; make it more specific.";
  return null;
}

export interface CompiledRule {
  rule: HighlightRule;
  expression: RegExp;
  /** The same pattern over many lines joined by newlines (multi-line, so ^ and $ stand at each
   *  line's ends): a line it cannot find in such a block has no match of the rule. Null for a
   *  pattern with a lookaround, which could look past its line's end. */
  block: RegExp | null;
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

export function compileHighlightRules(rules: readonly HighlightRule[]): CompiledRule[] {
  const out: CompiledRule[] = [];
  for (const r of rules) {
    if (!r.enabled || checkHighlightPattern(r.pattern, r.regex) !== null) continue;
    const source = r.regex ? r.pattern : escapeRegExp(r.pattern);
    const flags = r.caseSensitive ? "" : "i";
    const block = /\(\?<?[=!]/.test(source) ? null : new RegExp(source, `${flags}m`);
    out.push({ rule: r, expression: new RegExp(source, `${flags}g`), block });
  }
  return out;
}

/** The rules that may match one of the lines: each pattern is tried once over all of them (a
 *  terminal's lines hold no newline), and only the rules it finds there are matched line by line. */
export function rulesThatMayMatch(compiled: readonly CompiledRule[], lines: readonly { text: string }[]): CompiledRule[] {
  if (compiled.length === 0 || lines.length === 0) return [];
  const joined = lines.map((l) => l.text.slice(0, HIGHLIGHT_SCAN_LIMIT)).join("\n");
  return compiled.filter((c) => c.block === null || c.block.test(joined));
}

/** Whether any rule may match a line of the text (lines end at CR or LF; the whole of each). */
export function anyRuleMayMatch(compiled: readonly CompiledRule[], text: string): boolean {
  return compiled.some((c) => c.block === null || c.block.test(text));
}

export interface HighlightSpan {
  start: number;
  length: number;
  rule: HighlightRule;
}

/** The accepted matches of one line, ordered by start: an earlier rule wins over a later one,
 *  an earlier match over a later one of the same rule; zero-length matches are skipped. */
export function findHighlights(text: string, compiled: readonly CompiledRule[]): HighlightSpan[] {
  const line = text.slice(0, HIGHLIGHT_SCAN_LIMIT);
  const accepted: HighlightSpan[] = [];
  for (const { rule: r, expression } of compiled) {
    expression.lastIndex = 0;
    for (let m = expression.exec(line); m !== null; m = expression.exec(line)) {
      const start = m.index;
      const length = m[0].length;
      if (length === 0) {
        expression.lastIndex = start + 1;
        continue;
      }
      const end = start + length;
      if (!accepted.some((a) => start < a.start + a.length && a.start < end)) accepted.push({ start, length, rule: r });
    }
  }
  return accepted.sort((a, b) => a.start - b.start);
}

export function newHighlightId(): string {
  let random = "";
  for (let i = 0; i < 6; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `h-${Date.now().toString(36)}-${random}`;
}
