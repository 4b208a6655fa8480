// The small drop-down menus of the top bar and the sessions tree close the same way: a press
// outside the menu and its button, or Escape.
import { type RefObject, useEffect } from "react";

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
