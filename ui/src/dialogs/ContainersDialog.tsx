import { type ReactNode, useEffect, useRef, useState } from "react";
import { api, normaliseError } from "../api";
import { ApprovalField } from "../approval/ApprovalField";
import { type ApprovalGrant } from "../approval/codes";
import { useApprovalPolicy } from "../frame/contexts";
import { EnvBadge } from "../shared";
import {
  type ContainerList,
  type ContainerProbe,
  type ContainerTarget,
  containerDot,
  EMPTY_LIST,
  filterContainers,
  filterPods,
  listingProblem,
  podAge,
  podDot,
  podKey,
  type Runtime,
  shortId,
} from "./containers";
import { Modal } from "./Modal";

/** The pods' or the containers' table: one row an item, then the note shown in place of rows
 *  (`empty`, when there is one), across every column. */
function ListTable({ label, headers, empty, children }: { label: string; headers: string[]; empty: string | null; children: ReactNode }) {
  return (
    <div className="ct-table-wrap">
      <table className="ct-table" aria-label={label}>
        <thead>
          <tr>
            {headers.map((h) => (
              <th key={h}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {children}
          {empty !== null && (
            <tr>
              <td colSpan={headers.length} className="muted">
                {empty}
              </td>
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}

export interface ContainerOrigin {
  sessionId: string;
  title: string;
  environment: string;
  productionLike: boolean;
}

interface Output {
  title: string;
  text: string;
  ok: boolean;
  truncated: boolean;
}

export interface ContainersDialogProps {
  origins: ContainerOrigin[];
  initialSessionId?: string;
  onOpenShell: (sessionId: string, line: string) => void;
  onClose: () => void;
}

const LOG_TAIL = 500;
/** Why a runtime's tab is disabled: its tooltip, and the note under the tabs. */
const KUBE_MISSING = "kubectl (or k3s, microk8s, oc) was not found on this server";
const DOCKER_MISSING = "docker was not found on this server";

/** Pods and containers of a connected server, through the server's own kubectl or docker. */
export function ContainersDialog({ origins, initialSessionId, onOpenShell, onClose }: ContainersDialogProps) {
  const { policy } = useApprovalPolicy();
  const [sessionId, setSessionId] = useState(() =>
    initialSessionId !== undefined && origins.some((o) => o.sessionId === initialSessionId) ? initialSessionId : (origins[0]?.sessionId ?? ""),
  );
  const [probe, setProbe] = useState<ContainerProbe | null>(null);
  const [runtime, setRuntime] = useState<Runtime>("kubernetes");
  const [context, setContext] = useState("");
  const [namespace, setNamespace] = useState("");
  const [list, setList] = useState<ContainerList>(EMPTY_LIST);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [selection, setSelection] = useState<string | null>(null);
  const [container, setContainer] = useState("");
  const [output, setOutput] = useState<Output | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [typed, setTyped] = useState("");
  const [grant, setGrant] = useState<ApprovalGrant | null>(null);
  const [refreshes, setRefreshes] = useState(0);
  const chosen = useRef(sessionId);
  chosen.current = sessionId;

  const origin = origins.find((o) => o.sessionId === sessionId);
  const available = probe !== null && (runtime === "kubernetes" ? probe.kubeCli !== null : probe.docker);
  const kube = runtime === "kubernetes";

  const dropSelection = () => {
    setSelection(null);
    setContainer("");
    setOutput(null);
    setConfirming(false);
    setTyped("");
    setGrant(null);
  };

  // A new server starts over with a new probe.
  useEffect(() => {
    setProbe(null);
    setList(EMPTY_LIST);
    setError(null);
    dropSelection();
    if (sessionId === "") return;
    const asked = sessionId;
    api.probeContainers(asked).then(
      (p: ContainerProbe) => {
        if (chosen.current !== asked) return;
        setProbe(p);
        setRuntime(p.kubeCli !== null ? "kubernetes" : "docker");
        setContext(p.currentContext ?? "");
        setNamespace("");
      },
      (e: unknown) => {
        if (chosen.current === asked) setError(normaliseError(e).message);
      },
    );
  }, [sessionId]);

  // A new runtime, context or namespace loads a new list and drops the selection and the old
  // rows: a row of one cluster must not stay on show, to be chosen, while the context picker
  // already names another (the action would run there).
  useEffect(() => {
    dropSelection();
    setList(EMPTY_LIST);
  }, [sessionId, probe, runtime, context, namespace]);

  useEffect(() => {
    if (sessionId === "" || probe === null || !available) return;
    let live = true;
    setLoading(true);
    setError(null);
    api
      .listContainers(sessionId, runtime, probe.kubeCli, context === "" ? null : context, namespace === "" ? null : namespace)
      .then(
        (l: ContainerList) => live && setList(l),
        (e: unknown) => {
          if (!live) return;
          setList(EMPTY_LIST);
          setError(normaliseError(e).message);
        },
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [sessionId, probe, available, runtime, context, namespace, refreshes]);

  const pods = filterPods(list.pods, filter);
  const containers = filterContainers(list.containers, filter);
  const pod = kube ? list.pods.find((p) => podKey(p) === selection) : undefined;
  const box = !kube ? list.containers.find((c) => c.id === selection) : undefined;
  const displayName = pod?.name ?? box?.name ?? "";
  const target: ContainerTarget | null = pod
    ? { runtime: "kubernetes", cli: probe?.kubeCli ?? null, context: context === "" ? null : context, namespace: pod.namespace, name: pod.name, container: container === "" ? null : container }
    : box
      ? { runtime: "docker", name: box.id }
      : null;
  const destructive = kube ? "Delete pod" : "Restart";
  const productionLike = origin?.productionLike ?? false;
  const approvalNeeded = productionLike && policy.required;
  const allowed = (!productionLike || typed.trim() === origin?.title) && (!approvalNeeded || grant !== null);
  const approvalDetail = `${destructive} ${pod ? `${pod.namespace}/` : ""}${displayName}`;

  const select = (key: string) => {
    setSelection(key);
    setContainer("");
    setOutput(null);
    setConfirming(false);
    setTyped("");
    setGrant(null);
  };

  const run = async (action: "logs" | "describe" | "restart") => {
    if (!target) return;
    setBusy(true);
    setConfirming(false);
    const title =
      action === "logs"
        ? `Logs: ${displayName}${target.container ? ` (${target.container})` : ""}`
        : action === "describe"
          ? `${kube ? "Describe" : "Inspect"}: ${displayName}`
          : `Restart: ${displayName}`;
    const token = action === "restart" ? (grant?.token ?? null) : null;
    if (action === "restart") setGrant(null);
    try {
      const r: { ok: boolean; output: string; truncated: boolean } = await api.containerAction(sessionId, action, target, LOG_TAIL, token);
      setOutput({ title, text: r.output, ok: r.ok, truncated: r.truncated });
      if (action === "restart") setRefreshes((n) => n + 1);
    } catch (e) {
      setOutput({ title, text: normaliseError(e).message, ok: false, truncated: false });
    } finally {
      setBusy(false);
    }
  };

  const openShell = async () => {
    if (!target) return;
    setBusy(true);
    try {
      const line: string = await api.containerShellCommand(target);
      onOpenShell(sessionId, line);
    } catch (e) {
      setOutput({ title: "Shell", text: normaliseError(e).message, ok: false, truncated: false });
    } finally {
      setBusy(false);
    }
  };

  const footer = (
    <button type="button" className="btn btn-primary" onClick={onClose}>
      Close
    </button>
  );
  if (origins.length === 0)
    return (
      <Modal title="Containers" wide onClose={onClose} footer={footer}>
        <p className="modal-body">
          Connect an SSH session to a server that has <code>kubectl</code> or <code>docker</code>. Maravelkin uses the server&apos;s own tools and access:
          no cluster credentials are copied to this PC.
        </p>
      </Modal>
    );

  const outputText = output ? output.text.trimEnd() : "";
  const problem = list.error !== null ? listingProblem(runtime, list.error) : null;
  return (
    <Modal title="Containers" wide onClose={onClose} footer={footer}>
      <div className="modal-body containers">
        <div className="form-row-inline">
          <select className="input" aria-label="Server" value={sessionId} onChange={(e) => setSessionId(e.target.value)}>
            {origins.map((o) => (
              <option key={o.sessionId} value={o.sessionId}>
                {o.title}
              </option>
            ))}
          </select>
          {origin && origin.environment !== "" && <EnvBadge env={origin.environment} />}
          {probe && (
            <div className="modal-tabs" role="tablist" aria-label="Runtime">
              <button
                type="button"
                role="tab"
                aria-selected={kube}
                disabled={probe.kubeCli === null}
                title={probe.kubeCli === null ? KUBE_MISSING : undefined}
                onClick={() => setRuntime("kubernetes")}
              >
                Kubernetes
              </button>
              <button
                type="button"
                role="tab"
                aria-selected={!kube}
                disabled={!probe.docker}
                title={probe.docker ? undefined : DOCKER_MISSING}
                onClick={() => setRuntime("docker")}
              >
                Docker
              </button>
            </div>
          )}
        </div>
        {probe === null && error === null && <p className="muted">Looking for kubectl and docker…</p>}
        {probe && probe.kubeCli === null && !probe.docker && (
          <p className="ct-warn-text" role="status">
            Neither kubectl (or k3s, microk8s, oc) nor docker was found on this server.
          </p>
        )}
        {probe && probe.kubeCli === null && probe.docker && (
          <p className="muted" role="status">
            {KUBE_MISSING}: only Docker can be listed.
          </p>
        )}
        {probe && probe.kubeCli !== null && !probe.docker && (
          <p className="muted" role="status">
            {DOCKER_MISSING}: only Kubernetes can be listed.
          </p>
        )}
        {available && probe && (
          <div className="form-row-inline">
            {kube && probe.contexts.length > 1 && (
              <select className="input ct-pick" aria-label="Context" value={context} onChange={(e) => setContext(e.target.value)}>
                {probe.contexts.map((c) => (
                  <option key={c} value={c}>
                    {c}
                  </option>
                ))}
              </select>
            )}
            {kube && (
              <select className="input ct-pick" aria-label="Namespace" value={namespace} onChange={(e) => setNamespace(e.target.value)}>
                <option value="">All namespaces</option>
                {namespace !== "" && !list.namespaces.includes(namespace) && <option value={namespace}>{namespace}</option>}
                {list.namespaces.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            )}
            <input
              className="input grow"
              aria-label="Filter"
              spellCheck={false}
              placeholder={kube ? "Filter: name, status, node" : "Filter"}
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
            <button type="button" className="btn" disabled={loading} onClick={() => setRefreshes((n) => n + 1)}>
              {loading ? "Loading…" : "Refresh"}
            </button>
          </div>
        )}
        {error !== null && (
          <p className="field-error" role="alert">
            {error}
          </p>
        )}
        {available && list.error !== null && (
          <>
            {problem !== null && (
              <p className="ct-warn-text" role="alert">
                {problem}
              </p>
            )}
            <pre className="run-preview ct-error" aria-label={problem !== null ? `What ${kube ? "kubectl" : "docker"} printed` : undefined}>
              {list.error}
            </pre>
          </>
        )}
        {available && list.error === null && kube && (
          <ListTable
            label="Pods"
            headers={["Pod", ...(namespace === "" ? ["Namespace"] : []), "Status", "Ready", "Restarts", "Age", "Node"]}
            empty={pods.length > 0 || loading ? null : list.pods.length === 0 ? "No pods." : "No pods match the filter."}
          >
            {pods.map((p) => (
              <tr key={podKey(p)} aria-selected={selection === podKey(p)} onClick={() => select(podKey(p))}>
                <td>{p.name}</td>
                {namespace === "" && <td>{p.namespace}</td>}
                <td>
                  <span className={`ct-dot ${podDot(p)}`} /> {p.status}
                </td>
                <td>{p.ready}</td>
                <td className={p.restarts > 0 ? "ct-warn-text" : undefined}>{p.restarts}</td>
                <td>{podAge(p.created, Date.now())}</td>
                <td>{p.node ?? ""}</td>
              </tr>
            ))}
          </ListTable>
        )}
        {available && list.error === null && !kube && (
          <ListTable
            label="Containers"
            headers={["Container", "Image", "Status", "Ports", "ID"]}
            empty={containers.length > 0 || loading ? null : list.containers.length === 0 ? "No containers." : "No containers match the filter."}
          >
            {containers.map((c) => (
              <tr key={c.id} aria-selected={selection === c.id} onClick={() => select(c.id)}>
                <td>{c.name}</td>
                <td>{c.image}</td>
                <td>
                  <span className={`ct-dot ${containerDot(c)}`} /> {c.status}
                </td>
                <td>{c.ports}</td>
                <td className="nowrap">{shortId(c.id)}</td>
              </tr>
            ))}
          </ListTable>
        )}
        {target && (
          <div className="form-row-inline ct-actions" aria-label="Actions">
            <strong>{displayName}</strong>
            {pod && pod.containers.length > 1 && (
              <select className="input" aria-label="Container" value={container} onChange={(e) => setContainer(e.target.value)}>
                <option value="">Default container</option>
                {pod.containers.map((c) => (
                  <option key={c} value={c}>
                    {c}
                  </option>
                ))}
              </select>
            )}
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => void run("logs")}>
              Logs
            </button>
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => void run("describe")}>
              {kube ? "Describe" : "Inspect"}
            </button>
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => void openShell()}>
              Open shell
            </button>
            <button
              type="button"
              className="btn btn-small btn-danger"
              disabled={busy}
              onClick={() => {
                setConfirming(true);
                setTyped("");
              }}
            >
              {destructive}
            </button>
          </div>
        )}
        {target && confirming && (
          <div className="pane-banner error ct-confirm" role="alertdialog" aria-label="Confirm restart">
            <p>
              {kube
                ? `Delete pod ${displayName}? Its controller (Deployment, StatefulSet…) creates a new one; a pod without a controller is gone for good.`
                : `Restart container ${displayName}? It stops and starts again.`}{" "}
              This is recorded in the audit trail.
            </p>
            {productionLike && origin && (
              <>
                <p>
                  This is a production server. Type <strong>{origin.title}</strong> to continue.
                </p>
                <input
                  className="input"
                  aria-label={`Type ${origin.title} to confirm`}
                  autoComplete="off"
                  spellCheck={false}
                  autoFocus
                  value={typed}
                  onChange={(e) => setTyped(e.target.value)}
                />
              </>
            )}
            {approvalNeeded && origin && (
              <ApprovalField
                action={kube ? "Delete pod" : "Restart container"}
                target={origin.title}
                environment={origin.environment || null}
                detail={approvalDetail}
                grant={grant}
                onGrant={setGrant}
              />
            )}
            <div className="form-row-inline">
              <button type="button" className="btn btn-small" onClick={() => setConfirming(false)}>
                Cancel
              </button>
              <button type="button" className="btn btn-small btn-danger" disabled={!allowed || busy} onClick={() => void run("restart")}>
                {destructive}
              </button>
            </div>
          </div>
        )}
        {output && (
          <div className="ct-result" aria-label="Output">
            <p>
              <strong>{output.title}</strong>{" "}
              <span className={output.ok ? "net-ok" : "net-bad"}>
                {output.ok ? "OK" : "Failed"}
                {output.truncated ? " · output shortened" : ""}
              </span>
            </p>
            <pre className="ct-output">{outputText === "" ? "(no output)" : outputText}</pre>
          </div>
        )}
      </div>
    </Modal>
  );
}
