import type { KeyboardEvent } from "react";
import type { Approver } from "./codes";

/** A choice among the approvers, by name. */
export function ApproverSelect({ label, approvers, value, onChange }: { label: string; approvers: Approver[]; value: string; onChange: (id: string) => void }) {
  return (
    <select className="select select-small approval-approver" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {approvers.map((a) => (
        <option key={a.id} value={a.id}>
          {a.name}
        </option>
      ))}
    </select>
  );
}

/** A field for a code from an authenticator app (six digits, a blank allowed in the middle). */
export function CodeInput({
  label,
  value,
  onChange,
  placeholder = "123 456",
  onKeyDown,
  className = "",
}: {
  label: string;
  value: string;
  onChange: (code: string) => void;
  placeholder?: string;
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
  className?: string;
}) {
  return (
    <input
      className={`input input-small approval-code ${className}`}
      aria-label={label}
      inputMode="numeric"
      autoComplete="one-time-code"
      placeholder={placeholder}
      maxLength={7}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={onKeyDown}
    />
  );
}
