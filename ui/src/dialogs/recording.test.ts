import { describe, expect, it } from "vitest";
import { batchEnd, parseRecording, positionForTime, searchRecording, stripEscapes, timeText } from "./recording";

const cast = (header: unknown, ...lines: unknown[]) => [JSON.stringify(header), ...lines.map((l) => (typeof l === "string" ? l : JSON.stringify(l)))].join("\n");

describe("parseRecording", () => {
  it("refuses other versions and text that is not JSON", () => {
    expect(() => parseRecording('{"version": 1}')).toThrow("Not an asciicast v2 recording.");
    expect(() => parseRecording("[2]")).toThrow("Not an asciicast v2 recording.");
    expect(() => parseRecording("")).toThrow(SyntaxError);
  });

  it.each([
    [{ version: 2 }, 80, 24],
    [{ version: 2, width: 1000, height: 3 }, 500, 5],
    [{ version: 2, width: "120", height: null }, 20, 24],
    [{ version: 2, width: 99.6, height: 40.2 }, 100, 40],
  ])("size of %o", (header, width, height) => {
    const r = parseRecording(cast(header));
    expect([r.width, r.height]).toEqual([width, height]);
  });

  it("cuts pauses to 2 s, keeps only output and skips lines it cannot read", () => {
    const r = parseRecording(
      cast({ version: 2, title: "web-1" }, [1.0, "o", "a"], "not json", [5, "i", "typed"], [61.0, "o", "b"], [61.5, "o", "c"], [60, "o", "d"], [62, "x", "e"], ""),
    );
    expect(r.title).toBe("web-1");
    expect(r.events).toEqual([
      { t: 1, data: "a" },
      { t: 3, data: "b" },
      { t: 3.5, data: "c" },
      { t: 3.5, data: "d" },
    ]);
    expect(r.duration).toBe(3.5);
    expect(timeText(r.duration)).toBe("0:03");
  });

  it("an empty recording lasts 0:00", () => {
    const r = parseRecording(cast({ version: 2 }));
    expect([r.events.length, r.duration, r.title]).toEqual([0, 0, ""]);
  });
});

describe("search", () => {
  it("finds coloured words, shows no escapes and joins lines", () => {
    const r = parseRecording(cast({ version: 2 }, [0.1, "o", "\x1b]0;title\x07ok\r\n"], [0.2, "o", "build \x1b[1;31mERROR\x1b[0m:\r\n disk full"]));
    expect(searchRecording(r, "  error ")).toEqual([{ index: 1, t: 0.2, preview: "build ERROR:  disk full" }]);
    expect(searchRecording(r, "")).toEqual([]);
    expect(stripEscapes("\x1bMx\x1b]8;;http://a\x1b\\y\x1b[?25l")).toBe("xy");
  });

  it("drops DCS, SOS, PM and APC strings whole: to ESC \\, to the next escape, or to CAN or SUB", () => {
    expect(stripEscapes("a\x1bPq#0;2\x1b\\b\x1b_Gf=1\x1b\\c\x1bXs\x1b^p\x1b\\d\x1bPcut\x18e\x1b_never ended")).toBe("abcde");
  });

  it("finds a match that arrived in pieces, at the event it ends in, with what those events show", () => {
    const r = parseRecording(cast({ version: 2 }, [0.1, "o", "$ make\r\nbuild \x1b[1;31mERR"], [0.6, "o", "OR\x1b[0m marker-42\r\n"], [0.7, "o", "$ "]));
    expect(searchRecording(r, "error marker")).toEqual([{ index: 1, t: 0.6, preview: "$ make build ERROR marker-42" }]);
    expect(searchRecording(r, "42 $")).toEqual([{ index: 2, t: 0.7, preview: "OR marker-42 $" }]);
  });

  it("places a match after text that lengthens when lower-cased (İ) at its own event", () => {
    const r = parseRecording(cast({ version: 2 }, [0.1, "o", `${"İ".repeat(12)} needle\r\n`], [0.2, "o", "other output here\r\n"]));
    expect(searchRecording(r, "needle")).toEqual([{ index: 0, t: 0.1, preview: `${"İ".repeat(12)} needle` }]);
    expect(searchRecording(r, "İİ n")).toEqual([{ index: 0, t: 0.1, preview: `${"İ".repeat(12)} needle` }]);
  });

  it("finds a word whose colour escape was split between two events, without the escape's rest", () => {
    const r = parseRecording(cast({ version: 2 }, [0.1, "o", "$ make\r\nbuild \x1b[1;3"], [0.2, "o", "1mERROR\x1b[0m done\r"], [0.3, "o", "\n$ "]));
    expect(searchRecording(r, "build error")).toEqual([{ index: 1, t: 0.2, preview: "$ make build ERROR done" }]);
    expect(searchRecording(r, "done $")).toEqual([{ index: 2, t: 0.3, preview: "ERROR done $" }]);
  });

  it("stops at 200 hits and cuts previews around the match", () => {
    const events = Array.from({ length: 500 }, (_, i) => [i / 100, "o", `${"x".repeat(50)}hit${"y".repeat(50)} ${i}`]);
    const hits = searchRecording(parseRecording(cast({ version: 2 }, ...events)), "HIT");
    expect(hits.length).toBe(200);
    expect(hits[0].preview).toBe(`${"x".repeat(30)}hit${"y".repeat(40)}`);
  });
});

describe("clock and batches", () => {
  it.each([
    [0, "0:00"],
    [-5, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [7325, "2:02:05"],
  ])("%d s reads %s", (s, text) => expect(timeText(s)).toBe(text));

  const events = [0, 0.05, 0.1, 0.3, 0.3, 1].map((t) => ({ t, data: "" }));
  it("positions by time", () => {
    expect([-1, 0, 0.1, 0.2, 0.3, 5].map((t) => positionForTime(events, t))).toEqual([0, 1, 3, 3, 5, 6]);
  });
  it("writes events within 16 ms × speed together", () => {
    expect(batchEnd(events, 0, 1)).toBe(1);
    expect(batchEnd(events, 0, 4)).toBe(2);
    expect(batchEnd(events, 3, 1)).toBe(5);
    expect(batchEnd(events, 5, 8)).toBe(6);
  });
});
