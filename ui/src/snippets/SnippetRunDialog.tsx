import { Fragment, useMemo, useState } from "react";
import { ApprovalField } from "../approval/ApprovalField";
import type { ApprovalGrant } from "../approval/codes";
import { Modal } from "../dialogs/Modal";
import { useApprovalPolicy } from "../frame/contexts";
import { EnvBadge } from "../shared";
import { isRisky } from "../terminal/guard";
import { fillPlaceholders, type Snippet, snippetVariables, textThatRuns, valueMissing } from "./snippets";

export interface SnippetTarget {
  title: string;
  environment?: string;
  productionLike: boolean;
}

export interface SnippetRunDialogProps {
  snippet: Snippet;
  target: SnippetTarget;
  onCancel: () => void;
  onRun: (text: string, runNow: boolean) => void;
}

/** Asks for a snippet's values, shows the final text, and guards a risky run on production. */
export function SnippetRunDialog({ snippet, target, onCancel, onRun }: SnippetRunDialogProps) {
  const variables = useMemo(() => snippetVariables(snippet.command), [snippet.command]);
  const [values, setValues] = useState<Record<string, string>>({});
  const [runNow, setRunNow] = useState(true);
  const [typed, setTyped] = useState("");
  const [grant, setGrant] = useState<ApprovalGrant | null>(null);
  const { policy } = useApprovalPolicy();

  const text = fillPlaceholders(snippet.command, values);
  // Inserted without Enter, the lines before the last still run.
  const risky = target.productionLike && isRisky(textThatRuns(text, runNow));
  const approvalNeeded = policy.required && risky;
  const allowed = (!risky || typed.trim() === target.title) && (!approvalNeeded || (grant !== null && grant.detail === text));
  const disabled = valueMissing(variables, values) || !allowed;
  const run = () => {
    if (!disabled) onRun(text, runNow);
  };

  return (
    <Modal
      title={`Run snippet: ${snippet.name}`}
      tone={risky ? "danger" : "default"}
      onClose={onCancel}
      footer={
        <>
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={risky ? "btn btn-danger" : "btn btn-primary"} disabled={disabled} onClick={run}>
            {runNow ? "Run" : "Insert"}
          </button>
        </>
      }
    >
      <form
        className="modal-body snippet-run"
        onSubmit={(e) => {
          e.preventDefault();
          run();
        }}
      >
        <p>
          In <strong>{target.title}</strong> {target.environment && <EnvBadge env={target.environment} />}
        </p>
        {variables.length > 0 && (
          <div className="form-grid snippet-values">
            {variables.map((v) => (
              <Fragment key={v.name}>
                <label htmlFor={`snippet-var-${v.name}`}>{v.name}</label>
                <input
                  id={`snippet-var-${v.name}`}
                  className="input"
                  spellCheck={false}
                  placeholder={v.defaultValue !== "" ? v.defaultValue : undefined}
                  value={values[v.name] ?? ""}
                  onChange={(e) => setValues({ ...values, [v.name]: e.target.value })}
                />
              </Fragment>
            ))}
          </div>
        )}
        <pre className="run-preview" aria-label="Command to send">
          {text}
        </pre>
        <label className="checkbox">
          <input type="checkbox" checked={runNow} onChange={(e) => setRunNow(e.target.checked)} /> Press Enter after inserting (run it now)
        </label>
        {target.productionLike && !risky && <p className="form-note warn">This is a production session. Check the command first.</p>}
        {risky && (
          <div className="run-risk" role="alert">
            <p>
              <strong>Risky command on a production session.</strong> It can stop a service, delete data or take the host down. Type <strong>{target.title}</strong> to
              run it.
            </p>
            <input
              className="input"
              aria-label={`Type ${target.title} to confirm`}
              autoComplete="off"
              spellCheck={false}
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
            />
          </div>
        )}
        {approvalNeeded && (
          <ApprovalField action={`Snippet "${snippet.name}"`} target={target.title} environment={target.environment ?? null} detail={text} grant={grant} onGrant={setGrant} />
        )}
        {/* Enter in a value field runs, as the button does. */}
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}
