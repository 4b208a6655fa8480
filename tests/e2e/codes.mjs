// One-time codes of the approvers the specs enrol, made by oathtool.
//
// The core takes a code of the steps T-1, T and T+1 (T = now / 30 s) and each approver's step
// only once, in increasing order. Each code nextCode makes is for the next unused step of its
// approver from T on, so two codes per approver are always good, whatever the clock does
// meanwhile. An enrolment's code is not counted: it proves the app has the key.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { callApi } from "./terminal.mjs";

const lastStep = new Map();
export const stepNow = () => Math.floor(Date.now() / 30000);
export const totp = (secret, step) => execFileSync("oathtool", ["--totp", "-b", "-N", `@${step * 30}`, secret], { encoding: "utf8" }).trim();
export function nextCode(secret) {
  const now = stepNow();
  const step = Math.max(now, (lastStep.get(secret) ?? now - 1) + 1);
  assert.ok(step <= now + 1, "this approver has no unused code within the core's window");
  lastStep.set(secret, step);
  return totp(secret, step);
}
/** A six-digit code that no step the core would try matches. */
export function wrongCode(secret) {
  const now = stepNow();
  const near = new Set([-1, 0, 1, 2].map((d) => totp(secret, now + d)));
  return ["000000", "111111", "222222"].find((c) => !near.has(c));
}
/** The key of an otpauth address. */
export const secretOf = (uri) => new URL(uri).searchParams.get("secret");

/** Enrols `name` as an approver through the page's api (the first needs no authorisation) and
 *  resolves with { id, secret }. */
export async function enrolApprover(page, name, authorization = null) {
  const started = await callApi(page, "startApproverEnrolment", name);
  const secret = secretOf(started.uri);
  const policy = await callApi(page, "finishApproverEnrolment", started.pendingId, totp(secret, stepNow()), authorization);
  return { id: policy.approvers.find((a) => a.name === name).id, secret };
}
