// Tabs, panes and their rules: open, split, close, focus, restore, and the
// stored form of the tab list. Pure functions of the frame's state.

export type PaneKind = "ssh" | "local" | "serial" | "telnet";
export type Direction = "row" | "column";

export interface SerialConfig {
  port: string;
  baudRate: number;
  dataBits: number;
  parity: "none" | "odd" | "even";
  stopBits: number;
  [extra: string]: unknown;
}

export interface TelnetTarget {
  host: string;
  port: number;
  [extra: string]: unknown;
}

export interface PaneSpec {
  key: string;
  kind: PaneKind;
  title: string;
  profileId?: string;
  environment?: string;
  shellId?: string;
  serial?: SerialConfig;
  telnet?: TelnetTarget;
}

export interface TerminalTab {
  key: string;
  panes: PaneSpec[];
  direction: Direction;
  activePane: string;
}

export interface PaneStatus {
  state: string;
  sessionId?: string;
  size?: { cols: number; rows: number };
  failure?: { code: string; message: string; retryable: boolean };
  alert?: string;
}

export const MAX_PANES = 4;
const KINDS: readonly PaneKind[] = ["ssh", "local", "serial", "telnet"];

/** Tab and pane keys: one counter for the life of the page, increased before
 *  each use. */
export class KeyCounter {
  private n = 0;
  next(word: "tab" | "pane"): string {
    this.n += 1;
    return `${word}-${this.n}`;
  }
}

export type PaneDraft = Omit<PaneSpec, "key">;

export interface TabsState {
  tabs: TerminalTab[];
  activeTab: string | null;
}

export function openTab(s: TabsState, draft: PaneDraft, keys: KeyCounter): TabsState {
  const pane: PaneSpec = { ...draft, key: keys.next("pane") };
  const tab: TerminalTab = { key: keys.next("tab"), panes: [pane], direction: "row", activePane: pane.key };
  return { tabs: [...s.tabs, tab], activeTab: tab.key };
}

export function activeTabOf(s: TabsState): TerminalTab | undefined {
  return s.tabs.find((t) => t.key === s.activeTab);
}

export function activePaneOf(tab: TerminalTab | undefined): PaneSpec | undefined {
  if (!tab) return undefined;
  return tab.panes.find((p) => p.key === tab.activePane) ?? tab.panes[0];
}

/** A copy of the active pane after it, at most four panes to a tab. The
 *  direction changes only while the tab has one pane. */
export function split(s: TabsState, direction: Direction, keys: KeyCounter): TabsState {
  const tab = activeTabOf(s);
  const active = activePaneOf(tab);
  if (!tab || !active || tab.panes.length >= MAX_PANES) return s;
  const copy: PaneSpec = { ...active, key: keys.next("pane") };
  const at = tab.panes.findIndex((p) => p.key === tab.activePane);
  const panes = [...tab.panes];
  panes.splice(at < 0 ? 0 : at + 1, 0, copy);
  const next: TerminalTab = {
    ...tab,
    panes,
    activePane: copy.key,
    direction: tab.panes.length === 1 ? direction : tab.direction,
  };
  return { ...s, tabs: s.tabs.map((t) => (t === tab ? next : t)) };
}

/** Removes a tab; the tab now at its place becomes active, else the new last
 *  tab, else none. */
export function closeTab(s: TabsState, tabKey: string): TabsState {
  const at = s.tabs.findIndex((t) => t.key === tabKey);
  if (at < 0) return s;
  const tabs = s.tabs.filter((t) => t.key !== tabKey);
  let activeTab = s.activeTab;
  if (s.activeTab === tabKey) {
    activeTab = tabs.length === 0 ? null : (tabs[at] ?? tabs[tabs.length - 1]).key;
  }
  return { tabs, activeTab };
}

