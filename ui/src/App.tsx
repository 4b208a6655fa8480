import { useEffect, useState } from "react";
import { api } from "./api";
import { normaliseError } from "./api/errors";

// Placeholder frame: shows the core's identity once the bridge answers.
export function App() {
  const [text, setText] = useState("Connecting to the core…");
  useEffect(() => {
    api.appInfo().then(
      (info) => setText(`${info.name} ${info.version}`),
      (e) => setText(normaliseError(e).message),
    );
  }, []);
  return <main data-testid="app-root">{text}</main>;
}
