const encoder = new TextEncoder();

/** The text cut to at most `maxBytes` bytes of UTF-8 on a character boundary; a cut text ends
 *  with the marker, which counts toward the limit. */
export function cutUtf8(text: string, maxBytes: number, marker = "…"): string {
  if (encoder.encode(text).length <= maxBytes) return text;
  const budget = maxBytes - encoder.encode(marker).length;
  let out = "";
  let used = 0;
  for (const ch of text) {
    const n = encoder.encode(ch).length;
    if (used + n > budget) break;
    out += ch;
    used += n;
  }
  return out + marker;
}
