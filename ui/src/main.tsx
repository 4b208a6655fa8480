import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";

// The root component replaces the splash that index.html shows while this script loads.
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
