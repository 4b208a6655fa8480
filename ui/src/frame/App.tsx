import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { type AppInfo, api, normaliseError } from "../api";
import { type AppSettings, DEFAULT_SETTINGS, isProductionLike, joinGroup, SettingsContext } from "../shared";
import { textToBase64 } from "../lib/base64";
import { lazyNamed } from "../lib/lazy";
import { asSnippets, type Snippet, snippetRunRecord, textThatRuns, toTerminalText } from "../snippets/snippets";
import type { SnippetTarget } from "../snippets/SnippetRunDialog";
import { ConfirmDialog } from "../dialogs/Modal";
import type { ProfileInitial } from "../dialogs/ProfileEditor";
import { FINISHED_STATES, type TransferJob } from "../files/files";
// The side panels' and remote desktop dialog's style stays in the start style sheet, in its place.
import "../files/files.css";
import type { StatusPatch } from "../terminal/SessionPane";
import type { Profile } from "../terminal/types";
import { type HostStats, monitorReading, type MonitorReading, parseQuickConnect, tabEnvironment } from "./bars";
import { CommandPalette, type PaletteItem } from "./CommandPalette";
import { type ApprovalPolicy, ApprovalPolicyContext, UNREADABLE_APPROVAL } from "./contexts";
import { Dashboard, type LocalShell, withLastConnected } from "./Dashboard";
import { type FeatureId, FEATURES, MORE_TOOLS } from "./features";
import { type OpsDialog, OpsDialogs } from "./OpsDialogs";
import { LAST_SEEN_VERSION_KEY, type ReleaseNote, releaseNotesToShow } from "./releases";
import { type FolderPlace, SessionTree } from "./SessionTree";
import { takeStartCalls } from "./startCalls";
import { StatusBar } from "./StatusBar";
import { TabStrip } from "./TabStrip";
import { TopBar } from "./TopBar";
import { buildBindings, findBinding } from "./shortcuts";
import * as T from "./tabs";
import { firstUse } from "../lib/firstUse";

// The terminal (xterm.js and the pane) is loaded when the first pane opens: the start screen shows
// none, and the page's first answer comes sooner without parsing it.
const SessionPane = lazyNamed(() => import("../terminal/SessionPane"), "SessionPane");
// So are the dialogs and side panels, each when it first opens (none is on the start screen);
// each shows nothing until its chunk is there.
const ProfileEditor = lazyNamed(() => import("../dialogs/ProfileEditor"), "ProfileEditor");
const SettingsDialog = lazyNamed(() => import("../dialogs/SettingsDialog"), "SettingsDialog");
const ApprovalSettings = lazyNamed(() => import("../approval/ApprovalSettings"), "ApprovalSettings");
const RemoteDesktopDialog = lazyNamed(() => import("../tunnels/RemoteDesktopDialog"), "RemoteDesktopDialog");
const MultiExecDialog = lazyNamed(() => import("../multiexec/MultiExecDialog"), "MultiExecDialog");
const AuditTrailDialog = lazyNamed(() => import("../audit/AuditTrailDialog"), "AuditTrailDialog");
const SnippetRunDialog = lazyNamed(() => import("../snippets/SnippetRunDialog"), "SnippetRunDialog");
const UpdateDialog = lazyNamed(() => import("../dialogs/UpdateDialog"), "UpdateDialog");
const WhatsNewDialog = lazyNamed(() => import("../dialogs/UpdateDialog"), "WhatsNewDialog");
const FilesPanel = lazyNamed(() => import("../files/FilesPanel"), "FilesPanel");
const TunnelsPanel = lazyNamed(() => import("../tunnels/TunnelsPanel"), "TunnelsPanel");
const SnippetsPanel = lazyNamed(() => import("../snippets/SnippetsPanel"), "SnippetsPanel");

type SidePanel = "files" | "tunnels" | "snippets" | null;

