// The small fuzzy matcher of the command palette and the snippets panel: a contiguous occurrence
// beats a scattered one, earlier beats later, a word start gains 200, the label weighs double.

export interface Rankable {
  label: string;
  hint?: string;
  keywords?: string;
}

const WORD_STARTS = new Set([" ", "\t", "\n", "\r", "\f", "\v", "-", "_", ".", "/", ":", "@"]);

export function termScore(term: string, text: string): number | null {
  const p = text.indexOf(term);
  if (p >= 0) return 1000 - p + (p === 0 || WORD_STARTS.has(text[p - 1]) || /\s/.test(text[p - 1]) ? 200 : 0);
  let score = 0;
  let from = 0;
  let last = -2;
  for (let i = 0; i < term.length; i++) {
    const at = text.indexOf(term[i], from);
    if (at < 0) return null;
    score += i > 0 && at === last + 1 ? 10 : 1;
    last = at;
    from = at + 1;
  }
  return score;
}

export function fuzzyScore(query: string, item: Rankable): number | null {
  const terms = query.toLowerCase().split(/\s+/).filter((t) => t !== "");
  const label = item.label.toLowerCase();
  const other = `${item.hint ?? ""} ${item.keywords ?? ""}`.toLowerCase();
  let total = 0;
  for (const term of terms) {
    const inLabel = termScore(term, label);
    const inOther = termScore(term, other);
    if (inLabel === null && inOther === null) return null;
    total += Math.max(inLabel === null ? 0 : 2 * inLabel, inOther ?? 0);
  }
  return total;
}

export function fuzzyRank<T extends Rankable>(items: T[], query: string, limit = 60): T[] {
  if (query.trim() === "") return items.slice(0, limit);
  const scored: { item: T; score: number; at: number }[] = [];
  items.forEach((item, at) => {
    const score = fuzzyScore(query, item);
    if (score !== null) scored.push({ item, score, at });
  });
  scored.sort((a, b) => b.score - a.score || a.at - b.at);
  return scored.slice(0, limit).map((s) => s.item);
}
