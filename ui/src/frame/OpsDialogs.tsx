// The frame's dialogs of the operations features: the serial/Telnet connect dialog, network
// tools, session recordings and containers. App holds which one is open; this file turns the
// frame's tabs into what each dialog needs and hands results back to the frame.
import { api } from "../api";
import { bytesToBase64 } from "../lib/base64";
import { lazyNamed } from "../lib/lazy";
import { isProductionLike, useSettings } from "../shared";
import type { ConnectResult, ConnectTab } from "../dialogs/ConnectDialog";
import type { SessionOrigin } from "../dialogs/NetworkToolsDialog";
import { serialSummary } from "./StatusBar";
import "../styles/ops.css";
import type { PaneDraft, PaneStatus, TerminalTab } from "./tabs";

// Each dialog is loaded when it first opens; the recordings' player draws with xterm.js.
const ConnectDialog = lazyNamed(() => import("../dialogs/ConnectDialog"), "ConnectDialog");
const NetworkToolsDialog = lazyNamed(() => import("../dialogs/NetworkToolsDialog"), "NetworkToolsDialog");
const ContainersDialog = lazyNamed(() => import("../dialogs/ContainersDialog"), "ContainersDialog");
const RecordingsDialog = lazyNamed(() => import("../dialogs/RecordingsDialog"), "RecordingsDialog");

export type OpsDialog = { kind: "connect"; tab?: ConnectTab } | { kind: "networkTools" } | { kind: "recordings" } | { kind: "containers" };

export interface ConnectedSession extends SessionOrigin {
  environment: string;
}

/** Every SSH pane that is READY, in tab and pane order. */
export function connectedSessions(tabs: TerminalTab[], statuses: Record<string, PaneStatus>): ConnectedSession[] {
  const out: ConnectedSession[] = [];
  for (const tab of tabs)
    for (const pane of tab.panes) {
      const st = statuses[pane.key];
      if (pane.kind === "ssh" && st?.state === "READY" && st.sessionId)
        out.push({ sessionId: st.sessionId, title: pane.title, environment: pane.environment ?? "" });
    }
  return out;
}

/** The pane a connect result opens. */
export function connectPane(r: ConnectResult): PaneDraft {
  if (r.kind === "serial") return { kind: "serial", title: serialSummary(r.serial), serial: { ...r.serial } };
  return { kind: "telnet", title: `${r.telnet.host} (Telnet)`, telnet: { ...r.telnet } };
}

export interface OpsDialogsProps {
  dialog: OpsDialog | null;
  tabs: TerminalTab[];
  statuses: Record<string, PaneStatus>;
  activeSessionId?: string;
  onOpenPane: (draft: PaneDraft) => void;
  onFocusPane: (tabKey: string, paneKey: string) => void;
  onClose: () => void;
}

/** The tab and pane that hold a session. */
function paneOfSession(tabs: TerminalTab[], statuses: Record<string, PaneStatus>, sessionId: string): [string, string] | null {
  for (const tab of tabs) for (const pane of tab.panes) if (statuses[pane.key]?.sessionId === sessionId) return [tab.key, pane.key];
  return null;
}

export function OpsDialogs({ dialog, tabs, statuses, activeSessionId, onOpenPane, onFocusPane, onClose }: OpsDialogsProps) {
  const settings = useSettings();
  if (dialog === null) return null;
  switch (dialog.kind) {
    case "connect":
      return (
        <ConnectDialog
          initialTab={dialog.tab}
          onClose={onClose}
          onConnect={(r) => {
            onClose();
            onOpenPane(connectPane(r));
          }}
        />
      );
    case "networkTools":
      return <NetworkToolsDialog origins={connectedSessions(tabs, statuses)} onClose={onClose} />;
    case "recordings":
      return <RecordingsDialog onClose={onClose} />;
    case "containers":
      return (
        <ContainersDialog
          origins={connectedSessions(tabs, statuses).map((o) => ({ ...o, productionLike: isProductionLike(o.environment, settings.environments) }))}
          initialSessionId={activeSessionId}
          onClose={onClose}
          onOpenShell={(sessionId, line) => {
            // The session's pane takes the focus and the line is typed into it with Enter.
            const at = paneOfSession(tabs, statuses, sessionId);
            if (at) onFocusPane(...at);
            onClose();
            api.write(sessionId, bytesToBase64(new TextEncoder().encode(`${line}\r`))).catch(() => undefined);
          }}
        />
      );
    default:
      return null;
  }
}
