// A MultiExec run as the page follows it: the state of each host, the results as they arrive,
// the texts of one result, and the grouping of identical outputs.

export type MultiExecMode = "parallel" | "sequential" | "canary";

export interface MultiExecHostResult {
  profileId: string;
  ok: boolean;
  exitCode: number | null;
  signal: string | null;
  error: string | null;
  stdout: string;
  stderr: string;
  truncated: boolean;
  durationMs: number;
}

export interface MultiExecSummary {
  succeeded: number;
  failed: number;
  skipped: number;
  stopped: boolean;
}

export type MultiExecEvent =
  | { type: "batchStarted"; index: number; total: number; profileIds: string[] }
  | { type: "hostFinished"; result: MultiExecHostResult }
  | ({ type: "finished" } & MultiExecSummary);

export type HostState = "pending" | "running" | "ok" | "failed" | "skipped";

export interface RunView {
  /** The profiles of the run, in run order. */
  ids: string[];
  states: Record<string, HostState>;
  results: Record<string, MultiExecHostResult>;
  /** Profile ids in the order their results arrived. */
  arrived: string[];
  batch: { index: number; total: number } | null;
  summary: MultiExecSummary | null;
}

export const NO_RUN: RunView = Object.freeze({ ids: [], states: {}, results: {}, arrived: [], batch: null, summary: null }) as RunView;

export function startView(ids: string[]): RunView {
  return { ids, states: Object.fromEntries(ids.map((id) => [id, "pending" as HostState])), results: {}, arrived: [], batch: null, summary: null };
}

const skipWaiting = (states: Record<string, HostState>, also: HostState[]) =>
  Object.fromEntries(Object.entries(states).map(([id, s]) => [id, s === "pending" || also.includes(s) ? "skipped" : s])) as Record<string, HostState>;

/** The view after one message of the run's channel. */
export function applyEvent(view: RunView, ev: MultiExecEvent): RunView {
  switch (ev.type) {
    case "batchStarted": {
      const states = { ...view.states };
      for (const id of ev.profileIds) if (id in states) states[id] = "running";
      return { ...view, states, batch: { index: ev.index, total: ev.total } };
    }
    case "hostFinished": {
      const r = ev.result;
      const arrived = r.profileId in view.results ? view.arrived : [...view.arrived, r.profileId];
      return { ...view, results: { ...view.results, [r.profileId]: r }, arrived, states: { ...view.states, [r.profileId]: r.ok ? "ok" : "failed" } };
    }
    case "finished":
      return {
        ...view,
        summary: { succeeded: ev.succeeded, failed: ev.failed, skipped: ev.skipped, stopped: ev.stopped },
        states: skipWaiting(view.states, []),
      };
  }
}

/** The view after the user stopped the run: the core sends no summary then, so the page
 *  makes one from what arrived. */
export function stopView(view: RunView): RunView {
  const results = Object.values(view.results);
  const succeeded = results.filter((r) => r.ok).length;
  return {
    ...view,
    summary: { succeeded, failed: results.length - succeeded, skipped: view.ids.length - results.length, stopped: true },
    states: skipWaiting(view.states, ["running"]),
  };
}

export function sessionsText(n: number): string {
  return n === 1 ? "1 session" : `${n} sessions`;
}

export function productionText(n: number): string {
  return n === 1 ? "1 production session" : `${n} production sessions`;
}

/** The error, else the signal, else the exit code ("?" when none). */
export function outcomeText(r: MultiExecHostResult): string {
  if (r.error) return r.error;
  if (r.signal) return `killed by signal ${r.signal}`;
  return `exit ${r.exitCode ?? "?"}`;
}

export function durationText(ms: number): string {
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  return `${Math.floor(ms / 60000)} min ${Math.round((ms % 60000) / 1000)} s`;
}

/** What an opened row shows. */
export function outputText(r: MultiExecHostResult): string {
  let out = r.error ? r.error : [r.stdout, r.stderr].filter((t) => t !== "").join("\n") || "(no output)";
  if (r.truncated) out += "\n… output truncated";
  return out;
}

/** The output as Compare outputs judges it: trailing white space does not count. */
export function normalisedOutput(r: MultiExecHostResult): string {
  if (r.error) return r.error;
  return [r.stdout.trimEnd(), r.stderr.trimEnd()].filter((t) => t !== "").join("\n") || "(no output)";
}

export interface OutputGroup {
  ok: boolean;
  outcome: string;
  output: string;
  profileIds: string[];
}

/** Results with the same outcome and output, largest group first, successful before failed,
 *  otherwise in order of arrival. */
export function compareGroups(results: readonly MultiExecHostResult[]): OutputGroup[] {
  const groups = new Map<string, OutputGroup & { at: number }>();
  for (const r of results) {
    const outcome = r.ok ? "ok" : outcomeText(r);
    const output = normalisedOutput(r);
    const key = JSON.stringify([outcome, output]);
    const g = groups.get(key);
    if (g) g.profileIds.push(r.profileId);
    else groups.set(key, { ok: r.ok, outcome, output, profileIds: [r.profileId], at: groups.size });
  }
  return [...groups.values()]
    .sort((a, b) => b.profileIds.length - a.profileIds.length || Number(b.ok) - Number(a.ok) || a.at - b.at)
    .map(({ at: _at, ...g }) => g);
}

/** A number field's value: empty takes the fallback, below the floor becomes the floor. */
export function numberOrFallback(text: string, fallback: number, floor = 1): number {
  if (text.trim() === "") return fallback;
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n)) return fallback;
  return n < floor ? floor : n;
}
