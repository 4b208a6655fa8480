// The profile editor's checks in the page, in the order they run; the core checks again.

export interface DraftFields {
  id: string | null;
  name: string;
  host: string;
  port: number | null;
  username: string;
  auth: { kind: "password" } | { kind: "publicKey"; keyPath: string } | { kind: "agent" };
  environment: string;
  group: string | null;
  tags: string[];
  jumpProfileId: string | null;
  notes: string;
}

export interface FieldError {
  field: string;
  message: string;
}

// U+0000..U+001F and U+007F..U+009F.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

function isIpv4(h: string): boolean {
  const parts = h.split(".");
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}

function isIpv6(text: string): boolean {
  const h = text.startsWith("[") && text.endsWith("]") ? text.slice(1, -1) : text;
  if (!h.includes(":") || !/^[0-9a-fA-F:.]+$/.test(h)) return false;
  if (h.split("::").length > 2) return false;
  const pieces = h.split(":").filter((p) => p !== "");
  return pieces.length <= 8 && pieces.every((p) => p.length <= 4 || isIpv4(p));
}

/** A host name, an IPv4 address or an IPv6 address; no user@ or :port. */
export function isValidHost(host: string): boolean {
  if (host === "" || host.length > 253 || CONTROL.test(host) || /\s/.test(host)) return false;
  if (isIpv4(host) || isIpv6(host)) return true;
  return host.split(".").every((label) => /^[A-Za-z0-9_-]{1,63}$/.test(label) && !label.startsWith("-") && !label.endsWith("-"));
}

/** Tags from the tags text: cut at commas, trimmed, empty and repeated (ignoring case) dropped. */
export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(",")) {
    const t = piece.trim();
    if (t !== "" && !out.some((x) => x.toLowerCase() === t.toLowerCase())) out.push(t);
  }
  return out;
}

/** The first failing check, or null. */
export function checkDraft(d: DraftFields): FieldError | null {
  const name = d.name.trim();
  const host = d.host.trim();
  const user = d.username.trim();
  if (name === "") return { field: "name", message: "Name is required" };
  if ([...name].length > 128 || CONTROL.test(name)) return { field: "name", message: "Name must be at most 128 printable characters" };
  if (host === "") return { field: "host", message: "Host is required" };
  if (!isValidHost(host)) return { field: "host", message: "Enter a hostname or IP address (no user@ or :port)" };
  if (d.port === null || !Number.isInteger(d.port) || d.port < 1 || d.port > 65535)
    return { field: "port", message: "Port must be between 1 and 65535" };
  if (user === "") return { field: "username", message: "Username is required" };
  if ([...user].length > 64 || CONTROL.test(user) || /\s/.test(user))
    return { field: "username", message: "Username must be at most 64 characters, no spaces" };
  if (!/^[A-Z0-9_-]{1,16}$/.test(d.environment.trim().toUpperCase())) return { field: "environment", message: "Choose an environment label" };
  if ((d.group ?? "").split("/").filter((p) => p.trim() !== "").length > 6) return { field: "group", message: "Folders nest at most 6 levels deep" };
  if (d.tags.length > 16) return { field: "tags", message: "At most 16 tags" };
  if (d.tags.some((t) => [...t].length > 32)) return { field: "tags", message: "Each tag must be at most 32 characters" };
  if (d.auth.kind === "publicKey" && d.auth.keyPath.trim() === "") return { field: "keyPath", message: "Choose a private key file" };
  if (d.id !== null && d.id === d.jumpProfileId) return { field: "jumpProfileId", message: "A session cannot be its own jump host" };
  if ([...d.notes].length > 4096) return { field: "notes", message: "Notes are too long" };
  return null;
}

export type EditorTab = "general" | "auth" | "advanced";

/** The tab that holds a field. */
export function tabOfField(field: string): EditorTab {
  if (field === "keyPath" || field === "secret" || field === "auth") return "auth";
  if (field === "jumpProfileId" || field === "downloadDir") return "advanced";
  return "general";
}
