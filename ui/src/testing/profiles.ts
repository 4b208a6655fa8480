// Saved sessions for tests: a complete profile with numbered id, name and host, and the fields a
// test gives over them.
import type { Profile } from "../terminal/types";

let made = 0;

export function makeProfile(extra: Partial<Profile> = {}): Profile {
  made += 1;
  return {
    id: `p${made}`,
    name: `host${made}`,
    host: `10.1.0.${made}`,
    port: 22,
    username: "ops",
    auth: { kind: "password" },
    environment: "DEV",
    group: null,
    favorite: false,
    notes: "",
    tags: [],
    jumpProfileId: null,
    downloadDir: null,
    logSession: false,
    autoReconnect: false,
    credentialRef: null,
    ...extra,
  };
}
