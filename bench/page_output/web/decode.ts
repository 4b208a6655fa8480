// The page's base64 decoders on the recorded frames' data: atob with a
// charCodeAt loop, a table decoder, and the engine's Uint8Array.fromBase64
// where it has one. MB/s of decoded bytes, best of three; every decoder's
// result is checked against the first.
import { base64ToBytesByTable, base64ToBytesFallback } from "../../../ui/src/lib/base64";
import { loadFrames, reportWhenAsked } from "./common";

type Native = { fromBase64?: (t: string) => Uint8Array };

window.runBench = async () => {
  const texts = (await loadFrames()).map((f) => JSON.parse(f).data.data as string);
  const native = (Uint8Array as unknown as Native).fromBase64;
  const decoders: Record<string, (t: string) => Uint8Array> = {
    atob: base64ToBytesFallback,
    table: base64ToBytesByTable,
  };
  if (native) decoders.fromBase64 = (t) => native.call(Uint8Array, t);
  const reference = texts.map((t) => base64ToBytesFallback(t));
  const bytes = reference.reduce((n, b) => n + b.length, 0);
  const result: Record<string, number> = {};
  for (const [name, decode] of Object.entries(decoders)) {
    texts.forEach((t, i) => {
      const got = decode(t);
      if (got.length !== reference[i].length || got.some((v, j) => v !== reference[i][j]))
        throw new Error(`${name} decodes frame ${i} wrongly`);
    });
    let best = Infinity;
    for (let r = 0; r < 3; r++) {
      const start = performance.now();
      let check = 0;
      for (const t of texts) check += decode(t)[7] ?? 0;
      best = Math.min(best, performance.now() - start);
      if (check < 0) throw new Error("unreachable");
    }
    result[name] = bytes / 1e6 / (best / 1000);
  }
  return result;
};
reportWhenAsked(() => window.runBench());
