#!/usr/bin/env bash
# Time for the page to render 64 MiB of terminal output in headless Chromium,
# through the terminal pane's output path and through a bare xterm.js page.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x /usr/bin/chromium ]; then echo "page_output: /usr/bin/chromium is missing" >&2; exit 1; fi
if [ ! -d "$root/ui/node_modules" ]; then (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error); fi
exec node "$root/bench/page_output/run.mjs" "$@"
