#!/bin/sh
# POST /kds/item-status latency of mirevo on a ticket state file of
# 1,000 entries: one client alone, then 8 at once (the changes take one lock
# in turn, so these wait for each other). No Square call is involved.
#   sh bench/item_change.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
HELPER=$BUILD/bench/kds_orders_bench
SCRIPT=$(dirname "$0")/item_change.lua
ENTRIES=1000
[ -x "$HELPER" ] || fail "$HELPER is missing; build first"

start_mirevo || exit 1
STATE=$WORK/data/Mirevo/kds_square_state.json
"$HELPER" state-file "$STATE" $ENTRIES
reply=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"order_id":"square:bench-change-0","item_id":"item-0","status":"completed"}' \
  "http://127.0.0.1:$MIREVO_PORT/kds/item-status")
case $reply in '{"ok":true,'*) ;; *) fail "POST /kds/item-status answered '$reply'" ;; esac

echo "== POST /kds/item-status latency, $ENTRIES state entries ($CORES cores; wrk --latency)"
printf '   %-22s %9s %9s %9s %10s\n' "" "p50 ms" "p99 ms" "max ms" "req/s"
for load in "-t1 -c1 -d5s" "-t2 -c8 -d5s"; do
  # shellcheck disable=SC2086
  wrk --latency $load -s "$SCRIPT" "http://127.0.0.1:$MIREVO_PORT/kds/item-status" > "$WORK/wrk.out" 2>&1 \
    || fail "wrk failed: $(cat "$WORK/wrk.out")"
  # shellcheck disable=SC2046 # three figures, split on purpose
  set -- $("$TOOL" wrk-latency < "$WORK/wrk.out")
  rps=$("$TOOL" wrk-rps < "$WORK/wrk.out")
  clients=$(echo "$load" | sed 's/.*-c\([0-9]*\).*/\1/')
  label="$clients client(s)"
  printf '   %-22s %9s %9s %9s %10s\n' "$label" "$1" "$2" "$3" "$rps"
  report "item change p50 / p99, $clients client(s), $ENTRIES entries" "$1 / $2 ms ($rps req/s)" - -
done
