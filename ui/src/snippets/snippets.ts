// Snippets: saved commands with placeholders in double braces ({{name}} or {{name|default}})
// whose values are asked for each time. The rules here match what the core keeps when it saves
// the settings, so that the editor never hands over a snippet the core would drop.
import { fuzzyRank } from "../shared/fuzzy";
import { AUDIT_DETAIL_MAX_BYTES, AUDIT_EVENTS, AUDIT_TARGET_MAX_BYTES, type AuditArgs } from "../shared/audit";
import { cutUtf8 } from "../lib/utf8";

export interface Snippet {
  id: string;
  name: string;
  command: string;
  description: string;
}

export interface SnippetVariable {
  name: string;
  defaultValue: string;
}

export const NAME_MAX_CHARS = 80;
export const COMMAND_MAX_BYTES = 8000;
export const DESCRIPTION_MAX_CHARS = 500;

/** "{{", blanks, a name, blanks, optionally "|" and a default without "}", then "}}". */
const PLACEHOLDER = /\{\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*(?:\|([^}]*))?\}\}/g;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const encoder = new TextEncoder();

/** One entry per distinct name, in order of first appearance, with the default written at
 *  that first appearance (empty when it has none). */
export function snippetVariables(command: string): SnippetVariable[] {
  const seen = new Map<string, SnippetVariable>();
  for (const m of command.matchAll(PLACEHOLDER)) {
    if (!seen.has(m[1])) seen.set(m[1], { name: m[1], defaultValue: (m[2] ?? "").trim() });
  }
  return [...seen.values()];
}

/** The command with every placeholder replaced: the typed value when it is not empty (blanks
 *  included), else the default written at that very placeholder. */
export function fillPlaceholders(command: string, values: Readonly<Record<string, string>>): string {
  return command.replace(PLACEHOLDER, (_whole, name: string, fallback: string | undefined) => {
    const typed = values[name];
    return typed !== undefined && typed !== "" ? typed : (fallback ?? "").trim();
  });
}

/** Whether a variable without a default has no value (blanks do not count). */
export function valueMissing(variables: readonly SnippetVariable[], values: Readonly<Record<string, string>>): boolean {
  return variables.some((v) => v.defaultValue === "" && (values[v.name] ?? "").trim() === "");
}

/** "1 value" or "{n} values". */
export function valuesText(n: number): string {
  return n === 1 ? "1 value" : `${n} values`;
}

/** "s-", the time in base 36, "-", and up to six random base-36 characters. */
export function newSnippetId(now: number = Date.now(), random: number = Math.random()): string {
  return `s-${now.toString(36)}-${Math.floor(random * 36 ** 6).toString(36).slice(0, 6)}`;
}

const chars = (text: string) => [...text].length;

/** The first reason the editor refuses a snippet, or null when the core will keep it. */
export function snippetProblem(s: Pick<Snippet, "name" | "command" | "description">): string | null {
  const name = s.name.trim();
  if (name === "") return "Give the snippet a name.";
  if (chars(name) > NAME_MAX_CHARS) return `Use at most ${NAME_MAX_CHARS} characters.`;
  if (s.command.trim() === "") return "Enter the command to run.";
  if (encoder.encode(s.command).length > COMMAND_MAX_BYTES) return `Use at most ${COMMAND_MAX_BYTES} characters.`;
  if (s.command.includes("\u0000")) return "The command contains a NUL byte.";
  if (chars(s.description) > DESCRIPTION_MAX_CHARS) return `Use at most ${DESCRIPTION_MAX_CHARS} characters.`;
  if (CONTROL.test(name)) return "The name cannot contain control characters such as tabs.";
  return null;
}

/** The list after an edit: a known id is replaced in place, a new snippet gets an id and goes
 *  to the end. */
export function withSnippet(list: readonly Snippet[], edited: Snippet, makeId: () => string = () => newSnippetId()): Snippet[] {
  if (edited.id !== "" && list.some((s) => s.id === edited.id)) return list.map((s) => (s.id === edited.id ? edited : s));
  return [...list, { ...edited, id: makeId() }];
}

/** The snippets a filter shows: all in stored order when empty, else the fuzzy matches best
 *  first (name, then command, then description). */
export function filterSnippets(list: readonly Snippet[], filter: string): Snippet[] {
  if (filter.trim() === "") return [...list];
  const items = list.map((s) => ({ snippet: s, label: s.name, hint: s.command, keywords: s.description }));
  return fuzzyRank(items, filter, Number.POSITIVE_INFINITY).map((i) => i.snippet);
}

/** Text for the terminal: line ends become CR, trailing ones are dropped, and a final CR
 *  presses Enter when asked. */
export function toTerminalText(text: string, pressEnter: boolean): string {
  const body = text.replace(/\r\n|\r/g, "\n").replace(/\n+$/, "").replace(/\n/g, "\r");
  return pressEnter ? `${body}\r` : body;
}

/** What the terminal runs of a text sent with toTerminalText: all of it with Enter, else every
 *  line before the last, since each line end sent is an Enter of its own. */
export function textThatRuns(text: string, pressEnter: boolean): string {
  const sent = toTerminalText(text, pressEnter);
  return sent.slice(0, Math.max(0, sent.lastIndexOf("\r"))).replace(/\r/g, "\n");
}

/** The audit record of a snippet that runs, cut to what the core takes. */
export function snippetRunRecord(name: string, text: string, target: string, environment: string | null): AuditArgs {
  return {
    event: AUDIT_EVENTS.snippetRun,
    target: cutUtf8(target, AUDIT_TARGET_MAX_BYTES),
    environment,
    detail: cutUtf8(`${name || "snippet"}: ${text}`, AUDIT_DETAIL_MAX_BYTES),
  };
}

/** A settings list read as snippets (entries of another shape are left out). */
export function asSnippets(list: readonly unknown[]): Snippet[] {
  return list.filter(
    (s): s is Snippet =>
      typeof s === "object" && s !== null && typeof (s as Snippet).id === "string" && typeof (s as Snippet).name === "string" && typeof (s as Snippet).command === "string",
  ).map((s) => ({ ...s, description: typeof s.description === "string" ? s.description : "" }));
}
