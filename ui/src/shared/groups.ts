// Group paths ("Payments / api / internal"), the sessions tree's grouping by project, environment
// and module, and the search term syntax (project:, env:, module:, tag: and free text).
import { environmentOptions } from "./environments";
import type { EnvironmentDef } from "./settings";
import type { Profile } from "../terminal/types";
import { firstUse } from "../lib/firstUse";

export interface GroupPlace {
  project: string;
  module: string;
}

const pieces = (text: string | null | undefined): string[] =>
  (text ?? "")
    .split(/[/\\]/)
    .map((p) => p.trim())
    .filter((p) => p !== "");

export const DEFAULT_PROJECT = "Default";

export function parseGroup(group: string | null | undefined): GroupPlace {
  const parts = pieces(group);
  return { project: parts[0] ?? DEFAULT_PROJECT, module: parts.slice(1).join("/") };
}

export function joinGroup(project: string, module: string): string | null {
  const p = project.trim() === "" ? DEFAULT_PROJECT : project.trim();
  const m = pieces(module).join("/");
  if (m === "") return p === DEFAULT_PROJECT ? null : p;
  return `${p}/${m}`;
}

export interface ModuleGroup {
  name: string;
  profiles: Profile[];
}
export interface EnvGroup {
  env: string;
  profiles: Profile[];
  modules: ModuleGroup[];
  count: number;
}
export interface ProjectGroup {
  name: string;
  envs: EnvGroup[];
  count: number;
}

const byNameBase = firstUse(() => new Intl.Collator(undefined, { sensitivity: "base" }));
const byNameNumeric = firstUse(() => new Intl.Collator(undefined, { sensitivity: "base", numeric: true }));
const byModule = firstUse(() => new Intl.Collator(undefined, { sensitivity: "variant", numeric: true }));
const sortProfiles = (list: Profile[]) => list.sort((a, b) => byNameNumeric().compare(a.name, b.name));

export function environmentRank(label: string, environments: EnvironmentDef[]): number {
  const at = environmentOptions(environments).indexOf(label);
  return at < 0 ? Number.MAX_SAFE_INTEGER : at;
}

export function groupProfiles(profiles: Profile[], environments: EnvironmentDef[]): ProjectGroup[] {
  const projects: ProjectGroup[] = [];
  for (const p of profiles) {
    const { project, module } = parseGroup(p.group);
    let proj = projects.find((x) => x.name === project);
    if (!proj) projects.push((proj = { name: project, envs: [], count: 0 }));
    let env = proj.envs.find((e) => e.env === p.environment);
    if (!env) proj.envs.push((env = { env: p.environment, profiles: [], modules: [], count: 0 }));
    env.count += 1;
    proj.count += 1;
    if (module === "") env.profiles.push(p);
    else {
      let mod = env.modules.find((m) => m.name === module);
      if (!mod) env.modules.push((mod = { name: module, profiles: [] }));
      mod.profiles.push(p);
    }
  }
  for (const proj of projects) {
    // Array.prototype.sort is stable: equal ranks keep their order of first appearance.
    proj.envs.sort((a, b) => environmentRank(a.env, environments) - environmentRank(b.env, environments));
    for (const env of proj.envs) {
      sortProfiles(env.profiles);
      env.modules.sort((a, b) => byModule().compare(a.name, b.name));
      for (const m of env.modules) sortProfiles(m.profiles);
    }
  }
  projects.sort((a, b) => {
    if (a.name === DEFAULT_PROJECT) return b.name === DEFAULT_PROJECT ? 0 : 1;
    if (b.name === DEFAULT_PROJECT) return -1;
    return byNameBase().compare(a.name, b.name);
  });
  return projects;
}

/** Every profile of an environment group: its own first, then those of its modules. */
export function envGroupProfiles(env: EnvGroup): Profile[] {
  return [...env.profiles, ...env.modules.flatMap((m) => m.profiles)];
}

export function profileMatchesText(profile: Profile, term: string): boolean {
  const t = term.trim().toLowerCase();
  if (t === "") return true;
  const tags = (profile.tags ?? []).map((x) => x.toLowerCase());
  if (t.startsWith("tag:")) {
    const want = t.slice(4).trim();
    return tags.some((x) => x === want);
  }
  const fields = [profile.name, profile.host, profile.username, profile.group ?? "", profile.environment].map((f) => f.toLowerCase());
  return fields.some((f) => f.includes(t)) || tags.some((x) => x.includes(t));
}

export function profileMatchesQuery(profile: Profile, search: string): boolean {
  const terms = search.trim().toLowerCase().split(/\s+/).filter((x) => x !== "");
  return terms.every((term) => {
    const colon = term.indexOf(":");
    if (colon < 0) return profileMatchesText(profile, term);
    const prefix = term.slice(0, colon);
    const value = term.slice(colon + 1);
    const place = parseGroup(profile.group);
    switch (prefix) {
      case "project":
        return place.project.toLowerCase().includes(value);
      case "env":
        return profile.environment.toLowerCase() === value;
      case "module":
        return place.module.toLowerCase().includes(value);
      default:
        return profileMatchesText(profile, term);
    }
  });
}

export function groupSuggestions(profiles: Profile[]): { projects: string[]; modules: string[] } {
  const projects = new Set<string>();
  const modules = new Set<string>();
  for (const p of profiles) {
    const place = parseGroup(p.group);
    projects.add(place.project);
    if (place.module !== "") modules.add(place.module);
  }
  const collator = new Intl.Collator();
  return { projects: [...projects].sort(collator.compare), modules: [...modules].sort(collator.compare) };
}
