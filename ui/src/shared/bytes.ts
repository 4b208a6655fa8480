const UNITS = ["KB", "MB", "GB", "TB"];

/** A byte count for people: "512 B", "1.5 KB", "100 KB", "1.0 MB" (one decimal below 100). */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[unit]}`;
}
