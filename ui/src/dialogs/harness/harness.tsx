// A page that shows one dialog at a time for the browser tests; every
// callback is recorded in window.events.
import "../../styles/index.css";
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { HostKeyMismatchDialog, HostKeyPrompt } from "../HostKeyDialogs";
import { ConfirmDialog, Modal } from "../Modal";
import { SecretPrompt } from "../SecretPrompt";
import { EnvBadge } from "../../shared";

declare global {
  interface Window {
    events: unknown[];
  }
}
window.events = [];
const log = (...e: unknown[]) => window.events.push(e.length === 1 ? e[0] : e);
const q = new URLSearchParams(location.search);

function ConfirmScenario() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" id="opener" onClick={() => setOpen(true)}>
        open
      </button>
      {open && (
        <ConfirmDialog
          title="Open many sessions"
          confirmLabel="Open 7 tabs"
          danger={q.has("danger")}
          onConfirm={() => (log("confirm"), setOpen(false))}
          onCancel={() => (log("cancel"), setOpen(false))}
        >
          This opens 7 SSH sessions at once, each in its own tab.
        </ConfirmDialog>
      )}
    </>
  );
}

function NestedScenario() {
  const [outer, setOuter] = useState(true);
  const [inner, setInner] = useState(false);
  return outer ? (
    <Modal
      title="Outer"
      onClose={() => (log("outer-close"), setOuter(false))}
      footer={
        <>
          <button type="button" id="first">
            first
          </button>
          <button type="button" id="open-inner" onClick={() => setInner(true)}>
            inner
          </button>
          <button type="button" id="last-disabled" disabled>
            disabled
          </button>
        </>
      }
    >
      <div className="modal-body">
        <input id="capture" data-capture-keys="true" />
        {inner && (
          <Modal title="Inner" onClose={() => (log("inner-close"), setInner(false))}>
            <button type="button" id="inner-button">
              inner button
            </button>
          </Modal>
        )}
      </div>
    </Modal>
  ) : null;
}

function MismatchScenario() {
  let calls = 0;
  return (
    <HostKeyMismatchDialog
      mismatch={{
        host: "DB1.example",
        port: Number(q.get("port") ?? 22),
        algorithm: "ssh-ed25519",
        fingerprint: "SHA256:presentedpresentedpresentedpresentedpresen",
        known: [
          { host: "db1.example", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:trustedAAAA", addedAt: 1700000000000 },
          { host: "db1.example", port: 22, algorithm: "ecdsa-sha2-nistp256", fingerprint: "SHA256:trustedBBBB", addedAt: 1600000000000 },
        ],
      }}
      onClose={() => log("close")}
      onForget={async () => {
        calls += 1;
        log(`forget-${calls}`);
        await new Promise((r) => setTimeout(r, 50));
        if (calls === 1) throw { code: "STORAGE", message: "disk full" };
        if (calls === 2) throw new Error("the page said no");
      }}
    />
  );
}

function Scenario() {
  switch (q.get("s")) {
    case "confirm":
      return <ConfirmScenario />;
    case "nested":
      return <NestedScenario />;
    case "hostkey": {
      const env = q.get("env");
      return (
        <HostKeyPrompt
          prompt={{ requestId: "r-1", host: "db1.example", port: Number(q.get("port") ?? 22), algorithm: "ssh-ed25519", fingerprint: "SHA256:abc+/def" }}
          environmentBadge={env ? <EnvBadge env={env} /> : undefined}
          productionLike={q.has("prod")}
          onAccept={() => log("accept")}
          onReject={() => log("reject")}
        />
      );
    }
    case "mismatch":
      return <MismatchScenario />;
    case "secret":
      return (
        <SecretPrompt
          kind={q.get("kind") === "passphrase" ? "passphrase" : "password"}
          target="ops@db1.example"
          reason={q.get("reason") ?? undefined}
          onSubmit={(secret, remember) => log({ secret, remember })}
          onCancel={() => log("cancel")}
        />
      );
    case "theme":
      return (
        <button type="button" className="btn" id="themed">
          themed
        </button>
      );
    default:
      return <p>unknown scenario</p>;
  }
}

createRoot(document.getElementById("root")!).render(<Scenario />);
