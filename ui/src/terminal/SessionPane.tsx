import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useCallback, useEffect, useRef, useState } from "react";
import { api, Channel, fileDialogs, normaliseError } from "../api";
import { EnvBadge, isConnectingState, isProductionLike, useSettings } from "../shared";
import { HostKeyMismatchDialog, type HostKeyMismatchMessage, HostKeyPrompt, type HostKeyPromptMessage } from "../dialogs/HostKeyDialogs";
import { SecretPrompt, type SecretKind } from "../dialogs/SecretPrompt";
import type { PaneSpec, PaneStatus } from "../frame/tabs";
import { rawTextToBytes } from "../lib/base64";
import { WriteQueue } from "../lib/writeQueue";
import { guardConfirmationRecord } from "../shared/audit";
import { bannerText, isAuthenticationCode, keyFileMissing, keyFileMissingText } from "./errorText";
import { CONNECTION_LOST_LINE, CONNECTION_LOST_TEXT, endedLine, greyLine, jumpSecretReason, profileAddress, reconnectBannerText, skippedLine } from "./format";
import { FRESH_LINE, guardInput, isRisky, type TypedLine } from "./guard";
import { PaneHighlighter, writeAndScan } from "./highlighter";
import { livePanes, OutputBatcher } from "./outputBatcher";
import { ProductionConfirmDialog } from "./ProductionConfirmDialog";
import { OverviewRuler } from "./ruler";
import { CREATE_OPTIONS, terminalOptions } from "./themes";
import { type ConnectionState, draftOf, type Profile, type SessionEvent, type ZmodemRecord } from "./types";
import { applyZmodem, zmodemBannerText, zmodemPercent } from "./zmodem";

/** A partial status update; a key set to undefined means "now absent". */
export type StatusPatch = { [K in keyof PaneStatus]?: PaneStatus[K] | undefined };

export interface SessionPaneProps {
  spec: PaneSpec;
  profile?: Profile;
  visible: boolean;
  focused: boolean;
  onFocus: () => void;
  onStatus: (key: string, patch: StatusPatch) => void;
  onProfileSaved: (profile: Profile) => void;
}

interface PendingConfirmation {
  kind: "command" | "paste";
  text: string;
  data: string;
}

/** The screen's logical line up to the cursor: the cursor row, trailing blanks trimmed, with the
 *  rows it continues (a wrapped line) put in front. */
function screenLine(term: Terminal): string {
  const buffer = term.buffer.active;
  let y = buffer.baseY + buffer.cursorY;
  let line = buffer.getLine(y);
  let text = line?.translateToString(true) ?? "";
  while (line?.isWrapped && y > 0) {
    y -= 1;
    line = buffer.getLine(y);
    text = (line?.translateToString(false) ?? "") + text;
  }
  return text;
}

interface SecretRequest {
  kind: SecretKind;
  reason?: string;
  jumpProfileId?: string;
}

const encoder = new TextEncoder();
const ignore = () => undefined;

/** One terminal of a tab: opens one session of its kind at a time and turns
 *  the session's messages into output, banners and dialogs. */
