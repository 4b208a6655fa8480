import "./frame/startEarly";
import "@xterm/xterm/css/xterm.css";
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./frame/App";
import { api, fileDialogs, invoke, normaliseError } from "./api";
import { Channel } from "./api/channel";
import { livePanes } from "./terminal/outputBatcher";

/** Each live pane's session and what its output batcher holds, by pane key. */
function panes() {
  const out: Record<string, { sessionId: string | null; waiting: number; unparsed: number; peakWaiting: number; dropped: number }> = {};
  for (const [key, { batcher: b, sessionId }] of livePanes)
    out[key] = { sessionId: sessionId(), waiting: b.waiting, unparsed: b.unparsed, peakWaiting: b.peakWaiting, dropped: b.dropped };
  return out;
}

// For end-to-end tests and diagnosis from the page's own console.
(window as unknown as { __maravelkin: unknown }).__maravelkin = { api, invoke, normaliseError, Channel, fileDialogs, panes };

// The root component replaces the splash that index.html shows while this script loads.
const root = document.getElementById("root");
if (!root) throw new Error("missing #root element");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
