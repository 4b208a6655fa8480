import type { KeyboardEvent } from "react";

/** The keydown handler of an inline form (one that is not a dialog): Escape cancels it, as its
 *  Cancel button does. */
export function cancelOnEscape(cancel: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    cancel();
  };
}
