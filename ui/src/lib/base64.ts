// Base64 conversions for terminal bytes. Every part of the page that moves
// terminal bytes to or from the core uses these functions.

/** Bytes are turned into text this many at a time, so that a large array
 *  never exceeds the engine's limit on call arguments. */
const TEXT_CHUNK = 32768;

type Base64Native = {
  fromBase64?: (text: string) => Uint8Array;
};
type Base64IntoNative = {
  setFromBase64?: (this: Uint8Array, text: string) => { read: number; written: number };
};

/** Standard base64 with padding of a byte array. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += TEXT_CHUNK) {
    const part = bytes.subarray(i, Math.min(i + TEXT_CHUNK, bytes.length));
    binary += String.fromCharCode.apply(null, part as unknown as number[]);
  }
  return btoa(binary);
}

/** atob, then one byte per character. */
function base64ToBytesAtob(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
/** Character code -> six bits, 255 for anything outside the alphabet. */
const DECODE = (() => {
  const t = new Uint8Array(256).fill(255);
  for (let i = 0; i < 64; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

/** A table decoder, four characters at a time. Strict like atob on what the
 *  core sends: a length that is a multiple of four, padding only at the end. */
function base64ToBytesTable(text: string): Uint8Array {
  const n = text.length;
  if (n % 4 !== 0) throw new SyntaxError("base64: length is not a multiple of four");
  let pad = 0;
  if (n > 0 && text.charCodeAt(n - 1) === 61) pad = text.charCodeAt(n - 2) === 61 ? 2 : 1;
  const out = new Uint8Array((n / 4) * 3 - pad);
  const full = pad ? n - 4 : n;
  let o = 0;
  let bad = 0;
  for (let i = 0; i < full; i += 4) {
    const a = DECODE[text.charCodeAt(i) & 255] | (text.charCodeAt(i) >> 8);
    const b = DECODE[text.charCodeAt(i + 1) & 255] | (text.charCodeAt(i + 1) >> 8);
    const c = DECODE[text.charCodeAt(i + 2) & 255] | (text.charCodeAt(i + 2) >> 8);
    const d = DECODE[text.charCodeAt(i + 3) & 255] | (text.charCodeAt(i + 3) >> 8);
    bad |= a | b | c | d;
    out[o++] = (a << 2) | (b >> 4);
    out[o++] = ((b & 15) << 4) | (c >> 2);
    out[o++] = ((c & 3) << 6) | d;
  }
  if (pad) {
    const i = n - 4;
    const a = DECODE[text.charCodeAt(i) & 255] | (text.charCodeAt(i) >> 8);
    const b = DECODE[text.charCodeAt(i + 1) & 255] | (text.charCodeAt(i + 1) >> 8);
    const c = pad === 1 ? DECODE[text.charCodeAt(i + 2) & 255] | (text.charCodeAt(i + 2) >> 8) : 0;
    bad |= a | b | c;
    out[o++] = (a << 2) | (b >> 4);
    if (pad === 1) out[o++] = ((b & 15) << 4) | (c >> 2);
  }
  if (bad & ~63) throw new SyntaxError("base64: a character outside the alphabet");
  return out;
}

const nativeFromBase64 = (Uint8Array as unknown as Base64Native).fromBase64;

/** The inverse of bytesToBase64, for the data of output messages. Throws on
 *  text that is not base64. The engine's own decoder where it has one: on
 *  recorded output frames (bench/page_output) it decoded 617 MB/s in Chromium
 *  and 1688 MB/s in WebKitGTK, against 226 / 635 for the table decoder and
 *  163 / 218 for atob; both engines we run in have it. Elsewhere atob. */
export function base64ToBytes(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64.call(Uint8Array, text);
  return base64ToBytesAtob(text);
}

const nativeSetFromBase64 = (Uint8Array.prototype as unknown as Base64IntoNative).setFromBase64;

/** The most bytes a base64 text can decode to: three per four characters, a
 *  last partial group counted whole. */
export function base64MaxBytes(text: string): number {
  return Math.ceil(text.length / 4) * 3;
}

/** base64ToBytes into a given array rather than a new one: decodes text into
 *  `into` from its start and returns how many bytes it wrote. `into` must have
 *  room for base64MaxBytes(text). Accepts and refuses exactly what
 *  base64ToBytes does; on text it refuses it throws, and whatever it wrote to
 *  `into` by then is to be ignored. The engine's own decoder where it has one:
 *  on 8 MB of recorded output frames (bench/page_output) a new array for each
 *  frame took 48-85 ms in Chromium and 40-47 ms in WebKitGTK, decoding into
 *  one array 2-3 and 4-7 ms. */
export function base64DecodeInto(text: string, into: Uint8Array): number {
  if (into.length < base64MaxBytes(text)) throw new RangeError("base64: no room for the decoded bytes");
  if (nativeSetFromBase64) return nativeSetFromBase64.call(into, text).written;
  const binary = atob(text);
  for (let i = 0; i < binary.length; i++) into[i] = binary.charCodeAt(i);
  return binary.length;
}

/** Exposed so the portable paths stay tested (and measured) where the engine
 *  has a native decoder. */
export const base64ToBytesFallback = base64ToBytesAtob;
export const base64ToBytesByTable = base64ToBytesTable;

const encoder = new TextEncoder();

/** The UTF-8 bytes of a text, in base64. */
export function textToBase64(text: string): string {
  return bytesToBase64(encoder.encode(text));
}

/** One byte per character: the low eight bits of its code. For input that
 *  the terminal reports as raw bytes. */
export function rawTextToBytes(text: string): Uint8Array {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 0xff;
  return out;
}
