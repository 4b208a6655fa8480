// The feature buttons of the top bar and their entries in the palette. A feature whose page part
// is not in this build shows its button disabled with the reason as tooltip, never a dead click.
// A feature plugs in by setting `ready` here and handling its id in App's `openFeature`.

export type FeatureId = "files" | "tunnels" | "connect" | "multiExec" | "recordings" | "auditTrail" | "snippets" | "networkTools" | "containers" | "remoteDesktop" | "settings";

export interface Feature {
  ready: boolean;
}

export const NOT_READY = "Not available in this version yet";

export const FEATURES: Readonly<Record<FeatureId, Feature>> = {
  files: { ready: true },
  tunnels: { ready: true },
  connect: { ready: true },
  multiExec: { ready: true },
  recordings: { ready: true },
  auditTrail: { ready: true },
  snippets: { ready: true },
  networkTools: { ready: true },
  containers: { ready: true },
  remoteDesktop: { ready: true },
  settings: { ready: true },
};

/** The tooltip of a feature button: its own text, or why it cannot be used. */
export function featureTooltip(id: FeatureId, text: string): string {
  return FEATURES[id].ready ? text : `${text} — ${NOT_READY}`;
}

/** The views of the top bar's "More tools" menu, with the labels their palette entries show. */
export const MORE_TOOLS: readonly (readonly [FeatureId, string])[] = [
  ["networkTools", "Network tools: ping, port check, DNS"],
  ["containers", "Containers: Kubernetes pods and Docker"],
  ["remoteDesktop", "Remote desktop: RDP or VNC through SSH"],
];
