import { useMemo, useRef, useState } from "react";
import { api, Channel, fileDialogs, normaliseError } from "../api";
import { EnvBadge, environmentOptions, groupSuggestions, isProductionLike, joinGroup, parseGroup, useSettings } from "../shared";
import { testFailureText } from "../terminal/errorText";
import type { AuthConfig, Profile } from "../terminal/types";
import { HostKeyPrompt, type HostKeyPromptMessage } from "./HostKeyDialogs";
import { Modal } from "./Modal";
import { SuggestInput } from "./SuggestInput";
import { checkDraft, type EditorTab, type FieldError, parseTags, tabOfField } from "./profileChecks";

export interface ProfileInitial {
  name?: string;
  host?: string;
  port?: number;
  username?: string;
  group?: string | null;
  environment?: string;
}

export interface ProfileEditorProps {
  profile: Profile | null;
  profiles: Profile[];
  initial?: ProfileInitial;
  onClose: () => void;
  onSaved: (p: Profile) => void;
}

interface Draft {
  id: string | null;
  name: string;
  host: string;
  port: number | null;
  username: string;
  auth: AuthConfig;
  environment: string;
  group: string | null;
  favorite: boolean;
  notes: string;
  jumpProfileId: string | null;
  downloadDir: string | null;
  logSession: boolean;
  autoReconnect: boolean;
}

const DEFAULT_KEY = "~/.ssh/id_ed25519";

function initialDraft(profile: Profile | null, initial?: ProfileInitial): Draft {
  if (profile) {
    const { id, name, host, port, username, auth, environment, group, favorite, notes, jumpProfileId, downloadDir, logSession, autoReconnect } = profile;
    return { id, name, host, port, username, auth, environment, group, favorite, notes, jumpProfileId, downloadDir, logSession, autoReconnect };
  }
  return {
    id: null,
    name: "",
    host: "",
    port: 22,
    username: "",
    auth: { kind: "password" },
    environment: "DEV",
    group: null,
    favorite: false,
    notes: "",
    jumpProfileId: null,
    downloadDir: null,
    logSession: false,
    autoReconnect: false,
    ...initial,
  };
}

const TABS: [EditorTab, string][] = [
  ["general", "General"],
  ["auth", "Authentication"],
  ["advanced", "Proxy / Jump & Advanced"],
];

