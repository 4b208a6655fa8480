import { describe, expect, it } from "vitest";
import { meterLevel, monitorReading, parseQuickConnect, tabEnvironment, tabTitle, uptimeText, type HostStats } from "./bars";
import type { PaneSpec } from "./tabs";

const pane = (environment?: string, title = "t"): PaneSpec => ({ key: `pane-${title}`, kind: "ssh", title, environment });

describe("quick connect", () => {
  it.each([
    ["root@10.0.0.5:2222", { username: "root", host: "10.0.0.5", port: 2222 }],
    ["  ops@web-1.example.org ", { username: "ops", host: "web-1.example.org", port: 22 }],
    ["a@[::1]:22", { username: "a", host: "[::1]", port: 22 }],
    ["root@10.0.0.5:70000", null],
    ["root@10.0.0.5:0", null],
    ["web-1", null],
    ["root@host name", null],
    ["env:prod", null],
  ])("%j", (text, parsed) => {
    expect(parseQuickConnect(text)).toEqual(parsed);
  });
});

describe("tab environment and title", () => {
  it.each([
    [["DEV", "PROD"], [], "PROD"],
    [["TEST", "UAT"], [], "UAT"],
    [["OPS", "DEV"], [{ label: "OPS", productionLike: false }], "DEV"],
    [["OPS", "DEV"], [{ label: "OPS", productionLike: true }], "OPS"],
    [[undefined, "STAGING"], [], "STAGING"],
    [[undefined], [], undefined],
  ])("%j with %j shows %j", (envs, defs, shown) => {
    expect(tabEnvironment(envs.map((e) => pane(e)), defs)).toBe(shown);
  });

  it("a tab of three panes is titled after its first with +2", () => {
    expect(tabTitle({ key: "tab-1", direction: "row", activePane: "x", panes: [pane("DEV", "web"), pane(), pane()] })).toBe("web +2");
  });
});

describe("host monitor reading", () => {
  const sample = (cpuBusy: number, cpuTotal: number, extra: Partial<HostStats> = {}): HostStats => ({
    supported: true,
    cpuBusy,
    cpuTotal,
    cpus: 4,
    memTotalKb: 1000,
    memAvailableKb: 250,
    diskTotalKb: 200,
    diskUsedKb: 179,
    uptimeSecs: 90061,
    responseMs: 12,
    ...extra,
  });

  it("the first sample has no CPU figure, the second one has", () => {
    expect(monitorReading(sample(10, 100), null)).toEqual({ supported: true, cpu: null, memory: 75, disk: 90, responseMs: 12, uptime: "1 d 1 h" });
    expect(monitorReading(sample(40, 200), sample(10, 100)).cpu).toBe(30);
    // A reply that arrived after a newer one compares with it: no figure.
    expect(monitorReading(sample(10, 100), sample(40, 200)).cpu).toBeNull();
  });

  it.each([
    [3599, "59 min"],
    [3600, "1 h 0 min"],
    [86399, "23 h 59 min"],
    [0, "0 min"],
  ])("uptime %i s is %j", (secs, text) => expect(uptimeText(secs)).toBe(text));

  it.each([
    [79, "ok"],
    [80, "warn"],
    [89, "warn"],
    [90, "high"],
    [null, "ok"],
  ])("meter %j is %s", (v, level) => expect(meterLevel(v)).toBe(level));

  it("a zero whole gives no percentage", () => {
    expect(monitorReading(sample(0, 0, { memTotalKb: 0, diskTotalKb: 0 }), null)).toMatchObject({ memory: null, disk: null });
  });
});
