import { describe, expect, it } from "vitest";
import { base64DecodeInto, base64ToBytes, base64ToBytesFallback, bytesToBase64, rawTextToBytes, textToBase64 } from "./base64";

const bytes = (...v: number[]) => new Uint8Array(v);

describe("base64 conversions", () => {
  it.each([
    ["empty", bytes(), ""],
    ["one byte pads twice", bytes(0x66), "Zg=="],
    ["two bytes pad once", bytes(0x66, 0x6f), "Zm8="],
    ["three bytes", bytes(0x66, 0x6f, 0x6f), "Zm9v"],
    ["high bytes use + and /", bytes(0xfb, 0xff, 0xbf), "+/+/"],
    ["NUL and 0xff", bytes(0x00, 0xff), "AP8="],
  ])("bytes to base64: %s", (_name, input, text) => {
    expect(bytesToBase64(input)).toBe(text);
    expect(base64ToBytes(text)).toEqual(input);
    expect(base64ToBytesFallback(text)).toEqual(input);
    // Into the middle of a larger array: only the decoded bytes change.
    const into = new Uint8Array(input.length + 3).fill(0xee);
    expect(base64DecodeInto(text, into.subarray(1))).toBe(input.length);
    expect(into).toEqual(bytes(0xee, ...input, 0xee, 0xee));
  });

  it("round-trips arrays larger than one text chunk byte-exact", () => {
    const big = new Uint8Array(3 * 32768 + 7);
    for (let i = 0; i < big.length; i++) big[i] = (i * 131 + (i >> 8)) & 0xff;
    const text = bytesToBase64(big);
    expect(text.length).toBe(4 * Math.ceil(big.length / 3));
    // Buffer.equals, not toEqual: a deep comparison of 98 K elements one by one takes seconds
    // on a loaded machine.
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(big))).toBe(true);
    expect(Buffer.from(text, "base64").equals(Buffer.from(big))).toBe(true);
  });

  it.each([
    ["ASCII", "ls -la\r", "bHMgLWxhDQ=="],
    ["two-byte UTF-8", "é", "w6k="],
    ["three-byte UTF-8", "€", "4oKs"],
    ["four-byte UTF-8 (surrogate pair)", "😀", "8J+YgA=="],
  ])("text to base64 encodes UTF-8 bytes: %s", (_name, text, b64) => {
    expect(textToBase64(text)).toBe(b64);
  });

  it("raw text keeps the low eight bits of each character", () => {
    expect(rawTextToBytes("\x1b[M #!")).toEqual(bytes(0x1b, 0x5b, 0x4d, 0x20, 0x23, 0x21));
    expect(rawTextToBytes("\u00ff\u0141")).toEqual(bytes(0xff, 0x41));
  });

  it("refuses text that is not base64", () => {
    expect(() => base64ToBytes("a$b=")).toThrow();
    expect(() => base64DecodeInto("a$b=", new Uint8Array(3))).toThrow();
  });
});
