/**
 * A value made the first time it is asked for: `const byName = firstUse(() => new Intl.Collator())`,
 * then `byName().compare(a, b)`. For the engine's locale services (collators, date formats),
 * whose making loads locale data that a start screen with nothing to sort never needs.
 */
export function firstUse<T>(make: () => T): () => T {
  let value: T | undefined;
  let made = false;
  return () => {
    if (!made) {
      value = make();
      made = true;
    }
    return value as T;
  };
}
