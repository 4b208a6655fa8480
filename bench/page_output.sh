#!/usr/bin/env bash
# Page output rendering: recorded bridge frames replayed through the page's bridge client,
# channel and pane against bare xterm.js, in headless Chromium and in WebKitGTK under Xvfb.
#   bench/run page_output [FRAMES_FILE]   (default: records one with bench_terminal_output --record)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MVK_BINARY_DIR:-${MVK_BUILD_DIR:-$root/build}}
if [ ! -x /usr/bin/chromium ]; then echo "page_output: /usr/bin/chromium is missing" >&2; exit 1; fi
if [ ! -d "$root/ui/node_modules" ]; then (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error); fi
frames=${1:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/mvk-page-output-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -z "$frames" ]; then
  [ -x "$build/bench/bench_terminal_output" ] || { echo "page_output: bench_terminal_output is not built" >&2; exit 1; }
  frames=$work/frames.txt
  MVK_SOURCE_DIR=$root "$build/bench/bench_terminal_output" --record "$frames" 2>/dev/null | tail -1
fi
node "$root/bench/page_output/run.mjs" "$frames" "$build/bench/bench_blank_window"
