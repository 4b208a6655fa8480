import { describe, expect, it } from "vitest";
import { environmentCounts } from "../frame/Dashboard";
import { connectedSessions, connectPane } from "../frame/OpsDialogs";
import { groupProfiles } from "../shared";
import type { Profile } from "../terminal/types";
import { readRemembered, SERIAL_DEFAULTS, TELNET_DEFAULTS, telnetError } from "./ConnectDialog";
import { addRun, MAX_RUNS, runLabel } from "./NetworkToolsDialog";

describe("the connect dialog's remembered values and Telnet check", () => {
  it.each([
    [null, SERIAL_DEFAULTS, TELNET_DEFAULTS],
    ["not json", SERIAL_DEFAULTS, TELNET_DEFAULTS],
    ["[1]", SERIAL_DEFAULTS, TELNET_DEFAULTS],
    ['{"serial":{"port":" COM3 ","baudRate":"fast"},"telnet":{"host":"sw1","port":null}}', { ...SERIAL_DEFAULTS, port: " COM3 " }, { host: "sw1", port: 23 }],
  ])("stored %s", (text, serial, telnet) => {
    expect(readRemembered(text)).toEqual({ serial, telnet });
  });

  it.each([
    [{ host: "  ", port: 23 }, "Enter a host name or IP address."],
    [{ host: "root@sw1", port: 23 }, "Enter only a host name or IP address."],
    [{ host: "sw1/x", port: 23 }, "Enter only a host name or IP address."],
    [{ host: "a b", port: 23 }, "Enter only a host name or IP address."],
    [{ host: "a".repeat(254), port: 23 }, "Enter only a host name or IP address."],
    [{ host: "sw1", port: Number.NaN }, "The port must be between 1 and 65535."],
    [{ host: "sw1", port: 0 }, "The port must be between 1 and 65535."],
    [{ host: "sw1", port: 23.5 }, "The port must be between 1 and 65535."],
    [{ host: " 10.0.0.1 ", port: 2323 }, null],
  ])("%o", (target, want) => expect(telnetError(target)).toBe(want));

  it("opens a serial tab titled by its port line and a Telnet tab by its host", () => {
    expect(connectPane({ kind: "serial", serial: { ...SERIAL_DEFAULTS, port: "COM3" } }).title).toBe("COM3 · 9600 8N1");
    expect(connectPane({ kind: "serial", serial: { ...SERIAL_DEFAULTS, port: "/dev/ttyS1", parity: "odd", dataBits: 7, stopBits: 2 } }).title).toBe(
      "/dev/ttyS1 · 9600 7O2",
    );
    expect(connectPane({ kind: "telnet", telnet: { host: "sw1", port: 23 } })).toEqual({ kind: "telnet", title: "sw1 (Telnet)", telnet: { host: "sw1", port: 23 } });
  });
});

describe("network tool runs", () => {
  it("labels by tool, trimmed host and the port of a port check", () => {
    expect(runLabel("ping", "  db1 ", 443)).toBe("Ping db1");
    expect(runLabel("portCheck", "db1", 0)).toBe("Port check db1:0");
  });
  it("keeps the newest 20", () => {
    let runs: ReturnType<typeof addRun> = [];
    for (let i = 1; i <= 21; i++) runs = addRun(runs, { key: i, label: `r${i}`, from: "this PC" });
    expect(runs.length).toBe(MAX_RUNS);
    expect([runs[0].key, runs[19].key]).toEqual([21, 2]);
  });
  it("runs from READY SSH panes only, in tab and pane order", () => {
    const pane = (key: string, kind: "ssh" | "local", title: string) => ({ key, kind, title, environment: "PROD" });
    const tabs = [
      { key: "t1", direction: "row" as const, activePane: "a", panes: [pane("a", "ssh", "web-1"), pane("b", "local", "sh")] },
      { key: "t2", direction: "row" as const, activePane: "c", panes: [pane("c", "ssh", "db-1"), pane("d", "ssh", "lb-1")] },
    ];
    const statuses = { a: { state: "READY", sessionId: "s-a" }, b: { state: "READY", sessionId: "s-b" }, c: { state: "CONNECTING" }, d: { state: "READY", sessionId: "s-d" } };
    expect(connectedSessions(tabs, statuses)).toEqual([
      { sessionId: "s-a", title: "web-1", environment: "PROD" },
      { sessionId: "s-d", title: "lb-1", environment: "PROD" },
    ]);
  });
});

describe("the start page's environment counts", () => {
  const profile = (name: string, environment: string, group: string | null) => ({ id: name, name, environment, group, tags: [] }) as unknown as Profile;
  it("four PROD profiles over two projects give one PROD row of 4, in the tree's order", () => {
    const list = [profile("a", "PROD", "Shop"), profile("b", "DEV", "Shop"), profile("c", "PROD", "Shop/db"), profile("d", "PROD", "Infra"), profile("e", "PROD", null)];
    expect(environmentCounts(groupProfiles(list, []))).toEqual([
      { env: "PROD", count: 4 },
      { env: "DEV", count: 1 },
    ]);
  });
});
