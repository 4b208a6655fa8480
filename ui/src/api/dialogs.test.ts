import { describe, expect, it } from "vitest";
import { bridge } from "./bridge";
import { fileDialogs } from "./dialogs";

// Answers every dialog request of the page's bridge with `answer`, recording the options.
function answering(answer: unknown) {
  const seen: Record<string, unknown>[] = [];
  bridge.dialog = (async (op: string, options: Record<string, unknown>) => {
    seen.push({ op, options, frozen: Object.isFrozen(options) });
    return answer;
  }) as typeof bridge.dialog;
  return seen;
}

describe("fileDialogs", () => {
  it("wraps one picked path in a list and gives null when cancelled", async () => {
    answering("/tmp/a");
    expect(await fileDialogs.pickFiles("Upload")).toEqual(["/tmp/a"]);
    answering(["/a", "/b"]);
    expect(await fileDialogs.pickFiles("Upload")).toEqual(["/a", "/b"]);
    answering(null);
    expect(await fileDialogs.pickFiles("Upload")).toBeNull();
    expect(await fileDialogs.pickDirectory("Folder")).toBeNull();
  });

  it("asks for the workspace and CSV filters with frozen options", async () => {
    const seen = answering("/tmp/ws.json");
    expect(await fileDialogs.saveFile("Export", "workspace.json")).toBe("/tmp/ws.json");
    answering(["/x"]);
    expect(await fileDialogs.pickFile("Key")).toBeNull();  // a list is not one path
    const csv = answering("/tmp/a.csv");
    await fileDialogs.saveCsv("Audit", "audit.csv");
    expect(seen[0]).toEqual({
      op: "save",
      options: { title: "Export", defaultPath: "workspace.json", filters: [{ name: "Maravelkin workspace", extensions: ["json"] }] },
      frozen: true,
    });
    expect((csv[0].options as { filters: unknown }).filters).toEqual([{ name: "CSV", extensions: ["csv"] }]);
  });
});
