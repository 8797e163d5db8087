#!/bin/sh
# GET /health latency of build/mirevo while 32 listings (GET /kds/orders) are
# stuck on a Square fake that takes 10 s to answer the orders search, against
# the same latency with the pool idle. The firing and the measurement are
# those of bench/saturated_pool.sh; only the target and the count of busy
# workers differ.
#   sh bench/kds_saturated_pool.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
HELPER=$BUILD/bench/kds_orders_bench
[ -x "$HELPER" ] || fail "$HELPER is missing; build first"
WORKERS=32           # the Server's default pool
HOLD_SECONDS=10      # how long the fake holds each orders search
SLOW_COUNT=32        # one stuck listing per worker
SLOW_PATH=/kds/orders
FAST_PATH=/health
LATENCY_LOAD='-t1 -c4 -d5s'

# Starts the server under test; sets PORT and TARGET.
start_target() {
  rm -f "$WORK/fake.port"
  FAKE_STATS=$WORK/fake.stats
  "$HELPER" fake "$WORK/fake.port" "$FAKE_STATS" $((HOLD_SECONDS * 1000)) > "$WORK/fake.log" 2>&1 &
  track $!
  tries=0
  until [ -s "$WORK/fake.port" ] && [ -s "$FAKE_STATS" ]; do
    [ $tries -lt 100 ] || fail "the fake did not start: $(cat "$WORK/fake.log")"
    sleep 0.05
    tries=$((tries + 1))
  done
  SQUARE_SANDBOX_BASE_URL=http://127.0.0.1:$(cat "$WORK/fake.port")
  SQUARE_ACCESS_TOKEN=bench-token
  SQUARE_LOCATION_ID=L1
  export SQUARE_SANDBOX_BASE_URL SQUARE_ACCESS_TOKEN SQUARE_LOCATION_ID
  unset SQUARE_ENVIRONMENT SQUARE_PRODUCTION_BASE_URL 2>/dev/null || true
  start_mirevo || exit 0
  PORT=$MIREVO_PORT
  TARGET="build/mirevo, $WORKERS workers, $SLOW_PATH waits ${HOLD_SECONDS} s for the fake's orders search"
}

# Prints how many slow requests have reached a worker so far: each one that
# did has sent its orders search to the fake.
busy_workers() {
  awk '{ for (i = 1; i < NF; i++) if ($i == "searches") print $(i + 1) }' "$FAKE_STATS"
}

# latency LABEL: one wrk run on FAST_PATH, printed as a table row.
latency() {
  # shellcheck disable=SC2086
  wrk --latency $LATENCY_LOAD "http://127.0.0.1:$PORT$FAST_PATH" > "$WORK/wrk.out" 2>&1 \
    || fail "wrk failed: $(cat "$WORK/wrk.out")"
  # shellcheck disable=SC2046 # three figures, split on purpose
  set -- "$1" $("$TOOL" wrk-latency < "$WORK/wrk.out") "$("$TOOL" wrk-rps < "$WORK/wrk.out")"
  printf '   %-28s %9s %9s %9s %10s   %s\n' "$1" "$2" "$3" "$4" "$5" \
    "target p99 < 5 ms: $("$TOOL" verdict "$3" le 5)"
}

start_target
echo "== GET $FAST_PATH latency with the worker pool held by listings ($CORES cores; wrk --latency $LATENCY_LOAD)"
echo "   $TARGET; $SLOW_COUNT slow requests"
printf '   %-28s %9s %9s %9s %10s\n' "" "p50 ms" "p99 ms" "max ms" "req/s"
latency "pool idle"

"$TOOL" hold "$PORT" $SLOW_PATH $SLOW_COUNT "$((HOLD_SECONDS + 5)).5" > "$WORK/hold.out" 2>&1 &
holder=$!
track $holder
tries=0
until [ "$(busy_workers)" -ge $WORKERS ] 2>/dev/null; do
  [ $tries -lt 100 ] || fail "the pool did not fill: $(busy_workers) of $WORKERS busy; $(cat "$WORK/hold.out")"
  sleep 0.05
  tries=$((tries + 1))
done
latency "pool saturated"
busy_after=$(busy_workers)

wait $holder || true
untrack $holder
echo "   slow requests: $(tail -n 1 "$WORK/hold.out")"
echo "   listings that had reached the fake by the end of the saturated run: $busy_after of $SLOW_COUNT"
