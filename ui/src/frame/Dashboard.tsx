import type { ReactNode } from "react";
import type { AppInfo } from "../api";
import { EnvBadge, groupProfiles, useSettings } from "../shared";
import { profileAddress } from "../terminal/format";
import type { Profile } from "../terminal/types";
import { type FeatureId, FEATURES, featureTooltip } from "./features";
import { AuditIcon, MultiIcon, PlusIcon, RecordIcon, SearchIcon, SerialIcon, StarIcon, TerminalIcon } from "./icons";
import { Wordmark } from "./Wordmark";

export interface LocalShell {
  id: string;
  label: string;
  [extra: string]: unknown;
}

export interface DashboardProps {
  info: AppInfo | null;
  profiles: Profile[];
  defaultShell?: LocalShell;
  restorable: number;
  onRestore: () => void;
  onOpenShell: (shell: LocalShell) => void;
  onConnect: (profile: Profile) => void;
  onNewSession: () => void;
  onOpenConnect: () => void;
  onOpenMultiExec: () => void;
  onOpenRecordings: () => void;
  onOpenAudit: () => void;
  onOpenNetworkTools: () => void;
  /** Puts the text into the search box and shows the sessions tree. */
  onFilter: (search: string) => void;
}

const CARD_LIMIT = 6;

function recent(profiles: Profile[]): Profile[] {
  return profiles
    .map((p, i) => ({ p, i }))
    .filter(({ p }) => typeof p.lastConnectedAt === "number")
    .sort((a, b) => (b.p.lastConnectedAt as number) - (a.p.lastConnectedAt as number) || a.i - b.i)
    .slice(0, CARD_LIMIT)
    .map(({ p }) => p);
}

/** The profiles with the last-connected times of a fresh listing and nothing else of it (an
 *  edit saved meanwhile keeps its fields); the same array when no time changed. */
export function withLastConnected(list: Profile[], fresh: Profile[]): Profile[] {
  const times = new Map(fresh.map((p) => [p.id, p.lastConnectedAt ?? null]));
  let changed = false;
  const next = list.map((p) => {
    const at = times.get(p.id);
    if (at === undefined || at === (p.lastConnectedAt ?? null)) return p;
    changed = true;
    return { ...p, lastConnectedAt: at };
  });
  return changed ? next : list;
}

