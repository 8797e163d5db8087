#!/bin/sh
# Resident memory of mirevo under load: the load run of the reliability
# suite (200 clients polling GET /kds/orders against a Square fake and marking
# distinct items done), shortened, with its figures for the report. Its
# verdict on memory growth is printed, not turned into a failure here.
#   sh bench/load_memory.sh BUILD      (BENCH_LOAD_SECONDS=20 by default)
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
SECONDS_OF_LOAD=${BENCH_LOAD_SECONDS:-20}
DRIVER=$BUILD/tests/reliability/load_driver
[ -x "$DRIVER" ] || fail "$DRIVER is missing; build with the tests"
"$TOOL" wait-free $MIREVO_PORT 0 || fail "port $MIREVO_PORT is in use by another program"

echo "== mirevo under 200 clients for $SECONDS_OF_LOAD s ($CORES cores): listings and item changes"
"$DRIVER" "$BUILD/mirevo" --seconds "$SECONDS_OF_LOAD" --clients 200 --report > "$WORK/load.out" 2>&1 &
driver=$!
track $driver
wait $driver || true
untrack $driver
grep -v '^REPORT|' "$WORK/load.out" | sed 's/^/   /'
grep -q '^REPORT|' "$WORK/load.out" || fail "the load run gave no figures"
grep '^REPORT|' "$WORK/load.out" | while IFS='|' read -r _ figure value target verdict; do
  report "$figure" "$value" "$target" "$verdict"
done
