import { describe, expect, it } from "vitest";
import { chosenApprover, compactCode, isWellFormedCode, svgImageSource } from "./codes";

describe("approver codes", () => {
  it.each([
    ["123 456", true],
    [" 123456 ", true],
    ["12345", false],
    ["1234567", false],
    ["12a456", false],
    ["١٢٣٤٥٦", false],
  ])("%j well-formed: %s", (code, ok) => expect(isWellFormedCode(code)).toBe(ok));

  it("is sent without white space", () => expect(compactCode("12 34\t56")).toBe("123456"));

  it("the chosen approver falls back to the first once it is gone", () => {
    const list = [
      { id: "a", name: "Ann", addedAt: 1 },
      { id: "b", name: "Ben", addedAt: 2 },
    ];
    expect(chosenApprover(list, "b")?.name).toBe("Ben");
    expect(chosenApprover(list, "gone")?.name).toBe("Ann");
    expect(chosenApprover([], "a")).toBeUndefined();
  });

  it("a QR picture becomes an image address, so its markup never enters the page", () => {
    const src = svgImageSource('<svg xmlns="http://www.w3.org/2000/svg"><script>x()</script></svg>');
    expect(src.startsWith("data:image/svg+xml;charset=utf-8,")).toBe(true);
    expect(src).not.toMatch(/[<>"]/);
  });
});
