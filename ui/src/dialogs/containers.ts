// The containers dialog's rules that need no screen: row filters, status dots, pod ages, short
// container ids and the command target of a selection.

export interface ContainerProbe {
  docker: boolean;
  kubeCli: string | null;
  contexts: string[];
  currentContext: string | null;
}

export interface PodSummary {
  namespace: string;
  name: string;
  status: string;
  ready: string;
  healthy: boolean;
  restarts: number;
  created: string;
  node: string | null;
  containers: string[];
}

export interface ContainerSummary {
  id: string;
  name: string;
  image: string;
  status: string;
  state: string;
  ports: string;
}

export interface ContainerList {
  pods: PodSummary[];
  containers: ContainerSummary[];
  namespaces: string[];
  error: string | null;
}

export type Runtime = "kubernetes" | "docker";

export interface ContainerTarget {
  runtime: Runtime;
  name: string;
  namespace?: string;
  cli?: string | null;
  container?: string | null;
  context?: string | null;
}

export const EMPTY_LIST: ContainerList = Object.freeze({ pods: [], containers: [], namespaces: [], error: null }) as ContainerList;

export const podKey = (p: PodSummary) => `${p.namespace}/${p.name}`;

/** Whether every white-space separated piece of the filter is in the row's text. */
function matches(text: string, filter: string): boolean {
  const pieces = filter.toLowerCase().split(/\s+/).filter((p) => p !== "");
  const hay = text.toLowerCase();
  return pieces.every((p) => hay.includes(p));
}

export function filterPods(pods: PodSummary[], filter: string): PodSummary[] {
  return pods.filter((p) => matches([p.name, p.namespace, p.status, p.node ?? ""].join(" "), filter));
}

export function filterContainers(list: ContainerSummary[], filter: string): ContainerSummary[] {
  return list.filter((c) => matches([c.name, c.image, c.state, c.status, c.id].join(" "), filter));
}

export type Dot = "ct-ok" | "ct-warn" | "ct-bad";

const WAITING_POD_STATES = ["Pending", "ContainerCreating", "PodInitializing", "Terminating", "Running"];

export function podDot(p: PodSummary): Dot {
  if (p.healthy) return "ct-ok";
  return WAITING_POD_STATES.includes(p.status) ? "ct-warn" : "ct-bad";
}

export function containerDot(c: ContainerSummary): Dot {
  if (c.state === "running") return c.status.includes("unhealthy") ? "ct-bad" : "ct-ok";
  if ((c.state === "exited" && c.status.startsWith("Exited (0)")) || c.state === "paused" || c.state === "created") return "ct-warn";
  return "ct-bad";
}

/** A pod's age as the cluster tools write it: 90s, 90m, 3h, 2d; empty when unreadable. */
export function podAge(created: string, nowMs: number): string {
  const at = Date.parse(created);
  if (Number.isNaN(at)) return "";
  const s = Math.max(0, Math.floor((nowMs - at) / 1000));
  if (s < 120) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 120) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h}h`;
  return `${Math.floor(h / 24)}d`;
}

export function shortId(id: string): string {
  return id.replace(/^sha256:/, "").slice(0, 12);
}

/** What a failed listing means in plain words, where the tool's own output says it beyond doubt:
 *  kubectl's "connection refused" from the cluster address, docker's "Cannot connect to the
 *  Docker daemon" and its "permission denied" on the engine's socket. Null when the output does
 *  not tell. */
export function listingProblem(runtime: Runtime, error: string): string | null {
  if (runtime === "kubernetes")
    return /connect: connection refused/.test(error)
      ? "kubectl could not reach the cluster: nothing answered at the address it is set up for."
      : null;
  if (/Cannot connect to the Docker daemon/.test(error)) return "Docker is not running on this server: the docker command found no Docker engine to talk to.";
  if (/permission denied while trying to connect to the Docker daemon/.test(error))
    return "This user may not use Docker on this server: access to the Docker socket was denied.";
  return null;
}
