import { describe, expect, it } from "vitest";
import { fillPlaceholders, filterSnippets, newSnippetId, type Snippet, snippetProblem, snippetRunRecord, snippetVariables, toTerminalText, valueMissing, withSnippet } from "./snippets";

const snippet = (id: string, name: string, command: string, description = ""): Snippet => ({ id, name, command, description });

describe("placeholders", () => {
  it.each([
    // command, variables, values, final text
    ['journalctl -u {{service}} --since "{{since|1h}}"', [["service", ""], ["since", "1h"]], { service: "nginx" }, 'journalctl -u nginx --since "1h"'],
    ["{{x|a}} {{x|b}}", [["x", "a"]], {}, "a b"],
    ["{{x|a}} {{x|b}}", [["x", "a"]], { x: "z" }, "z z"],
    ["{{host}} {{ host | example }}", [["host", ""]], {}, " example"],
    ["{{Name}} {{name}}", [["Name", ""], ["name", ""]], { Name: "A", name: "b" }, "A b"],
    ["{{1x}} {name} {{a-b}}", [], {}, "{{1x}} {name} {{a-b}}"],
    ["{{ pad |  spaced default  }}", [["pad", "spaced default"]], {}, "spaced default"],
    ["{{v|def}}", [["v", "def"]], { v: "  " }, "  "],
    ["{{x|a}b}} {{y}}", [["y", ""]], { y: "1" }, "{{x|a}b}} 1"],
  ])("%s", (command, vars, values, text) => {
    expect(snippetVariables(command).map((v) => [v.name, v.defaultValue])).toEqual(vars);
    expect(fillPlaceholders(command, values as Record<string, string>)).toBe(text);
  });

  it("a value is missing only for a variable without a default, and blanks do not fill it", () => {
    const vars = snippetVariables("{{a}} {{b|x}}");
    expect(valueMissing(vars, {})).toBe(true);
    expect(valueMissing(vars, { a: "   " })).toBe(true);
    expect(valueMissing(vars, { a: "1" })).toBe(false);
    expect(valueMissing(snippetVariables("{{host}} {{ host | example }}"), {})).toBe(true);
  });
});

describe("the editor's rules", () => {
  it.each([
    [{ name: "  ", command: "ls" }, "Give the snippet a name."],
    [{ name: "é".repeat(81), command: "ls" }, "Use at most 80 characters."],
    [{ name: "n", command: " \n " }, "Enter the command to run."],
    [{ name: "n", command: "ж".repeat(6000) }, "Use at most 8000 characters."],
    [{ name: "n", command: "ls\u0000" }, "The command contains a NUL byte."],
    [{ name: "n", command: "ls", description: "d".repeat(501) }, "Use at most 500 characters."],
    [{ name: "a\tb", command: "ls" }, "The name cannot contain control characters such as tabs."],
    [{ name: "é".repeat(80), command: "x".repeat(8000), description: "d".repeat(500) }, null],
  ])("%j", (s, problem) => {
    expect(snippetProblem({ description: "", ...s })).toBe(problem);
  });

  it("an edit keeps the id and the place; a new snippet goes last with an s- id", () => {
    const list = [snippet("a", "A", "1"), snippet("b", "B", "2")];
    expect(withSnippet(list, snippet("a", "A2", "9"))).toEqual([snippet("a", "A2", "9"), snippet("b", "B", "2")]);
    const added = withSnippet(list, snippet("", "C", "3"));
    expect(added.map((s) => s.name)).toEqual(["A", "B", "C"]);
    expect(added[2].id).toMatch(/^s-[0-9a-z]+-[0-9a-z]{1,6}$/);
    expect(newSnippetId(36 ** 3, 0.5)).toBe("s-1000-i00000");
  });

  it("the filter ranks by name first and keeps stored order without a filter", () => {
    const list = [snippet("1", "disk usage", "df -h"), snippet("2", "logs", "journalctl -u nginx", "disk-free check"), snippet("3", "ports", "ss -tlnp")];
    expect(filterSnippets(list, "  ").map((s) => s.id)).toEqual(["1", "2", "3"]);
    expect(filterSnippets(list, "disk").map((s) => s.id)).toEqual(["1", "2"]);
    expect(filterSnippets(list, "zzz")).toEqual([]);
  });
});

describe("sending a snippet", () => {
  it.each([
    ["echo a\r\necho b\n\n", true, "echo a\recho b\r"],
    ["echo a\recho b", false, "echo a\recho b"],
    ["ls\n", false, "ls"],
  ])("%j with Enter %s", (text, enter, out) => expect(toTerminalText(text, enter)).toBe(out));

  it("the audit record names the snippet and is cut to what the core takes", () => {
    const r = snippetRunRecord("", "x".repeat(9000), "t".repeat(300), "PROD");
    expect(r.event).toBe("snippet.run");
    expect(r.detail.startsWith("snippet: xxx")).toBe(true);
    expect(new TextEncoder().encode(r.detail).length).toBeLessThanOrEqual(8000);
    expect(new TextEncoder().encode(r.target).length).toBeLessThanOrEqual(200);
  });
});
