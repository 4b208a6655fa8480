import { describe, expect, it } from "vitest";
import type { Profile } from "../terminal/types";
import { makeProfile } from "../testing/profiles";
import { withLastConnected } from "./Dashboard";

const profile = (id: string, extra: Partial<Profile> = {}) => makeProfile({ id, name: id, ...extra });

describe("the start page's recent sessions after a connection", () => {
  it("takes only the last-connected times of a fresh listing", () => {
    // web was edited in the page after the listing was made; db is gone from the listing; a
    // profile only the listing knows is not added.
    const list = [profile("web", { name: "web-renamed", lastConnectedAt: null }), profile("db", { lastConnectedAt: 5 }), profile("lb")];
    const fresh = [profile("web", { name: "web", lastConnectedAt: 1700 }), profile("lb", { lastConnectedAt: 1800 }), profile("new", { lastConnectedAt: 9 })];
    expect(withLastConnected(list, fresh).map((p) => [p.id, p.name, p.lastConnectedAt])).toEqual([
      ["web", "web-renamed", 1700],
      ["db", "db", 5],
      ["lb", "lb", 1800],
    ]);
  });

  it("keeps the same list when no time changed, so nothing renders again", () => {
    const list = [profile("web", { lastConnectedAt: 1700 }), profile("db")];
    expect(withLastConnected(list, [profile("web", { lastConnectedAt: 1700 }), profile("db", { lastConnectedAt: null })])).toBe(list);
  });
});
