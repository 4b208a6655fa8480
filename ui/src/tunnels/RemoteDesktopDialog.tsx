import { type FormEvent, useState } from "react";
import { api, normaliseError } from "../api";
import { Modal } from "../dialogs/Modal";
import "../files/files.css";

export interface DesktopOrigin {
  sessionId: string;
  title: string;
}

export interface RemoteDesktopDialogProps {
  /** The connected SSH sessions, in tab and pane order. */
  origins: DesktopOrigin[];
  initialSessionId: string | null;
  onClose: () => void;
}

type Protocol = "rdp" | "vnc";
const DEFAULT_PORT: Readonly<Record<Protocol, number>> = { rdp: 3389, vnc: 5900 };

interface OpenedForward {
  key: string;
  sessionId: string;
  tunnelId: string;
  label: string;
  localAddress: string;
  viewer: string | null;
}

/** Opens an RDP or VNC desktop behind a connected SSH session: the core forwards a local port
 *  through the session and starts a viewer on it. The forwards opened here are listed until the
 *  dialog closes; they run on until stopped or until their session ends. */
export function RemoteDesktopDialog({ origins, initialSessionId, onClose }: RemoteDesktopDialogProps) {
  const [sessionId, setSessionId] = useState(() =>
    initialSessionId !== null && origins.some((o) => o.sessionId === initialSessionId) ? initialSessionId : (origins[0]?.sessionId ?? ""),
  );
  const [protocol, setProtocol] = useState<Protocol>("rdp");
  const [host, setHost] = useState("");
  const [port, setPort] = useState(DEFAULT_PORT.rdp);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [opened, setOpened] = useState<OpenedForward[]>([]);

  const choose = (p: Protocol) => {
    setProtocol(p);
    setPort(DEFAULT_PORT[p]);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || host.trim() === "" || sessionId === "") return;
    setBusy(true);
    setError(null);
    const via = origins.find((o) => o.sessionId === sessionId)?.title ?? "";
    try {
      const reply: { tunnelId: string; localAddress: string; viewer: string | null } = await api.openRemoteDesktop(sessionId, protocol, host, port);
      const entry: OpenedForward = {
        key: reply.tunnelId,
        sessionId,
        tunnelId: reply.tunnelId,
        label: `${protocol.toUpperCase()} ${host.trim()}:${port} via ${via}`,
        localAddress: reply.localAddress,
        viewer: reply.viewer,
      };
      setOpened((list) => [entry, ...list]);
    } catch (err) {
      setError(normaliseError(err).message);
    } finally {
      setBusy(false);
    }
  };

  // The entry goes once the core has closed the forward; a stop that fails leaves it listed and
  // says why, so a forward still open is never shown as gone.
  const stop = (f: OpenedForward) => {
    api.stopTunnel(f.sessionId, f.tunnelId).then(
      () => setOpened((list) => list.filter((x) => x.key !== f.key)),
      (err: unknown) => setError(normaliseError(err).message),
    );
  };

  return (
    <Modal
      title="Remote desktop (RDP / VNC)"
      wide
      onClose={onClose}
      initialFocus="[data-desktop-host]"
      footer={
        <button type="button" className="btn btn-primary" onClick={onClose}>
          Close
        </button>
      }
    >
      <div className="modal-body">
        {origins.length === 0 ? (
          <p className="muted">
            Connect an SSH session first (for example the jump host). The desktop is reached through it, so nothing needs to be opened in the firewall.
          </p>
        ) : (
          <form onSubmit={submit}>
            <div className="rd-tabs" role="tablist">
              {(["rdp", "vnc"] as const).map((p) => (
                <button key={p} type="button" role="tab" className="btn btn-small" aria-selected={protocol === p} onClick={() => choose(p)}>
                  {p === "rdp" ? "RDP (Windows)" : "VNC"}
                </button>
              ))}
            </div>
            <div className="form-row-inline">
              <input
                className="input grow"
                data-desktop-host=""
                aria-label="Desktop host"
                spellCheck={false}
                placeholder="winserver01.corp.local or 10.20.30.40"
                value={host}
                onChange={(e) => setHost(e.target.value)}
              />
              <input
                className="input port"
                style={{ width: 90, flex: "0 0 90px" }}
                type="number"
                aria-label="Port"
                min={1}
                max={65535}
                step={1}
                required
                value={port}
                onChange={(e) => setPort(e.target.value === "" || Number.isNaN(Number(e.target.value)) ? 0 : Number(e.target.value))}
              />
              <select className="select" style={{ width: "auto" }} aria-label="Through" value={sessionId} onChange={(e) => setSessionId(e.target.value)}>
                {origins.map((o) => (
                  <option key={o.sessionId} value={o.sessionId}>
                    Through {o.title}
                  </option>
                ))}
              </select>
              <button type="submit" className="btn btn-primary" disabled={busy || host.trim() === ""}>
                {busy ? "Opening…" : "Open"}
              </button>
            </div>
            <p className="form-note">
              {protocol === "rdp"
                ? "Opens Windows Remote Desktop (mstsc). Sign in to the remote PC as usual."
                : "Opens TightVNC, RealVNC, TigerVNC or UltraVNC Viewer (or the one set in Settings → Logging & connection)."}{" "}
              The forward listens on this PC only and closes with the SSH session.
            </p>
            {error !== null && (
              <div className="field-error form" role="alert">
                {error}
              </div>
            )}
          </form>
        )}
        {opened.length > 0 && (
          <ul className="rd-forwards" aria-label="Opened forwards">
            {opened.map((f) => (
              <li key={f.key} className="rd-forward">
                <strong>{f.label}</strong>
                <span>on {f.localAddress}</span>
                <span className="grow muted">{f.viewer ? "Viewer started" : `No viewer found: connect your viewer to ${f.localAddress}`}</span>
                <button type="button" className="btn btn-small" onClick={() => stop(f)}>
                  Stop forward
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </Modal>
  );
}
