import { bridge } from "./bridge";

// The native open and save dialogs. Each resolves with the user's choice and null when the user
// cancels; none rejects on cancel.
function open(options: Record<string, unknown>): Promise<unknown> {
  return bridge.dialog("open", Object.freeze(options));
}
function save(options: Record<string, unknown>): Promise<unknown> {
  return bridge.dialog("save", Object.freeze(options));
}
const asPath = (v: unknown): string | null => (typeof v === "string" ? v : null);

export const fileDialogs = {
  async pickFiles(title: string): Promise<string[] | null> {
    const v = await open({ multiple: true, directory: false, title });
    if (v === null || v === undefined) return null;
    return Array.isArray(v) ? v.map(String) : [String(v)];
  },
  async pickFile(title: string): Promise<string | null> {
    return asPath(await open({ multiple: false, directory: false, title }));
  },
  async pickDirectory(title: string): Promise<string | null> {
    return asPath(await open({ multiple: false, directory: true, title }));
  },
  async saveFile(title: string, defaultPath: string): Promise<string | null> {
    return asPath(await save({ title, defaultPath, filters: [{ name: "Maravelkin workspace", extensions: ["json"] }] }));
  },
  async saveCsv(title: string, defaultPath: string): Promise<string | null> {
    return asPath(await save({ title, defaultPath, filters: [{ name: "CSV", extensions: ["csv"] }] }));
  },
};
