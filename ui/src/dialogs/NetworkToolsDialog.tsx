import { useEffect, useId, useState } from "react";
import { api, normaliseError } from "../api";
import { Modal } from "./Modal";

export type NetTool = "ping" | "portCheck" | "dnsLookup" | "traceroute";

export const NET_TOOLS: readonly { id: NetTool; label: string; help: string }[] = [
  { id: "ping", label: "Ping", help: "Is the host reachable, and how fast?" },
  { id: "portCheck", label: "Port check", help: "Can a TCP connection be opened to the port?" },
  { id: "dnsLookup", label: "DNS lookup", help: "Which addresses does the name resolve to?" },
  { id: "traceroute", label: "Traceroute", help: "Which routers are on the way?" },
];

/** The runs kept on screen, newest first. */
export const MAX_RUNS = 20;

export interface NetToolResult {
  ok: boolean;
  summary: string;
  output: string;
  durationMs: number;
}

export interface NetRun {
  key: number;
  label: string;
  from: string;
  result?: NetToolResult;
  error?: string;
}

export interface SessionOrigin {
  sessionId: string;
  title: string;
}

/** The label of a run: the tool, the trimmed host and, for a port check, the port. */
export function runLabel(tool: NetTool, host: string, port: number): string {
  const t = NET_TOOLS.find((x) => x.id === tool);
  return `${t?.label ?? tool} ${host.trim()}${tool === "portCheck" ? `:${port}` : ""}`;
}

/** A new run in front, at most MAX_RUNS kept. */
export function addRun(runs: NetRun[], run: NetRun): NetRun[] {
  return [run, ...runs].slice(0, MAX_RUNS);
}

export interface NetworkToolsDialogProps {
  origins: SessionOrigin[];
  onClose: () => void;
}

/** Ping, port check, DNS lookup and traceroute, from this computer or a session's host. */
export function NetworkToolsDialog({ origins, onClose }: NetworkToolsDialogProps) {
  const [tool, setTool] = useState<NetTool>("ping");
  const [host, setHost] = useState("");
  const [port, setPort] = useState(443);
  const [origin, setOrigin] = useState("");
  const [runs, setRuns] = useState<NetRun[]>([]);
  const [running, setRunning] = useState(false);
  const lastKey = useState(() => ({ n: 0 }))[0];
  const ids = useId();
  // A chosen session that is no longer connected leaves the picker, which then shows this PC:
  // the runs go from there too, and stay there should the session come back.
  const live = origin === "" || origins.some((o) => o.sessionId === origin);
  const from = live ? origin : "";
  useEffect(() => {
    if (!live) setOrigin("");
  }, [live]);

  const run = () => {
    if (running || host.trim() === "") return;
    // Start times as keys, kept distinct when two runs start in the same millisecond.
    const key = Math.max(Date.now(), lastKey.n + 1);
    lastKey.n = key;
    const title = origins.find((o) => o.sessionId === from)?.title ?? "this PC";
    setRuns((list) => addRun(list, { key, label: runLabel(tool, host, port), from: title }));
    setRunning(true);
    const store = (patch: Partial<NetRun>) => setRuns((list) => list.map((r) => (r.key === key ? { ...r, ...patch } : r)));
    api
      .runNetTool(tool, host, tool === "portCheck" ? port : null, from === "" ? null : from)
      .then(
        (result: NetToolResult) => store({ result }),
        (e: unknown) => store({ error: normaliseError(e).message }),
      )
      .finally(() => setRunning(false));
  };

  const help = NET_TOOLS.find((t) => t.id === tool)?.help;
  return (
    <Modal
      title="Network tools"
      wide
      onClose={onClose}
      initialFocus={`#${CSS.escape(ids)}host`}
      footer={
        <button type="button" className="btn btn-primary" onClick={onClose}>
          Close
        </button>
      }
    >
      <div className="modal-tabs" role="tablist" aria-label="Tool">
        {NET_TOOLS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tool === t.id} onClick={() => setTool(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <form
        className="modal-body"
        onSubmit={(e) => {
          e.preventDefault();
          run();
        }}
      >
        <p className="muted">{help}</p>
        <div className="form-row-inline net-form">
          <input
            id={`${ids}host`}
            className="input net-host"
            aria-label="Host or IP address"
            spellCheck={false}
            placeholder="db01.corp.internal or 10.0.0.12"
            value={host}
            onChange={(e) => setHost(e.target.value)}
          />
          {tool === "portCheck" && (
            <input
              className="input net-port"
              type="number"
              aria-label="Port"
              min={1}
              max={65535}
              value={port === 0 ? "" : port}
              onChange={(e) => setPort(e.target.value === "" ? 0 : Number(e.target.value))}
            />
          )}
          <select className="input net-from" aria-label="Run from" value={from} onChange={(e) => setOrigin(e.target.value)}>
            <option value="">From this PC</option>
            {origins.map((o) => (
              <option key={o.sessionId} value={o.sessionId}>
                From {o.title}
              </option>
            ))}
          </select>
          <button type="submit" className="btn btn-primary" disabled={running || host.trim() === ""}>
            {running ? "Running…" : "Run"}
          </button>
        </div>
        {origins.length === 0 && <p className="hint">Connect an SSH session to run the tools from that server (for example behind a jump host).</p>}
        <ol className="net-runs" aria-label="Runs">
          {runs.map((r) => (
            <li key={r.key} className="net-run">
              <div>
                <strong>{r.label}</strong> <span className="muted">from {r.from}</span>{" "}
                {r.result ? (
                  <span className={r.result.ok ? "net-ok" : "net-bad"}>
                    {r.result.summary} · {r.result.durationMs} ms
                  </span>
                ) : r.error !== undefined ? (
                  <span className="net-bad">{r.error}</span>
                ) : (
                  <span className="muted">Running…</span>
                )}
              </div>
              {r.result && r.result.output.trim() !== "" && <pre className="run-preview">{r.result.output.trim()}</pre>}
            </li>
          ))}
        </ol>
      </form>
    </Modal>
  );
}
