import { createContext, useContext } from "react";
import type { Approver } from "../approval/codes";

export interface ApprovalPolicy {
  required: boolean;
  approvers: Approver[];
}

export interface ApprovalPolicyValue {
  policy: ApprovalPolicy;
  setPolicy: (p: ApprovalPolicy) => void;
}

export const NO_APPROVAL: ApprovalPolicy = Object.freeze({ required: false, approvers: [] }) as ApprovalPolicy;

/** The approval policy the frame holds, with its setter. */
export const ApprovalPolicyContext = createContext<ApprovalPolicyValue>({ policy: NO_APPROVAL, setPolicy: () => undefined });

export function useApprovalPolicy(): ApprovalPolicyValue {
  return useContext(ApprovalPolicyContext);
}
