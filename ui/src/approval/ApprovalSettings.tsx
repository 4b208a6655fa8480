import { type FormEvent, type ReactNode, useState } from "react";
import { api, normaliseError } from "../api";
import { type ApprovalPolicy, useApprovalPolicy } from "../frame/contexts";
import { type Approver, type Authorization, chosenApprover, compactCode, isWellFormedCode, svgImageSource } from "./codes";
import { ApproverSelect, CodeInput } from "./inputs";

interface Enrolment {
  pendingId: string;
  secret: string;
  uri: string;
  qrSvg: string;
  name: string;
}

type Pending = { kind: "off" } | { kind: "remove"; approver: Approver } | null;
type Status = { kind: "ok" | "error"; text: string } | null;

const dateOnly = new Intl.DateTimeFormat(undefined, { day: "2-digit", month: "short", year: "numeric" });

/** The form where an existing approver authorises a change: the approver and a current code. */
function AuthorisingForm({
  approvers,
  choice,
  onChoice,
}: {
  approvers: Approver[];
  choice: { approverId: string; code: string };
  onChoice: (c: { approverId: string; code: string }) => void;
}) {
  const shown = chosenApprover(approvers, choice.approverId);
  return (
    <div className="form-row-inline approval-authorise">
      <span className="muted">Approved by</span>
      <ApproverSelect label="Authorising approver" approvers={approvers} value={shown?.id ?? ""} onChange={(approverId) => onChoice({ ...choice, approverId })} />
      <CodeInput label="Authorising approver's code" value={choice.code} onChange={(code) => onChoice({ ...choice, code })} />
    </div>
  );
}