export function SessionPane({ spec, profile, visible, focused, onFocus, onStatus, onProfileSaved }: SessionPaneProps) {
  const settings = useSettings();
  const hostRef = useRef<HTMLDivElement>(null);
  const fitBoxRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const batcherRef = useRef<OutputBatcher | null>(null);
  const queueRef = useRef<WriteQueue | null>(null);
  const genRef = useRef(0);
  const sessionRef = useRef<string | null>(null);
  // Typed secrets, held only while a connect may still need them.
  const jumpSecretsRef = useRef(new Map<string, string>());
  const hostSecretRef = useRef<string | null>(null);

  const latest = useRef({ spec, profile, onStatus, onProfileSaved, settings });
  latest.current = { spec, profile, onStatus, onProfileSaved, settings };

  const [connState, setConnState] = useState<ConnectionState>("DISCONNECTED");
  // The banner's text is the code's own unless `text` words this case better.
  const [errorBanner, setErrorBanner] = useState<{ code: string; message: string; text?: string } | null>(null);
  const [ended, setEnded] = useState(false);
  const [signInCancelled, setSignInCancelled] = useState(false);
  const [connectionLost, setConnectionLost] = useState(false);
  const [reconnectText, setReconnectText] = useState<string | null>(null);
  const [zmodem, setZmodemState] = useState<ZmodemRecord | null>(null);
  const zmodemRef = useRef<ZmodemRecord | null>(null);
  const showZmodem = useCallback((r: ZmodemRecord | null) => {
    zmodemRef.current = r;
    setZmodemState(r);
  }, []);
  const [transcript, setTranscript] = useState<string | null>(null);
  const [hostKeyPrompt, setHostKeyPrompt] = useState<HostKeyPromptMessage | null>(null);
  const [mismatch, setMismatch] = useState<HostKeyMismatchMessage | null>(null);
  const [mismatchOpen, setMismatchOpen] = useState(false);
  const [secretRequest, setSecretRequest] = useState<SecretRequest | null>(null);
  const [created, setCreated] = useState(false);
  // The production guard: the typed line, the confirmation waiting for the user, and the mark
  // set while a confirmed paste is handed to the terminal.
  const typedRef = useRef<TypedLine>(FRESH_LINE);
  const pastingRef = useRef(false);
  const guardActiveRef = useRef(false);
  const [pending, setPending] = useState<PendingConfirmation | null>(null);
  // Highlighting and triggers.
  const highlighterRef = useRef<PaneHighlighter | null>(null);
  const rulerRef = useRef<OverviewRuler | null>(null);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const alertPendingRef = useRef(false);
  const [trigger, setTrigger] = useState<{ pattern: string; line: string } | null>(null);

  const report = useCallback((patch: StatusPatch) => {
    latest.current.onStatus(latest.current.spec.key, patch);
  }, []);

  const stateRef = useRef<ConnectionState>("DISCONNECTED");
  const setState = useCallback(
    (s: ConnectionState) => {
      stateRef.current = s;
      setConnState(s);
      report({ state: s });
    },
    [report],
  );

  /** Writes a line of the pane's own, in order with the output. */
  const writeLine = useCallback((text: string, freshLine = true) => {
    batcherRef.current?.push(encoder.encode(greyLine(text, freshLine)));
  }, []);

  const forgetSecrets = useCallback(() => {
    jumpSecretsRef.current.clear();
    hostSecretRef.current = null;
  }, []);

  const handleEvent = useCallback(
    (gen: number, m: SessionEvent) => {
      if (gen !== genRef.current) return;
      switch (m.type) {
        case "state":
          if (m.state === "READY") {
            setReconnectText(null);
            forgetSecrets();
          }
          setState(m.state);
          break;
        case "output":
          batcherRef.current?.pushBase64(m.data);
          break;
        case "hostKeyPrompt":
          setHostKeyPrompt(m);
          break;
        case "hostKeyMismatch":
          setMismatch(m);
          setMismatchOpen(true);
          break;
        case "reconnecting":
          setReconnectText(reconnectBannerText(m.delaySecs, m.attempt, m.maxAttempts));
          writeLine("[connection lost — reconnecting]");
          break;
        case "notice":
          writeLine(`[${m.message}]`);
          break;
        case "logging":
          setTranscript(m.path);
          break;
        case "zmodem": {
          const step = applyZmodem(zmodemRef.current, m.event);
          if (step.line !== undefined) writeLine(step.line);
          showZmodem(step.record);
          break;
        }
        case "failed": {
          sessionRef.current = null;
          queueRef.current?.clear();
          setHostKeyPrompt(null);
          setReconnectText(null);
          showZmodem(null);
          const p = latest.current.profile;
          const keyPath = p?.auth.kind === "publicKey" ? p.auth.keyPath : null;
          const missingKey = m.code === "KEY_LOAD_FAILED" && keyPath !== null && keyFileMissing(m.message);
          setErrorBanner({ code: m.code, message: m.message, text: missingKey ? `${keyFileMissingText(keyPath)} Check the key path in the session's settings.` : undefined });
          setState("FAILED");
          report({ failure: { code: m.code, message: m.message, retryable: m.retryable }, sessionId: undefined });
          if (!isAuthenticationCode(m.code)) forgetSecrets();
          if (m.code === "KEY_LOAD_FAILED" && keyPath !== null && !missingKey) {
            setSecretRequest({
              kind: "passphrase",
              reason: "The private key could not be loaded. If it is encrypted, enter its passphrase.",
            });
          }
          break;
        }
        case "exited":
          sessionRef.current = null;
          queueRef.current?.clear();
          setEnded(true);
          setReconnectText(null);
          showZmodem(null);
          setState("DISCONNECTED");
          report({ sessionId: undefined });
          writeLine(endedLine(m.exitCode));
          break;
        default:
          break;
      }
    },
    [forgetSecrets, report, setState, showZmodem, writeLine],
  );

  // The page's connection to the core ended while this session ran: the core has closed the
  // session (nothing could show it again), so the pane says so and offers a new one.
  const handleGone = useCallback(
    (gen: number) => {
      if (gen !== genRef.current) return;
      genRef.current += 1;  // the open call's late failure, if any, changes nothing now
      sessionRef.current = null;
      queueRef.current?.clear();
      setHostKeyPrompt(null);
      setMismatchOpen(false);
      setSecretRequest(null);
      setPending(null);
      setReconnectText(null);
      showZmodem(null);
      setErrorBanner(null);
      setConnectionLost(true);
      setEnded(true);
      setState("DISCONNECTED");
      report({ sessionId: undefined });
      writeLine(CONNECTION_LOST_LINE);
    },
    [report, setState, showZmodem, writeLine],
  );

  const connect = useCallback(
    (hostSecret: string | null) => {
      const term = termRef.current;
      if (!term) return;
      const gen = ++genRef.current;
      setErrorBanner(null);
      setEnded(false);
      setConnectionLost(false);
      setSignInCancelled(false);
      setHostKeyPrompt(null);
      setMismatch(null);
      setMismatchOpen(false);
      showZmodem(null);
      setTranscript(null);
      report({ failure: undefined });

      const channel = new Channel<SessionEvent>();
      channel.onmessage = (m) => handleEvent(gen, m);
      channel.ongone = () => handleGone(gen);
      const size = { cols: term.cols, rows: term.rows };
      const { spec: s, profile: p } = latest.current;
      let call: Promise<string>;
      if (s.kind === "local") {
        setState("CONNECTING");
        call = api.openLocal(s.shellId ?? "", size, channel);
      } else if (s.kind === "serial" && s.serial) {
        setState("CONNECTING");
        call = api.openSerial(s.serial, channel);
      } else if (s.kind === "telnet" && s.telnet) {
        setState("CONNECTING");
        call = api.openTelnet(s.telnet, size, channel);
      } else {
        if (!p) {
          setErrorBanner({ code: "NOT_FOUND", message: "" });
          setState("FAILED");
          return;
        }
        if (hostSecret === null && p.auth.kind === "password" && !p.credentialRef) {
          setSecretRequest({ kind: "password" });
          return;
        }
        setState("RESOLVING");
        hostSecretRef.current = hostSecret;
        const jumps = jumpSecretsRef.current;
        call = api.connectSsh(p.id, size, hostSecret, channel, jumps.size > 0 ? Object.fromEntries(jumps) : null);
      }

      call.then(
        (sessionId: string) => {
          if (gen !== genRef.current) {
            api.close(sessionId).catch(ignore);
            return;
          }
          sessionRef.current = sessionId;
          report({ sessionId });
          // A local shell reports no states of its own: it runs once the
          // open has answered, unless it has already ended.
          if (latest.current.spec.kind === "local" && stateRef.current === "CONNECTING") setState("READY");
          const t = termRef.current;
          if (t && (t.cols !== size.cols || t.rows !== size.rows)) {
            api.resize(sessionId, { cols: t.cols, rows: t.rows }).catch(ignore);
          }
        },
        (err: unknown) => {
          if (gen !== genRef.current) return;
          const e = normaliseError(err);
          const ssh = latest.current.spec.kind === "ssh";
          if (ssh && e.code === "JUMP_CREDENTIAL_MISSING" && e.subject !== undefined && e.subject !== null) {
            setState("DISCONNECTED");
            setSecretRequest({ kind: "password", reason: jumpSecretReason(e.message), jumpProfileId: String(e.subject) });
            return;
          }
          if (ssh && e.code === "CREDENTIAL_MISSING" && !e.message.includes("jump host")) {
            setState("DISCONNECTED");
            setSecretRequest({ kind: "password", reason: "No saved password was found for this session." });
            return;
          }
          setErrorBanner({ code: e.code, message: e.message });
          setState("FAILED");
        },
      );
    },
    [handleEvent, handleGone, report, setState, showZmodem],
  );

  // The terminal is made once, when the pane is first shown, and lives
  // until the pane is removed.
  useEffect(() => {
    if (!visible || created) return;
    setCreated(true);
  }, [visible, created]);

  useEffect(() => {
    if (!created) return;
    const host = hostRef.current;
    const fitBox = fitBoxRef.current;
    if (!host || !fitBox) return;
    const cfg = latest.current.settings;
    const term = new Terminal({ ...CREATE_OPTIONS, ...terminalOptions(cfg.terminal, cfg.theme) });
    const fit = new FitAddon();
    term.loadAddon(fit);
    // The fit measures the terminal's parent: a box without padding, so the
    // host's padding is never counted as room for columns and the overview
    // ruler keeps a strip of its own beside the last column.
    term.open(fitBox);
    termRef.current = term;
    fitRef.current = fit;
    const ruler = new OverviewRuler(term);
    rulerRef.current = ruler;
    const safeFit = () => {
      try {
        fit.fit();
      } catch {
        // A fit that throws (no size yet) is ignored.
      }
    };
    safeFit();
    const observer = new ResizeObserver(safeFit);
    observer.observe(host);

    const highlighter = new PaneHighlighter(
      term,
      (pattern, line) => {
        setTrigger({ pattern, line });
        if (!visibleRef.current) {
          alertPendingRef.current = true;
          report({ alert: pattern });
        }
      },
      undefined,
      ruler,
    );
    highlighter.compile(latest.current.settings.highlights);
    highlighterRef.current = highlighter;

    const batcher = new OutputBatcher({
      write: writeAndScan(term, highlighter),
      requestFrame: (cb) => requestAnimationFrame(cb),
      cancelFrame: (id) => cancelAnimationFrame(id),
      setTimer: (cb, ms) => window.setTimeout(cb, ms),
      clearTimer: (id) => window.clearTimeout(id),
      droppedMarker: (bytes) => encoder.encode(greyLine(skippedLine(bytes))),
    });
    batcherRef.current = batcher;
    const paneKey = latest.current.spec.key;
    const live = { batcher, sessionId: () => sessionRef.current };
    livePanes.set(paneKey, live);
    const queue = new WriteQueue((b64) => {
      const id = sessionRef.current;
      if (id === null) return Promise.resolve();
      return api.write(id, b64);
    });
    queueRef.current = queue;

    const subs = [
      term.onData((text) => {
        if (sessionRef.current === null) return;
        if (!guardActiveRef.current || pastingRef.current || term.buffer.active.type === "alternate") {
          if (pastingRef.current) typedRef.current = { line: "", known: false };
          queue.push(encoder.encode(text));
          return;
        }
        const step = guardInput(text, typedRef.current, () => screenLine(term));
        typedRef.current = step.state;
        if (step.send !== "") queue.push(encoder.encode(step.send));
        if (step.held) setPending({ kind: "command", text: step.held.command, data: step.held.data });
      }),
      term.onBinary((raw) => {
        if (sessionRef.current === null) return;
        queue.push(rawTextToBytes(raw));
      }),
      term.onResize(({ cols, rows }) => {
        report({ size: { cols, rows } });
        const id = sessionRef.current;
        if (id !== null) api.resize(id, { cols, rows }).catch(ignore);
      }),
      term.onSelectionChange(() => {
        if (!latest.current.settings.terminal.copyOnSelect) return;
        const text = term.getSelection();
        if (text !== "") navigator.clipboard?.writeText(text).catch(ignore);
      }),
    ];

    // Pastes are judged before the terminal sees them: a multi-line or risky paste asks first.
    const onPaste = (e: ClipboardEvent) => {
      if (sessionRef.current === null || !guardActiveRef.current || term.buffer.active.type === "alternate") return;
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (!/[\r\n]/.test(text) && !isRisky(text)) return;
      e.preventDefault();
      e.stopPropagation();
      setPending({ kind: "paste", text, data: text });
    };
    host.addEventListener("paste", onPaste, true);

    report({ size: { cols: term.cols, rows: term.rows } });
    connect(null);

    return () => {
      genRef.current += 1;
      host.removeEventListener("paste", onPaste, true);
      observer.disconnect();
      for (const s of subs) s.dispose();
      queue.clear();
      batcher.dispose();
      if (livePanes.get(paneKey) === live) livePanes.delete(paneKey);
      const id = sessionRef.current;
      sessionRef.current = null;
      if (id !== null) api.close(id).catch(ignore);
      forgetSecrets();
      termRef.current = null;
      fitRef.current = null;
      batcherRef.current = null;
      queueRef.current = null;
      highlighter.dispose();
      highlighterRef.current = null;
      ruler.dispose();
      rulerRef.current = null;
      term.dispose();
    };
  }, [created, connect, forgetSecrets, report]);

  // Live settings: look and feel, then a fit.
  const look = settings.terminal;
  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    const opts = terminalOptions(look, settings.theme);
    for (const [k, v] of Object.entries(opts)) {
      (term.options as Record<string, unknown>)[k] = v;
    }
    rulerRef.current?.refresh();
    try {
      fitRef.current?.fit();
    } catch {
      // ignored
    }
  }, [created, look, look.fontFamily, look.fontSize, look.lineHeight, look.cursorStyle, look.cursorBlink, look.scrollback, settings.theme]);

  // A change of the highlight rules repaints from the next output on.
  const highlights = settings.highlights;
  useEffect(() => {
    highlighterRef.current?.compile(highlights);
  }, [created, highlights]);

  // Showing the pane clears the alert its hidden tab carried.
  useEffect(() => {
    if (visible && alertPendingRef.current) {
      alertPendingRef.current = false;
      report({ alert: undefined });
    }
  }, [visible, report]);

  const dialogOpen = hostKeyPrompt !== null || (mismatch !== null && mismatchOpen) || secretRequest !== null || pending !== null;
  const dialogOpenRef = useRef(dialogOpen);
  dialogOpenRef.current = dialogOpen;

  // Fit in the next frame after the pane is shown or its focus changes.
  useEffect(() => {
    if (!created || !visible) return;
    const id = requestAnimationFrame(() => {
      try {
        fitRef.current?.fit();
      } catch {
        // ignored
      }
      // An open dialog of this pane keeps the focus it took.
      if (focused && !dialogOpenRef.current) termRef.current?.focus();
    });
    return () => cancelAnimationFrame(id);
  }, [created, visible, focused]);

  // When the pane's last dialog closes and the focus has nowhere to go back
  // to (the dialog opened before the terminal had it), the focused pane's
  // terminal takes it, so the next keystrokes reach the session.
  const hadDialog = useRef(false);
  useEffect(() => {
    const closed = hadDialog.current && !dialogOpen;
    hadDialog.current = dialogOpen;
    if (!closed || !focused) return;
    const active = document.activeElement;
    if (active === null || active === document.body || !active.isConnected) termRef.current?.focus();
  }, [dialogOpen, focused]);

  const reconnect = () => {
    writeLine("── reconnecting ──");
    connect(null);
  };

  const answerHostKey = (accept: boolean) => {
    const prompt = hostKeyPrompt;
    setHostKeyPrompt(null);
    if (!prompt) return;
    const gen = genRef.current;
    api.respondHostKey(prompt.requestId, accept).catch((err: unknown) => {
      if (gen !== genRef.current) return;
      setErrorBanner({ code: "HOST_KEY_PROMPT_TIMEOUT", message: normaliseError(err).message });
    });
  };

  // Stores a typed secret with the profile as the core holds it now, not the copy this page
  // listed, so what another window or the editor changed meanwhile stays. `listed` stands in
  // when the profile is gone, for the core to say so.
  const rememberSecret = async (profileId: string, secret: string, listed?: Profile) => {
    const profiles: Profile[] = await api.listProfiles();
    const stored = profiles.find((x) => x.id === profileId) ?? listed;
    if (!stored) return;
    const saved: Profile = await api.saveProfile(draftOf(stored), { action: "replace", secret });
    latest.current.onProfileSaved(saved);
  };

  const submitSecret = async (secret: string, remember: boolean) => {
    const request = secretRequest;
    setSecretRequest(null);
    if (!request) return;
    if (request.jumpProfileId !== undefined) {
      jumpSecretsRef.current.set(request.jumpProfileId, secret);
      if (remember) {
        try {
          await rememberSecret(request.jumpProfileId, secret);
        } catch (err) {
          writeLine(`[could not save the jump host password: ${normaliseError(err).message}]`, false);
        }
      }
      connect(hostSecretRef.current);
      return;
    }
    const p = latest.current.profile;
    if (remember && p) {
      try {
        await rememberSecret(p.id, secret, p);
      } catch (err) {
        writeLine(`[could not save the secret: ${normaliseError(err).message}]`, false);
      }
    }
    connect(secret);
  };

  const cancelSecret = () => {
    setSecretRequest(null);
    setEnded(true);
    setSignInCancelled(true);
    setState("DISCONNECTED");
  };

  const forgetHostKey = async () => {
    const m = mismatch;
    if (!m) return;
    await api.forgetHost(m.host, m.port);
    setMismatch(null);
    setMismatchOpen(false);
    writeLine("[stored host key removed — reconnect to verify the new fingerprint]", false);
  };

  const chooseZmodemFiles = async () => {
    const id = sessionRef.current;
    if (id === null) return;
    let paths: string[] | null = null;
    try {
      paths = await fileDialogs.pickFiles("Files to send with ZMODEM");
    } catch (err) {
      writeLine(`[ZMODEM] ${normaliseError(err).message}`, false);
    }
    if (zmodemRef.current) showZmodem({ ...zmodemRef.current, awaitingFiles: false });
    try {
      await api.zmodemUpload(id, paths ?? []);
    } catch (err) {
      writeLine(`[ZMODEM] ${normaliseError(err).message}`, false);
    }
  };

  const cancelZmodem = () => {
    const id = sessionRef.current;
    if (id !== null) api.zmodemCancel(id).catch(ignore);
  };

  const environment = spec.kind === "ssh" ? (profile?.environment ?? spec.environment) : undefined;
  const prodLike = spec.kind === "ssh" && isProductionLike(environment ?? "", settings.environments);
  const target = profile ? profileAddress(profile) : spec.title;
  const badge = environment ? <EnvBadge env={environment} /> : undefined;
  guardActiveRef.current = prodLike;
  const guardTarget = profile?.name ?? spec.title;

  const confirmPending = () => {
    const p = pending;
    setPending(null);
    const term = termRef.current;
    if (!p || !term || sessionRef.current === null) return;
    const r = guardConfirmationRecord(p.kind, p.text, guardTarget, environment ?? null);
    api.recordAudit(r.event, r.target, r.environment, r.detail).catch(ignore);
    if (p.kind === "paste") {
      pastingRef.current = true;
      try {
        term.paste(p.data);
      } finally {
        pastingRef.current = false;
      }
    } else {
      queueRef.current?.push(encoder.encode(p.data));
      typedRef.current = FRESH_LINE;
    }
    term.focus();
  };

  const cancelPending = () => {
    setPending(null);
    termRef.current?.focus();
  };
  const showProgress = isConnectingState(connState) || reconnectText !== null;

  return (
    <div
      className={focused ? "pane focused" : "pane"}
      data-state={connState}
      onMouseDown={onFocus}
      onFocus={onFocus}
    >
      {showProgress && <div className="progress" aria-hidden="true" />}
      {prodLike && (
        <div className="prod-banner">
          {badge}
          <strong>{target}</strong>
          {profile?.jumpProfileId && <span>via jump host</span>}
          <span>Risky commands and pastes ask before they run</span>
          {transcript !== null && <span>● Recorded</span>}
        </div>
      )}
      {reconnectText !== null && (
        <div className="pane-banner" role="status">
          {reconnectText}
        </div>
      )}
      {errorBanner !== null && (
        <div className="pane-banner error" role="alert">
          <span>{errorBanner.text ?? bannerText(errorBanner.code, errorBanner.message)}</span>
          <code>{errorBanner.code}</code>
          <span className="grow" />
          {errorBanner.code === "HOST_KEY_MISMATCH" && mismatch !== null && (
            <button type="button" className="btn btn-small" onClick={() => setMismatchOpen(true)}>
              View warning
            </button>
          )}
          <button type="button" className="btn btn-small" onClick={reconnect}>
            Reconnect
          </button>
        </div>
      )}
      {errorBanner === null && ended && (
        <div className="pane-banner" role="status">
          <span>{connectionLost && !signInCancelled ? CONNECTION_LOST_TEXT : "Session ended."}</span>
          <span className="grow" />
          <button type="button" className="btn btn-primary btn-small" onClick={reconnect}>
            {spec.kind === "local" ? "Restart shell" : "Reconnect"}
          </button>
        </div>
      )}
      {trigger !== null && (
        <div className="pane-banner trigger" role="status">
          <span>
            <strong>Trigger:</strong> <code>{trigger.pattern}</code> — {trigger.line}
          </span>
          <span className="grow" />
          <button type="button" className="btn btn-small" onClick={() => setTrigger(null)}>
            Dismiss
          </button>
        </div>
      )}
      {zmodem !== null && (
        <div className="pane-banner transfer" role="status">
          {zmodem.awaitingFiles ? (
            <>
              <span>The remote side is waiting to receive files (rz).</span>
              <button type="button" className="btn btn-primary btn-small" onClick={() => void chooseZmodemFiles()}>
                Choose files…
              </button>
            </>
          ) : (
            <>
              <span>{zmodemBannerText(zmodem)}</span>
              <span className="mini-progress">
                <span style={{ width: `${zmodemPercent(zmodem)}%` }} />
              </span>
            </>
          )}
          <span className="grow" />
          <button type="button" className="btn btn-small" onClick={cancelZmodem}>
            Cancel
          </button>
        </div>
      )}
      <div className="terminal-host" ref={hostRef}>
        <div className="terminal-fit" ref={fitBoxRef} />
      </div>
      {transcript !== null && (
        <div className="pane-footnote" title={transcript}>
          ● Recording transcript
        </div>
      )}
      {hostKeyPrompt !== null && (
        <HostKeyPrompt
          prompt={hostKeyPrompt}
          environmentBadge={badge}
          productionLike={prodLike}
          onAccept={() => answerHostKey(true)}
          onReject={() => answerHostKey(false)}
        />
      )}
      {mismatch !== null && mismatchOpen && (
        <HostKeyMismatchDialog mismatch={mismatch} onClose={() => setMismatchOpen(false)} onForget={forgetHostKey} />
      )}
      {pending !== null && (
        <ProductionConfirmDialog
          kind={pending.kind}
          text={pending.text}
          target={guardTarget}
          environment={environment}
          onConfirm={confirmPending}
          onCancel={cancelPending}
        />
      )}
      {secretRequest !== null && (
        <SecretPrompt
          kind={secretRequest.kind}
          target={target}
          reason={secretRequest.reason}
          onSubmit={(secret, remember) => void submitSecret(secret, remember)}
          onCancel={cancelSecret}
        />
      )}
    </div>
  );
}
