// The rest of the page, run by main.tsx once its start-up calls have gone out: the root
// component replaces the splash that index.html shows while the page loads.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./frame/App";

const root = document.getElementById("root");
if (!root) throw new Error("missing #root element");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