/** Creates or edits a saved SSH session; can test it without saving. */
export function ProfileEditor({ profile, profiles, initial, onClose, onSaved }: ProfileEditorProps) {
  const { environments } = useSettings();
  const [draft, setDraft] = useState<Draft>(() => initialDraft(profile, initial));
  const [tagsText, setTagsText] = useState(profile ? profile.tags.join(", ") : "");
  const start = parseGroup(draft.group);
  const [project, setProject] = useState(start.project);
  const [module, setModule] = useState(start.module);
  const [tab, setTab] = useState<EditorTab>("general");
  const [saveSecret, setSaveSecret] = useState(false);
  const [secret, setSecret] = useState("");
  const [removeSecret, setRemoveSecret] = useState(false);
  const [error, setError] = useState<FieldError | null>(null);
  const [saving, setSaving] = useState(false);
  const [test, setTest] = useState<{ running: boolean; ok: boolean; text: string } | null>(null);
  const [prompt, setPrompt] = useState<HostKeyPromptMessage | null>(null);
  const testGen = useRef(0);
  // Set from the first submit until its save answers: Enter in a field submits through the
  // form's own hidden button, which the disabled Save does not stop, and a second save of a new
  // session would store it twice.
  const savingRef = useRef(false);

  const envChoices = environmentOptions(environments);
  if (!envChoices.includes(draft.environment)) envChoices.push(draft.environment);
  const suggestions = useMemo(() => groupSuggestions(profiles), [profiles]);
  const hasStored = profile !== null && profile.credentialRef !== null && profile.credentialRef !== undefined;
  const secretKind = draft.auth.kind === "password" || draft.auth.kind === "publicKey";
  const secretName = draft.auth.kind === "password" ? "password" : "key passphrase";

  const set = <K extends keyof Draft>(key: K, value: Draft[K], clears?: string) => {
    setDraft((d) => ({ ...d, [key]: value }));
    if (clears !== undefined) setError((e) => (e?.field === clears ? null : e));
  };
  const setGroupParts = (p: string, m: string) => {
    setProject(p);
    setModule(m);
    setDraft((d) => ({ ...d, group: joinGroup(p, m) }));
    setError((e) => (e?.field === "group" ? null : e));
  };
  const chooseMethod = (kind: AuthConfig["kind"]) => {
    setDraft((d) => {
      if (kind === "publicKey") return { ...d, auth: d.auth.kind === "publicKey" ? d.auth : { kind: "publicKey", keyPath: DEFAULT_KEY } };
      return { ...d, auth: { kind } as AuthConfig };
    });
  };

  const built = () => ({
    ...draft,
    group: draft.group === null || draft.group.trim() === "" ? null : draft.group.trim(),
    tags: parseTags(tagsText),
    downloadDir: draft.downloadDir === null || draft.downloadDir.trim() === "" ? null : draft.downloadDir.trim(),
  });

  const show = (e: FieldError) => {
    setError(e);
    setTab(tabOfField(e.field));
  };
  /** The core's refusal, at its field; a credential store that fails while the secret is saved
   *  or removed is the secret field's. */
  const fromCore = (err: unknown, secretChanged = false) => {
    const e = normaliseError(err);
    const field = typeof e.field === "string" ? e.field : secretChanged && e.code === "CREDENTIAL_STORE" ? "secret" : "form";
    return { field, message: e.message };
  };

  const save = async () => {
    if (savingRef.current) return;
    const d = built();
    const bad = checkDraft(d);
    if (bad) return show(bad);
    if (secretKind && saveSecret && secret === "") return show({ field: "secret", message: `Enter the ${secretName} to save` });
    const update = secretKind && saveSecret && secret !== "" ? { action: "replace", secret } : removeSecret ? { action: "clear" } : { action: "keep" };
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      const stored: Profile = await api.saveProfile(d, update);
      setSecret("");
      onSaved(stored);
    } catch (err) {
      show(fromCore(err, update.action !== "keep"));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const runTest = async () => {
    const d = built();
    const bad = checkDraft(d);
    if (bad) return show(bad);
    setError(null);
    const gen = ++testGen.current;
    setTest({ running: true, ok: false, text: "" });
    const channel = new Channel<{ type: string } & Record<string, unknown>>();
    channel.onmessage = (m) => {
      if (gen !== testGen.current) return;
      if (m.type === "hostKeyPrompt") setPrompt(m as unknown as HostKeyPromptMessage);
      else if (m.type === "hostKeyMismatch")
        setTest({ running: true, ok: false, text: "The host key does not match the trusted key — connection blocked." });
    };
    try {
      const text: string = await api.testProfile(d, secretKind && secret !== "" ? secret : null, channel);
      if (gen === testGen.current) setTest({ running: false, ok: true, text });
    } catch (err) {
      const e = normaliseError(err);
      const keyPath = d.auth.kind === "publicKey" ? d.auth.keyPath : null;
      if (gen === testGen.current) setTest({ running: false, ok: false, text: testFailureText(e.code, e.message, keyPath) });
    } finally {
      if (gen === testGen.current) setPrompt(null);
    }
  };

  const answer = (accept: boolean) => {
    const p = prompt;
    setPrompt(null);
    if (p) api.respondHostKey(p.requestId, accept).catch(() => undefined);
  };

  const err = (field: string) =>
    error?.field === field ? (
      <div className="field-error" id={`pe-${field}-error`} role="alert">
        {error.message}
      </div>
    ) : null;
  const invalid = (field: string) => (error?.field === field ? { "aria-invalid": true, "aria-describedby": `pe-${field}-error` } : {});

  const title = profile ? `Edit session — ${profile.name}` : "New SSH session";
  const jumpChoices = profiles.filter((p) => p.id !== draft.id);

  return (
    <>
      <Modal
        title={title}
        onClose={onClose}
        wide
        initialFocus="#pe-name"
        footer={
          <>
            <button type="button" className="btn foot-left" disabled={test?.running === true} onClick={() => void runTest()}>
              {test?.running ? "Testing…" : "Test connection"}
            </button>
            <span className="grow" />
            <button type="button" className="btn" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" form="profile-editor-form" className="btn btn-primary" disabled={saving}>
              {saving ? "Saving…" : "Save"}
            </button>
          </>
        }
      >
        <div className="modal-tabs" role="tablist" aria-label="Session settings">
          {TABS.map(([key, label]) => (
            <button key={key} type="button" role="tab" id={`pe-tab-${key}`} aria-selected={tab === key} aria-controls={`pe-panel-${key}`} onClick={() => setTab(key)}>
              {label}
            </button>
          ))}
        </div>
        <form
          id="profile-editor-form"
          className="modal-body tab-panels"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <div className="form-grid" role="tabpanel" id="pe-panel-general" aria-labelledby="pe-tab-general" hidden={tab !== "general"}>
            <label htmlFor="pe-name">Name</label>
            <input id="pe-name" className="input" placeholder="APP01" value={draft.name} onChange={(e) => set("name", e.target.value, "name")} {...invalid("name")} />
            {err("name")}
            <label htmlFor="pe-host">Host</label>
            <div className="form-row-inline">
              <input id="pe-host" className="input grow" spellCheck={false} placeholder="10.0.0.12 or app01.example.com" value={draft.host} onChange={(e) => set("host", e.target.value, "host")} {...invalid("host")} />
              <label htmlFor="pe-port" className="sr-only">
                Port
              </label>
              <input
                id="pe-port"
                className="input port-input"
                type="number"
                title="Port"
                min={1}
                max={65535}
                value={draft.port ?? ""}
                onChange={(e) => set("port", e.target.value === "" || Number.isNaN(e.target.valueAsNumber) ? null : e.target.valueAsNumber, "port")}
                {...invalid("port")}
              />
            </div>
            {err("host")}
            {err("port")}
            <label htmlFor="pe-user">Username</label>
            <input id="pe-user" className="input" spellCheck={false} autoComplete="off" value={draft.username} onChange={(e) => set("username", e.target.value, "username")} {...invalid("username")} />
            {err("username")}
            <label htmlFor="pe-project">Project</label>
            <SuggestInput id="pe-project" className="input" placeholder="Default" suggestions={suggestions.projects} value={project} onChange={(v) => setGroupParts(v, module)} {...invalid("group")} />
            <label htmlFor="pe-env">Environment</label>
            <div className="form-row-inline">
              <select id="pe-env" className="select" value={draft.environment} onChange={(e) => set("environment", e.target.value, "environment")} {...invalid("environment")}>
                {envChoices.map((l) => (
                  <option key={l} value={l}>
                    {l}
                  </option>
                ))}
              </select>
              <EnvBadge env={draft.environment} />
              {isProductionLike(draft.environment, environments) && <span className="hint">Production-like: risky commands ask first</span>}
            </div>
            {err("environment")}
            <label htmlFor="pe-module">Module</label>
            <SuggestInput id="pe-module" className="input" placeholder="api (optional)" suggestions={suggestions.modules} value={module} onChange={(v) => setGroupParts(project, v)} {...invalid("group")} />
            {err("group")}
            <label htmlFor="pe-tags">Tags</label>
            <input id="pe-tags" className="input" placeholder="web, db, linux" value={tagsText} onChange={(e) => setTagsText(e.target.value)} {...invalid("tags")} />
            {err("tags")}
            <span />
            <label className="checkbox">
              <input type="checkbox" checked={draft.favorite} onChange={(e) => set("favorite", e.target.checked, "favorite")} /> Favorite
            </label>
            <label htmlFor="pe-notes">Notes</label>
            <textarea id="pe-notes" className="textarea" value={draft.notes} onChange={(e) => set("notes", e.target.value, "notes")} {...invalid("notes")} />
            {err("notes")}
          </div>

          <div className="form-grid" role="tabpanel" id="pe-panel-auth" aria-labelledby="pe-tab-auth" hidden={tab !== "auth"}>
            <label htmlFor="pe-method">Method</label>
            <select id="pe-method" className="select" value={draft.auth.kind} onChange={(e) => chooseMethod(e.target.value as AuthConfig["kind"])}>
              <option value="password">Password</option>
              <option value="publicKey">Private key</option>
              <option value="agent">SSH agent</option>
            </select>
            {draft.auth.kind === "publicKey" && (
              <>
                <label htmlFor="pe-key">Private key</label>
                <div className="form-row-inline">
                  <input
                    id="pe-key"
                    className="input grow"
                    spellCheck={false}
                    placeholder={DEFAULT_KEY}
                    value={draft.auth.keyPath}
                    onChange={(e) => set("auth", { kind: "publicKey", keyPath: e.target.value })}
                    {...invalid("keyPath")}
                  />
                  <button
                    type="button"
                    className="btn"
                    onClick={async () => {
                      try {
                        const path = await fileDialogs.pickFile("Choose a private key");
                        if (path) set("auth", { kind: "publicKey", keyPath: path });
                      } catch (e) {
                        show({ field: "keyPath", message: normaliseError(e).message });
                      }
                    }}
                  >
                    Browse…
                  </button>
                </div>
                {err("keyPath")}
              </>
            )}
            {draft.auth.kind === "agent" && (
              <p className="form-note">
                Uses keys loaded in the SSH agent (the <code>ssh-agent</code> service, found through SSH_AUTH_SOCK). No secret is stored by Maravelkin.
              </p>
            )}
            {secretKind && (
              <>
                <span />
                <label className="checkbox">
                  <input
                    type="checkbox"
                    checked={saveSecret}
                    onChange={(e) => {
                      setSaveSecret(e.target.checked);
                      if (e.target.checked) setRemoveSecret(false);
                    }}
                  />{" "}
                  {hasStored ? `Replace saved ${secretName}` : `Save ${secretName}`}
                </label>
                <label htmlFor="pe-secret">{draft.auth.kind === "password" ? "Password" : "Passphrase"}</label>
                <input
                  id="pe-secret"
                  className="input"
                  type="password"
                  autoComplete="off"
                  placeholder={saveSecret ? undefined : "Only used for Test connection unless saved"}
                  value={secret}
                  onChange={(e) => setSecret(e.target.value)}
                  {...invalid("secret")}
                />
                {err("secret")}
                {hasStored && !saveSecret && (
                  <>
                    <span />
                    <label className="checkbox">
                      <input type="checkbox" checked={removeSecret} onChange={(e) => setRemoveSecret(e.target.checked)} /> Remove the saved secret
                    </label>
                  </>
                )}
                <p className="form-note">
                  Secrets are stored only in the system's credential store (the Secret Service keyring), never in Maravelkin's database, logs or workspace
                  exports. If nothing is saved, you are prompted when connecting.
                </p>
              </>
            )}
          </div>

          <div className="form-grid" role="tabpanel" id="pe-panel-advanced" aria-labelledby="pe-tab-advanced" hidden={tab !== "advanced"}>
            <label htmlFor="pe-jump">Jump host</label>
            <select id="pe-jump" className="select" value={draft.jumpProfileId ?? ""} onChange={(e) => set("jumpProfileId", e.target.value === "" ? null : e.target.value, "jumpProfileId")} {...invalid("jumpProfileId")}>
              <option value="">None (connect directly)</option>
              {jumpChoices.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name} ({p.username}@{p.host}) · {p.environment}
                </option>
              ))}
            </select>
            {err("jumpProfileId")}
            <p className="form-note">
              The jump host must use a saved password, a key or the SSH agent. Chains of up to five jump hosts are followed through each host's own jump setting.
            </p>
            <label htmlFor="pe-download">Download folder</label>
            <div className="form-row-inline">
              <input id="pe-download" className="input grow" placeholder="Use the global download folder" value={draft.downloadDir ?? ""} onChange={(e) => set("downloadDir", e.target.value, "downloadDir")} {...invalid("downloadDir")} />
              <button
                type="button"
                className="btn"
                onClick={async () => {
                  try {
                    const path = await fileDialogs.pickDirectory("Download folder for this session");
                    if (path) set("downloadDir", path, "downloadDir");
                  } catch (e) {
                    show({ field: "downloadDir", message: normaliseError(e).message });
                  }
                }}
              >
                Browse…
              </button>
            </div>
            {err("downloadDir")}
            <span />
            <label className="checkbox">
              <input type="checkbox" checked={draft.logSession} onChange={(e) => set("logSession", e.target.checked)} /> Record a transcript of this session
            </label>
            <span />
            <label className="checkbox">
              <input type="checkbox" checked={draft.autoReconnect} onChange={(e) => set("autoReconnect", e.target.checked)} /> Reconnect automatically if the connection drops
            </label>
          </div>
          {error?.field === "form" && (
            <div className="field-error form-wide" role="alert">
              {error.message}
            </div>
          )}
          {test !== null && test.text !== "" && (
            <div className={test.ok ? "form-note ok test-result" : "field-error test-result"} role="status">
              {test.text}
            </div>
          )}
          <button type="submit" hidden aria-hidden="true" tabIndex={-1} />
        </form>
      </Modal>
      {prompt !== null && (
        <HostKeyPrompt
          prompt={prompt}
          environmentBadge={<EnvBadge env={draft.environment} />}
          productionLike={isProductionLike(draft.environment, environments)}
          onAccept={() => answer(true)}
          onReject={() => answer(false)}
        />
      )}
    </>
  );
}
