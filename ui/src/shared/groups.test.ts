import { describe, expect, it } from "vitest";
import { makeProfile } from "../testing/profiles";
import { groupProfiles, groupSuggestions, joinGroup, parseGroup, profileMatchesQuery } from "./groups";

const profile = makeProfile;

describe("group paths", () => {
  it.each([
    ["Payments / api / internal", "Payments", "api/internal"],
    [null, "Default", ""],
    ["", "Default", ""],
    [" / \\ ", "Default", ""],
    ["a\\b", "a", "b"],
  ])("%j parses to %s · %s", (group, project, module) => {
    expect(parseGroup(group)).toEqual({ project, module });
  });

  it.each([
    ["a", "b\\ c/", "a/b/c"],
    ["Default", "", null],
    ["  ", "", null],
    ["Default", "x", "Default/x"],
    [" Payments ", "", "Payments"],
  ])("join %j + %j gives %j", (project, module, group) => {
    expect(joinGroup(project, module)).toBe(group);
  });
});

describe("search terms", () => {
  const pay = profile({ name: "pay-api", group: "Payments/api/internal", environment: "PROD", tags: ["web", "Linux"] });
  const dev = profile({ name: "dev-box", host: "dev.example.org", environment: "DEV", tags: [] });
  const cases: [string, boolean, boolean][] = [
    ["", true, true],
    ["project:", true, true],
    ["env:", false, false],
    ["tag:", false, false],
    ["env:pro", false, false],
    ["env:prod", true, false],
    ["module:api", true, false],
    ["tag:web", true, false],
    ["tag:we", false, false],
    ["web", true, false],
    ["host:web", false, false],
    ["payments env:prod", true, false],
    ["DEV.example", false, true],
    ["linux", true, false],
  ];
  it.each(cases)("%j matches pay=%s dev=%s", (q, a, b) => {
    expect(profileMatchesQuery(pay, q)).toBe(a);
    expect(profileMatchesQuery(dev, q)).toBe(b);
  });
});

describe("grouping", () => {
  it("sorts projects by name with Default last, environments by rank, names numerically", () => {
    const list = [
      profile({ name: "web10", group: "Shop", environment: "DEV" }),
      profile({ name: "web2", group: "Shop", environment: "DEV" }),
      profile({ name: "x", group: null, environment: "PROD" }),
      profile({ name: "stg", group: "Shop", environment: "STAGING" }),
      profile({ name: "odd", group: "Shop", environment: "WEIRD" }),
      profile({ name: "db", group: "Shop/db", environment: "PROD" }),
      profile({ name: "a", group: "alpha", environment: "TEST" }),
    ];
    const groups = groupProfiles(list, [{ label: "STAGING", productionLike: false }]);
    expect(groups.map((g) => g.name)).toEqual(["alpha", "Shop", "Default"]);
    const shop = groups[1];
    expect(shop.count).toBe(5);
    expect(shop.envs.map((e) => e.env)).toEqual(["PROD", "DEV", "STAGING", "WEIRD"]);
    expect(shop.envs[1].profiles.map((p) => p.name)).toEqual(["web2", "web10"]);
    expect(shop.envs[0].profiles).toEqual([]);
    expect(shop.envs[0].modules[0].name).toBe("db");
    expect(shop.envs[0].count).toBe(1);
  });

  it("suggests distinct projects (Default included) and modules", () => {
    const list = [profile({ group: "B/x" }), profile({ group: "a/y" }), profile({ group: null }), profile({ group: "a/y" })];
    expect(groupSuggestions(list)).toEqual({ projects: ["a", "B", "Default"], modules: ["x", "y"] });
  });
});
