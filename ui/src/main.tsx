// The page's first module: it makes the frame's start-up calls, and runs the rest of the page
// (React, the frame: mount.tsx, fetched beside this one) once the connection has opened. Until
// then this module's run is short, so the page hears of the open connection at once and the
// calls go out while the rest is run and the first screen renders; run in the same go, that
// would hold the page's thread, and the calls with it, until the first screen had rendered.
import "./frame/startEarly";
import "@xterm/xterm/css/xterm.css";
import "./styles/index.css";
import { api, bridge, fileDialogs, invoke, normaliseError } from "./api";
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

// A connection that neither opens nor fails (a core that no longer answers) holds the page no
// longer than this: the frame then renders and shows the calls failing.
const CONNECT_WAIT_MS = 1000;
void Promise.race([bridge.settled(), new Promise((ok) => setTimeout(ok, CONNECT_WAIT_MS))]).then(() => import("./mount"));
