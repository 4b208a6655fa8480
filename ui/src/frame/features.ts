// The feature buttons of the top bar and their entries in the palette. A feature whose page part
// is not in this build shows its button disabled with the reason as tooltip, never a dead click.
// A feature plugs in by setting `ready` here and handling its id in App's `openFeature`.

export type FeatureId = "files" | "tunnels" | "connect" | "multiExec" | "recordings" | "auditTrail" | "snippets" | "networkTools" | "containers" | "remoteDesktop" | "settings";

export interface Feature {
  ready: boolean;
}

export const NOT_READY = "Not available in this version yet";

export const FEATURES: Readonly<Record<FeatureId, Feature>> = {
  files: { ready: false },
  tunnels: { ready: false },
  connect: { ready: true },
  multiExec: { ready: false },
  recordings: { ready: true },
  auditTrail: { ready: false },
  snippets: { ready: false },
  networkTools: { ready: true },
  containers: { ready: true },
  remoteDesktop: { ready: false },
  settings: { ready: true },
};

/** The tooltip of a feature button: its own text, or why it cannot be used. */
export function featureTooltip(id: FeatureId, text: string): string {
  return FEATURES[id].ready ? text : `${text} — ${NOT_READY}`;
}
