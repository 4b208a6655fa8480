import { describe, expect, it } from "vitest";
import { progressPercent, progressText } from "../dialogs/UpdateDialog";
import { compareVersions, RELEASE_NOTES, releaseNotesToShow } from "./releases";

describe("compareVersions", () => {
  it.each([
    ["1.0.0", "1.0.0-beta.2", 1],
    ["1.0.0-beta.10", "1.0.0-beta.9", 1],
    ["v1.2", "1.2.0", 0],
    [" 1.2.0 ", "v1.2", 0],
    ["1.0.0-beta.1", "1.0.0", -1],
    ["0.11.0-beta.1", "1.0.0", -1],
    ["2.x.1", "2.0.1", 0],
    ["1.10.0", "1.9.9", 1],
    ["1.0.0-rc.1", "1.0.0-rc.1", 0],
  ])("%s against %s is %i", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(-want || 0);
  });
});

describe("releaseNotesToShow", () => {
  const versions = (last: string | null, running: string) => releaseNotesToShow(last, running).map((n) => n.version);
  it.each([
    [null, "1.0.0", ["1.0.0"]],
    ["0.10.0-beta.1", "1.0.0", ["1.0.0", "0.11.0-beta.1"]],
    ["1.0.0", "1.0.0", []],
    ["2.0.0", "1.0.0", []],
    [null, "1.0.1", []],
    ["0.11.0-beta.1", "0.11.0-beta.1", []],
  ])("last seen %s, running %s", (last, running, want) => {
    expect(versions(last, running)).toEqual(want);
  });

  it("carries the notes newest first", () => {
    expect(RELEASE_NOTES.map((n) => n.version)).toEqual(["1.0.0", "0.11.0-beta.1", "0.10.0-beta.1"]);
  });
});

describe("update progress", () => {
  it.each([
    [{ downloaded: 1536, total: null }, null, "Downloading 1.5 KB"],
    [{ downloaded: 1536, total: 0 }, null, "Downloading 1.5 KB"],
    [{ downloaded: 78643200, total: 157286400 }, 50, "Downloading 75.0 MB of 150 MB"],
    [{ downloaded: 157286400, total: 157286400 }, 100, "Verifying and installing…"],
    [{ downloaded: 200, total: 100 }, 100, "Verifying and installing…"],
  ])("%o", (p, percent, text) => {
    expect(progressPercent(p)).toBe(percent);
    expect(progressText(p)).toBe(text);
  });
});
