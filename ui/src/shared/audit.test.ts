import { describe, expect, it } from "vitest";
import { AUDIT_EVENTS, auditActionLabel, formatDateTime } from "./audit";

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
