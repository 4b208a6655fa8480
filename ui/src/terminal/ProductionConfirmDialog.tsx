import { useState } from "react";
import { ApprovalField } from "../approval/ApprovalField";
import type { ApprovalGrant } from "../approval/codes";
import { Modal } from "../dialogs/Modal";
import { useApprovalPolicy } from "../frame/contexts";
import { EnvBadge } from "../shared";
import { isRisky, pasteLines } from "./guard";

export interface ProductionConfirmDialogProps {
  kind: "command" | "paste";
  text: string;
  target: string;
  environment?: string;
  onConfirm: () => void;
  onCancel: () => void;
}

/** Asks before a risky command line or a multi-line paste reaches a production-like host. */
export function ProductionConfirmDialog({ kind, text, target, environment, onConfirm, onCancel }: ProductionConfirmDialogProps) {
  const [typed, setTyped] = useState("");
  const [grant, setGrant] = useState<ApprovalGrant | null>(null);
  const { policy } = useApprovalPolicy();
  const risky = isRisky(text);
  const approvalNeeded = policy.required && risky;
  const lines = pasteLines(text);
  const title = kind === "command" ? "Run this command on production?" : `Paste ${lines === 1 ? "1 line" : `${lines} lines`} into production?`;
  const allowed = (!risky || typed.trim() === target) && (!approvalNeeded || (grant !== null && grant.detail === text));
  const confirm = () => {
    if (allowed) onConfirm();
  };
  return (
    <Modal
      title={title}
      tone="danger"
      onClose={onCancel}
      initialFocus="[data-guard-cancel]"
      footer={
        <>
          <button type="button" className="btn" data-guard-cancel="" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" disabled={!allowed} onClick={confirm}>
            {kind === "command" ? "Run" : "Paste"}
          </button>
        </>
      }
    >
      <div className="modal-body">
        <p>
          In <strong>{target}</strong> {environment && <EnvBadge env={environment} />}
        </p>
        <pre className="run-preview">{text}</pre>
        {kind === "paste" && !risky && <p className="form-note warn">Each line break runs the line before it.</p>}
        {risky && (
          <form
            className="run-risk"
            onSubmit={(e) => {
              e.preventDefault();
              confirm();
            }}
          >
            <p>
              This can stop a service, delete data or take the host down. Type <strong>{target}</strong> to continue.
            </p>
            <input
              className="input"
              data-guard-target=""
              aria-label={`Type ${target} to confirm`}
              autoComplete="off"
              spellCheck={false}
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
            />
          </form>
        )}
        {approvalNeeded && (
          <ApprovalField
            action={kind === "command" ? "Production command" : "Production paste"}
            target={target}
            environment={environment ?? null}
            detail={text}
            grant={grant}
            onGrant={setGrant}
          />
        )}
      </div>
    </Modal>
  );
}
