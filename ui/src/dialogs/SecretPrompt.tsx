import { type FormEvent, useId, useState } from "react";
import { Modal } from "./Modal";

export type SecretKind = "password" | "passphrase";

export interface SecretPromptProps {
  kind: SecretKind;
  target: string;
  reason?: string;
  onSubmit: (secret: string, remember: boolean) => void;
  onCancel: () => void;
}

/** Asks for a password or key passphrase. The field is emptied on submit so
 *  the dialog keeps no copy of the secret; an empty passphrase may be sent,
 *  never remembered. */
export function SecretPrompt({ kind, target, reason, onSubmit, onCancel }: SecretPromptProps) {
  const [value, setValue] = useState("");
  const [remember, setRemember] = useState(false);
  const inputId = useId();
  const formId = useId();
  const label = kind === "password" ? "Password" : "Key passphrase";
  const blocked = kind === "password" && value === "";

  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    if (blocked) return;
    const secret = value;
    setValue("");
    onSubmit(secret, remember && secret !== "");
  };

  return (
    <Modal
      title={`${label} for ${target}`}
      onClose={onCancel}
      initialFocus="[data-secret-input]"
      footer={
        <>
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" form={formId} className="btn btn-primary" disabled={blocked}>
            Connect
          </button>
        </>
      }
    >
      <form id={formId} className="modal-body" onSubmit={submit}>
        {reason !== undefined && reason !== "" && <p>{reason}</p>}
        <div className="form-grid">
          <label htmlFor={inputId}>{label}</label>
          <input
            id={inputId}
            className="input"
            type="password"
            data-secret-input=""
            autoComplete="off"
            value={value}
            onChange={(e) => setValue(e.target.value)}
          />
        </div>
        <p>
          <label className="checkbox">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            Remember in the OS credential store
          </label>
        </p>
      </form>
    </Modal>
  );
}
