#!/bin/sh
# mirevo against a slow and against a hostile Square:
#  - GET /health and bump (POST /kds/complete, and the recall that undoes it)
#    latency while FLOOD connections keep listing (GET /kds/orders) and the
#    Square fake answers each orders search after DELAY_MS;
#  - the service's peak resident memory (VmHWM) over listings of a reply of
#    8 MiB of tiny orders: ROUNDS one at a time, then ROUNDS of LISTINGS at
#    once.
#   sh bench/square_flood.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
FLOOD=300
DELAY_MS=300
LOAD='-t1 -c4 -d5s'
LISTINGS=4
ROUNDS=5

# peak_mb PID: VmHWM of the process in MB.
peak_mb() {
  awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

start_kds_fake $DELAY_MS
start_mirevo || exit 0
echo "== GET /health and bump latency during a $FLOOD-connection listing flood, Square answering after $DELAY_MS ms"
echo "   ($CORES cores; the flood: wrk -t4 -c$FLOOD; each measured run: wrk --latency $LOAD)"
wrk -t4 -c$FLOOD -d60s --timeout 30s "http://127.0.0.1:$MIREVO_PORT/kds/orders" > "$WORK/flood.out" 2>&1 &
flood=$!
track $flood
# The flood is on once its searches keep reaching the fake.
tries=0
until [ "$(fake_stat searches)" -ge $((FLOOD / 10)) ] 2>/dev/null; do
  [ $tries -lt 200 ] || fail "the flood did not reach the fake: $(fake_stat searches) searches"
  sleep 0.05
  tries=$((tries + 1))
done
searches_before=$(fake_stat searches)
printf '   %-28s %9s %9s %9s %10s\n' "" "p50 ms" "p99 ms" "max ms" "req/s"
health_latency_row "$MIREVO_PORT" "$LOAD" "/health"
health_p99=$LAST_P99
# shellcheck disable=SC2086 # the load is several options
CHANGE=bump wrk --latency $LOAD -s "$(dirname "$0")/item_change.lua" "http://127.0.0.1:$MIREVO_PORT" \
  > "$WORK/bump.out" 2>&1 \
  || fail "wrk failed: $(cat "$WORK/bump.out")"
# shellcheck disable=SC2046 # three figures, split on purpose
set -- $("$TOOL" wrk-latency < "$WORK/bump.out")
bump_p99=$2
printf '   %-28s %9s %9s %9s %10s   %s\n' "bump" "$1" "$2" "$3" "$("$TOOL" wrk-rps < "$WORK/bump.out")" \
  "target p99 < 100 ms: $("$TOOL" verdict "$bump_p99" lt 100)"
searches_during=$(($(fake_stat searches) - searches_before))
stop_process $flood
echo "   orders searches Square received meanwhile: $searches_during"
report "/health and bump p99, $FLOOD-connection listing flood with Square at $DELAY_MS ms" \
  "$health_p99 ms / $bump_p99 ms" "bumps < 100 ms" "$("$TOOL" verdict "$bump_p99" lt 100)"

stop_process "$MIREVO_PID"
stop_process "$FAKE_PID"
start_kds_fake 0 tiny
start_mirevo || exit 0
echo "== peak VmRSS (VmHWM) of mirevo over listings of an 8 MiB Square reply of tiny orders"
idle=$(peak_mb "$MIREVO_PID")
tickets=$(curl -s "http://127.0.0.1:$MIREVO_PORT/kds/orders" | grep -o '"id":"square:t[0-9]*"' | wc -l)
# rounds COUNT: ROUNDS rounds of COUNT listings at once.
rounds() {
  round=0
  while [ $round -lt $ROUNDS ]; do
    "$TOOL" hold "$MIREVO_PORT" /kds/orders "$1" 30 > "$WORK/hold.out" 2>&1
    round=$((round + 1))
  done
  echo "   last round of $1: $(tail -n 1 "$WORK/hold.out")"
}
rounds 1
single=$(peak_mb "$MIREVO_PID")
rounds $LISTINGS
peak=$(peak_mb "$MIREVO_PID")
row "peak before the listings" "$idle MB" ""
row "peak, one listing at a time" "$single MB" "target < 64 MB: $("$TOOL" verdict "$single" lt 64)"
row "peak, $LISTINGS listings at once" "$peak MB" ""
row "tickets in one listing" "$tickets" "(50 asked for)"
report "peak VmRSS, an 8 MiB Square reply of tiny orders (one listing / $LISTINGS at once)" \
  "$single MB / $peak MB" "< 64 MB" "$("$TOOL" verdict "$single" lt 64)"