/** Profiles at or above this count ask before opening a tab each. */
const MANY_SESSIONS = 7;

interface EditorRequest {
  profile: Profile | null;
  initial?: ProfileInitial;
}

interface Dialogs {
  settings: boolean;
  palette: boolean;
  multiExec: boolean;
  auditTrail: boolean;
  remoteDesktop: boolean;
}

/** A release the updater found, offered by the top bar until skipped. */
interface PendingUpdate {
  current: string;
  version: string;
  notes: string | null;
  date: string | null;
}

/** How long after start the first update check waits. */
const STARTUP_UPDATE_DELAY_MS = 5000;

const byName = firstUse(() => new Intl.Collator(undefined, { sensitivity: "base" }));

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
  const [searchText, setSearchText] = useState("");
  const [sidebarVisible, setSidebarVisible] = useState(true);
  const [sidePanel, setSidePanel] = useState<SidePanel>(null);
  const [snippetToRun, setSnippetToRun] = useState<Snippet | null>(null);
  const [profileEditor, setProfileEditor] = useState<EditorRequest | null>(null);
  const [manyToOpen, setManyToOpen] = useState<Profile[] | null>(null);
  const [profileToDelete, setProfileToDelete] = useState<Profile | null>(null);
  const [multiExecSelection, setMultiExecSelection] = useState<string[]>([]);
  const [approvalPolicy, setApprovalPolicy] = useState<ApprovalPolicy>(UNREADABLE_APPROVAL);
  const [approvalUnreadable, setApprovalUnreadable] = useState<string | null>(null);
  const [approvalKnown, setApprovalKnown] = useState(false);
  const [dialogs, setDialogs] = useState<Dialogs>({ settings: false, palette: false, multiExec: false, auditTrail: false, remoteDesktop: false });
  const [hostMonitor, setHostMonitor] = useState<MonitorReading | null>(null);
  const [pendingUpdate, setPendingUpdate] = useState<PendingUpdate | null>(null);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [whatsNew, setWhatsNew] = useState<ReleaseNote[]>([]);
  const [opsDialog, setOpsDialog] = useState<OpsDialog | null>(null);
  // The last sample of every session the monitor polled, so that switching back to a session
  // shows its CPU figure with the first new sample.
  const lastSamples = useRef(new Map<string, HostStats>());

  const { tabs, activeTab } = tabsState;
  const openDialog = useCallback((name: keyof Dialogs) => setDialogs((d) => ({ ...d, [name]: true })), []);
  const closeDialog = useCallback((name: keyof Dialogs) => setDialogs((d) => ({ ...d, [name]: false })), []);

  // ---- start-up ----
  useEffect(() => {
    let live = true;
    // Made as the page's script started (main.tsx), so most are answered by now.
    const start = takeStartCalls();
    const watch = start.watch;
    const onJob = (job: TransferJob) => {
      if (!live) return;
      setTransferJobs((jobs) => {
        const at = jobs.findIndex((j) => j.id === job.id);
        if (at < 0) return [...jobs, job];
        const next = [...jobs];
        next[at] = job;
        return next;
      });
    };
    // A lost connection to the core takes the watch with it: the queue is listed and watched
    // again on the next connection, or the panel would show it as it was at the loss.
    const watchAgain = () => {
      if (!live) return;
      watch.onmessage = onJob;
      watch.ongone = watchAgain;
      api.watchTransfers(watch).catch(() => undefined);
      api.listTransfers().then(
        (jobs: TransferJob[]) => {
          if (live) setTransferJobs(jobs);
        },
        () => undefined,
      );
    };
    // The transfer list is the one start-up reply the page can do without: a
    // build without the transfer engine refuses the call, and that must not
    // keep profiles and settings from loading. It then starts empty, as the
    // watcher's failure is ignored too.
    const transfers = start.transfers.catch((): TransferJob[] => []);
    Promise.all([start.profiles, start.shells, start.info, start.settings, transfers]).then(
      ([p, sh, info, st, jobs]) => {
        if (!live) return;
        setProfiles(p);
        setShells(sh);
        setAppInfo(info);
        setSettings(st);
        setTransferJobs(jobs);
        // What the watch brought since is newer than the list: it goes on top of it.
        start.take(onJob, watchAgain);
        setRestorableTabs(T.parseStored(T.readStorage(T.OPEN_TABS_KEY)));
        setWhatsNew(releaseNotesToShow(T.readStorage(LAST_SEEN_VERSION_KEY), info.version));
        setLoaded(true);
      },
      (err: unknown) => {
        start.take(onJob, watchAgain);
        if (live) setErrorText(normaliseError(err).message);
      },
    );
    start.approval.then(
      (policy: ApprovalPolicy) => {
        if (!live) return;
        setApprovalPolicy(policy);
        setApprovalKnown(true);
      },
      (err: unknown) => {
        if (!live) return;
        setApprovalUnreadable(normaliseError(err).message);
        setApprovalKnown(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  // The core stamps a profile when its session connects; the start page's recent sessions read
  // the stamps again each time it shows again, when the last tab has closed (the listing of the
  // start already holds them).
  const noTabs = tabs.length === 0;
  const hadTabs = useRef(false);
  useEffect(() => {
    if (!noTabs) hadTabs.current = true;
    if (!loaded || !noTabs || !hadTabs.current) return;
    let live = true;
    api.listProfiles().then(
      (fresh: Profile[]) => {
        if (live) setProfiles((list) => withLastConnected(list, fresh));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [loaded, noTabs]);

  // ---- updates ----
  // One check shortly after start, when the settings loaded at start ask for it; every failure
  // is swallowed. It runs once per start: later changes of the settings do not start it again.
  // (The effect runs once, after the render that applied the start-up replies.)
  useEffect(() => {
    if (!loaded || !settings.updates.checkOnStartup) return;
    const skipped = settings.updates.skippedVersion;
    const timer = window.setTimeout(() => {
      api.checkForUpdate().then(
        (status) => {
          const r = status?.available;
          if (status?.configured === false || !r || r.version === skipped) return;
          setPendingUpdate({ current: status.current, version: r.version, notes: r.notes ?? null, date: r.date ?? null });
        },
        () => undefined,
      );
    }, STARTUP_UPDATE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [loaded]);

  const skipUpdate = useCallback(() => {
    const update = pendingUpdate;
    setPendingUpdate(null);
    setUpdateOpen(false);
    if (!update) return;
    api.setSettings({ ...settings, updates: { ...settings.updates, skippedVersion: update.version } }).then(
      (stored: AppSettings) => setSettings(stored),
      (err: unknown) => setErrorText(normaliseError(err).message),
    );
  }, [pendingUpdate, settings]);

  const closeWhatsNew = useCallback(() => {
    if (appInfo) T.writeStorage(LAST_SEEN_VERSION_KEY, appInfo.version);
    setWhatsNew([]);
  }, [appInfo]);

  const filterSessions = useCallback((text: string) => {
    setSearchText(text);
    setSidebarVisible(true);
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

  const selectTab = useCallback((tabKey: string) => setTabsState((s) => (s.activeTab === tabKey ? s : { ...s, activeTab: tabKey })), []);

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
      return next.sort((a, b) => byName().compare(a.name, b.name));
    });
    setTabsState((s) => ({
      ...s,
      tabs: s.tabs.map((t) => ({
        ...t,
        panes: t.panes.map((p) => (p.profileId === saved.id ? { ...p, title: saved.name, environment: saved.environment } : p)),
      })),
    }));
  }, []);

  const deleteProfile = useCallback((p: Profile) => {
    setProfileToDelete(null);
    api.deleteProfile(p.id).then(
      () => setProfiles((list) => list.filter((x) => x.id !== p.id)),
      (err: unknown) => setErrorText(normaliseError(err).message),
    );
  }, []);

  const restoreTabs = useCallback(() => {
    const ids = new Set(profiles.map((p) => p.id));
    setTabsState((s) => T.restore(s, restorableTabs, ids, keys));
    setRestorableTabs([]);
  }, [profiles, restorableTabs, keys]);

  const newSession = useCallback((initial?: ProfileInitial) => setProfileEditor({ profile: null, initial }), []);
  const newSessionAt = useCallback(
    (place?: FolderPlace) => {
      if (!place) return newSession();
      const group = joinGroup(place.project, place.module);
      newSession(place.environment !== undefined ? { group, environment: place.environment } : { group });
    },
    [newSession],
  );

  const quickConnect = useCallback(
    (text: string) => {
      const q = parseQuickConnect(text);
      if (!q) return false;
      const found = profiles.find((p) => p.host === q.host && p.username === q.username && p.port === q.port);
      if (found) openSsh(found);
      else newSession({ username: q.username, host: q.host, port: q.port, name: q.host });
      return true;
    },
    [profiles, openSsh, newSession],
  );

  const togglePanel = useCallback((panel: Exclude<SidePanel, null>) => setSidePanel((p) => (p === panel ? null : panel)), []);

  // A feature's button or palette entry; features whose page part is not in this build do
  // nothing here (their buttons are disabled).
  const openFeature = useCallback(
    (id: FeatureId) => {
      if (!FEATURES[id].ready) return;
      if (id === "files" || id === "tunnels" || id === "snippets") togglePanel(id);
      else if (id === "multiExec") openDialog("multiExec");
      else if (id === "auditTrail") openDialog("auditTrail");
      else if (id === "remoteDesktop") openDialog("remoteDesktop");
      else if (id === "connect" || id === "networkTools" || id === "recordings" || id === "containers") setOpsDialog({ kind: id });
    },
    [togglePanel, openDialog],
  );

  const toggleMonitor = useCallback(() => {
    const next = { ...settings, connection: { ...settings.connection, hostMonitor: !settings.connection.hostMonitor } };
    api.setSettings(next).then(
      (stored: AppSettings) => setSettings(stored),
      (err: unknown) => setErrorText(normaliseError(err).message),
    );
  }, [settings]);

  const settingsSaved = useCallback(
    (stored: AppSettings) => {
      setSettings(stored);
      closeDialog("settings");
    },
    [closeDialog],
  );

  // After a workspace import: the profiles and settings it added.
  const workspaceImported = useCallback(() => {
    Promise.all([api.listProfiles(), api.getSettings()]).then(
      ([p, st]: [Profile[], AppSettings]) => {
        setProfiles(p);
        setSettings(st);
      },
      (err: unknown) => setErrorText(normaliseError(err).message),
    );
  }, []);

  const checkUpdatesText = useCallback(async (): Promise<string> => {
    const status = await api.checkForUpdate();
    if (!status.configured) return `Updates are not set up: ${status.reason ?? "unknown reason"}.`;
    if (status.available) {
      const r = status.available;
      setPendingUpdate({ current: status.current, version: r.version, notes: r.notes ?? null, date: r.date ?? null });
      setUpdateOpen(true);
      return `Version ${r.version} is available.`;
    }
    return `You have the latest version (${status.current}).`;
  }, []);

  // ---- derived ----
  const profileById = useMemo(() => new Map(profiles.map((p) => [p.id, p])), [profiles]);
  const activeTabRecord = T.activeTabOf(tabsState);
  const activePane = T.activePaneOf(activeTabRecord);
  const activeStatus = activePane ? statuses[activePane.key] : undefined;
  const activeSsh = activePane?.kind === "ssh" && activeStatus?.state === "READY" ? activeStatus.sessionId : undefined;
  // The connected SSH sessions, in tab and pane order (where a remote desktop can be reached from).
  const desktopOrigins = tabs.flatMap((t) =>
    t.panes.flatMap((p) => {
      const st = statuses[p.key];
      return p.kind === "ssh" && st?.state === "READY" && st.sessionId !== undefined ? [{ sessionId: st.sessionId, title: p.title }] : [];
    }),
  );
  const dropFinishedJobs = useCallback(() => setTransferJobs((jobs) => jobs.filter((j) => !FINISHED_STATES.has(j.state))), []);
  const approvalValue = useMemo(() => {
    const setPolicy = (p: ApprovalPolicy) => {
      setApprovalPolicy(p);
      setApprovalUnreadable(null);
      setApprovalKnown(true);
    };
    return { policy: approvalPolicy, setPolicy, unreadable: approvalUnreadable, known: approvalKnown };
  }, [approvalPolicy, approvalUnreadable, approvalKnown]);
  const snippets = useMemo(() => asSnippets(settings.snippets), [settings.snippets]);
  const activeSession = activeStatus?.sessionId;
  const activeEnvironment =
    activePane?.kind === "ssh" ? ((activePane.profileId !== undefined ? profileById.get(activePane.profileId)?.environment : undefined) ?? activePane.environment) : undefined;
  const snippetTarget: SnippetTarget | null = activePane
    ? {
        title: activePane.title,
        environment: activeEnvironment,
        productionLike: activePane.kind === "ssh" && isProductionLike(activeEnvironment, settings.environments),
      }
    : null;

  const saveSnippets = useCallback(
    async (list: Snippet[]) => {
      const stored: AppSettings = await api.setSettings({ ...settings, snippets: list });
      setSettings(stored);
    },
    [settings],
  );

  const runSnippet = (text: string, pressEnter: boolean) => {
    const snippet = snippetToRun;
    setSnippetToRun(null);
    if (activeSession === undefined) return;
    api.write(activeSession, textToBase64(toTerminalText(text, pressEnter))).catch((err: unknown) => setErrorText(normaliseError(err).message));
    if ((pressEnter || textThatRuns(text, false) !== "") && snippetTarget !== null) {
      const r = snippetRunRecord(snippet?.name ?? "", text, snippetTarget.title, snippetTarget.environment ?? null);
      api.recordAudit(r.event, r.target, r.environment, r.detail).catch(() => undefined);
    }
  };

  // ---- host monitor ----
  const monitorOn = settings.connection.hostMonitor;
  const intervalSecs = settings.connection.hostMonitorIntervalSecs;
  useEffect(() => {
    setHostMonitor(null);
    if (!monitorOn || activeSsh === undefined) return;
    let stopped = false;
    const id = activeSsh;
    const poll = () => {
      api.hostStats(id).then(
        (sample: HostStats) => {
          if (stopped) return;
          setHostMonitor(monitorReading(sample, lastSamples.current.get(id) ?? null));
          lastSamples.current.set(id, sample);
        },
        () => {
          if (!stopped) setHostMonitor(null);
        },
      );
    };
    poll();
    const timer = window.setInterval(poll, Math.max(1, intervalSecs) * 1000);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [monitorOn, intervalSecs, activeSsh]);

  // ---- shortcuts ----
  const state = useRef({ tabsState, splitActive, closeTabKey, newSession, openFeature });
  state.current = { tabsState, splitActive, closeTabKey, newSession, openFeature };
  const bindings = useMemo(() => buildBindings(settings.keybindings as Record<string, string>), [settings.keybindings]);
  useEffect(() => {
    const handlers: Record<string, () => void> = {
      newSession: () => state.current.newSession(),
      closeTab: () => {
        const key = state.current.tabsState.activeTab;
        if (key !== null) state.current.closeTabKey(key);
      },
      toggleSidebar: () => setSidebarVisible((v) => !v),
      splitRight: () => state.current.splitActive("row"),
      splitDown: () => state.current.splitActive("column"),
      toggleFiles: () => state.current.openFeature("files"),
      openSettings: () => setDialogs((d) => ({ ...d, settings: true })),
      commandPalette: () => setDialogs((d) => ({ ...d, palette: !d.palette })),
      toggleSnippets: () => state.current.openFeature("snippets"),
      multiExec: () => state.current.openFeature("multiExec"),
    };
    const onKey = (e: KeyboardEvent) => {
      // The settings' shortcut recorder is given every press, bound ones included: it records
      // the combination instead of running what it is bound to now.
      if (e.target instanceof Element && e.target.closest('[data-capture-keys="true"]')) return;
      const hit = findBinding(bindings, e);
      if (!hit) return;
      e.preventDefault();
      e.stopPropagation();
      handlers[hit.action]?.();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [bindings]);

  // ---- palette ----
  const paletteItems = (): PaletteItem[] => {
    const kb = settings.keybindings;
    const action = (id: string, label: string, run: () => void): PaletteItem => ({ id, group: "Action", label, hint: kb[id], run });
    const feature = (id: FeatureId, actionId: string, label: string): PaletteItem[] =>
      FEATURES[id].ready ? [action(actionId, label, () => openFeature(id))] : [];
    const ssh = activePane?.kind === "ssh";
    const items: PaletteItem[] = [
      action("newSession", "New SSH session", () => newSession()),
      ...feature("snippets", "toggleSnippets", "Snippets"),
      ...feature("multiExec", "multiExec", "MultiExec: run on many sessions"),
      ...feature("connect", "connectSerial", "Open a serial port (COM)…"),
      ...(FEATURES.connect.ready ? [action("connectTelnet", "Telnet connection…", () => setOpsDialog({ kind: "connect", tab: "telnet" }))] : []),
      ...feature("auditTrail", "auditTrail", "Audit trail"),
      ...MORE_TOOLS.flatMap(([id, label]) => feature(id, id, label)),
      ...feature("recordings", "recordings", "Session recordings (playback)"),
      ...(ssh ? feature("files", "toggleFiles", "Files (SFTP)") : []),
      ...(ssh ? feature("tunnels", "toggleTunnels", "Port forwarding") : []),
      ...(activeTabRecord
        ? [
            action("splitRight", "Split pane right", () => splitActive("row")),
            action("splitDown", "Split pane down", () => splitActive("column")),
            action("closeTab", "Close tab", () => closeTabKey(activeTabRecord.key)),
          ]
        : []),
      action("toggleSidebar", "Toggle sessions panel", () => setSidebarVisible((v) => !v)),
      ...(FEATURES.settings.ready ? [action("openSettings", "Settings", () => openDialog("settings"))] : []),
    ];
    for (const p of profiles)
      items.push({
        id: p.id,
        group: "Session",
        label: p.name,
        hint: `${p.username}@${p.host}${p.port === 22 ? "" : `:${p.port}`}`,
        keywords: [p.environment, p.group ?? "", ...p.tags.map((t) => `tag:${t}`)].join(" "),
        environment: p.environment,
        run: () => openSsh(p),
      });
    for (const sh of shells) items.push({ id: sh.id, group: "Shell", label: sh.label, hint: "Local shell", run: () => openShell(sh) });
    if (FEATURES.snippets.ready)
      for (const sn of snippets)
        items.push({
          id: sn.id,
          group: "Snippet",
          label: sn.name,
          hint: sn.command.split(/\r\n|\r|\n/)[0],
          keywords: sn.description,
          run: () => (activeSession !== undefined ? setSnippetToRun(sn) : setSidePanel("snippets")),
        });
    return items;
  };

  return (
    <SettingsContext.Provider value={settings}>
      <ApprovalPolicyContext.Provider value={approvalValue}>
        <div className={sidebarVisible ? "app" : "app sidebar-collapsed"} data-testid="app-root">
          <TopBar
            search={searchText}
            onSearch={setSearchText}
            shells={shells}
            environment={activeTabRecord ? tabEnvironment(activeTabRecord.panes, settings.environments) : undefined}
            canSplit={activeTabRecord !== undefined && activeTabRecord.panes.length < T.MAX_PANES}
            sshActive={activePane?.kind === "ssh"}
            paletteShortcut={settings.keybindings.commandPalette}
            onNewSession={() => newSession()}
            onOpenShell={openShell}
            onToggleSidebar={() => setSidebarVisible((v) => !v)}
            onSplit={() => splitActive("row")}
            onFeature={openFeature}
            onQuickConnect={quickConnect}
            updateVersion={pendingUpdate?.version}
            onOpenUpdate={() => setUpdateOpen(true)}
            onOpenPalette={() => openDialog("palette")}
            onOpenSettings={() => openDialog("settings")}
          />
          {sidebarVisible ? (
            <SessionTree
              profiles={profiles}
              search={searchText}
              onConnect={openSsh}
              onConnectMany={connectMany}
              onMultiExec={(list) => {
                setMultiExecSelection(list.map((p) => p.id));
                openFeature("multiExec");
              }}
              onEdit={(p) => setProfileEditor({ profile: p })}
              onDelete={setProfileToDelete}
              onNew={newSessionAt}
            />
          ) : (
            <div />
          )}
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
            {tabs.length > 0 && <TabStrip tabs={tabs} statuses={statuses} activeTab={activeTab} onSelect={selectTab} onClose={closeTabKey} />}
            <div className="workspace">
              <div className="panes">
                {tabs.length === 0 && (
                  <Dashboard
                    info={appInfo}
                    profiles={profiles}
                    defaultShell={shells[0]}
                    restorable={restorableTabs.length}
                    onRestore={restoreTabs}
                    onOpenShell={openShell}
                    onConnect={openSsh}
                    onNewSession={() => newSession()}
                    onOpenConnect={() => openFeature("connect")}
                    onOpenMultiExec={() => openFeature("multiExec")}
                    onOpenRecordings={() => openFeature("recordings")}
                    onOpenAudit={() => openFeature("auditTrail")}
                    onOpenNetworkTools={() => openFeature("networkTools")}
                    onFilter={filterSessions}
                  />
                )}
                {tabs.map((tab) => {
                  const shown = tab.key === activeTab;
                  const activeKey = T.activePaneOf(tab)?.key;
                  return (
                    <div key={tab.key} className={`split split-${tab.direction}`} hidden={!shown} data-tab={tab.key}>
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
                              <span className="title" title={pane.title}>
                                {pane.title}
                              </span>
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
                          <Suspense fallback={null}>
                            <SessionPane
                              spec={pane}
                              profile={pane.profileId !== undefined ? profileById.get(pane.profileId) : undefined}
                              visible={shown}
                              focused={shown && pane.key === activeKey}
                              onFocus={() => focusPaneKey(tab.key, pane.key)}
                              onStatus={reportStatus}
                              onProfileSaved={profileSaved}
                            />
                          </Suspense>
                        </div>
                      ))}
                    </div>
                  );
                })}
              </div>
              {sidePanel === "files" && (
                <FilesPanel
                  sessionId={activeSsh ?? null}
                  title={activePane?.title ?? ""}
                  jobs={transferJobs}
                  onFinishedCleared={dropFinishedJobs}
                  onClose={() => setSidePanel(null)}
                />
              )}
              {sidePanel === "tunnels" && (
                <TunnelsPanel
                  profileId={activePane?.kind === "ssh" ? (activePane.profileId ?? null) : null}
                  sessionId={activeSsh ?? null}
                  connected={activeSsh !== undefined}
                  title={activePane?.title ?? ""}
                  onClose={() => setSidePanel(null)}
                />
              )}
              {sidePanel === "snippets" && (
                <SnippetsPanel
                  snippets={snippets}
                  target={activeSession !== undefined && activePane ? activePane.title : null}
                  onSave={saveSnippets}
                  onRun={setSnippetToRun}
                  onClose={() => setSidePanel(null)}
                />
              )}
            </div>
          </main>
          <StatusBar
            pane={activePane}
            status={activeStatus}
            profile={activePane?.profileId !== undefined ? profileById.get(activePane.profileId) : undefined}
            shell={activePane?.shellId !== undefined ? shells.find((sh) => sh.id === activePane.shellId) : undefined}
            version={appInfo?.version}
            runningTransfers={transferJobs.filter((j) => j.state === "queued" || j.state === "running").length}
            monitor={hostMonitor}
            monitorOn={monitorOn}
            onToggleMonitor={toggleMonitor}
          />
          {profileEditor !== null && (
            <ProfileEditor
              profile={profileEditor.profile}
              profiles={profiles}
              initial={profileEditor.initial}
              onClose={() => setProfileEditor(null)}
              onSaved={(p) => {
                profileSaved(p);
                setProfileEditor(null);
              }}
            />
          )}
          {dialogs.settings && (
            <SettingsDialog
              settings={settings}
              info={appInfo}
              onClose={() => closeDialog("settings")}
              onSaved={settingsSaved}
              onStored={setSettings}
              onImported={workspaceImported}
              onCheckUpdates={checkUpdatesText}
              approval={<ApprovalSettings />}
            />
          )}
          {dialogs.remoteDesktop && (
            <RemoteDesktopDialog origins={desktopOrigins} initialSessionId={activeSsh ?? null} onClose={() => closeDialog("remoteDesktop")} />
          )}
          {dialogs.multiExec && (
            <MultiExecDialog
              profiles={profiles}
              snippets={snippets}
              isProductionLike={(env) => isProductionLike(env, settings.environments)}
              initialSelection={multiExecSelection}
              onClose={() => {
                closeDialog("multiExec");
                setMultiExecSelection([]);
              }}
            />
          )}
          {dialogs.auditTrail && <AuditTrailDialog onClose={() => closeDialog("auditTrail")} />}
          {snippetToRun !== null && snippetTarget !== null && (
            <SnippetRunDialog snippet={snippetToRun} target={snippetTarget} onCancel={() => setSnippetToRun(null)} onRun={runSnippet} />
          )}
          <OpsDialogs
            dialog={opsDialog}
            tabs={tabs}
            statuses={statuses}
            activeSessionId={activeSsh}
            onOpenPane={openDraft}
            onFocusPane={(tabKey, paneKey) => {
              selectTab(tabKey);
              focusPaneKey(tabKey, paneKey);
            }}
            onClose={() => setOpsDialog(null)}
          />
          {updateOpen && pendingUpdate && (
            <UpdateDialog
              current={pendingUpdate.current}
              version={pendingUpdate.version}
              notes={pendingUpdate.notes}
              onLater={() => setUpdateOpen(false)}
              onSkip={skipUpdate}
            />
          )}
          {whatsNew.length > 0 && appInfo && <WhatsNewDialog version={appInfo.version} notes={whatsNew} onClose={closeWhatsNew} />}
          {dialogs.palette && <CommandPalette items={paletteItems()} onClose={() => closeDialog("palette")} />}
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
          {profileToDelete !== null && (
            <ConfirmDialog
              title="Delete session"
              confirmLabel="Delete"
              danger
              onConfirm={() => deleteProfile(profileToDelete)}
              onCancel={() => setProfileToDelete(null)}
            >
              Delete <strong>{profileToDelete.name}</strong> ({profileToDelete.environment})? Any secret saved for it in the system's credential store is
              removed too, along with its saved tunnels. Open tabs stay connected.
            </ConfirmDialog>
          )}
        </div>
      </ApprovalPolicyContext.Provider>
    </SettingsContext.Provider>
  );
}
