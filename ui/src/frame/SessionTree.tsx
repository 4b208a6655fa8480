import { type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode, useCallback, useMemo, useRef, useState } from "react";
import {
  EnvBadge,
  type EnvGroup,
  envGroupProfiles,
  groupProfiles,
  profileMatchesQuery,
  type ProjectGroup,
  useSettings,
} from "../shared";
import type { Profile } from "../terminal/types";
import { BinIcon, ChevronIcon, FolderIcon, PencilIcon, PlusIcon, StarIcon } from "./icons";
import { placeUnder, useCloseOnMove, useMenuDismiss } from "./menus";
import { readStorage, writeStorage } from "./tabs";

export const TREE_COLLAPSED_KEY = "maravelkin.treeCollapsed.v1";

/** Where "New session here…" puts the new profile. */
export interface FolderPlace {
  project: string;
  module: string;
  environment?: string;
}

export interface SessionTreeProps {
  profiles: Profile[];
  search: string;
  onConnect: (p: Profile) => void;
  onConnectMany: (list: Profile[]) => void;
  onMultiExec: (list: Profile[]) => void;
  onEdit: (p: Profile) => void;
  onDelete: (p: Profile) => void;
  onNew: (place?: FolderPlace) => void;
}

function readCollapsed(): Set<string> {
  try {
    const v: unknown = JSON.parse(readStorage(TREE_COLLAPSED_KEY) ?? "[]");
    return new Set(Array.isArray(v) ? v.filter((k): k is string => typeof k === "string") : []);
  } catch {
    return new Set();
  }
}

function profileTooltip(p: Profile): string {
  let text = `${p.username}@${p.host}:${p.port}`;
  if (p.tags.length > 0) text += `\nTags: ${p.tags.join(", ")}`;
  return `${text}\nDouble-click or Enter to connect`;
}

interface MenuProps {
  folderKey: string;
  title: string;
  openMenu: string | null;
  setOpenMenu: (k: string | null) => void;
  sessions: () => Profile[];
  place: FolderPlace;
  tree: SessionTreeProps;
}

