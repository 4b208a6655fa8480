import { type KeyboardEvent, type ReactNode, useEffect, useRef, useState } from "react";
import { EnvBadge } from "../shared";
import type { LocalShell } from "./Dashboard";
import { type FeatureId, FEATURES, featureTooltip } from "./features";
import {
  AuditIcon,
  FilesIcon,
  GearIcon,
  MultiIcon,
  PlusIcon,
  RecordIcon,
  SearchIcon,
  SerialIcon,
  SidebarIcon,
  SnippetIcon,
  SplitIcon,
  TerminalIcon,
  TunnelIcon,
} from "./icons";
import { Wordmark } from "./Wordmark";

export interface TopBarProps {
  search: string;
  onSearch: (text: string) => void;
  shells: LocalShell[];
  environment?: string;
  canSplit: boolean;
  sshActive: boolean;
  updateVersion?: string;
  paletteShortcut?: string;
  onNewSession: () => void;
  onOpenShell: (s: LocalShell) => void;
  onToggleSidebar: () => void;
  onSplit: () => void;
  onFeature: (id: FeatureId) => void;
  /** True when the text was taken as a quick connect (the box is then emptied). */
  onQuickConnect: (text: string) => boolean;
  onOpenUpdate: () => void;
  onOpenPalette: () => void;
  onOpenSettings: () => void;
}

function IconButton({ tooltip, label, disabled, onClick, children }: { tooltip: string; label?: string; disabled?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="icon-btn" title={tooltip} aria-label={label ?? tooltip} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

/** Brand, search and quick connect, palette, feature buttons, local shells, New Session. */
export function TopBar(p: TopBarProps) {
  const [shellMenu, setShellMenu] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!shellMenu) return;
    const onDown = (e: MouseEvent) => {
      if (anchor.current && !anchor.current.contains(e.target as Node)) setShellMenu(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") setShellMenu(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [shellMenu]);

  const feature = (id: FeatureId, tooltip: string, icon: ReactNode, label?: string, enabled = true) => (
    <IconButton tooltip={featureTooltip(id, tooltip)} label={label ?? tooltip} disabled={!FEATURES[id].ready || !enabled} onClick={() => p.onFeature(id)}>
      {icon}
    </IconButton>
  );

  return (
    <header className="topbar">
      <div className="brand">
        <img src="/logo-mark.png" alt="" />
        <div>
          <Wordmark className="brand-word" />
          <div className="brand-sub">REMOTE OPERATIONS WORKSPACE</div>
        </div>
      </div>
      <IconButton tooltip="Toggle sessions panel" onClick={p.onToggleSidebar}>
        <SidebarIcon />
      </IconButton>
      <input
        type="search"
        className="input search"
        placeholder="Search, or quick connect: user@host"
        aria-label="Search sessions"
        title="Search: name, host, project:, env:, module:, tag:. Quick connect: type user@host[:port] and press Enter."
        value={p.search}
        onChange={(e) => p.onSearch(e.target.value)}
        onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
          if (e.key !== "Enter" || !p.onQuickConnect(e.currentTarget.value)) return;
          // The same Enter would otherwise reach the editor that quick connect may open, and
          // save it before the user saw it.
          e.preventDefault();
          p.onSearch("");
        }}
      />
      <button type="button" className="btn palette-button" title="Search sessions, shells, snippets and actions" onClick={p.onOpenPalette}>
        <SearchIcon />
        <span className="btn-label">Commands</span>
        {p.paletteShortcut && <span className="keycap">{p.paletteShortcut}</span>}
      </button>
      <span className="grow" />
      {p.updateVersion !== undefined && (
        <button type="button" className="btn update-button" title={`Maravelkin ${p.updateVersion} is available`} onClick={p.onOpenUpdate}>
          ↑ <span className="btn-label">Update to {p.updateVersion}</span>
        </button>
      )}
      {p.environment !== undefined && (
        <span title="Environment of the active session">
          <EnvBadge env={p.environment} />
        </span>
      )}
      <IconButton tooltip="Split the active pane" label="Split pane" disabled={!p.canSplit} onClick={p.onSplit}>
        <SplitIcon />
      </IconButton>
      {feature("files", "Files (SFTP)", <FilesIcon />, "Files", p.sshActive)}
      {feature("tunnels", "Port forwarding", <TunnelIcon />, undefined, p.sshActive)}
      {feature("connect", "Serial port or Telnet", <SerialIcon />)}
      {feature("multiExec", "MultiExec: run on many sessions", <MultiIcon />, "MultiExec")}
      {feature("recordings", "Session recordings", <RecordIcon />)}
      {feature("auditTrail", "Audit trail", <AuditIcon />)}
      {feature("snippets", "Snippets", <SnippetIcon />)}
      <IconButton tooltip={featureTooltip("settings", "Settings")} label="Settings" disabled={!FEATURES.settings.ready} onClick={p.onOpenSettings}>
        <GearIcon />
      </IconButton>
      <div className="menu-anchor" ref={anchor}>
        <button
          type="button"
          className="btn"
          title="Open a local shell"
          aria-haspopup="menu"
          aria-expanded={shellMenu}
          disabled={p.shells.length === 0}
          onClick={() => setShellMenu((v) => !v)}
        >
          <TerminalIcon />
          <span className="btn-label">Local shell</span>
        </button>
        {shellMenu && (
          <div className="menu menu-right" role="menu">
            {p.shells.map((s) => (
              <button
                key={s.id}
                type="button"
                role="menuitem"
                onClick={() => {
                  setShellMenu(false);
                  p.onOpenShell(s);
                }}
              >
                {s.label}
              </button>
            ))}
          </div>
        )}
      </div>
      <button type="button" className="btn btn-primary" onClick={p.onNewSession}>
        <PlusIcon />
        <span className="btn-label">New Session</span>
      </button>
    </header>
  );
}
