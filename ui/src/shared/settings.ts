import { createContext, useContext } from "react";
import { DEFAULT_HIGHLIGHTS, type HighlightRule } from "./highlight";

export type Theme = "dark" | "light" | "highContrast";

export interface EnvironmentDef {
  label: string;
  color?: string | null;
  productionLike: boolean;
  [extra: string]: unknown;
}

export interface AppSettings {
  theme: Theme;
  terminal: {
    fontFamily: string;
    fontSize: number;
    lineHeight: number;
    cursorStyle: "block" | "bar" | "underline";
    cursorBlink: boolean;
    scrollback: number;
    copyOnSelect: boolean;
  };
  transfer: { downloadDir: string | null; collision: "rename" | "overwrite" | "skip"; zmodemEnabled: boolean };
  logging: { sessionLogDir: string | null; logAllSessions: boolean; retentionDays: number };
  connection: { reconnectAttempts: number; hostMonitor: boolean; hostMonitorIntervalSecs: number; vncViewer: string | null };
  keybindings: Record<string, string>;
  environments: EnvironmentDef[];
  snippets: unknown[];
  highlights: HighlightRule[];
  updates: { checkOnStartup: boolean; skippedVersion: string | null; location: string | null };
}

/** The page's default settings, equal to the core's defaults. */
export const DEFAULT_SETTINGS: AppSettings = {
  theme: "dark",
  terminal: {
    fontFamily: "'Cascadia Mono', Consolas, monospace",
    fontSize: 14,
    lineHeight: 1.15,
    cursorStyle: "block",
    cursorBlink: true,
    scrollback: 10000,
    copyOnSelect: false,
  },
  transfer: { downloadDir: null, collision: "rename", zmodemEnabled: true },
  logging: { sessionLogDir: null, logAllSessions: false, retentionDays: 30 },
  connection: { reconnectAttempts: 5, hostMonitor: false, hostMonitorIntervalSecs: 10, vncViewer: null },
  keybindings: {
    newSession: "Ctrl+Shift+N",
    closeTab: "Ctrl+Shift+W",
    toggleSidebar: "Ctrl+B",
    splitRight: "Ctrl+Shift+D",
    splitDown: "Ctrl+Shift+E",
    toggleFiles: "Ctrl+Shift+F",
    openSettings: "Ctrl+,",
    commandPalette: "Ctrl+Shift+P",
    toggleSnippets: "Ctrl+Shift+S",
    multiExec: "Ctrl+Shift+M",
  },
  environments: [],
  snippets: [],
  highlights: DEFAULT_HIGHLIGHTS.map((r) => ({ ...r })),
  updates: { checkOnStartup: true, skippedVersion: null, location: null },
};

/** The titles of the bindable actions, in the order the settings dialog lists them. */
export const SHORTCUT_LABELS: Readonly<Record<string, string>> = Object.freeze({
  newSession: "New SSH session",
  closeTab: "Close tab",
  toggleSidebar: "Toggle sessions panel",
  splitRight: "Split pane right",
  splitDown: "Split pane down",
  toggleFiles: "Toggle files panel",
  openSettings: "Open settings",
  commandPalette: "Command palette",
  toggleSnippets: "Toggle snippets panel",
  multiExec: "MultiExec (run on many sessions)",
});

/** The current settings, handed down by the application frame. */
export const SettingsContext = createContext<AppSettings>(DEFAULT_SETTINGS);

export function useSettings(): AppSettings {
  return useContext(SettingsContext);
}
