import type { ITheme, ITerminalOptions } from "@xterm/xterm";
import { type AppSettings, DEFAULT_SETTINGS } from "../shared/settings";

const DARK: ITheme = Object.freeze({
  background: "#0a0f1e",
  foreground: "#e2e8f0",
  cursor: "#00e5ff",
  cursorAccent: "#0a0f1e",
  selectionBackground: "rgba(0, 180, 255, 0.32)",
  // The line between the text and the scrollbar's ruler (left to itself it is white).
  overviewRulerBorder: "#1e293b",
  black: "#1e293b",
  red: "#f87171",
  green: "#4ade80",
  yellow: "#facc15",
  blue: "#38bdf8",
  magenta: "#a78bfa",
  cyan: "#22d3ee",
  white: "#cbd5e1",
  brightBlack: "#64748b",
  brightRed: "#fca5a5",
  brightGreen: "#86efac",
  brightYellow: "#fde047",
  brightBlue: "#7dd3fc",
  brightMagenta: "#c4b5fd",
  brightCyan: "#67e8f9",
  brightWhite: "#f8fafc",
});

const LIGHT: ITheme = Object.freeze({
  background: "#fbfcfe",
  foreground: "#1e293b",
  cursor: "#0077b6",
  cursorAccent: "#fbfcfe",
  selectionBackground: "rgba(0, 119, 182, 0.22)",
  overviewRulerBorder: "#e2e8f0",
  black: "#1e293b",
  red: "#b91c1c",
  green: "#15803d",
  yellow: "#a16207",
  blue: "#1d4ed8",
  magenta: "#7e22ce",
  cyan: "#0e7490",
  white: "#64748b",
  brightBlack: "#475569",
  brightRed: "#dc2626",
  brightGreen: "#16a34a",
  brightYellow: "#ca8a04",
  brightBlue: "#2563eb",
  brightMagenta: "#9333ea",
  brightCyan: "#0891b2",
  brightWhite: "#0f172a",
});

const HIGH_CONTRAST: ITheme = Object.freeze({
  ...DARK,
  background: "#000000",
  foreground: "#ffffff",
  cursor: "#ffff00",
  selectionBackground: "rgba(255, 255, 0, 0.4)",
  overviewRulerBorder: "#404040",
  brightBlack: "#a3a3a3",
});

/** The terminal palette for a theme setting; unknown values look dark. */
export function terminalTheme(theme: string): ITheme {
  if (theme === "light") return LIGHT;
  if (theme === "highContrast") return HIGH_CONTRAST;
  return DARK;
}

/** The settings' terminal section, less what the pane reads elsewhere. */
export type TerminalLook = Omit<AppSettings["terminal"], "copyOnSelect">;

/** A font-family list as the browser's style API reads it: the value is set on a detached
 *  element's style and read back in its parsed, serialised form, or the fallback when the style
 *  API refuses it. The terminal writes its font family into a style sheet of its own, so only a
 *  value that has been through the parser may reach it, never the text as typed. */
export function cssFontFamily(value: string, fallback: string): string {
  if (typeof document === "undefined") return fallback;
  const style = document.createElement("span").style;
  style.fontFamily = value;
  return style.fontFamily !== "" ? style.fontFamily : fallback;
}

/** The options a pane sets on its terminal, from the settings' terminal
 *  section and theme. */
export function terminalOptions(look: TerminalLook, theme: string): ITerminalOptions {
  return {
    fontFamily: cssFontFamily(look.fontFamily, DEFAULT_SETTINGS.terminal.fontFamily),
    fontSize: look.fontSize,
    lineHeight: look.lineHeight,
    cursorStyle: look.cursorStyle,
    cursorBlink: look.cursorBlink,
    scrollback: look.scrollback,
    theme: terminalTheme(theme),
  };
}

/** Options given only when the terminal is created. */
export const CREATE_OPTIONS: ITerminalOptions = Object.freeze({
  allowProposedApi: true,
  macOptionIsMeta: true,
});
