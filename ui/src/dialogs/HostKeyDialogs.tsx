import { type ReactNode, useState } from "react";
import { hostDisplay } from "../terminal/format";
import { Modal } from "./Modal";

export interface HostKeyPromptMessage {
  requestId: string;
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
}

export interface KnownHostEntry {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  addedAt: number;
}

export interface HostKeyMismatchMessage {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  known: KnownHostEntry[];
}

export interface HostKeyPromptProps {
  prompt: HostKeyPromptMessage;
  /** The environment's badge, when the session has an environment. */
  environmentBadge?: ReactNode;
  productionLike: boolean;
  onAccept: () => void;
  onReject: () => void;
}

/** Asks whether to trust a host key seen for the first time. Escape rejects. */
export function HostKeyPrompt({ prompt, environmentBadge, productionLike, onAccept, onReject }: HostKeyPromptProps) {
  return (
    <Modal
      title="Verify host key"
      onClose={onReject}
      initialFocus="[data-hostkey-reject]"
      footer={
        <>
          <button type="button" className="btn" data-hostkey-reject="" onClick={onReject}>
            Reject
          </button>
          <button type="button" className="btn btn-primary" onClick={onAccept}>
            Trust and connect
          </button>
        </>
      }
    >
      <div className="modal-body">
        <p>
          Maravelkin has not connected to <strong>{hostDisplay(prompt.host, prompt.port)}</strong> before
          {environmentBadge !== undefined && environmentBadge !== null && <> ({environmentBadge})</>}. Confirm that the
          fingerprint below matches the server before trusting it.
        </p>
        <div>
          <span className="sr-only">Key type </span>
          {prompt.algorithm}
        </div>
        <code className="fingerprint">{prompt.fingerprint}</code>
        <p className="muted small">
          Ask the server owner, or run <code>ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub</code> on the server.
          {productionLike && " This is a production-like environment: verify the fingerprint out of band."}
        </p>
      </div>
    </Modal>
  );
}

export interface HostKeyMismatchDialogProps {
  mismatch: HostKeyMismatchMessage;
  onClose: () => void;
  /** Removes the stored key; may fail. */
  onForget: () => Promise<void>;
}

/** Warns that a host presented another key than the trusted one. The stored
 *  key can be removed only after typing the host name. */
export function HostKeyMismatchDialog({ mismatch, onClose, onForget }: HostKeyMismatchDialogProps) {
  const [typed, setTyped] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirmed = typed.trim().toLowerCase() === mismatch.host.toLowerCase();

  const remove = async () => {
    setRunning(true);
    setError(null);
    try {
      await onForget();
    } catch (e) {
      setError(e instanceof Error && e.message !== "" ? e.message : "Could not remove the stored key.");
    } finally {
      setRunning(false);
    }
  };

  return (
    <Modal
      title={<span className="danger-title">WARNING: host key has changed</span>}
      tone="danger"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-danger" disabled={!confirmed || running} onClick={() => void remove()}>
            Remove stored key
          </button>
          <button type="button" className="btn btn-primary" onClick={onClose}>
            Close (stay disconnected)
          </button>
        </>
      }
    >
      <div className="modal-body">
        <p>
          The key presented by <strong>{hostDisplay(mismatch.host, mismatch.port)}</strong> does not match the key you
          trusted earlier. Someone could be intercepting this connection (man-in-the-middle), or the server was
          reinstalled or had its keys rotated. <strong>The connection was blocked.</strong>
        </p>
        <div>Presented ({mismatch.algorithm})</div>
        <code className="fingerprint">{mismatch.fingerprint}</code>
        {mismatch.known.map((k, i) => (
          <div key={`${k.algorithm}-${k.fingerprint}-${i}`}>
            <div>
              Trusted ({k.algorithm}), added {new Date(k.addedAt).toLocaleString()}
            </div>
            <code className="fingerprint">{k.fingerprint}</code>
          </div>
        ))}
        <p className="muted">
          Only if you have confirmed the key change with the server owner: type <strong>{mismatch.host}</strong> below to
          remove the stored key, then reconnect and verify the new fingerprint.
        </p>
        <label>
          Type the host name to confirm
          <input
            className="input"
            value={typed}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => setTyped(e.target.value)}
          />
        </label>
        {error !== null && <div className="field-error">{error}</div>}
      </div>
    </Modal>
  );
}
