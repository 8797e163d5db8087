#!/bin/sh
# Telling Square an order is ready (bench/square_ready_bench.cpp): a bump to
# PREPARED applied at the fake with Square at 200 ms a write, and 1,000
# bumps through dropped replies and 5 SIGKILLs: writes applied per step and
# Square calls per bump.
#   sh bench/square_ready.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
PROGRAM=$BUILD/bench/square_ready_bench
[ -x "$PROGRAM" ] || fail "$PROGRAM is missing; build first"
echo "== telling Square an order is ready"
"$PROGRAM" "$BUILD/mirevo" > "$WORK/square_ready.out" 2>&1 ||
  fail "the Square ready benchmark failed: $(cat "$WORK/square_ready.out")"
grep -v '^REPORT|' "$WORK/square_ready.out" | sed 's/^/   /'
grep '^REPORT|' "$WORK/square_ready.out" | while IFS='|' read -r _ figure value target verdict; do
  report "$figure" "$value" "$target" "$verdict"
done
