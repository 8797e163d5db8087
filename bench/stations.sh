#!/bin/sh
# The listing's own time with stations: 16 stations of 200 rules against
# none, at 50 tickets (bench/stations_bench.cpp).
#   sh bench/stations.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
PROGRAM=$BUILD/bench/stations_bench
[ -x "$PROGRAM" ] || fail "$PROGRAM is missing; build first"
echo "== the listing's own time with stations"
"$PROGRAM" > "$WORK/stations.out" 2>&1 || fail "the stations benchmark failed: $(cat "$WORK/stations.out")"
grep -v '^REPORT|' "$WORK/stations.out" | sed 's/^/   /'
grep '^REPORT|' "$WORK/stations.out" | while IFS='|' read -r _ figure value target verdict; do
  report "$figure" "$value" "$target" "$verdict"
done
