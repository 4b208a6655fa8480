import { useCallback, useEffect, useRef, useState } from "react";
import { api, fileDialogs, normaliseError } from "../api";
import { Modal } from "../dialogs/Modal";
import { auditActionLabel, EnvBadge, formatDateTime } from "../shared";

export interface AuditRecord {
  id: number | string;
  at: number;
  actor: string;
  action: string;
  target: string;
  environment: string | null;
  outcome: "ok" | "failed" | "cancelled" | "info";
  detail: string;
}

/** Records asked for per search; the export is not limited by it. */
export const AUDIT_PAGE_SIZE = 500;
/** The wait after the last keystroke before the search runs. */
const SEARCH_DELAY_MS = 200;

type Status = { kind: "ok" | "error"; text: string } | null;

/** The local audit trail, newest first, with a search and a CSV export of what matches. */
export function AuditTrailDialog({ onClose }: { onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [records, setRecords] = useState<AuditRecord[]>([]);
  const [status, setStatus] = useState<Status>(null);
  // Replies may come back out of order: only the latest search's reply is shown.
  const latest = useRef(0);

  const load = useCallback((text: string) => {
    const asked = ++latest.current;
    api.listAudit(text, AUDIT_PAGE_SIZE).then(
      (list: AuditRecord[]) => {
        if (asked !== latest.current) return;
        setRecords(list);
        setStatus((s) => (s?.kind === "error" ? null : s));
      },
      (err: unknown) => {
        if (asked === latest.current) setStatus({ kind: "error", text: normaliseError(err).message });
      },
    );
  }, []);

  useEffect(() => {
    const timer = window.setTimeout(() => load(query), SEARCH_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [query, load]);

  // Nothing that arrives after the dialog closed is applied.
  useEffect(
    () => () => {
      latest.current += 1;
    },
    [],
  );

  const exportCsv = async () => {
    try {
      const path = await fileDialogs.saveCsv("Export audit trail", "maravelkin-audit.csv");
      if (path === null) return;
      const n: number = await api.exportAudit(path, query);
      setStatus({ kind: "ok", text: `Exported ${n} records to ${path}.` });
    } catch (err) {
      setStatus({ kind: "error", text: normaliseError(err).message });
    }
  };

  return (
    <Modal
      title="Audit trail"
      wide
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={() => void exportCsv()}>
            Export CSV…
          </button>
          <button type="button" className="btn btn-primary" onClick={onClose}>
            Close
          </button>
        </>
      }
    >
      <div className="modal-body audit-dialog">
        <p className="form-note">
          Connections, MultiExec runs, confirmed production commands, snippets, host-key decisions and tunnels on this computer. Kept for one year; passwords are never
          recorded.
        </p>
        <div className="form-row-inline audit-toolbar">
          <input
            className="input input-small grow"
            type="search"
            aria-label="Search the audit trail"
            placeholder="Search: host, PROD, multiexec, restart…"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <button type="button" className="btn btn-small" onClick={() => load(query)}>
            Refresh
          </button>
        </div>
        <div className="audit-table-wrap">
          <table className="audit-table">
            <thead>
              <tr>
                <th>Time</th>
                <th>User</th>
                <th>Action</th>
                <th>Target</th>
                <th>Result</th>
                <th>Details</th>
              </tr>
            </thead>
            <tbody>
              {records.length === 0 ? (
                <tr>
                  <td colSpan={6} className="muted">
                    {query !== "" ? "No records match." : "No records yet."}
                  </td>
                </tr>
              ) : (
                records.map((r) => (
                  <tr key={r.id}>
                    <td className="nowrap">{formatDateTime(r.at)}</td>
                    <td>{r.actor}</td>
                    <td>{auditActionLabel(r.action)}</td>
                    <td className="audit-target" title={r.target}>
                      {r.environment !== null && <EnvBadge env={r.environment} />} {r.target}
                    </td>
                    <td className={`audit-${r.outcome}`}>{r.outcome}</td>
                    <td title={r.detail}>
                      <div className="audit-detail">{r.detail}</div>
                    </td>
                  </tr>
                ))
              )}
            </tbody>
          </table>
        </div>
        {records.length === AUDIT_PAGE_SIZE && <p className="form-note">Showing the newest {AUDIT_PAGE_SIZE}. Search or export for more.</p>}
        {status !== null && (
          <p className={status.kind === "ok" ? "form-note ok" : "field-error"} role={status.kind === "ok" ? "status" : "alert"}>
            {status.text}
          </p>
        )}
      </div>
    </Modal>
  );
}
