import { type Api, type AppInfo, api as defaultApi, Channel } from "../api";
import type { AppSettings } from "../shared";
import type { TransferJob } from "../files/files";
import type { Profile } from "../terminal/types";
import type { ApprovalPolicy } from "./contexts";
import type { LocalShell } from "./Dashboard";

/** The calls the frame makes as it starts, in the order it makes them, and their replies. The
 *  transfer watch's messages are held until the frame takes the calls over (`take`): it then
 *  gets them in order, and `gone` if the connection ended meanwhile. */
export interface StartCalls {
  transfers: Promise<TransferJob[]>;
  profiles: Promise<Profile[]>;
  shells: Promise<LocalShell[]>;
  info: Promise<AppInfo>;
  settings: Promise<AppSettings>;
  approval: Promise<ApprovalPolicy>;
  watch: Channel<TransferJob>;
  /** Hands the watch's held and later messages to `onJob`; `onGone` once the connection that
   *  carried the watch has ended (at once if it already has). */
  take(onJob: (job: TransferJob) => void, onGone: () => void): void;
}

export function makeStartCalls(api: Api = defaultApi): StartCalls {
  const watch = new Channel<TransferJob>();
  const held: TransferJob[] = [];
  let gone = false;
  watch.onmessage = (job) => held.push(job);
  watch.ongone = () => {
    gone = true;
  };
  const transfers: Promise<TransferJob[]> = api.listTransfers();
  const profiles: Promise<Profile[]> = api.listProfiles();
  const shells: Promise<LocalShell[]> = api.listShells();
  const info = api.appInfo();
  const settings: Promise<AppSettings> = api.getSettings();
  api.watchTransfers(watch).catch(() => undefined);
  const approval: Promise<ApprovalPolicy> = api.approvalPolicy();
  // The frame handles each failure once it takes the calls; until then none goes unhandled.
  for (const p of [transfers, profiles, shells, info, settings, approval]) p.catch(() => undefined);
  return {
    transfers,
    profiles,
    shells,
    info,
    settings,
    approval,
    watch,
    take(onJob, onGone) {
      watch.onmessage = onJob;
      watch.ongone = onGone;
      for (const job of held.splice(0)) onJob(job);
      if (gone) onGone();
    },
  };
}

let early: StartCalls | null = null;

/** Makes the start calls now, as the page's script starts: they are answered while the first
 *  screen renders instead of after it, when the frame would make them. */
export function makeStartCallsEarly(): void {
  early ??= makeStartCalls();
}

/** The calls made early, the first time; fresh ones for any later start of the frame. */
export function takeStartCalls(): StartCalls {
  const calls = early ?? makeStartCalls();
  early = null;
  return calls;
}
