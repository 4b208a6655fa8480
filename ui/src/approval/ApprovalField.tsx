import { useEffect, useState } from "react";
import { api, normaliseError } from "../api";
import { useApprovalPolicy } from "../frame/contexts";
import { type ApprovalGrant, chosenApprover, compactCode, isWellFormedCode } from "./codes";
import { ApproverSelect, CodeInput } from "./inputs";

export interface ApprovalFieldProps {
  /** What is being approved, as the audit trail names it ("Production command", "MultiExec"). */
  action: string;
  target: string;
  environment?: string | null;
  /** The exact text the approver agrees to; a grant for another text is withdrawn. */
  detail: string;
  grant: ApprovalGrant | null;
  onGrant: (grant: ApprovalGrant | null) => void;
}

/** A second person's one-time code for one action: the core checks it (and writes the
 *  approval or the refusal to the audit trail) and hands back a grant for this detail. */
export function ApprovalField({ action, target, environment, detail, grant, onGrant }: ApprovalFieldProps) {
  const { policy, unreadable, known } = useApprovalPolicy();
  const [chosenId, setChosenId] = useState(() => policy.approvers[0]?.id ?? "");
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const approver = chosenApprover(policy.approvers, chosenId);

  // A grant belongs to the text it was given for: a changed text asks for a new code.
  const stale = grant !== null && grant.detail !== detail;
  useEffect(() => {
    if (stale) onGrant(null);
  }, [stale, onGrant]);

  const canCheck = approver !== undefined && isWellFormedCode(code) && !checking;
  const check = async () => {
    if (!canCheck) return;
    setError(null);
    setChecking(true);
    try {
      const reply: { token: string; approver: string } = await api.grantApproval(
        { approverId: approver.id, code: compactCode(code) },
        action,
        target,
        environment ?? null,
        detail,
      );
      setCode("");
      onGrant({ token: reply.token, approver: reply.approver, detail });
    } catch (err) {
      setError(normaliseError(err).message);
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="approval-field">
      <p className="small">
        <strong>Second-person approval.</strong> An approver reads the 6-digit code from the Maravelkin entry in their authenticator app.
      </p>
      {grant !== null && !stale ? (
        <p className="approval-ok" role="status">
          ✓ Approved by <strong>{grant.approver}</strong>
        </p>
      ) : unreadable !== null ? (
        <p className="field-error approval-error" role="alert">
          The approval settings could not be read, so nobody can approve this: {unreadable}
        </p>
      ) : !known ? (
        <p className="small" role="status">
          Reading the approval settings…
        </p>
      ) : (
        <div className="form-row-inline">
          <ApproverSelect label="Approver" approvers={policy.approvers} value={approver?.id ?? ""} onChange={setChosenId} />
          <CodeInput
            label="Approver's code"
            value={code}
            onChange={setCode}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              // Enter belongs to this field: it never confirms the surrounding dialog.
              e.preventDefault();
              e.stopPropagation();
              void check();
            }}
          />
          <button type="button" className="btn btn-small" disabled={!canCheck} onClick={() => void check()}>
            {checking ? "Checking…" : "Approve"}
          </button>
        </div>
      )}
      {error !== null && (
        <p className="field-error approval-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
