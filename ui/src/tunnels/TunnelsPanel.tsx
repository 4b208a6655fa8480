import { useCallback, useEffect, useRef, useState } from "react";
import { api, normaliseError } from "../api";
import { BinIcon, CloseIcon, PencilIcon, PlusIcon } from "../frame/icons";
import { TunnelEditor } from "./TunnelEditor";
import { draftOf, KIND_LABELS, newTunnelDraft, statusTitle, type TunnelDef, type TunnelDraft, type TunnelStatus } from "./tunnels";
import "../files/files.css";

export interface TunnelsPanelProps {
  /** The active SSH pane's profile (also while it is not connected), else null. */
  profileId: string | null;
  /** The active SSH pane's session while it is ready, else null. */
  sessionId: string | null;
  connected: boolean;
  title: string;
  onClose: () => void;
}

const POLL_MS = 2000;

/** The saved tunnels of the active SSH tab's profile: which of them run on its session, with a
 *  switch each, and the editor that adds or changes them. Running tunnels belong to the session
 *  in the core; closing the panel stops nothing. */
export function TunnelsPanel({ profileId, sessionId, connected, title, onClose }: TunnelsPanelProps) {
  const [saved, setSaved] = useState<TunnelDef[]>([]);
  const [statuses, setStatuses] = useState<Map<string, TunnelStatus>>(new Map());
  const [editor, setEditor] = useState<{ key: number; draft: TunnelDraft } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const editorKeys = useRef(0);
  const fail = useCallback((err: unknown) => setError(normaliseError(err).message), []);

  // Replies are used only for the profile and session they were asked for.
  const profileRef = useRef(profileId);
  profileRef.current = profileId;
  const sessionRef = useRef(sessionId);
  sessionRef.current = sessionId;

  const loadList = useCallback(() => {
    const pid = profileRef.current;
    if (pid === null) return;
    api.listTunnels(pid).then(
      (list: TunnelDef[]) => profileRef.current === pid && setSaved(list),
      (err: unknown) => profileRef.current === pid && fail(err),
    );
  }, [fail]);

  useEffect(() => {
    setSaved([]);
    setEditor(null);
    loadList();
  }, [profileId, loadList]);

  const poll = useCallback(() => {
    const sid = sessionRef.current;
    if (sid === null) {
      setStatuses(new Map());
      return;
    }
    api.tunnelStatus(sid).then(
      (list: TunnelStatus[]) => sessionRef.current === sid && setStatuses(new Map(list.map((s) => [s.tunnelId, s]))),
      () => sessionRef.current === sid && setStatuses(new Map()),
    );
  }, []);

  useEffect(() => {
    if (sessionId === null || !connected) {
      setStatuses(new Map());
      return;
    }
    poll();
    const timer = window.setInterval(poll, POLL_MS);
    return () => window.clearInterval(timer);
  }, [sessionId, connected, poll]);

  const running = (t: TunnelDef) => statuses.get(t.id)?.running === true;

  const toggle = (t: TunnelDef) => {
    if (sessionId === null) return;
    const call = running(t) ? api.stopTunnel(sessionId, t.id) : api.startTunnel(sessionId, t.id);
    call.then(poll, fail);
  };

  const remove = async (t: TunnelDef) => {
    try {
      if (sessionId !== null && running(t)) await api.stopTunnel(sessionId, t.id);
      await api.deleteTunnel(t.id);
      loadList();
      poll();
    } catch (err) {
      fail(err);
    }
  };

  const edit = (draft: TunnelDraft) => {
    editorKeys.current += 1;
    setEditor({ key: editorKeys.current, draft });
  };

  return (
    <aside className="files-panel tunnels-panel" aria-label="Port forwarding">
      <div className="panel-head">
        <span className="grow ellipsis">Port forwarding — {title}</span>
        <button type="button" className="icon-btn" title="Close" onClick={onClose}>
          <CloseIcon />
          <span className="sr-only">Close port forwarding panel</span>
        </button>
      </div>
      {error !== null && (
        <div className="pane-banner error" role="alert">
          <span className="grow">{error}</span>
          <button type="button" className="btn btn-small" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      )}
      {profileId === null ? (
        <div className="panel-empty">Select an SSH session to manage its tunnels.</div>
      ) : (
        <div className="tunnels-body">
          <div className="tunnels-sub">
            <span className="muted">{connected ? "Session connected" : "Connect the session to start tunnels"}</span>
            <button type="button" className="btn btn-primary btn-small" onClick={() => edit(newTunnelDraft(profileId))}>
              <PlusIcon /> Add tunnel
            </button>
          </div>
          <table className="tunnel-table">
            <thead>
              <tr>
                <th>Name</th>
                <th>Type</th>
                <th>Listen</th>
                <th>Destination</th>
                <th>Status</th>
                <th>
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {saved.map((t) => {
                const on = running(t);
                const counters = statuses.get(t.id)?.status ?? null;
                return (
                  <tr key={t.id} data-tunnel={t.name}>
                    <td className="tn-name">
                      {t.name} {t.autoStart && <span className="chip">auto</span>}
                    </td>
                    <td>{KIND_LABELS[t.kind]}</td>
                    <td>
                      {t.bindHost}:{t.bindPort}
                    </td>
                    <td>{t.kind === "dynamic" ? "—" : `${t.targetHost}:${t.targetPort}`}</td>
                    <td>
                      <label className="tunnel-status" title={statusTitle(counters)}>
                        <input
                          type="checkbox"
                          role="switch"
                          className="switch"
                          checked={on}
                          disabled={!connected}
                          aria-label={`${on ? "Stop" : "Start"} ${t.name}`}
                          onChange={() => toggle(t)}
                        />
                        <span>{on ? `On · ${counters?.activeConnections ?? 0}` : "Off"}</span>
                      </label>
                    </td>
                    <td>
                      <div className="row-actions">
                        <button type="button" className="icon-btn" title="Edit" onClick={() => edit(draftOf(t))}>
                          <PencilIcon />
                          <span className="sr-only">Edit {t.name}</span>
                        </button>
                        <button type="button" className="icon-btn" title="Delete" onClick={() => void remove(t)}>
                          <BinIcon />
                          <span className="sr-only">Delete {t.name}</span>
                        </button>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {saved.length === 0 && <div className="panel-empty">No tunnels saved for this session.</div>}
          {editor !== null && (
            <TunnelEditor
              key={editor.key}
              draft={editor.draft}
              onCancel={() => setEditor(null)}
              onSaved={() => {
                setEditor(null);
                loadList();
              }}
            />
          )}
        </div>
      )}
    </aside>
  );
}
