import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { type AppInfo, api, Channel, normaliseError } from "../api";
import { DEFAULT_SETTINGS, SettingsContext } from "../shared";
import { ConfirmDialog } from "../dialogs/Modal";
import { SessionPane, type StatusPatch } from "../terminal/SessionPane";
import type { Profile } from "../terminal/types";
import { type ApprovalPolicy, ApprovalPolicyContext, NO_APPROVAL } from "./contexts";
import { Dashboard, type LocalShell } from "./Dashboard";
import { StatusBar } from "./StatusBar";
import { Wordmark } from "./Wordmark";
import { buildBindings, findBinding } from "./shortcuts";
import * as T from "./tabs";

type AppSettings = typeof DEFAULT_SETTINGS;
type SidePanel = "files" | "tunnels" | "snippets" | null;

/** Profiles at or above this count ask before opening a tab each. */
const MANY_SESSIONS = 7;

interface TransferJob {
  id: string;
  [extra: string]: unknown;
}

const byName = new Intl.Collator(undefined, { sensitivity: "base" });

/** The root component: holds what more than one part of the page needs,
 *  loads it at start, lays the page out and keeps the open tabs. */
export function App() {
  const keys = useRef(new T.KeyCounter()).current;
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [shells, setShells] = useState<LocalShell[]>([]);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [settings, setSettings] = useState<AppSettings>(DEFAULT_SETTINGS);
  const [loaded, setLoaded] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [tabsState, setTabsState] = useState<T.TabsState>({ tabs: [], activeTab: null });
  const [statuses, setStatuses] = useState<Record<string, T.PaneStatus>>({});
  const [transferJobs, setTransferJobs] = useState<TransferJob[]>([]);
  const [restorableTabs, setRestorableTabs] = useState<T.StoredTab[]>([]);
  const [sidebarVisible, setSidebarVisible] = useState(true);
  const [, setSidePanel] = useState<SidePanel>(null);
  const [manyToOpen, setManyToOpen] = useState<Profile[] | null>(null);
  const [approvalPolicy, setApprovalPolicy] = useState<ApprovalPolicy>(NO_APPROVAL);
  const [, setDialogs] = useState({ settings: false, palette: false, multiExec: false, profileEditor: false });

  const { tabs, activeTab } = tabsState;

  // ---- start-up ----
  useEffect(() => {
    let live = true;
    const watch = new Channel<TransferJob>();
    watch.onmessage = (job) => {
      if (!live) return;
      setTransferJobs((jobs) => {
        const at = jobs.findIndex((j) => j.id === job.id);
        if (at < 0) return [...jobs, job];
        const next = [...jobs];
        next[at] = job;
        return next;
      });
    };
    // The transfer list is the one start-up reply the page can do without: a
    // build without the transfer engine refuses the call, and that must not
    // keep profiles and settings from loading. It then starts empty, as the
    // watcher's failure is ignored too.
    const transfers = api.listTransfers().catch((): TransferJob[] => []);
    Promise.all([api.listProfiles(), api.listShells() as Promise<LocalShell[]>, api.appInfo(), api.getSettings(), transfers]).then(
      ([p, sh, info, st, jobs]) => {
        if (!live) return;
        setProfiles(p);
        setShells(sh);
        setAppInfo(info);
        setSettings(st);
        setTransferJobs(jobs);
        setRestorableTabs(T.parseStored(T.readStorage(T.OPEN_TABS_KEY)));
        setLoaded(true);
      },
      (err: unknown) => {
        if (live) setErrorText(normaliseError(err).message);
      },
    );
    api.watchTransfers(watch).catch(() => undefined);
    api.approvalPolicy().then(
      (policy: ApprovalPolicy) => live && setApprovalPolicy(policy),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  // ---- theme ----
  useEffect(() => {
    document.documentElement.setAttribute("data-theme", settings.theme);
  }, [settings.theme]);

  // ---- stored tab list ----
  useEffect(() => {
    if (!loaded) return;
    T.writeStorage(T.OPEN_TABS_KEY, JSON.stringify(T.toStored(tabs)));
  }, [loaded, tabs]);

  // ---- tab operations ----
  const dropStatuses = useCallback((keep: T.TabsState) => {
    const live = T.paneKeys(keep.tabs);
    setStatuses((all) => {
      const next: Record<string, T.PaneStatus> = {};
      for (const [k, v] of Object.entries(all)) if (live.has(k)) next[k] = v;
      return next;
    });
  }, []);

  const openDraft = useCallback((draft: T.PaneDraft) => setTabsState((s) => T.openTab(s, draft, keys)), [keys]);

  const openSsh = useCallback(
    (p: Profile) => openDraft({ kind: "ssh", title: p.name, profileId: p.id, environment: p.environment }),
    [openDraft],
  );

  const openShell = useCallback((sh: LocalShell) => openDraft({ kind: "local", title: sh.label, shellId: sh.id }), [openDraft]);

  const connectMany = useCallback(
    (list: Profile[]) => {
      if (list.length >= MANY_SESSIONS) setManyToOpen(list);
      else list.forEach(openSsh);
    },
    [openSsh],
  );
  void connectMany; // handed to the sessions tree once it is part of the page

  const splitActive = useCallback((direction: T.Direction) => setTabsState((s) => T.split(s, direction, keys)), [keys]);

  const closeTabKey = useCallback(
    (tabKey: string) =>
      setTabsState((s) => {
        const next = T.closeTab(s, tabKey);
        dropStatuses(next);
        return next;
      }),
    [dropStatuses],
  );

  const closePaneKey = useCallback(
    (tabKey: string, paneKey: string) =>
      setTabsState((s) => {
        const next = T.closePane(s, tabKey, paneKey);
        dropStatuses(next);
        return next;
      }),
    [dropStatuses],
  );

  const focusPaneKey = useCallback(
    (tabKey: string, paneKey: string) => setTabsState((s) => T.focusPane(s, tabKey, paneKey)),
    [],
  );

  const reportStatus = useCallback((paneKey: string, patch: StatusPatch) => {
    setStatuses((all) => {
      const merged: Record<string, unknown> = { ...(all[paneKey] ?? { state: "DISCONNECTED" }) };
      for (const [k, v] of Object.entries(patch)) {
        if (v === undefined) delete merged[k];
        else merged[k] = v;
      }
      return { ...all, [paneKey]: merged as unknown as T.PaneStatus };
    });
  }, []);

  const profileSaved = useCallback((saved: Profile) => {
    setProfiles((list) => {
      const at = list.findIndex((p) => p.id === saved.id);
      const next = at < 0 ? [...list, saved] : list.map((p, i) => (i === at ? saved : p));
      return next.sort((a, b) => byName.compare(a.name, b.name));
    });
    setTabsState((s) => ({
      ...s,
      tabs: s.tabs.map((t) => ({
        ...t,
        panes: t.panes.map((p) => (p.profileId === saved.id ? { ...p, title: saved.name, environment: saved.environment } : p)),
      })),
    }));
  }, []);

  const restoreTabs = useCallback(() => {
    const ids = new Set(profiles.map((p) => p.id));
    setTabsState((s) => T.restore(s, restorableTabs, ids, keys));
    setRestorableTabs([]);
  }, [profiles, restorableTabs, keys]);

  // ---- shortcuts ----
  const state = useRef({ tabsState, splitActive, closeTabKey });
  state.current = { tabsState, splitActive, closeTabKey };
  const bindings = useMemo(() => buildBindings(settings.keybindings as Record<string, string>), [settings.keybindings]);
  useEffect(() => {
    const handlers: Record<string, () => void> = {
      newSession: () => setDialogs((d) => ({ ...d, profileEditor: true })),
      closeTab: () => {
        const key = state.current.tabsState.activeTab;
        if (key !== null) state.current.closeTabKey(key);
      },
      toggleSidebar: () => setSidebarVisible((v) => !v),
      splitRight: () => state.current.splitActive("row"),
      splitDown: () => state.current.splitActive("column"),
      toggleFiles: () => setSidePanel((p) => (p === "files" ? null : "files")),
      openSettings: () => setDialogs((d) => ({ ...d, settings: true })),
      commandPalette: () => setDialogs((d) => ({ ...d, palette: !d.palette })),
      toggleSnippets: () => setSidePanel((p) => (p === "snippets" ? null : "snippets")),
      multiExec: () => setDialogs((d) => ({ ...d, multiExec: true })),
    };
    const onKey = (e: KeyboardEvent) => {
      const hit = findBinding(bindings, e);
      if (!hit) return;
      e.preventDefault();
      e.stopPropagation();
      handlers[hit.action]?.();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [bindings]);

  const profileById = useMemo(() => new Map(profiles.map((p) => [p.id, p])), [profiles]);
  const activePane = T.activePaneOf(T.activeTabOf(tabsState));
  const approvalValue = useMemo(() => ({ policy: approvalPolicy, setPolicy: setApprovalPolicy }), [approvalPolicy]);

  return (
    <SettingsContext.Provider value={settings}>
      <ApprovalPolicyContext.Provider value={approvalValue}>
        <div className={sidebarVisible ? "app" : "app sidebar-collapsed"} data-testid="app-root">
          <header className="topbar">
            <div className="brand">
              <img src="/logo-mark.png" alt="" />
              <div>
                <Wordmark className="brand-word" />
                <div className="brand-sub">REMOTE OPERATIONS WORKSPACE</div>
              </div>
            </div>
          </header>
          {sidebarVisible ? <aside className="sidebar" aria-label="Sessions" /> : <div />}
          <main className="main">
            {errorText !== null && (
              <div className="pane-banner error" role="alert">
                <span>{errorText}</span>
                <span className="grow" />
                <button type="button" className="btn btn-small" onClick={() => setErrorText(null)}>
                  Dismiss
                </button>
              </div>
            )}
            {tabs.length > 0 && <div className="tabstrip" role="tablist" aria-label="Open sessions" />}
            <div className="workspace">
              <div className="panes">
                {tabs.length === 0 && (
                  <Dashboard
                    profiles={profiles}
                    defaultShell={shells[0]}
                    restorable={restorableTabs.length}
                    onRestore={restoreTabs}
                    onOpenShell={openShell}
                    onConnect={openSsh}
                  />
                )}
                {tabs.map((tab) => {
                  const shown = tab.key === activeTab;
                  const activeKey = T.activePaneOf(tab)?.key;
                  return (
                    <div
                      key={tab.key}
                      className={`split split-${tab.direction}`}
                      hidden={!shown}
                      data-tab={tab.key}
                    >
                      {tab.panes.map((pane) => (
                        <div
                          key={pane.key}
                          className="split-cell"
                          data-pane={pane.key}
                          data-state={statuses[pane.key]?.state ?? "DISCONNECTED"}
                          data-cols={statuses[pane.key]?.size?.cols}
                          data-rows={statuses[pane.key]?.size?.rows}
                        >
                          {tab.panes.length > 1 && (
                            <div className={pane.key === activeKey ? "split-head active" : "split-head"}>
                              <span className="title">{pane.title}</span>
                              <button
                                type="button"
                                className="icon-btn"
                                aria-label={`Close pane ${pane.title}`}
                                title="Close pane"
                                onClick={() => closePaneKey(tab.key, pane.key)}
                              >
                                ×
                              </button>
                            </div>
                          )}
                          <SessionPane
                            spec={pane}
                            profile={pane.profileId !== undefined ? profileById.get(pane.profileId) : undefined}
                            visible={shown}
                            focused={shown && pane.key === activeKey}
                            onFocus={() => focusPaneKey(tab.key, pane.key)}
                            onStatus={reportStatus}
                            onProfileSaved={profileSaved}
                          />
                        </div>
                      ))}
                    </div>
                  );
                })}
              </div>
            </div>
          </main>
          <StatusBar
            pane={activePane}
            status={activePane ? statuses[activePane.key] : undefined}
            profile={activePane?.profileId !== undefined ? profileById.get(activePane.profileId) : undefined}
            shell={activePane?.shellId !== undefined ? shells.find((sh) => sh.id === activePane.shellId) : undefined}
            version={appInfo?.version}
            runningTransfers={transferJobs.filter((j) => j.state === "queued" || j.state === "running").length}
          />
          {manyToOpen !== null && (
            <ConfirmDialog
              title="Open many sessions"
              confirmLabel={`Open ${manyToOpen.length} tabs`}
              onConfirm={() => {
                const list = manyToOpen;
                setManyToOpen(null);
                list.forEach(openSsh);
              }}
              onCancel={() => setManyToOpen(null)}
            >
              This opens {manyToOpen.length} SSH sessions at once, each in its own tab.
            </ConfirmDialog>
          )}
        </div>
      </ApprovalPolicyContext.Provider>
    </SettingsContext.Provider>
  );
}
