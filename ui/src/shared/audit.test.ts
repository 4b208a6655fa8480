import { describe, expect, it } from "vitest";
import { AUDIT_EVENTS, auditActionLabel, formatDateTime, guardConfirmationRecord } from "./audit";

describe("audit labels", () => {
  it.each([
    ["session.connect", "SSH connect"],
    ["guard.confirmed", "PROD command confirmed"],
    ["something.new", "something.new"],
    ["toString", "toString"],
  ])("%s", (action, label) => expect(auditActionLabel(action)).toBe(label));

  it("lists exactly the two events the page may record", () => {
    expect(Object.values(AUDIT_EVENTS).sort()).toEqual(["guard.confirmed", "snippet.run"]);
  });

  it("formats with a 24-hour clock and seconds", () => {
    const text = formatDateTime(Date.UTC(2026, 0, 2, 15, 4, 5));
    expect(text).toMatch(/2026/);
    expect(text).toMatch(/\d{2}:04:05/);
    expect(text).not.toMatch(/PM|AM/);
  });
});

describe("the record of a confirmed production action", () => {
  const bytes = (s: string) => new TextEncoder().encode(s).length;

  it("keeps short texts as they are", () => {
    expect(guardConfirmationRecord("command", "echo reboot", "web-1", "PROD")).toEqual({
      event: "guard.confirmed",
      target: "web-1",
      environment: "PROD",
      detail: "command: echo reboot",
    });
  });

  it("cuts a long paste and a long name at UTF-8 boundaries, within the core's limits", () => {
    const r = guardConfirmationRecord("paste", "é".repeat(5000), "ö".repeat(150), null);
    expect(bytes(r.detail)).toBeLessThanOrEqual(8000);
    expect(bytes(r.target)).toBeLessThanOrEqual(200);
    expect(r.detail.startsWith("paste: éé")).toBe(true);
    expect(r.detail.endsWith("…")).toBe(true);
    expect(r.target.endsWith("ö…")).toBe(true);
  });
});
