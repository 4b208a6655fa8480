#!/usr/bin/env bash
# ZMODEM throughput against lrzsz over the same socat pipe, in one run:
#   download: sz into our receiver, against sz into rz;
#   upload:   our sender into rz,   against sz into rz.
# Prints MB/s of each and the ratios ours/lrzsz; the last line is the lower of the two ratios.
set -euo pipefail
build=${MVK_BINARY_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
peer=$build/tests/zmodem/mvk_zmodem_peer
size_mib=${ZMODEM_BENCH_MIB:-256}
for tool in /usr/bin/sz /usr/bin/rz /usr/bin/socat "$peer"; do
  [ -x "$tool" ] || { echo "zmodem bench: $tool is missing (install lrzsz and socat, build first)" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/mvk-zmodem-bench-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/out"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/src/payload.bin"
want=$(sha256sum < "$work/src/payload.bin")

# run NAME LEFT RIGHT: times one transfer, checks the received copy, prints MB/s.
run() {
  rm -rf "$work/out" && mkdir -p "$work/out"
  local start end
  start=$(date +%s.%N)
  (cd "$work/out" && socat -b65536 "$2" "$3" 2>"$work/$1.log")
  end=$(date +%s.%N)
  local got
  got=$(sha256sum < "$work/out/payload.bin" 2>/dev/null || echo missing)
  if [ "$got" != "$want" ]; then
    echo "zmodem bench: $1 did not deliver the file intact" >&2
    tail -5 "$work/$1.log" >&2
    exit 1
  fi
  awk -v s="$start" -v e="$end" -v m="$size_mib" 'BEGIN { printf "%.1f\n", m * 1.048576 / (e - s) }'
}

sz_rz=$(run sz-rz "EXEC:sz -q $work/src/payload.bin" "EXEC:rz -q")
sz_ours=$(run sz-ours "EXEC:sz -q $work/src/payload.bin" "EXEC:$peer recv $work/out")
ours_rz=$(run ours-rz "EXEC:rz -q" "EXEC:$peer send $work/src/payload.bin")

down=$(awk -v a="$sz_ours" -v b="$sz_rz" 'BEGIN { printf "%.2f", a / b }')
up=$(awk -v a="$ours_rz" -v b="$sz_rz" 'BEGIN { printf "%.2f", a / b }')
echo "payload ${size_mib} MiB"
echo "sz -> rz (lrzsz both ends): ${sz_rz} MB/s"
echo "sz -> our receiver:         ${sz_ours} MB/s  ratio ${down}"
echo "our sender -> rz:           ${ours_rz} MB/s  ratio ${up}"
low=$(awk -v a="$down" -v b="$up" 'BEGIN { print (a < b) ? a : b }')
echo "ratio=${low} ZMODEM throughput ours/lrzsz, lower of download and upload"
