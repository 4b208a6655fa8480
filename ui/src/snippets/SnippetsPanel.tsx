import { useEffect, useMemo, useRef, useState } from "react";
import { normaliseError } from "../api";
import { ConfirmDialog } from "../dialogs/Modal";
import { cancelOnEscape } from "../shared";
import { BinIcon, CloseIcon, PencilIcon, PlusIcon } from "../frame/icons";
import { filterSnippets, type Snippet, snippetProblem, snippetVariables, valuesText, withSnippet } from "./snippets";

const PlayIcon = () => (
  <svg className="icon" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round" aria-hidden="true" focusable="false">
    <path d="M5 3.5v9l7-4.5z" />
  </svg>
);

const EMPTY: Snippet = { id: "", name: "", command: "", description: "" };

export interface SnippetEditorProps {
  initial: Snippet;
  onCancel: () => void;
  onSave: (s: Snippet) => void;
}

/** The inline form that edits one snippet; it refuses what the core would not keep. */
export function SnippetEditor({ initial, onCancel, onSave }: SnippetEditorProps) {
  const [draft, setDraft] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  // Choosing another snippet while the editor is open shows that one instead.
  const [shownFor, setShownFor] = useState(initial);
  if (shownFor !== initial) {
    setShownFor(initial);
    setDraft(initial);
    setError(null);
  }
  useEffect(() => nameRef.current?.focus(), [initial]);
  return (
    <form
      className="tunnel-editor snippet-editor"
      aria-label="Snippet editor"
      onKeyDown={cancelOnEscape(onCancel)}
      onSubmit={(e) => {
        e.preventDefault();
        const problem = snippetProblem(draft);
        setError(problem);
        if (problem === null) onSave({ ...draft, name: draft.name.trim() });
      }}
    >
      <label htmlFor="snippet-name">Name</label>
      <input id="snippet-name" ref={nameRef} className="input" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      <label htmlFor="snippet-command">Command</label>
      <textarea
        id="snippet-command"
        className="textarea snippet-textarea"
        rows={4}
        spellCheck={false}
        placeholder={'journalctl -u {{service}} --since "{{since|1h}}"'}
        value={draft.command}
        onChange={(e) => setDraft({ ...draft, command: e.target.value })}
      />
      <label htmlFor="snippet-description">Description</label>
      <input id="snippet-description" className="input" value={draft.description} onChange={(e) => setDraft({ ...draft, description: e.target.value })} />
      {error !== null && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <div className="row-actions">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" className="btn btn-primary">
          Save snippet
        </button>
      </div>
    </form>
  );
}

export interface SnippetsPanelProps {
  snippets: Snippet[];
  /** The active pane's title while it has a session, else null. */
  target: string | null;
  /** Saves the whole list through the frame; rejects with the reason. */
  onSave: (list: Snippet[]) => Promise<void>;
  onRun: (s: Snippet) => void;
  onClose: () => void;
}

/** The snippets side panel: list, filter, add, edit, delete and run. */
export function SnippetsPanel({ snippets, target, onSave, onRun, onClose }: SnippetsPanelProps) {
  const [filter, setFilter] = useState("");
  const [editing, setEditing] = useState<Snippet | null>(null);
  const [toDelete, setToDelete] = useState<Snippet | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shown = useMemo(() => filterSnippets(snippets, filter), [snippets, filter]);

  const save = async (list: Snippet[]): Promise<boolean> => {
    try {
      await onSave(list);
      setError(null);
      return true;
    } catch (err) {
      setError(normaliseError(err).message);
      return false;
    }
  };

  return (
    <aside className="files-panel snippets-panel" aria-label="Snippets">
      <div className="panel-head">
        <span className="grow">Snippets</span>
        <button type="button" className="icon-btn" title="Close" onClick={onClose}>
          <CloseIcon />
          <span className="sr-only">Close snippets panel</span>
        </button>
      </div>
      <div className="panel-subhead form-row-inline">
        <span className="grow run-target">{target !== null ? `Runs in: ${target}` : "Open a terminal to run snippets"}</span>
        <button type="button" className="btn btn-small btn-primary" onClick={() => setEditing({ ...EMPTY })}>
          <PlusIcon /> New snippet
        </button>
      </div>
      {error !== null && (
        <div className="pane-banner error" role="alert">
          <span className="grow">{error}</span>
          <button type="button" className="btn btn-small" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      )}
      {snippets.length > 0 && (
        <div className="snippet-search">
          <input className="input input-small" type="search" placeholder="Filter snippets…" aria-label="Filter snippets" value={filter} onChange={(e) => setFilter(e.target.value)} />
        </div>
      )}
      <div className="snippet-list">
        {snippets.length === 0 && editing === null && (
          <p className="panel-empty">
            Save commands you run often. Use <code>{"{{name}}"}</code> or <code>{"{{name|default}}"}</code> for values you are asked for each time.
          </p>
        )}
        {shown.map((s) => {
          const count = snippetVariables(s.command).length;
          return (
            <div key={s.id} className="snippet">
              <div className="snippet-line">
                <span className="snippet-name">{s.name}</span>
                {count > 0 && <span className="chip">{valuesText(count)}</span>}
                <button type="button" className="icon-btn" title="Run in the active terminal" disabled={target === null} onClick={() => onRun(s)}>
                  <PlayIcon />
                  <span className="sr-only">Run {s.name}</span>
                </button>
                <button type="button" className="icon-btn" title="Edit" onClick={() => setEditing(s)}>
                  <PencilIcon />
                  <span className="sr-only">Edit {s.name}</span>
                </button>
                <button type="button" className="icon-btn" title="Delete" onClick={() => setToDelete(s)}>
                  <BinIcon />
                  <span className="sr-only">Delete {s.name}</span>
                </button>
              </div>
              <code className="snippet-command">{s.command}</code>
              {s.description !== "" && <div className="snippet-desc">{s.description}</div>}
            </div>
          );
        })}
        {editing !== null && (
          <SnippetEditor
            initial={editing}
            onCancel={() => setEditing(null)}
            onSave={(edited) => {
              void save(withSnippet(snippets, edited)).then((ok) => ok && setEditing(null));
            }}
          />
        )}
      </div>
      {toDelete !== null && (
        <ConfirmDialog
          title="Delete snippet"
          confirmLabel="Delete"
          danger
          onConfirm={() => {
            const gone = toDelete;
            setToDelete(null);
            void save(snippets.filter((s) => s.id !== gone.id));
          }}
          onCancel={() => setToDelete(null)}
        >
          Delete the snippet <strong>{toDelete.name}</strong>?
        </ConfirmDialog>
      )}
    </aside>
  );
}
