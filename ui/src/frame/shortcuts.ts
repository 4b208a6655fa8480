// Shortcut texts: "Ctrl+Shift+N", "Ctrl+,", "Alt+Arrowup". Modifiers first,
// in the order Ctrl, Shift, Alt.

export interface Shortcut {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  key: string;
}

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function parseShortcut(text: string): Shortcut | null {
  const pieces = text
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "");
  if (text.trim().endsWith("++")) pieces.push("+");
  const key = pieces.pop();
  if (key === undefined) return null;
  let ctrl = false;
  let shift = false;
  let alt = false;
  for (const p of pieces) {
    const m = p.toLowerCase();
    if (m === "ctrl" || m === "control") ctrl = true;
    else if (m === "shift") shift = true;
    else if (m === "alt") alt = true;
    else return null;
  }
  return { ctrl, shift, alt, key: key.length === 1 ? key.toUpperCase() : key.toLowerCase() };
}

function physicalKey(e: KeyLike): string | null {
  if (e.code.startsWith("Key") && e.code.length === 4) return e.code.slice(3);
  if (e.code.startsWith("Digit") && e.code.length === 6) return e.code.slice(5);
  return null;
}

/** The key name of a press as a shortcut text writes it. */
export function captureKeyName(e: KeyLike): string {
  const physical = physicalKey(e);
  if (physical !== null) return physical;
  if (e.key.length === 1) return e.key.toUpperCase();
  const lower = e.key.toLowerCase();
  return lower.charAt(0).toUpperCase() + lower.slice(1);
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta"]);

/** The shortcut text of a press, or null for a lone modifier or a press
 *  without Ctrl, Shift or Alt. */
export function captureShortcut(e: KeyLike): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  if (!e.ctrlKey && !e.shiftKey && !e.altKey) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.shiftKey) parts.push("Shift");
  if (e.altKey) parts.push("Alt");
  parts.push(captureKeyName(e));
  return parts.join("+");
}

export function matchesShortcut(s: Shortcut, e: KeyLike): boolean {
  if (s.ctrl !== e.ctrlKey || s.shift !== e.shiftKey || s.alt !== e.altKey) return false;
  const name = captureKeyName(e);
  return (name.length > 1 ? name.toLowerCase() : name) === s.key;
}

export interface Binding {
  action: string;
  shortcut: Shortcut;
}

// A binding takes its keys away from the terminal, so it needs Ctrl or Alt, or a key that types
// nothing: a function key alone, or Shift with a key such as an arrow. Shift with a printable key
// would swallow a character (Shift+A is just "A"), so it is refused.

/** The stored text of an action whose binding was removed. The core re-adds a default for an
 *  action that has no entry, so a removed binding keeps an entry that binds nothing. */
export const UNBOUND = "None";

const FUNCTION_KEY = /^f([1-9]|1[0-9]|2[0-4])$/i;

/** Whether a parsed shortcut may be bound under the rule above. */
export function bindingAllowed(s: Shortcut): boolean {
  if (s.ctrl || s.alt) return true;
  if (FUNCTION_KEY.test(s.key)) return true;
  return s.shift && s.key.length > 1 && s.key !== UNBOUND.toLowerCase();
}

/** Whether a stored binding text binds anything. */
export function isBound(text: string | undefined): boolean {
  if (text === undefined) return false;
  const s = parseShortcut(text);
  return s !== null && bindingAllowed(s);
}

export type CaptureResult = { text: string } | { refused: string } | null;

/** What a key press gives while a binding is being captured: its text, a refusal to show, or
 *  nothing (a lone modifier, a plain key: capture goes on). */
export function captureBinding(e: KeyLike): CaptureResult {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const name = captureKeyName(e);
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.shiftKey) parts.push("Shift");
  if (e.altKey) parts.push("Alt");
  parts.push(name);
  const text = parts.join("+");
  if (e.ctrlKey || e.altKey || FUNCTION_KEY.test(name)) return { text };
  if (!e.shiftKey) return null;
  if (name.length > 1) return { text };
  return { refused: `${text} types a character: add Ctrl or Alt.` };
}

/** The bindings of a key-binding map that parse and may be bound, in the map's order. */
export function buildBindings(map: Record<string, string>): Binding[] {
  const out: Binding[] = [];
  for (const [action, text] of Object.entries(map)) {
    const shortcut = parseShortcut(text);
    if (shortcut && bindingAllowed(shortcut)) out.push({ action, shortcut });
  }
  return out;
}

export function findBinding(bindings: Binding[], e: KeyLike): Binding | undefined {
  return bindings.find((b) => matchesShortcut(b.shortcut, e));
}
