import { type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject, useCallback, useLayoutEffect, useRef, useState } from "react";
import { EnvBadge } from "../shared";
import type { LocalShell } from "./Dashboard";
import { type FeatureId, FEATURES, featureTooltip, MORE_TOOLS } from "./features";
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
  ToolsIcon,
  TunnelIcon,
} from "./icons";
import { useFitSteps } from "./fit";
import { placeUnder, useCloseOnMove, useMenuDismiss } from "./menus";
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

interface MenuEntry {
  key: string;
  label: string;
  title?: string;
  disabled?: boolean;
  run: () => void;
}

/** A top-bar button that opens a short list of choices below it. The list is placed on the
 *  screen under the button rather than inside the bar, which clips what does not fit in it. */
function TopMenu({ className, tooltip, label, disabled, entries, children }: { className: string; tooltip: string; label?: string; disabled?: boolean; entries: MenuEntry[]; children: ReactNode }) {
  const [place, setPlace] = useState<CSSProperties | null>(null);
  const anchor = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setPlace(null), []);
  useMenuDismiss(place !== null, anchor, close);
  useCloseOnMove(place !== null, close);
  const toggle = (e: MouseEvent<HTMLButtonElement>) => {
    const at = placeUnder(e.currentTarget);
    setPlace((open) => (open ? null : at));
  };
  return (
    <div className="menu-anchor" ref={anchor}>
      <button type="button" className={className} title={tooltip} aria-label={label} aria-haspopup="menu" aria-expanded={place !== null} disabled={disabled} onClick={toggle}>
        {children}
      </button>
      {place !== null && (
        <div className="menu menu-screen" role="menu" style={place}>
          {entries.map((e) => (
            <button
              key={e.key}
              type="button"
              role="menuitem"
              title={e.title}
              disabled={e.disabled}
              onClick={() => {
                close();
                e.run();
              }}
            >
              {e.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** What the top bar gives up, in this order, while it is too narrow for its parts: the brand's
 *  subtitle and width, the palette's key hint, the button labels (kept for screen readers), some
 *  of its spacing, the word-mark, the logo, and only then the search box's room for its whole
 *  placeholder: beside an update offer and an environment badge the least window keeps the
 *  whole hint. */
const BAR_STEPS = ["fit-brand", "fit-keys", "fit-labels", "fit-tight", "fit-word", "fit-mark", "fit-search"] as const;

/** The search box keeps room for its whole placeholder (a hint of what it takes) until the bar
 *  has nothing else to give up: its least width is the placeholder's, measured in its font. */
function usePlaceholderRoom(ref: RefObject<HTMLInputElement | null>) {
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const measure = () => {
      const s = getComputedStyle(box);
      const ctx = document.createElement("canvas").getContext("2d");
      if (!ctx) return;
      ctx.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const frame = parseFloat(s.paddingLeft) + parseFloat(s.paddingRight) + parseFloat(s.borderLeftWidth) + parseFloat(s.borderRightWidth);
      box.style.setProperty("--placeholder-w", `${Math.ceil(ctx.measureText(box.placeholder).width + frame)}px`);
    };
    measure();
    void document.fonts?.ready.then(measure);
  }, [ref]);
}

/** Brand, search and quick connect, palette, feature buttons, local shells, New Session. */
export function TopBar(p: TopBarProps) {
  const bar = useRef<HTMLElement>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  usePlaceholderRoom(searchBox);
  useFitSteps(bar, BAR_STEPS);
  const tool = ([id, text]: readonly [FeatureId, string]): MenuEntry => ({ key: id, label: text, title: featureTooltip(id, text), disabled: !FEATURES[id].ready, run: () => p.onFeature(id) });
  // A view that works on the active SSH session says so while there is none.
  const feature = (id: FeatureId, tooltip: string, icon: ReactNode, label?: string, enabled = true) => (
    <IconButton
      tooltip={featureTooltip(id, enabled ? tooltip : `${tooltip} — open an SSH session's tab first`)}
      label={label ?? tooltip}
      disabled={!FEATURES[id].ready || !enabled}
      onClick={() => p.onFeature(id)}
    >
      {icon}
    </IconButton>
  );

  return (
    <header className="topbar" ref={bar}>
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
        ref={searchBox}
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
      <button
        type="button"
        className="btn palette-button"
        title={`Search sessions, shells, snippets and actions${p.paletteShortcut ? ` (${p.paletteShortcut})` : ""}`}
        onClick={p.onOpenPalette}
      >
        <SearchIcon />
        <span className="btn-label">Commands</span>
        {p.paletteShortcut && <span className="keycap">{p.paletteShortcut}</span>}
      </button>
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
      <TopMenu className="icon-btn" tooltip="More tools: network tools, containers, remote desktop" label="More tools" entries={MORE_TOOLS.map(tool)}>
        <ToolsIcon />
      </TopMenu>
      <IconButton tooltip={featureTooltip("settings", "Settings")} label="Settings" disabled={!FEATURES.settings.ready} onClick={p.onOpenSettings}>
        <GearIcon />
      </IconButton>
      <TopMenu
        className="btn"
        tooltip="Open a local shell"
        disabled={p.shells.length === 0}
        entries={p.shells.map((s) => ({ key: s.id, label: s.label, run: () => p.onOpenShell(s) }))}
      >
        <TerminalIcon />
        <span className="btn-label">Local shell</span>
      </TopMenu>
      <button type="button" className="btn btn-primary" title="New SSH session" onClick={p.onNewSession}>
        <PlusIcon />
        <span className="btn-label">New Session</span>
      </button>
    </header>
  );
}
