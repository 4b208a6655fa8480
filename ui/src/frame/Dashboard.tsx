import { EnvBadge } from "../shared";
import { profileAddress } from "../terminal/format";
import type { Profile } from "../terminal/types";
import { Wordmark } from "./Wordmark";

export interface LocalShell {
  id: string;
  label: string;
  [extra: string]: unknown;
}

export interface DashboardProps {
  profiles: Profile[];
  defaultShell?: LocalShell;
  restorable: number;
  onRestore: () => void;
  onOpenShell: (shell: LocalShell) => void;
  onConnect: (profile: Profile) => void;
  onNewSession: () => void;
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

/** The start page shown while no tab is open: first steps, recent and
 *  favourite sessions, and the tabs left open by the previous run. */
export function Dashboard({ profiles, defaultShell, restorable, onRestore, onOpenShell, onConnect, onNewSession }: DashboardProps) {
  const favourites = profiles.filter((p) => p.favorite).slice(0, CARD_LIMIT);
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
          New SSH session…
        </button>
        {defaultShell && (
          <button type="button" className="btn" onClick={() => onOpenShell(defaultShell)}>
            Open {defaultShell.label}
          </button>
        )}
        {restorable > 0 && (
          <button type="button" className="btn" onClick={onRestore}>
            Restore {restorable} tab{restorable === 1 ? "" : "s"} from last time
          </button>
        )}
      </div>
      <div className="dash-grid">
        <section className="dash-card" aria-label="Recent sessions">
          <h3>Recent sessions</h3>
          <ProfileRows list={recent(profiles)} empty="None yet." onConnect={onConnect} />
        </section>
        <section className="dash-card" aria-label="Favorites">
          <h3>Favorites</h3>
          <ProfileRows list={favourites} empty="Mark sessions as favorites in their settings." onConnect={onConnect} />
        </section>
      </div>
    </div>
  );
}
