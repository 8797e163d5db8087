#!/bin/sh
# GET /kds/orders?first=50 of mirevo against the fake Square server
# answering at once, with ticket state files of 0 to 50,000 entries: latency
# and throughput, next to the fake's own latency for the same two calls
# (search and payments). Then the connections the service opened to Square
# during 100 consecutive polls.
#   sh bench/kds_orders_bench.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
HELPER=$BUILD/bench/kds_orders_bench
LOAD='-t2 -c8 -d5s'
LISTING='/kds/orders?first=50'
SIZES="0 1000 10000 50000"

check_listing() {
  listed=$(curl -s "http://127.0.0.1:$MIREVO_PORT$LISTING" | grep -o '"id":"square:bench-order-[0-9]*"' | wc -l)
  [ "$listed" -eq 50 ] || fail "GET $LISTING listed $listed tickets, not 50: $(curl -s "http://127.0.0.1:$MIREVO_PORT$LISTING" | head -c 300)"
}

sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }

start_kds_fake 0
start_mirevo || exit 0
STATE=$WORK/data/Mirevo/kds_square_state.json
check_listing

echo "== GET $LISTING against the fake Square, no delay ($CORES cores; wrk --latency $LOAD)"
printf '   %-9s %9s %9s %9s   %-19s %-18s %s\n' "entries" "p50 ms" "p99 ms" "req/s" "fake p50/p99 ms" "own share p50 ms" "p50 ms, one client"
for entries in $SIZES; do
  if [ "$entries" -eq 0 ]; then rm -f "$STATE"; else "$HELPER" state-file "$STATE" "$entries"; fi
  check_listing
  # shellcheck disable=SC2086
  wrk --latency $LOAD "http://127.0.0.1:$MIREVO_PORT$LISTING" > "$WORK/wrk.out" 2>&1 \
    || fail "wrk failed: $(cat "$WORK/wrk.out")"
  # shellcheck disable=SC2046 # three figures, split on purpose
  set -- $("$TOOL" wrk-latency < "$WORK/wrk.out")
  rps=$("$TOOL" wrk-rps < "$WORK/wrk.out")
  # shellcheck disable=SC2046
  set -- "$1" "$2" $("$HELPER" fake-latency "$FAKE_PORT" 300)
  own=$(sub "$1" "$3")
  # One listing at a time: its own cost, without waiting for the others.
  wrk --latency -t1 -c1 -d3s "http://127.0.0.1:$MIREVO_PORT$LISTING" > "$WORK/wrk1.out" 2>&1 \
    || fail "wrk failed: $(cat "$WORK/wrk1.out")"
  single=$("$TOOL" wrk-latency < "$WORK/wrk1.out" | cut -d' ' -f1)
  printf '   %-9s %9s %9s %9s   %-19s %-18s %s\n' "$entries" "$1" "$2" "$rps" "$3 / $4" "$own" "$single"
  report "listing p50 at $entries state entries (8 clients)" "$1 ms (fake's own $3 ms; own share $own ms)" - -
  eval "p50_$entries=$1"
  [ "$entries" -eq 1000 ] && own_1000=$own
done
# shellcheck disable=SC2154 # set by the eval above
growth=$("$TOOL" ratio "$p50_50000" "$p50_1000")
own_verdict=$("$TOOL" verdict "$own_1000" le 2)
growth_verdict=$("$TOOL" verdict "$growth" le 5)
echo "   own share at 1,000 entries: $own_1000 ms (target <= 2 ms: $own_verdict)"
echo "   p50 at 50,000 / at 1,000 entries: $growth (target <= 5: $growth_verdict)"
report "listing own share (p50 minus the fake's) at 1,000 entries" "$own_1000 ms" "<= 2 ms" "$own_verdict"
report "listing p50 at 50,000 / at 1,000 entries" "${growth}x ($p50_50000 vs $p50_1000 ms)" "<= 5x" "$growth_verdict"

# A service that has not called Square yet, then 100 polls one after another.
stop_process "$MIREVO_PID"
rm -f "$STATE"
start_mirevo || exit 0
sleep 0.1
before=$(fake_stat connections)
polls=0
while [ $polls -lt 100 ]; do
  curl -s -o /dev/null "http://127.0.0.1:$MIREVO_PORT$LISTING"
  polls=$((polls + 1))
done
sleep 0.2
opened=$(( $(fake_stat connections) - before ))
opened_verdict=$("$TOOL" verdict "$opened" le 2)
echo "== connections to Square during 100 consecutive polls: $opened (target <= 2: $opened_verdict)"
report "connections to Square per 100 polls" "$opened" "<= 2" "$opened_verdict"
