// Rules of the top bar, the tab strip and the status bar: quick connect, the tab's environment,
// colour and title, and the host monitor's reading.
import { DEFAULT_ENVIRONMENTS, type EnvironmentDef, isConnectingState, isProductionLike } from "../shared";
import type { PaneSpec, PaneStatus, TerminalTab } from "./tabs";

export interface QuickConnect {
  username: string;
  host: string;
  port: number;
}

const QUICK = /^([A-Za-z0-9._-]+)@([A-Za-z0-9.-]+|\[[0-9A-Fa-f:]+\])(?::(\d{1,5}))?$/;

/** user@host[:port], or null for text of any other form (it stays a search). */
export function parseQuickConnect(text: string): QuickConnect | null {
  const m = QUICK.exec(text.trim());
  if (!m) return null;
  const port = m[3] === undefined ? 22 : Number(m[3]);
  if (port < 1 || port > 65535) return null;
  return { username: m[1], host: m[2], port };
}

function defaultRank(label: string): number {
  const at = (DEFAULT_ENVIRONMENTS as readonly string[]).indexOf(label);
  return at < 0 ? DEFAULT_ENVIRONMENTS.length : at;
}

/** The environment a tab shows: the first production-like one of its panes, else the one of
 *  lowest default rank (custom labels after the defaults, ties in pane order). */
export function tabEnvironment(panes: PaneSpec[], environments: EnvironmentDef[]): string | undefined {
  const labels = panes.map((p) => p.environment).filter((e): e is string => typeof e === "string" && e !== "");
  const prod = labels.find((l) => isProductionLike(l, environments));
  if (prod !== undefined) return prod;
  let best: string | undefined;
  for (const l of labels) if (best === undefined || defaultRank(l) < defaultRank(best)) best = l;
  return best;
}

export function tabColour(env: string | undefined, environments: EnvironmentDef[]): string {
  if (env === undefined) return "var(--mvk-text-faint)";
  const def = environments.find((d) => d.label === env);
  if (def && typeof def.color === "string") return def.color;
  if ((DEFAULT_ENVIRONMENTS as readonly string[]).includes(env)) return `var(--env-${env.toLowerCase()}-bg)`;
  return "var(--mvk-text-faint)";
}

export function tabTitle(tab: TerminalTab): string {
  const first = tab.panes[0]?.title ?? "";
  return tab.panes.length > 1 ? `${first} +${tab.panes.length - 1}` : first;
}

export function stateDotClass(state: string): string {
  if (state === "READY") return "state-dot ready";
  if (state === "FAILED") return "state-dot failed";
  if (isConnectingState(state)) return "state-dot connecting";
  return "state-dot";
}

// ---- host monitor ----

export interface HostStats {
  supported: boolean;
  cpuBusy: number;
  cpuTotal: number;
  cpus: number;
  memTotalKb: number;
  memAvailableKb: number;
  diskTotalKb: number;
  diskUsedKb: number;
  uptimeSecs: number;
  responseMs: number;
}

export interface MonitorReading {
  supported: boolean;
  cpu: number | null;
  memory: number | null;
  disk: number | null;
  responseMs: number;
  uptime: string;
}

export function percent(part: number, whole: number): number | null {
  if (!(whole > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((part / whole) * 100)));
}

export function uptimeText(secs: number): string {
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

/** The reading of a sample, its CPU figure from the previous sample of the same session. */
export function monitorReading(sample: HostStats, previous: HostStats | null): MonitorReading {
  const dTotal = previous ? sample.cpuTotal - previous.cpuTotal : 0;
  return {
    supported: sample.supported,
    cpu: previous && dTotal > 0 ? percent(sample.cpuBusy - previous.cpuBusy, dTotal) : null,
    memory: percent(sample.memTotalKb - sample.memAvailableKb, sample.memTotalKb),
    disk: percent(sample.diskUsedKb, sample.diskTotalKb),
    responseMs: sample.responseMs,
    uptime: uptimeText(sample.uptimeSecs),
  };
}

export function meterLevel(value: number | null): "ok" | "warn" | "high" {
  if (value === null || value < 80) return "ok";
  return value < 90 ? "warn" : "high";
}

export function activeStatus(tab: TerminalTab, statuses: Record<string, PaneStatus>): PaneStatus {
  const pane = tab.panes.find((p) => p.key === tab.activePane) ?? tab.panes[0];
  return (pane && statuses[pane.key]) ?? { state: "DISCONNECTED" };
}
