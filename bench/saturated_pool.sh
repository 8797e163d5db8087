#!/bin/sh
# GET /health latency while every worker is held by a slow request, against
# the same latency with the pool idle. Proves that the routes on the I/O
# threads never wait for the pool.
#   sh bench/saturated_pool.sh BUILD
#
# To aim this at another slow route (say GET /kds/orders against a Square
# fake that hangs), replace start_target and busy_workers below; the firing
# and the measurement stay as they are.
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
WORKERS=32           # the Server's default pool
HOLD_SECONDS=10      # how long each slow request holds its worker
SLOW_COUNT=64        # more than the pool, so some wait in its queue
SLOW_PATH=/block
FAST_PATH=/health
LATENCY_LOAD='-t1 -c4 -d5s'

# Starts the server under test; sets PORT and TARGET.
start_target() {
  start_blocking_server --workers $WORKERS --block-seconds $HOLD_SECONDS
  PORT=$BLOCKING_PORT
  TARGET="bench/blocking_server, default io threads, $WORKERS workers, $SLOW_PATH holds ${HOLD_SECONDS} s"
}

# Prints how many slow requests have reached a worker so far.
busy_workers() {
  curl -s "http://127.0.0.1:$PORT/started"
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
echo "== GET $FAST_PATH latency with the worker pool saturated ($CORES cores; wrk --latency $LATENCY_LOAD)"
echo "   $TARGET; $SLOW_COUNT slow requests"
printf '   %-28s %9s %9s %9s %10s\n' "" "p50 ms" "p99 ms" "max ms" "req/s"
latency "pool idle"

"$TOOL" hold "$PORT" $SLOW_PATH $SLOW_COUNT "$HOLD_SECONDS.5" > "$WORK/hold.out" 2>&1 &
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
echo "   busy workers at the end of the saturated run: $busy_after of $WORKERS"
