import { type KeyboardEvent, type ReactNode, useEffect, useId, useRef, useState } from "react";

/** Elements that take part in the first focus and the Tab cycle. */
const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

/** Whether an element takes room on the page (not inside a hidden tab). */
const shown = (el: Element) => el.getClientRects().length > 0;

/** The layer of the dialog opened last. */
let lastLayer = 0;

/** The stacking layer of a dialog or the palette, taken when it opens: the one opened last is on
 *  top, wherever the frame renders it (What's new opened at start stays under a dialog the
 *  person opens over it). A dialog inside another renders first and so lies under it, inside
 *  its backdrop. */
export function useLayer(): number {
  const [layer] = useState(() => ++lastLayer);
  return layer;
}

/** The dialogs on screen, the top one last. */
function openDialogs(): HTMLElement[] {
  const layer = (el: HTMLElement) => Number(el.dataset.layer ?? 0);
  return Array.from(document.querySelectorAll<HTMLElement>('[aria-modal="true"]'))
    .filter(shown)
    .sort((a, b) => layer(a) - layer(b));
}

export interface ModalProps {
  title: ReactNode;
  tone?: "default" | "danger";
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  /** Selector of the element to focus first. */
  initialFocus?: string;
  wide?: boolean;
}

/** The one dialog frame of the page: focus on open (or when its hidden tab shows), Escape
 *  closes (also when the focus fell out of it), Tab wraps inside the dialog, focus goes back
 *  where it was on close. A click on the backdrop does nothing. */
export function Modal({ title, tone = "default", onClose, children, footer, initialFocus, wide }: ModalProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const headingId = useId();
  const layer = useLayer();

  useEffect(() => {
    const dialog = dialogRef.current;
    const before = document.activeElement as HTMLElement | null;
    if (!dialog) return;
    const focusFirst = () => {
      const chosen = initialFocus ? dialog.querySelector<HTMLElement>(initialFocus) : null;
      const target = chosen ?? dialog.querySelector<HTMLElement>(FOCUSABLE);
      target?.focus();
    };
    focusFirst();
    // A dialog that opens in a hidden tab cannot take the focus; it takes it each time its tab
    // shows again, so the keys reach the question on screen rather than the tab strip under it.
    let wasShown = shown(dialog);
    const observer = new ResizeObserver(() => {
      const now = shown(dialog);
      if (now && !wasShown && !dialog.contains(document.activeElement)) focusFirst();
      wasShown = now;
    });
    observer.observe(dialog);
    return () => {
      observer.disconnect();
      if (!before || !before.isConnected || typeof before.focus !== "function") return;
      before.focus();
      // A control shown only while its row holds the focus (a tree row's buttons) cannot take
      // it back: its row does, so the keyboard stays where the user was.
      if (document.activeElement !== before) before.parentElement?.closest<HTMLElement>("[tabindex]")?.focus();
    };
  }, [initialFocus]);

  // A button that goes away or turns disabled while it has the focus (Run while a run goes,
  // Stop once it stopped) leaves the focus on the page's body, outside every dialog: Escape
  // still closes the topmost one then. Only a dialog on screen counts: one in a hidden tab (a
  // pane's host-key prompt) belongs to a session the user is not looking at.
  useEffect(() => {
    const onDocumentKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (document.activeElement !== null && document.activeElement !== document.body) return;
      if (openDialogs().at(-1) !== dialogRef.current) return;
      onCloseRef.current();
    };
    document.addEventListener("keydown", onDocumentKey);
    return () => document.removeEventListener("keydown", onDocumentKey);
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      const from = e.target as HTMLElement;
      if (from.closest('[data-capture-keys="true"]')) return;
      e.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (e.key !== "Tab") return;
    const dialog = dialogRef.current;
    if (!dialog) return;
    const items = Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.hasAttribute("disabled"));
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  const classes = ["modal", tone === "danger" ? "danger" : "", wide ? "wide" : ""].filter(Boolean).join(" ");
  return (
    <div className="modal-backdrop" style={{ zIndex: 50 + layer }}>
      <div
        ref={dialogRef}
        className={classes}
        data-layer={layer}
        role={tone === "danger" ? "alertdialog" : "dialog"}
        aria-modal="true"
        aria-labelledby={headingId}
        onKeyDown={onKeyDown}
      >
        <div className="modal-head">
          <h2 id={headingId}>{title}</h2>
        </div>
        {children}
        {footer !== undefined && <div className="modal-foot">{footer}</div>}
      </div>
    </div>
  );
}

export interface ConfirmDialogProps {
  title: ReactNode;
  children?: ReactNode;
  confirmLabel: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

/** A yes/no question; it opens with the focus on Cancel. */
export function ConfirmDialog({ title, children, confirmLabel, danger, onConfirm, onCancel }: ConfirmDialogProps) {
  return (
    <Modal
      title={title}
      onClose={onCancel}
      initialFocus="[data-confirm-cancel]"
      footer={
        <>
          <button type="button" className="btn" data-confirm-cancel="" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={danger ? "btn btn-danger" : "btn btn-primary"} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </>
      }
    >
      <div className="modal-body">{children}</div>
    </Modal>
  );
}
