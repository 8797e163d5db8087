#!/bin/sh
# GET /health latency while every worker is held by a slow request, against
# the same latency with the pool idle. Proves that the routes on the I/O
# threads never wait for the pool. bench/kds_saturated_pool.sh aims the same
# measurement at GET /kds/orders against a Square fake that hangs.
#   sh bench/saturated_pool.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
WORKERS=32           # the Server's default pool
HOLD_SECONDS=10      # how long each slow request holds its worker
SLOW_COUNT=64        # more than the pool, so some wait in its queue
SLOW_PATH=/block
HOLD_LIMIT=$HOLD_SECONDS.5
BUSY_LABEL="busy workers at the end of the saturated run"
BUSY_OF=$WORKERS
REPORT_FIGURE="/health p99, worker pool saturated ($SLOW_COUNT requests blocking)"

# Slow requests that have reached a worker so far.
busy_workers() {
  curl -s "http://127.0.0.1:$PORT/started"
}

start_blocking_server --workers $WORKERS --block-seconds $HOLD_SECONDS
PORT=$BLOCKING_PORT
TARGET="bench/blocking_server, default io threads, $WORKERS workers, $SLOW_PATH holds ${HOLD_SECONDS} s"
saturated_health "the worker pool saturated"