/** Removes a pane; the last pane closes its tab instead. */
export function closePane(s: TabsState, tabKey: string, paneKey: string): TabsState {
  const tab = s.tabs.find((t) => t.key === tabKey);
  if (!tab) return s;
  const at = tab.panes.findIndex((p) => p.key === paneKey);
  if (at < 0) return s;
  if (tab.panes.length === 1) return closeTab(s, tabKey);
  const panes = tab.panes.filter((p) => p.key !== paneKey);
  const activePane = tab.activePane === paneKey ? (panes[at] ?? panes[panes.length - 1]).key : tab.activePane;
  return { ...s, tabs: s.tabs.map((t) => (t === tab ? { ...tab, panes, activePane } : t)) };
}

export function focusPane(s: TabsState, tabKey: string, paneKey: string): TabsState {
  const tab = s.tabs.find((t) => t.key === tabKey);
  if (!tab || tab.activePane === paneKey || !tab.panes.some((p) => p.key === paneKey)) return s;
  return { ...s, tabs: s.tabs.map((t) => (t === tab ? { ...tab, activePane: paneKey } : t)) };
}

/** Every pane key of every tab, for dropping status records. */
export function paneKeys(tabs: TerminalTab[]): Set<string> {
  const keys = new Set<string>();
  for (const t of tabs) for (const p of t.panes) keys.add(p.key);
  return keys;
}

// ---- stored tab list ----

export const OPEN_TABS_KEY = "maravelkin.openTabs.v1";

export interface StoredTab {
  direction: Direction;
  panes: PaneDraft[];
}

const STORED_FIELDS = ["kind", "title", "profileId", "shellId", "environment", "serial", "telnet"] as const;

/** The stored form: direction and panes, absent values left out, no keys. */
export function toStored(tabs: TerminalTab[]): StoredTab[] {
  return tabs.map((t) => ({
    direction: t.direction,
    panes: t.panes.map((p) => {
      const out: Record<string, unknown> = {};
      for (const f of STORED_FIELDS) {
        const v = p[f];
        if (v !== undefined && v !== null) out[f] = v;
      }
      return out as unknown as PaneDraft;
    }),
  }));
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Reads a stored tab list. Anything but a JSON array gives nothing; of its
 *  elements only objects whose panes all have a known kind are kept. */
export function parseStored(text: string | null): StoredTab[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: StoredTab[] = [];
  for (const el of value) {
    if (!isObject(el) || !Array.isArray(el.panes)) continue;
    const panes = el.panes as unknown[];
    if (!panes.every((p) => isObject(p) && KINDS.includes(p.kind as PaneKind))) continue;
    out.push({
      direction: el.direction === "column" ? "column" : "row",
      panes: panes.map((p) => {
        const o = p as Record<string, unknown>;
        return { ...o, title: typeof o.title === "string" ? o.title : "" } as unknown as PaneDraft;
      }),
    });
  }
  return out;
}

function nonEmpty(v: unknown): boolean {
  return typeof v === "string" && v !== "";
}

/** Whether a stored pane can still open with the current profiles. */
export function canRestore(p: PaneDraft, profileIds: ReadonlySet<string>): boolean {
  switch (p.kind) {
    case "ssh":
      return typeof p.profileId === "string" && profileIds.has(p.profileId);
    case "local":
      return nonEmpty(p.shellId);
    case "serial":
      return isObject(p.serial) && nonEmpty(p.serial.port);
    case "telnet":
      return isObject(p.telnet) && nonEmpty(p.telnet.host);
    default:
      return false;
  }
}

/** Appends the stored tabs that still have a pane that can open; the first
 *  of them becomes active. */
export function restore(
  s: TabsState,
  stored: StoredTab[],
  profileIds: ReadonlySet<string>,
  keys: KeyCounter,
): TabsState {
  const made: TerminalTab[] = [];
  for (const st of stored) {
    const panes = st.panes
      .filter((p) => canRestore(p, profileIds))
      .map((p) => ({ ...p, key: keys.next("pane") }) as PaneSpec);
    if (panes.length === 0) continue;
    made.push({ key: keys.next("tab"), panes, direction: st.direction, activePane: panes[0].key });
  }
  if (made.length === 0) return s;
  return { tabs: [...s.tabs, ...made], activeTab: made[0].key };
}

/** Local storage that never throws; an unreadable value counts as absent. */
export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage failures are ignored.
  }
}
