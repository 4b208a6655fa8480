import { describe, expect, it } from "vitest";
import { buildBindings, captureBinding, captureShortcut, findBinding, isBound, type KeyLike, matchesShortcut, parseShortcut, UNBOUND } from "./shortcuts";

const press = (key: string, code: string, mods = ""): KeyLike => ({
  key,
  code,
  ctrlKey: mods.includes("c"),
  shiftKey: mods.includes("s"),
  altKey: mods.includes("a"),
});

describe("shortcut texts", () => {
  it.each([
    ["Ctrl+Shift+N", { ctrl: true, shift: true, alt: false, key: "N" }],
    ["control + b", { ctrl: true, shift: false, alt: false, key: "B" }],
    ["Ctrl+,", { ctrl: true, shift: false, alt: false, key: "," }],
    ["Ctrl++", { ctrl: true, shift: false, alt: false, key: "+" }],
    ["Alt+ArrowUp", { ctrl: false, shift: false, alt: true, key: "arrowup" }],
    ["F5", { ctrl: false, shift: false, alt: false, key: "f5" }],
    ["Meta+K", null],
    ["", null],
    ["+", null],
  ])("parse %j", (text, parsed) => {
    expect(parseShortcut(text)).toEqual(parsed);
  });

  it.each([
    ["Ctrl+Shift+D by physical key", "Ctrl+Shift+D", press("D", "KeyD", "cs"), true],
    ["layout letter differs from the physical key", "Ctrl+Shift+D", press("Ö", "KeyD", "cs"), true],
    ["a missing modifier does not match", "Ctrl+Shift+D", press("d", "KeyD", "c"), false],
    ["an extra modifier does not match", "Ctrl+B", press("b", "KeyB", "ca"), false],
    ["Ctrl+, by its key value", "Ctrl+,", press(",", "Comma", "c"), true],
    ["key names match in any case", "Ctrl+Arrowup", press("ArrowUp", "ArrowUp", "c"), true],
    ["digits by physical key", "Alt+1", press("!", "Digit1", "a"), true],
  ])("match: %s", (_n, text, e, result) => {
    expect(matchesShortcut(parseShortcut(text)!, e)).toBe(result);
  });

  it.each([
    [press("Shift", "ShiftLeft", "s"), null],
    [press("n", "KeyN"), null],
    [press("N", "KeyN", "cs"), "Ctrl+Shift+N"],
    [press("ArrowUp", "ArrowUp", "c"), "Ctrl+Arrowup"],
    [press("F5", "F5", "a"), "Alt+F5"],
  ])("capture %j gives %s", (e, text) => {
    expect(captureShortcut(e)).toBe(text);
  });

  it("bindings keep the map order, drop texts that do not parse, first match wins", () => {
    const bindings = buildBindings({ a: "Ctrl+K", broken: "Hyper+K", b: "ctrl+k", c: "Ctrl+Shift+P" });
    expect(bindings.map((x) => x.action)).toEqual(["a", "b", "c"]);
    expect(findBinding(bindings, press("k", "KeyK", "c"))?.action).toBe("a");
    expect(findBinding(bindings, press("p", "KeyP", "c"))).toBeUndefined();
  });
});

describe("binding rules", () => {
  it.each([
    ["Ctrl+K", press("k", "KeyK", "c"), { text: "Ctrl+K" }],
    ["Alt+1", press("1", "Digit1", "a"), { text: "Alt+1" }],
    ["F5 alone", press("F5", "F5"), { text: "F5" }],
    ["Shift+F2", press("F2", "F2", "s"), { text: "Shift+F2" }],
    ["Shift+Arrowup", press("ArrowUp", "ArrowUp", "s"), { text: "Shift+Arrowup" }],
    ["Shift+A", press("A", "KeyA", "s"), { refused: "Shift+A types a character: add Ctrl or Alt." }],
    ["Shift+?", press("?", "Slash", "s"), { refused: "Shift+? types a character: add Ctrl or Alt." }],
    ["a plain letter", press("a", "KeyA"), null],
    ["a plain arrow", press("ArrowUp", "ArrowUp"), null],
    ["Shift alone", press("Shift", "ShiftLeft", "s"), null],
  ])("capturing %s", (_n, e, result) => {
    expect(captureBinding(e)).toEqual(result);
  });

  it.each([
    ["Ctrl+Shift+N", true],
    ["F12", true],
    ["Shift+Home", true],
    ["Shift+A", false],
    ["K", false],
    ["Arrowup", false],
    [UNBOUND, false],
    ["Hyper+K", false],
  ])("%j binds: %s", (text, bound) => {
    expect(isBound(text)).toBe(bound);
  });

  it("a stored Shift+letter or a removed binding never takes a key from the terminal", () => {
    const bindings = buildBindings({ a: "Shift+A", b: UNBOUND, c: "Ctrl+B" });
    expect(bindings.map((x) => x.action)).toEqual(["c"]);
    expect(findBinding(bindings, press("A", "KeyA", "s"))).toBeUndefined();
  });
});
