import { type KeyboardEvent, useEffect, useId, useRef, useState } from "react";
import { useLayer } from "../dialogs/Modal";
import { EnvBadge, fuzzyRank } from "../shared";

export interface PaletteItem {
  id: string;
  group: "Action" | "Session" | "Shell" | "Snippet";
  label: string;
  hint?: string;
  keywords?: string;
  environment?: string;
  run: () => void;
}

export interface CommandPaletteProps {
  items: PaletteItem[];
  onClose: () => void;
}

/** Opens anything by typing: actions, saved sessions, local shells and snippets. */
export function CommandPalette({ items, onClose }: CommandPaletteProps) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const baseId = useId();
  const layer = useLayer();
  const results = fuzzyRank(items, query);
  const current = results[Math.min(selected, results.length - 1)];

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    input.current?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView({ block: "nearest" });
  }, [selected, query]);

  const choose = (item: PaletteItem | undefined) => {
    if (!item) return;
    onClose();
    item.run();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") setSelected((s) => Math.min(s + 1, Math.max(0, results.length - 1)));
    else if (e.key === "ArrowUp") setSelected((s) => Math.max(s - 1, 0));
    else if (e.key === "Enter") choose(current);
    else if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
    } else return;
    e.preventDefault();
  };
  const optionId = (i: number) => `${baseId}-opt-${i}`;
  const at = current ? results.indexOf(current) : -1;

  return (
    <div
      className="palette-backdrop"
      style={{ zIndex: 50 + layer }}
      onMouseDown={(e) => {
        if (box.current && !box.current.contains(e.target as Node)) onClose();
      }}
    >
      <div className="palette" role="dialog" aria-modal="true" aria-label="Command palette" data-layer={layer} ref={box}>
        <input
          ref={input}
          className="palette-input"
          placeholder="Search sessions, shells, snippets and actions…"
          aria-label="Search sessions, shells, snippets and actions"
          spellCheck={false}
          autoComplete="off"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={at >= 0 ? optionId(at) : undefined}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setSelected(0);
          }}
          onKeyDown={onKeyDown}
        />
        <div className="palette-list" id="palette-list" role="listbox" aria-label="Results" ref={list}>
          {results.length === 0 && <div className="palette-empty">No matches</div>}
          {results.map((item, i) => (
            <div
              key={`${item.group}:${item.id}`}
              id={optionId(i)}
              role="option"
              aria-selected={i === at}
              onMouseMove={() => i !== at && setSelected(i)}
              onClick={() => choose(item)}
            >
              <span className="palette-group">{item.group}</span>
              {item.environment && <EnvBadge env={item.environment} />}
              <span className="palette-label">{item.label}</span>
              {item.hint && <span className="palette-hint">{item.hint}</span>}
            </div>
          ))}
        </div>
        <div className="palette-foot">
          <span className="keycap">↑</span>
          <span className="keycap">↓</span> to move · <span className="keycap">Enter</span> to open · <span className="keycap">Esc</span> to close
        </div>
      </div>
    </div>
  );
}
