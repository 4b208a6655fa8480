import { describe, expect, it } from "vitest";
import { applyEvent, compareGroups, durationText, type MultiExecHostResult, numberOrFallback, outcomeText, outputText, startView, stopView } from "./results";

const result = (profileId: string, patch: Partial<MultiExecHostResult> = {}): MultiExecHostResult => ({
  profileId,
  ok: true,
  exitCode: 0,
  signal: null,
  error: null,
  stdout: "",
  stderr: "",
  truncated: false,
  durationMs: 5,
  ...patch,
});

describe("one result's texts", () => {
  it.each([
    [{ error: "host key not trusted yet", exitCode: null }, "host key not trusted yet"],
    [{ signal: "KILL", exitCode: null, ok: false }, "killed by signal KILL"],
    [{ exitCode: 3, ok: false }, "exit 3"],
    [{ exitCode: null, ok: false }, "exit ?"],
  ])("%j", (patch, text) => expect(outcomeText(result("a", patch))).toBe(text));

  it.each([
    [999, "999 ms"],
    [1000, "1.0 s"],
    [59949, "59.9 s"],
    [60000, "1 min 0 s"],
    [125600, "2 min 6 s"],
  ])("%d ms reads %s", (ms, text) => expect(durationText(ms)).toBe(text));

  it("the output joins what is there and says when it was cut", () => {
    expect(outputText(result("a", { stdout: "out", stderr: "err" }))).toBe("out\nerr");
    expect(outputText(result("a", { stderr: "err", truncated: true }))).toBe("err\n… output truncated");
    expect(outputText(result("a"))).toBe("(no output)");
    expect(outputText(result("a", { error: "refused", stdout: "x" }))).toBe("refused");
  });
});

describe("Compare outputs", () => {
  it("groups equal outputs whatever their trailing blank lines, largest first, successes before failures", () => {
    const groups = compareGroups([
      result("f1", { ok: false, exitCode: 1, stderr: "boom" }),
      result("a", { stdout: "active\n" }),
      result("b", { stdout: "active\n\n\n" }),
      result("c", { stdout: "inactive" }),
      result("f2", { ok: false, exitCode: 1, stderr: "boom\n" }),
      result("d", { stdout: "other" }),
      result("e", { ok: false, exitCode: 2, stderr: "boom" }),
    ]);
    expect(groups.map((g) => [g.ok, g.profileIds.join(","), g.output])).toEqual([
      [true, "a,b", "active"],
      [false, "f1,f2", "boom"],
      [true, "c", "inactive"],
      [true, "d", "other"],
      [false, "e", "boom"],
    ]);
  });
});

describe("following a run", () => {
  it("batches mark hosts running, results settle them, the summary skips the rest", () => {
    let v = startView(["a", "b", "c"]);
    v = applyEvent(v, { type: "batchStarted", index: 0, total: 2, profileIds: ["a"] });
    expect(v.states).toEqual({ a: "running", b: "pending", c: "pending" });
    v = applyEvent(v, { type: "hostFinished", result: result("a", { ok: false, exitCode: 1 }) });
    v = applyEvent(v, { type: "finished", succeeded: 0, failed: 1, skipped: 2, stopped: true });
    expect(v.states).toEqual({ a: "failed", b: "skipped", c: "skipped" });
    expect(v.summary).toEqual({ succeeded: 0, failed: 1, skipped: 2, stopped: true });
  });

  it("stopping 10 hosts after 4 results, 3 good, counts 3 succeeded, 1 failed, 6 not run", () => {
    const ids = Array.from({ length: 10 }, (_, i) => `p${i}`);
    let v = startView(ids);
    v = applyEvent(v, { type: "batchStarted", index: 0, total: 2, profileIds: ids.slice(0, 5) });
    for (const [i, ok] of [[0, true], [1, true], [2, false], [3, true]] as const) v = applyEvent(v, { type: "hostFinished", result: result(`p${i}`, { ok }) });
    v = stopView(v);
    expect(v.summary).toEqual({ succeeded: 3, failed: 1, skipped: 6, stopped: true });
    expect(v.states.p4).toBe("skipped");
    expect(v.states.p9).toBe("skipped");
  });

  it.each([
    ["", 60, 60],
    ["0", 60, 1],
    ["80", 5, 80],
    ["abc", 5, 5],
  ])("number field %j reads %d", (text, fallback, n) => expect(numberOrFallback(text, fallback)).toBe(n));
});
