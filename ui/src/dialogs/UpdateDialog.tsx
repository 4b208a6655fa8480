import { useEffect, useRef, useState } from "react";
import { api, Channel, normaliseError } from "../api";
import { formatSize, percentOf } from "../terminal/format";
import type { ReleaseNote } from "../frame/releases";
import { Modal } from "./Modal";

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

/** The percentage of a download, or none while its total is unknown or 0. */
export function progressPercent(p: UpdateProgress): number | null {
  if (p.total === null || p.total === 0) return null;
  return percentOf(p.downloaded, p.total);
}

/** The progress line's text: the download so far, then the verification at 100 %. */
export function progressText(p: UpdateProgress): string {
  if (progressPercent(p) === 100) return "Verifying and installing…";
  return `Downloading ${formatSize(p.downloaded)}${p.total !== null && p.total > 0 ? ` of ${formatSize(p.total)}` : ""}`;
}

export interface UpdateDialogProps {
  current: string;
  version: string;
  notes: string | null;
  onLater: () => void;
  onSkip: () => void;
}

/** Offers a release the updater found and installs it, showing the download's progress. */
export function UpdateDialog({ current, version, notes, onLater, onSkip }: UpdateDialogProps) {
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const installing = progress !== null && error === null;
  // The buttons are disabled while installing, which takes the focus from them: after a
  // failure it goes back to "Update now", so that Enter retries and Escape closes.
  const updateNow = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (error !== null) updateNow.current?.focus();
  }, [error]);

  const install = () => {
    setError(null);
    setProgress({ downloaded: 0, total: null });
    const channel = new Channel<UpdateProgress>();
    channel.onmessage = (m) => setProgress({ downloaded: Number(m.downloaded) || 0, total: typeof m.total === "number" ? m.total : null });
    api.installUpdate(channel).catch((e: unknown) => setError(normaliseError(e).message));
  };

  const percent = progress ? progressPercent(progress) : null;
  return (
    <Modal
      title={`Maravelkin ${version} is available`}
      onClose={() => {
        if (!installing) onLater();
      }}
      initialFocus="[data-update-now]"
      footer={
        <>
          <button type="button" className="btn" disabled={installing} onClick={onSkip}>
            Skip this version
          </button>
          <button type="button" className="btn" disabled={installing} onClick={onLater}>
            Later
          </button>
          <button ref={updateNow} type="button" className="btn btn-primary" data-update-now="" disabled={installing} onClick={install}>
            {installing ? "Installing…" : "Update now"}
          </button>
        </>
      }
    >
      <div className="modal-body">
        <p>
          You have {current}. The update keeps your sessions and settings; Maravelkin restarts when it is installed. Close open sessions first if they
          are running something important.
        </p>
        {notes !== null && notes !== "" && <pre className="update-notes run-preview">{notes}</pre>}
        {installing && progress && (
          <div className="update-progress" aria-live="polite">
            <div className="mini-progress" role="progressbar" aria-label="Download" aria-valuenow={percent ?? undefined} aria-valuemin={0} aria-valuemax={100}>
              <span style={{ width: `${percent ?? 0}%` }} />
            </div>
            <span>{progressText(progress)}</span>
          </div>
        )}
        {error !== null && (
          <p className="field-error" role="alert">
            The update could not be installed: {error}
          </p>
        )}
        <p className="hint">Updates are signed; Maravelkin installs one only when its signature checks out.</p>
      </div>
    </Modal>
  );
}

export interface WhatsNewDialogProps {
  version: string;
  notes: ReleaseNote[];
  onClose: () => void;
}

/** The release notes of the versions since the last one the user saw. */
export function WhatsNewDialog({ version, notes, onClose }: WhatsNewDialogProps) {
  return (
    <Modal
      title={`What's new in Maravelkin ${version}`}
      onClose={onClose}
      footer={
        <button type="button" className="btn btn-primary" onClick={onClose}>
          Got it
        </button>
      }
    >
      <div className="modal-body whats-new">
        {notes.map((n) => (
          <section key={n.version} aria-label={notes.length > 1 ? n.version : undefined}>
            {notes.length > 1 && <h3>{n.version}</h3>}
            <ul>
              {n.highlights.map((h) => (
                <li key={h}>{h}</li>
              ))}
            </ul>
          </section>
        ))}
        <p className="hint">The full list is in CHANGELOG.md in the release.</p>
      </div>
    </Modal>
  );
}