function ProfileRows({ list, empty, onConnect }: { list: Profile[]; empty: string; onConnect: (p: Profile) => void }) {
  if (list.length === 0) return <p className="dash-empty">{empty}</p>;
  return (
    <ul className="dash-list">
      {list.map((p) => {
        const address = profileAddress(p);
        return (
          <li key={p.id}>
            <button type="button" title={`Connect to ${address}`} onClick={() => onConnect(p)}>
              <EnvBadge env={p.environment} />
              <span className="dash-name">{p.name}</span>
              <span className="dash-host">{address}</span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

interface Tile {
  feature: FeatureId;
  title: string;
  text: string;
  icon: ReactNode;
  run: () => void;
}

function Tiles({ tiles }: { tiles: Tile[] }) {
  return (
    <div className="dash-tiles">
      {tiles.map((t) => (
        <button
          key={t.title}
          type="button"
          className="dash-tile"
          disabled={!FEATURES[t.feature].ready}
          title={featureTooltip(t.feature, t.text)}
          onClick={t.run}
        >
          {t.icon}
          <strong>{t.title}</strong>
          <span className="dash-tile-text">{t.text}</span>
        </button>
      ))}
    </div>
  );
}

export interface EnvironmentCount {
  env: string;
  count: number;
}

/** The labels in use with their counts, in the order the sessions tree first shows them. */
export function environmentCounts(projects: ReturnType<typeof groupProfiles>): EnvironmentCount[] {
  const out: EnvironmentCount[] = [];
  for (const proj of projects)
    for (const e of proj.envs) {
      const row = out.find((r) => r.env === e.env);
      if (row) row.count += e.count;
      else out.push({ env: e.env, count: e.count });
    }
  return out;
}

const sessionsText = (n: number) => (n === 1 ? "1 session" : `${n} sessions`);

/** The start page shown while no tab is open: first steps, recent and
 *  favourite sessions, and the tabs left open by the previous run. */
export function Dashboard(props: DashboardProps) {
  const { info, profiles, defaultShell, restorable, onRestore, onOpenShell, onConnect, onNewSession, onFilter } = props;
  const settings = useSettings();
  const favourites = profiles.filter((p) => p.favorite).slice(0, CARD_LIMIT);
  const projects = groupProfiles(profiles, settings.environments);
  const tiles: Tile[] = [
    { feature: "connect", title: "Serial / Telnet", text: "COM ports and legacy devices", icon: <SerialIcon />, run: props.onOpenConnect },
    { feature: "multiExec", title: "MultiExec", text: "One command, many servers", icon: <MultiIcon />, run: props.onOpenMultiExec },
    { feature: "recordings", title: "Recordings", text: "Replay and search sessions", icon: <RecordIcon />, run: props.onOpenRecordings },
    { feature: "auditTrail", title: "Audit trail", text: "Who ran what, where", icon: <AuditIcon />, run: props.onOpenAudit },
    { feature: "networkTools", title: "Network tools", text: "Ping, port check, DNS, traceroute", icon: <SearchIcon />, run: props.onOpenNetworkTools },
  ];
  return (
    <div className="welcome dashboard">
      <div className="dash-hero">
        <img src="/logo-mark.png" alt="Maravelkin logo" />
        <div>
          <Wordmark className="welcome-word" />
          <div className="welcome-tag">REMOTE OPERATIONS WORKSPACE</div>
          <div className="welcome-pillars">CONNECT · ACCESS · TRANSFER · OPERATE · AUTOMATE · OBSERVE</div>
        </div>
      </div>
      <div className="welcome-actions">
        <button type="button" className="btn btn-primary" onClick={onNewSession}>
          <PlusIcon />
          New SSH session…
        </button>
        {defaultShell && (
          <button type="button" className="btn" onClick={() => onOpenShell(defaultShell)}>
            <TerminalIcon />
            Open {defaultShell.label}
          </button>
        )}
        {restorable > 0 && (
          <button type="button" className="btn" onClick={onRestore}>
            Restore {restorable} tab{restorable === 1 ? "" : "s"} from last time
          </button>
        )}
      </div>
      <Tiles tiles={tiles} />
      <div className="dash-grid">
        <section className="dash-card" aria-label="Recent sessions">
          <h3>Recent sessions</h3>
          <ProfileRows list={recent(profiles)} empty="None yet." onConnect={onConnect} />
        </section>
        <section className="dash-card" aria-label="Favorites">
          <h3>
            <StarIcon /> Favorites
          </h3>
          <ProfileRows list={favourites} empty="Mark sessions as favorites in their settings." onConnect={onConnect} />
        </section>
        <section className="dash-card" aria-label="Environments">
          <h3>Environments</h3>
          {profiles.length === 0 ? (
            <p className="dash-empty">No saved sessions yet.</p>
          ) : (
            <ul className="dash-list">
              {environmentCounts(projects).map((r) => (
                <li key={r.env}>
                  <button type="button" title={`Show the ${r.env} sessions`} onClick={() => onFilter(`env:${r.env}`)}>
                    <EnvBadge env={r.env} />
                    <span className="dash-host">{sessionsText(r.count)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
        <section className="dash-card" aria-label="Projects">
          <h3>Projects</h3>
          {profiles.length === 0 ? (
            <p className="dash-empty">No saved sessions yet.</p>
          ) : (
            <ul className="dash-list">
              {projects.map((proj) => (
                <li key={proj.name}>
                  <button type="button" title={`Show the sessions of ${proj.name}`} onClick={() => onFilter(`project:${proj.name}`)}>
                    <strong className="dash-name">{proj.name}</strong>
                    <span className="dash-host">{[...proj.envs.map((e) => e.env), String(proj.count)].join(" · ")}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
      {info && (
        <p className="hint dash-version">
          Version {info.version} · {String(info.platform)}/{String(info.arch)} · works without Internet access
        </p>
      )}
    </div>
  );
}
