import { type InputHTMLAttributes, type KeyboardEvent, useId, useState } from "react";

export interface Suggestion {
  value: string;
  /** Shown beside the value, faint. */
  label?: string;
}

export interface SuggestInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "list"> {
  value: string;
  onChange: (value: string) => void;
  /** Each a value alone, or with a label. */
  suggestions: readonly (string | Suggestion)[];
}

/** A text field with a list of suggestions drawn by the page in the theme's colours. The list
 *  opens while the person types (the suggestions holding the text) or on Down (all of them);
 *  Up and Down move in it, Enter or a click takes one, Escape and leaving the field close it.
 *  The engine's own suggestion list is not used: the window's engine draws it in the desktop's
 *  colours, over the field's neighbours, as soon as its options change under the focus. */
export function SuggestInput({ value, onChange, suggestions: given, className, onKeyDown, onBlur, ...rest }: SuggestInputProps) {
  const suggestions = given.map((s) => (typeof s === "string" ? { value: s } : s));
  const [open, setOpen] = useState<"typed" | "all" | null>(null);
  const [active, setActive] = useState(-1);
  const listId = useId();
  const text = value.trim().toLowerCase();
  const shown =
    open === "all" ? suggestions : open === "typed" ? suggestions.filter((s) => s.value.toLowerCase().includes(text) && s.value !== value) : [];
  const at = Math.min(active, shown.length - 1);
  const optionId = (i: number) => `${listId}-${i}`;

  const take = (s: Suggestion) => {
    onChange(s.value);
    setOpen(null);
  };
  const keys = (e: KeyboardEvent<HTMLInputElement>) => {
    onKeyDown?.(e);
    if (e.defaultPrevented) return;
    if (e.key === "ArrowDown") {
      if (shown.length === 0) {
        setOpen("all");
        setActive(suggestions.length > 0 ? 0 : -1);
      } else setActive(Math.min(at + 1, shown.length - 1));
    } else if (e.key === "ArrowUp" && shown.length > 0) setActive(Math.max(at - 1, 0));
    else if (e.key === "Enter" && at >= 0) take(shown[at]);
    else if (e.key === "Escape" && shown.length > 0) setOpen(null);
    else return;
    // The dialog around the field neither submits nor closes for a key the list took.
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div className="suggest">
      <input
        {...rest}
        className={className}
        autoComplete="off"
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={shown.length > 0}
        aria-controls={listId}
        aria-activedescendant={at >= 0 ? optionId(at) : undefined}
        value={value}
        onChange={(e) => {
          onChange(e.target.value);
          setOpen("typed");
          setActive(-1);
        }}
        onKeyDown={keys}
        onBlur={(e) => {
          setOpen(null);
          onBlur?.(e);
        }}
      />
      <div className="suggest-list" role="listbox" id={listId} hidden={shown.length === 0}>
        {shown.map((s, i) => (
          <div
            key={s.value}
            id={optionId(i)}
            role="option"
            aria-selected={i === at}
            // The field keeps the focus: a press here is not a blur.
            onMouseDown={(e) => e.preventDefault()}
            onMouseMove={() => i !== at && setActive(i)}
            onClick={() => take(s)}
          >
            {s.value}
            {s.label && <span className="hint">{s.label}</span>}
          </div>
        ))}
      </div>
    </div>
  );
}