/** A form whose Enter runs `action` only when it may run (and never saves the settings). */
function ActionForm({ onSubmit, children, className }: { onSubmit: () => void; children: ReactNode; className?: string }) {
  return (
    <form
      className={className}
      onSubmit={(e: FormEvent) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      {children}
    </form>
  );
}

/** The "Second-person approval" section of the settings: the requirement, the approvers and the
 *  enrolment of a new one. Each change is stored by the core at once, outside the settings draft. */
export function ApprovalSettings() {
  const { policy, setPolicy, unreadable, known } = useApprovalPolicy();
  const firstId = (p: ApprovalPolicy) => p.approvers[0]?.id ?? "";
  const [choice, setChoice] = useState(() => ({ approverId: firstId(policy), code: "" }));
  const [pending, setPending] = useState<Pending>(null);
  const [name, setName] = useState("");
  const [enrolment, setEnrolment] = useState<Enrolment | null>(null);
  const [newCode, setNewCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<Status>(null);

  const hasApprovers = policy.approvers.length > 0;
  const authoriser = chosenApprover(policy.approvers, choice.approverId);
  const authorisationComplete = authoriser !== undefined && isWellFormedCode(choice.code);
  const authorization = (): Authorization | null => (authoriser ? { approverId: authoriser.id, code: compactCode(choice.code) } : null);
  const resetChoice = (p: ApprovalPolicy) => setChoice({ approverId: firstId(p), code: "" });

  const step = async (action: () => Promise<void>) => {
    setBusy(true);
    setStatus(null);
    try {
      await action();
    } catch (err) {
      setStatus({ kind: "error", text: normaliseError(err).message });
    } finally {
      setBusy(false);
    }
  };

  const switchOn = () =>
    step(async () => {
      const next: ApprovalPolicy = await api.setApprovalRequired(true, null);
      setPolicy(next);
      setStatus({ kind: "ok", text: "Approval is now required on production." });
    });

  const confirmPending = () => {
    const p = pending;
    if (p === null || busy || !authorisationComplete) return;
    void step(async () => {
      if (p.kind === "off") {
        const next: ApprovalPolicy = await api.setApprovalRequired(false, authorization());
        setPolicy(next);
        setStatus({ kind: "ok", text: "Approval switched off. This is in the audit trail." });
        resetChoice(next);
      } else {
        const next: ApprovalPolicy = await api.removeApprover(p.approver.id, authorization());
        setPolicy(next);
        setStatus({ kind: "ok", text: `${p.approver.name} is no longer an approver.` });
        resetChoice(next);
      }
      setPending(null);
    });
  };

  const cancelPending = () => {
    setPending(null);
    resetChoice(policy);
  };

  const startEnrolment = () => {
    if (busy || name.trim() === "") return;
    void step(async () => {
      const reply: Omit<Enrolment, "name"> = await api.startApproverEnrolment(name);
      setEnrolment({ ...reply, name: name.trim() });
      setNewCode("");
    });
  };

  const canFinish = !busy && isWellFormedCode(newCode) && (!hasApprovers || authorisationComplete);
  const finishEnrolment = () => {
    const e = enrolment;
    if (e === null || !canFinish) return;
    void step(async () => {
      const next: ApprovalPolicy = await api.finishApproverEnrolment(e.pendingId, compactCode(newCode), hasApprovers ? authorization() : null);
      setPolicy(next);
      setStatus({ kind: "ok", text: `${e.name} can now approve.` });
      setEnrolment(null);
      setName("");
      setNewCode("");
      resetChoice(next);
    });
  };

  const boxDisabled = busy || !known || unreadable !== null || (!policy.required && !hasApprovers);

  return (
    <div className="approval-settings">
      <p className="form-note">
        With approval on, a risky command, paste, snippet, MultiExec run or pod delete on a production session also needs a 6-digit code from a second person's
        authenticator app (Microsoft or Google Authenticator). The approver can be at your desk or read the code over a call. Every approval and refusal is in the
        audit trail. Works offline.
      </p>
      <p className="form-note">
        Maravelkin's core itself refuses every MultiExec run that includes a production session, and every container restart on production, without an approval.
        Typed commands, pastes and snippets are checked by this window before they are sent.
      </p>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={policy.required}
          disabled={boxDisabled}
          onChange={(e) => {
            if (e.target.checked) void switchOn();
            else setPending({ kind: "off" });
          }}
        />{" "}
        Require a second person for risky actions on production
      </label>
      {!policy.required && !hasApprovers && <p className="form-note warn">Add an approver first.</p>}
      {unreadable !== null && (
        <p className="field-error" role="alert">
          The approval settings could not be read, so risky actions on production stay held: {unreadable}
        </p>
      )}

      <h3 className="settings-subhead">Approvers</h3>
      {hasApprovers ? (
        <ul className="approver-list">
          {policy.approvers.map((a) => (
            <li key={a.id} className="rule-row approver-row">
              <strong className="grow">{a.name}</strong>
              <span className="muted small">added {dateOnly.format(new Date(a.addedAt))}</span>
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => setPending({ kind: "remove", approver: a })}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="form-note">No approvers yet.</p>
      )}

      {pending !== null && (
        <ActionForm className="run-risk approval-confirm" onSubmit={confirmPending}>
          <p>{pending.kind === "off" ? "Switching approval off needs an approver’s code." : `Removing ${pending.approver.name} needs an approver’s code.`}</p>
          <AuthorisingForm approvers={policy.approvers} choice={choice} onChoice={setChoice} />
          <div className="row-actions approval-actions">
            <button type="button" className="btn" onClick={cancelPending}>
              Cancel
            </button>
            <button type="submit" className="btn btn-danger" disabled={busy || !authorisationComplete}>
              {pending.kind === "off" ? "Switch off" : "Remove approver"}
            </button>
          </div>
        </ActionForm>
      )}

      <h3 className="settings-subhead">Add an approver</h3>
      {enrolment === null ? (
        <ActionForm className="rule-row" onSubmit={startEnrolment}>
          <input className="input input-small grow" aria-label="Approver name" placeholder="Alex (Team lead)" value={name} onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="btn btn-small" disabled={busy || name.trim() === ""}>
            Set up authenticator…
          </button>
        </ActionForm>
      ) : (
        <ActionForm className="approval-enrol" onSubmit={finishEnrolment}>
          <p>
            <strong>{enrolment.name}</strong>: in the authenticator app, add an account and scan this code (or enter the key by hand). The secret is shown only now.
          </p>
          <div className="approver-qr">
            <img src={svgImageSource(enrolment.qrSvg)} alt={`QR code for ${enrolment.name}'s authenticator app`} />
          </div>
          <p>
            Key: <code className="approver-key">{enrolment.secret}</code> (time-based, 6 digits, 30 seconds)
          </p>
          <div className="form-row-inline">
            <CodeInput label="Code from the new approver's app" placeholder="Code shown in the app" className="approval-new-code" value={newCode} onChange={setNewCode} />
          </div>
          {hasApprovers && <AuthorisingForm approvers={policy.approvers} choice={choice} onChoice={setChoice} />}
          <div className="row-actions approval-actions">
            <button type="button" className="btn" onClick={() => setEnrolment(null)}>
              Cancel
            </button>
            <button type="submit" className="btn btn-primary" disabled={!canFinish}>
              Add approver
            </button>
          </div>
        </ActionForm>
      )}
      {status !== null && (
        <p className={status.kind === "ok" ? "form-note ok settings-status" : "field-error settings-status"} role={status.kind === "ok" ? "status" : "alert"}>
          {status.text}
        </p>
      )}
    </div>
  );
}
