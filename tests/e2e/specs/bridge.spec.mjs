// The page's connection to the core, from the page in Chromium: what one connection carries and
// what keeps it up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { withCore, withPage, openPage } from "../harness.mjs";

/** An asciicast recording of at least `bytes` bytes: a header and one output line after another. */
function largeRecording(bytes) {
  const lines = [JSON.stringify({ version: 2, width: 80, height: 24, title: "large" })];
  let size = lines[0].length + 1;
  for (let i = 0; size < bytes; i++) {
    const line = JSON.stringify([i / 1000, "o", `line ${i} "quoted" ${"x".repeat(1000)}\r\n`]);
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join("\n") + "\n";
}

test("a reply larger than the output queue reaches the page whole on the same connection", () =>
  withCore((core) =>
    withPage(core, async (page) => {
      // 12 MB: three times the bytes the bridge queues for the page before senders wait, and
      // well inside the 50 MB a recording may have.
      const folder = join(core.dataDir, "session-logs");
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      const path = join(folder, "large.cast");
      const text = largeRecording(12 * 1024 * 1024);
      writeFileSync(path, text, { mode: 0o600 });
      const call = await openPage(core, page);
      const read = await call("recording_read", { path });
      assert.equal(read.ok, true, JSON.stringify(read.error));
      assert.equal(read.value.length, text.length);
      assert.equal(read.value, text);
      assert.equal((await call("app_info")).ok, true);
      const log = core.log();
      assert.doesNotMatch(log, /page disconnected reason=/);
      assert.equal(log.match(/page connected/g).length, 1, log);
    }),
  ));
