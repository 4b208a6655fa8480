#!/usr/bin/env bash
# bench/run fuzz NAME [SECONDS]: one longer fuzzing campaign of the target NAME (default 600 s),
# printing its executions, executions per second and any crash (with the kept input).
# Not a comparison with a peer: it prints no ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?usage: bench/run fuzz NAME [SECONDS]}
MVK_FUZZ_TARGETS=$name MVK_FUZZ_SECONDS=${2:-600} exec "$root/scripts/fuzz"
