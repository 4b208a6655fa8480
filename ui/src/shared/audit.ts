// The audit events the page may record, the labels of every audit action, and the page's date
// and time format.
import { firstUse } from "../lib/firstUse";
import { cutUtf8 } from "../lib/utf8";

/** The only two events the core accepts from the page through recordAudit. */
export const AUDIT_EVENTS = {
  guardConfirmed: "guard.confirmed",
  snippetRun: "snippet.run",
} as const;

export const AUDIT_ACTION_LABELS: Readonly<Record<string, string>> = Object.freeze({
  "session.connect": "SSH connect",
  "multiexec.run": "MultiExec",
  "hostkey.trust": "Host key trusted",
  "hostkey.forget": "Host key removed",
  "tunnel.start": "Tunnel started",
  "tunnel.stop": "Tunnel stopped",
  "remote.desktop": "Remote desktop",
  "approval.granted": "Approved (second person)",
  "approval.denied": "Approval refused",
  "approval.policy": "Approval settings",
  "app.update": "App updated",
  "container.restart": "Container restarted",
  "guard.confirmed": "PROD command confirmed",
  "snippet.run": "Snippet run",
});

/** The label of an audit action, or the action itself when it has none. */
export function auditActionLabel(action: string): string {
  return Object.prototype.hasOwnProperty.call(AUDIT_ACTION_LABELS, action) ? AUDIT_ACTION_LABELS[action] : action;
}

const dateTime = firstUse(
  () =>
    new Intl.DateTimeFormat(undefined, {
      day: "2-digit",
      month: "short",
      year: "numeric",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
      hour12: false,
    }),
);

/** Unix milliseconds as the user's local date and time (24-hour clock). */
export function formatDateTime(unixMs: number): string {
  return dateTime().format(new Date(unixMs));
}

/** The most an audit record's target and detail may hold, in UTF-8 bytes (the core refuses more). */
export const AUDIT_TARGET_MAX_BYTES = 200;
export const AUDIT_DETAIL_MAX_BYTES = 8000;

export interface AuditArgs {
  event: string;
  target: string;
  environment: string | null;
  detail: string;
}

/** The audit record of a confirmed production command or paste: target and detail are cut to
 *  what the core takes, so that a long confirmation is recorded rather than refused. */
export function guardConfirmationRecord(kind: "command" | "paste", text: string, target: string, environment: string | null): AuditArgs {
  return {
    event: AUDIT_EVENTS.guardConfirmed,
    target: cutUtf8(target, AUDIT_TARGET_MAX_BYTES),
    environment,
    detail: cutUtf8(`${kind}: ${text}`, AUDIT_DETAIL_MAX_BYTES),
  };
}
