import { describe, expect, it } from "vitest";
import {
  closePane,
  closeTab,
  focusPane,
  KeyCounter,
  openTab,
  type PaneDraft,
  parseStored,
  restore,
  split,
  type TabsState,
  toStored,
} from "./tabs";

const ssh = (title: string, profileId = `p-${title}`): PaneDraft => ({ kind: "ssh", title, profileId, environment: "PROD" });
const empty: TabsState = { tabs: [], activeTab: null };

function withTabs(n: number, keys = new KeyCounter()) {
  let s = empty;
  for (let i = 0; i < n; i++) s = openTab(s, ssh(`t${i}`), keys);
  return { s, keys };
}

describe("tab and pane keys", () => {
  it("come from one counter, pane first: pane-1 in tab-2", () => {
    const { s } = withTabs(2);
    expect(s.tabs.map((t) => [t.key, t.panes[0].key])).toEqual([
      ["tab-2", "pane-1"],
      ["tab-4", "pane-3"],
    ]);
    expect(s.activeTab).toBe("tab-4");
  });
});

describe("split", () => {
  it.each([
    // name, splits in order, expected direction, pane count
    ["down on one pane makes a column", ["column"], "column", 2],
    ["a later right split keeps the column", ["column", "row"], "column", 3],
    ["right then down stays a row", ["row", "column", "column"], "row", 4],
    ["a fifth pane is never added", ["row", "row", "row", "row", "column"], "row", 4],
  ] as const)("%s", (_n, dirs, direction, count) => {
    let { s, keys } = withTabs(1);
    for (const d of dirs) s = split(s, d, keys);
    expect(s.tabs[0].direction).toBe(direction);
    expect(s.tabs[0].panes.length).toBe(count);
  });

  it("inserts a copy right after the active pane and makes it active", () => {
    let { s, keys } = withTabs(1);
    s = split(s, "row", keys); // panes: 1, 3
    s = focusPane(s, s.tabs[0].key, "pane-1");
    s = split(s, "row", keys); // panes: 1, 4, 3
    expect(s.tabs[0].panes.map((p) => p.key)).toEqual(["pane-1", "pane-4", "pane-3"]);
    expect(s.tabs[0].activePane).toBe("pane-4");
    expect(s.tabs[0].panes[1]).toMatchObject({ kind: "ssh", title: "t0", profileId: "p-t0", environment: "PROD" });
  });

  it("does nothing without an active tab", () => {
    expect(split(empty, "row", new KeyCounter())).toBe(empty);
  });
});

describe("closing", () => {
  it.each([
    // name, tab count, index of the active tab, index closed, expected active index after (null: none)
    ["active last of three activates the new last", 3, 2, 2, 1],
    ["active middle activates the tab that took its place", 3, 1, 1, 1],
    ["inactive tab leaves the active one", 3, 0, 2, 0],
    ["only tab leaves none", 1, 0, 0, null],
  ])("tab: %s", (_n, count, active, closed, after) => {
    const { s } = withTabs(count);
    const keys = s.tabs.map((t) => t.key);
    const next = closeTab({ ...s, activeTab: keys[active] }, keys[closed]);
    const remaining = keys.filter((_, i) => i !== closed);
    expect(next.tabs.map((t) => t.key)).toEqual(remaining);
    expect(next.activeTab).toBe(after === null ? null : remaining[after]);
  });

  it.each([
    // name, active index, closed index, expected active index among the rest
    ["active middle pane: the next takes over", 1, 1, 1],
    ["active last pane: the new last takes over", 2, 2, 1],
    ["inactive pane keeps the active", 0, 2, 0],
  ])("pane: %s", (_n, active, closed, after) => {
    let { s, keys } = withTabs(1);
    s = split(split(s, "row", keys), "row", keys);
    const tab = s.tabs[0];
    const paneKeysList = tab.panes.map((p) => p.key);
    s = focusPane(s, tab.key, paneKeysList[active]);
    s = closePane(s, tab.key, paneKeysList[closed]);
    const rest = paneKeysList.filter((_, i) => i !== closed);
    expect(s.tabs[0].panes.map((p) => p.key)).toEqual(rest);
    expect(s.tabs[0].activePane).toBe(rest[after]);
  });

  it("closing the last pane closes its tab", () => {
    const { s } = withTabs(2);
    const next = closePane(s, s.tabs[1].key, s.tabs[1].panes[0].key);
    expect(next.tabs.length).toBe(1);
    expect(next.activeTab).toBe(s.tabs[0].key);
  });
});

describe("stored tab list", () => {
  it("leaves keys and absent values out", () => {
    let { s, keys } = withTabs(1);
    s = split(s, "column", keys);
    s = openTab(s, { kind: "local", title: "bash", shellId: "bash" }, keys);
    expect(toStored(s.tabs)).toEqual([
      { direction: "column", panes: [ssh("t0"), ssh("t0")] },
      { direction: "row", panes: [{ kind: "local", title: "bash", shellId: "bash" }] },
    ]);
  });

  it.each([
    ["absent", null, 0],
    ["not JSON", "{", 0],
    ["not an array", '{"panes":[]}', 0],
    ["elements that are not tabs dropped", '[1, null, {"panes": 3}, {"panes": [{"kind": "ssh"}]}]', 1],
    ["a tab with an unknown kind dropped whole", '[{"panes": [{"kind": "ssh"}, {"kind": "rdp"}]}]', 0],
  ])("parse %s", (_n, text, count) => {
    expect(parseStored(text).length).toBe(count);
  });

  it("restores the panes that can still open, with new keys", () => {
    const stored = parseStored(
      JSON.stringify([
        { direction: "column", panes: [ssh("gone", "p-deleted"), ssh("kept", "p-kept"), { kind: "local", title: "sh", shellId: "sh" }] },
        { direction: "row", panes: [ssh("only-deleted", "p-deleted")] },
        { direction: "row", panes: [{ kind: "local", title: "x", shellId: "" }, { kind: "serial", title: "s", serial: { port: "/dev/ttyS0" } }] },
        { direction: "row", panes: [{ kind: "telnet", title: "t", telnet: { host: "" } }] },
      ]),
    );
    const keys = new KeyCounter();
    const before = withTabs(1, keys).s;
    const s = restore(before, stored, new Set(["p-kept"]), keys);
    expect(s.tabs.length).toBe(3);
    const [, a, b] = s.tabs;
    expect(a.direction).toBe("column");
    expect(a.panes.map((p) => p.title)).toEqual(["kept", "sh"]);
    expect(a.activePane).toBe(a.panes[0].key);
    expect(b.panes.map((p) => p.kind)).toEqual(["serial"]);
    expect(s.activeTab).toBe(a.key);
    const all = s.tabs.flatMap((t) => [t.key, ...t.panes.map((p) => p.key)]);
    expect(new Set(all).size).toBe(all.length);
  });

  it("restoring nothing keeps the state", () => {
    const s = withTabs(1).s;
    expect(restore(s, [], new Set(), new KeyCounter())).toBe(s);
  });
});
