// Shared by both pages: the output to render, and a pump that hands it over
// one message per task, as a socket's messages arrive.
import "@xterm/xterm/css/xterm.css";

export const TOTAL = Number(new URLSearchParams(location.search).get("mib") ?? "64") * 1024 * 1024;
export const CHUNK = 64 * 1024;

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/** 64-character base64-looking lines ending in CR LF, from a fixed seed. */
export function makeChunks(): Uint8Array[] {
  const chunks: Uint8Array[] = [];
  let seed = 12345;
  for (let done = 0; done < TOTAL; done += CHUNK) {
    const c = new Uint8Array(Math.min(CHUNK, TOTAL - done));
    for (let i = 0; i < c.length; i++) {
      if (i % 66 === 64) c[i] = 13;
      else if (i % 66 === 65) c[i] = 10;
      else {
        seed = (seed * 1103515245 + 12345) >>> 0;
        c[i] = ALPHABET.charCodeAt(seed >>> 26);
      }
    }
    chunks.push(c);
  }
  return chunks;
}

/** Calls each(i) for i = 0..n-1, one per task. */
export function pump(n: number, each: (i: number) => void, done: () => void): void {
  const ch = new MessageChannel();
  let i = 0;
  ch.port1.onmessage = () => {
    each(i++);
    if (i < n) ch.port2.postMessage(0);
    else done();
  };
  ch.port2.postMessage(0);
}

declare global {
  interface Window {
    runBench: () => Promise<number>;
  }
}
