import type { CSSProperties } from "react";
import { type EnvironmentDef, useSettings } from "./settings";

export const DEFAULT_ENVIRONMENTS = ["PROD", "DR", "UAT", "SIT", "TEST", "DEV"] as const;

/** Whether an environment label is production-like: a definition with that
 *  exact label decides, else only PROD and DR are. */
export function isProductionLike(label: string | null | undefined, definitions: EnvironmentDef[] = []): boolean {
  if (!label) return false;
  const def = definitions.find((d) => d.label === label);
  if (def) return def.productionLike === true;
  return label === "PROD" || label === "DR";
}

export function environmentOptions(definitions: EnvironmentDef[]): string[] {
  const out: string[] = [...DEFAULT_ENVIRONMENTS];
  for (const d of definitions) if (!out.includes(d.label)) out.push(d.label);
  return out;
}

export function environmentClass(label: string): string {
  return (DEFAULT_ENVIRONMENTS as readonly string[]).includes(label) ? `env-${label.toLowerCase()}` : "env-custom";
}

/** Dark or white text, whichever contrasts better with the colour. */
export function badgeTextColour(colour: string): "#0a0a0a" | "#ffffff" {
  let luminance = 0;
  const m = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(colour);
  if (m) {
    const lin = (hex: string) => {
      const c = parseInt(hex, 16) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    luminance = 0.2126 * lin(m[1]) + 0.7152 * lin(m[2]) + 0.0722 * lin(m[3]);
  }
  const dark = (luminance + 0.05) / 0.05;
  const white = 1.05 / (luminance + 0.05);
  return dark >= white ? "#0a0a0a" : "#ffffff";
}

export function environmentStyle(label: string, definitions: EnvironmentDef[]): CSSProperties | undefined {
  const def = definitions.find((d) => d.label === label);
  if (!def || typeof def.color !== "string") return undefined;
  return { background: def.color, color: badgeTextColour(def.color) };
}

export function EnvBadge({ env }: { env: string }) {
  const { environments } = useSettings();
  return (
    <span className={`env-badge ${environmentClass(env)}`} style={environmentStyle(env, environments)}>
      {env}
    </span>
  );
}
