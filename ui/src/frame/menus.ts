// The small drop-down menus of the top bar and the sessions tree close the same way: a press
// outside the menu and its button, or Escape.
import { type CSSProperties, type RefObject, useEffect } from "react";

/** While `open`, closes the menu whose button and list sit inside `anchor` on a mouse press
 *  outside that element or on Escape. */
export function useMenuDismiss(open: boolean, anchor: RefObject<HTMLElement>, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (anchor.current && !anchor.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, anchor, close]);
}

/** Where a menu opened from `button` sits on the screen: under it, ending at its right edge. A
 *  list placed in the page rather than in the box around the button is not cut by that box. */
export function placeUnder(button: HTMLElement): CSSProperties {
  const r = button.getBoundingClientRect();
  return { top: r.bottom + 4, right: document.documentElement.clientWidth - r.right };
}

/** While `open`, closes a menu placed by `placeUnder` when it would stay behind its button: the
 *  window changes size, or `scrollBox` (the scrolling box that holds the button, if any) scrolls. */
export function useCloseOnMove(open: boolean, close: () => void, scrollBox?: () => HTMLElement | null) {
  useEffect(() => {
    if (!open) return;
    const box = scrollBox?.() ?? null;
    window.addEventListener("resize", close);
    box?.addEventListener("scroll", close);
    return () => {
      window.removeEventListener("resize", close);
      box?.removeEventListener("scroll", close);
    };
    // The box is looked up when the menu opens: a new `scrollBox` at each render changes nothing.
  }, [open, close]);
}
