import { createContext, useContext } from "react";
import type { Approver } from "../approval/codes";

export interface ApprovalPolicy {
  required: boolean;
  approvers: Approver[];
}

export interface ApprovalPolicyValue {
  policy: ApprovalPolicy;
  setPolicy: (p: ApprovalPolicy) => void;
  /** Why the core could not read the policy, when it could not. */
  unreadable: string | null;
  /** False until the core's first answer: until then the policy counts as required with nobody
   *  listed, so nothing risky on production passes in the moment before it is known. */
  known: boolean;
}

export const NO_APPROVAL: ApprovalPolicy = Object.freeze({ required: false, approvers: [] }) as ApprovalPolicy;

/** What the page holds until the core has answered, and while it cannot read the policy: the
 *  guard never fails open, so approval counts as required, and with nobody listed nobody can
 *  give it. */
export const UNREADABLE_APPROVAL: ApprovalPolicy = Object.freeze({ required: true, approvers: [] }) as ApprovalPolicy;

/** The approval policy the frame holds, with its setter. */
export const ApprovalPolicyContext = createContext<ApprovalPolicyValue>({ policy: NO_APPROVAL, setPolicy: () => undefined, unreadable: null, known: true });

export function useApprovalPolicy(): ApprovalPolicyValue {
  return useContext(ApprovalPolicyContext);
}
