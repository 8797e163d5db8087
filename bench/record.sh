#!/bin/sh
# The kitchen's record: a bump with and without it, and the summary by hour
# over 90 and 400 days on SQLite and on a throwaway PostgreSQL
# (bench/record_bench.cpp).
#   sh bench/record.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
PROGRAM=$BUILD/bench/record_bench
[ -x "$PROGRAM" ] || fail "$PROGRAM is missing; build first"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
echo "== the kitchen's record"
if "$ROOT/scripts/with-test-postgres" true >/dev/null 2>&1; then
  "$ROOT/scripts/with-test-postgres" "$PROGRAM" > "$WORK/record.out" 2>&1 ||
    fail "the record benchmark failed: $(cat "$WORK/record.out")"
else
  "$PROGRAM" > "$WORK/record.out" 2>&1 || fail "the record benchmark failed: $(cat "$WORK/record.out")"
fi
grep -v '^REPORT|' "$WORK/record.out" | sed 's/^/   /'
grep '^REPORT|' "$WORK/record.out" | while IFS='|' read -r _ figure value target verdict; do
  report "$figure" "$value" "$target" "$verdict"
done
