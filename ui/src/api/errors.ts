export interface NormalisedError {
  code: string;
  message: string;
  field?: unknown;
  subject?: unknown;
}

// Turns whatever a failed call rejected with into one record: the core's error object keeps its
// code, message, field and subject; anything else (the bridge's own plain-text refusals, an
// exception raised in the page) becomes code "UNKNOWN".
export function normaliseError(e: unknown): NormalisedError {
  if (typeof e === "object" && e !== null && "code" in e && "message" in e) {
    const o = e as Record<string, unknown>;
    const out: NormalisedError = { code: String(o.code), message: String(o.message) };
    if ("field" in o) out.field = o.field;
    if ("subject" in o) out.subject = o.subject;
    return out;
  }
  if (e instanceof Error) return { code: "UNKNOWN", message: e.message };
  return { code: "UNKNOWN", message: String(e) };
}
