// Base64 conversions for terminal bytes. Every part of the page that moves
// terminal bytes to or from the core uses these four functions.

/** Bytes are turned into text this many at a time, so that a large array
 *  never exceeds the engine's limit on call arguments. */
const TEXT_CHUNK = 32768;

type Base64Native = {
  fromBase64?: (text: string) => Uint8Array;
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

function base64ToBytesPortable(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

const nativeFromBase64 = (Uint8Array as unknown as Base64Native).fromBase64;

/** The inverse of bytesToBase64, for the data of output messages. Throws on
 *  text that is not base64. */
export function base64ToBytes(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64.call(Uint8Array, text);
  return base64ToBytesPortable(text);
}

/** Exposed so the portable path stays tested where the engine has a native
 *  decoder. */
export const base64ToBytesFallback = base64ToBytesPortable;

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