function FolderActionsMenu({ folderKey, title, openMenu, setOpenMenu, sessions, place, tree }: MenuProps) {
  const open = openMenu === folderKey;
  const anchor = useRef<HTMLSpanElement>(null);
  const close = useCallback(() => setOpenMenu(null), [setOpenMenu]);
  useMenuDismiss(open, anchor, close);
  // The list is placed on the screen: inside the scrolling tree it would be cut at the sidebar's
  // edge. It closes when the tree scrolls, which would leave it away from its folder.
  const [at, setAt] = useState<CSSProperties>({});
  useCloseOnMove(open, close, () => anchor.current?.closest<HTMLElement>(".tree") ?? null);
  const toggle = (e: MouseEvent<HTMLButtonElement>) => {
    setAt(placeUnder(e.currentTarget));
    setOpenMenu(open ? null : folderKey);
  };
  const run = (f: () => void) => () => {
    setOpenMenu(null);
    f();
  };
  return (
    <span className="menu-anchor" ref={anchor}>
      <button
        type="button"
        className="icon-btn tree-menu"
        title={`Actions for ${title}`}
        aria-label={`Actions for ${title}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={toggle}
      >
        ⋯
      </button>
      {open && (
        <div className="menu menu-screen" role="menu" style={at}>
          <button type="button" role="menuitem" onClick={run(() => tree.onConnectMany(sessions()))}>
            Connect all
          </button>
          <button type="button" role="menuitem" onClick={run(() => tree.onMultiExec(sessions()))}>
            MultiExec on these sessions…
          </button>
          <button type="button" role="menuitem" onClick={run(() => tree.onNew(place))}>
            New session here…
          </button>
        </div>
      )}
    </span>
  );
}

/** The sidebar of saved sessions: Favorites, then project › environment › module folders. */
export function SessionTree(props: SessionTreeProps) {
  const { profiles, search, onConnect, onEdit, onDelete, onNew } = props;
  const { environments } = useSettings();
  const [collapsed, setCollapsed] = useState<Set<string>>(readCollapsed);
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const searching = search.trim() !== "";
  const matching = useMemo(() => profiles.filter((p) => profileMatchesQuery(p, search)), [profiles, search]);
  const groups = useMemo(() => groupProfiles(matching, environments), [matching, environments]);
  const favourites = matching.filter((p) => p.favorite);

  const isOpen = (key: string) => searching || !collapsed.has(key);
  const flip = (key: string) =>
    setCollapsed((set) => {
      const next = new Set(set);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      writeStorage(TREE_COLLAPSED_KEY, JSON.stringify([...next]));
      return next;
    });

  const row = (p: Profile, depth: number, keyPrefix: string) => (
    <div
      key={`${keyPrefix}:${p.id}`}
      className="tree-item"
      role="treeitem"
      tabIndex={0}
      aria-label={p.name}
      title={profileTooltip(p)}
      style={{ paddingLeft: 14 + 14 * depth }}
      onDoubleClick={() => onConnect(p)}
      onKeyDown={(e: KeyboardEvent) => {
        if (e.key === "Enter" && e.target === e.currentTarget) onConnect(p);
      }}
    >
      <span className="name">{p.name}</span>
      {p.jumpProfileId && (
        <span className="chip" title="Connects through a jump host">
          via
        </span>
      )}
      <span className="host">{p.host}</span>
      <span className="actions">
        <button type="button" className="icon-btn" title="Edit" aria-label={`Edit ${p.name}`} onClick={(e) => (e.stopPropagation(), onEdit(p))} onDoubleClick={(e) => e.stopPropagation()}>
          <PencilIcon />
        </button>
        <button type="button" className="icon-btn" title="Delete" aria-label={`Delete ${p.name}`} onClick={(e) => (e.stopPropagation(), onDelete(p))} onDoubleClick={(e) => e.stopPropagation()}>
          <BinIcon />
        </button>
      </span>
    </div>
  );

  const folder = (key: string, depth: number, label: ReactNode, title: string, count: number, sessions: () => Profile[], place: FolderPlace, children: () => ReactNode) => {
    const open = isOpen(key);
    return (
      <div key={key} role="group" aria-label={title}>
        <div className="tree-folder-row" style={{ paddingLeft: 6 + 14 * depth }}>
          <button type="button" className="tree-folder" aria-expanded={open} title={title} onClick={() => flip(key)}>
            <span className={open ? "chevron open" : "chevron"}>
              <ChevronIcon />
            </span>
            <span className="tree-label">{label}</span>
            <span className="count">{count}</span>
          </button>
          <FolderActionsMenu folderKey={key} title={title} openMenu={openMenu} setOpenMenu={setOpenMenu} sessions={sessions} place={place} tree={props} />
        </div>
        {open && children()}
      </div>
    );
  };

  const envFolder = (proj: ProjectGroup, env: EnvGroup) => {
    const key = `p:${proj.name}/e:${env.env}`;
    const title = `${proj.name} › ${env.env}`;
    return folder(key, 1, <EnvBadge env={env.env} />, title, env.count, () => envGroupProfiles(env), { project: proj.name, module: "", environment: env.env }, () => (
      <>
        {env.modules.map((m) =>
          folder(`${key}/m:${m.name}`, 2, <span className="tree-module">{m.name}</span>, `${title} › ${m.name}`, m.profiles.length, () => m.profiles, { project: proj.name, module: m.name, environment: env.env }, () =>
            m.profiles.map((p) => row(p, 4, `${key}/m:${m.name}`)),
          ),
        )}
        {env.profiles.map((p) => row(p, 3, key))}
      </>
    ));
  };

  let body: ReactNode;
  if (profiles.length === 0) {
    body = (
      <p className="tree-empty">
        No saved sessions yet. Create one with <strong>New Session</strong>, or import a workspace from Settings.
      </p>
    );
  } else if (matching.length === 0) {
    body = <p className="tree-empty">No sessions match “{search}”. Try project:, env:, module: or tag: filters.</p>;
  } else {
    body = (
      <>
        {favourites.length > 0 && (
          <div role="group" aria-label="Favorites">
            <button type="button" className="tree-heading" aria-expanded={isOpen("favorites")} onClick={() => flip("favorites")}>
              <span className={isOpen("favorites") ? "chevron open" : "chevron"}>
                <ChevronIcon />
              </span>
              <StarIcon /> Favorites
              <span className="count">{favourites.length}</span>
            </button>
            {isOpen("favorites") && favourites.map((p) => row(p, 1, "favorites"))}
          </div>
        )}
        {groups.map((proj) =>
          folder(
            `p:${proj.name}`,
            0,
            <>
              <FolderIcon /> <strong>{proj.name}</strong>
            </>,
            proj.name,
            proj.count,
            () => proj.envs.flatMap(envGroupProfiles),
            { project: proj.name, module: "" },
            () => proj.envs.map((env) => envFolder(proj, env)),
          ),
        )}
      </>
    );
  }

  return (
    <nav className="sidebar" aria-label="Sessions">
      <div className="sidebar-head">
        <span>Sessions · {profiles.length}</span>
        <button type="button" className="icon-btn" title="New SSH session" aria-label="New SSH session" onClick={() => onNew()}>
          <PlusIcon />
        </button>
      </div>
      <div className="tree" role="tree" aria-label="Saved sessions">
        {body}
      </div>
    </nav>
  );
}
