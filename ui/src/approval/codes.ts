// Approver codes as the page checks them before the core does, and the records the approval
// commands exchange.

export interface Approver {
  id: string;
  name: string;
  addedAt: number;
}

/** An existing approver's identifier and a code from that approver's app. */
export interface Authorization {
  approverId: string;
  code: string;
}

/** A grant of approval_grant, with the detail it was given for: a grant belongs to that text
 *  alone, and a changed text needs a new one. */
export interface ApprovalGrant {
  token: string;
  approver: string;
  detail: string;
}

/** The code without any white space ("123 456" is sent as "123456"). */
export function compactCode(text: string): string {
  return text.replace(/\s+/g, "");
}

/** Whether a typed code can be sent: exactly six digits once white space is removed. */
export function isWellFormedCode(text: string): boolean {
  return /^[0-9]{6}$/.test(compactCode(text));
}

/** The approver a form stands for: the chosen one while it still exists, else the first. */
export function chosenApprover(approvers: readonly Approver[], chosenId: string): Approver | undefined {
  return approvers.find((a) => a.id === chosenId) ?? approvers[0];
}

/** An SVG picture as an image address, so that it is shown as a picture and never becomes
 *  part of the page's markup. */
export function svgImageSource(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
