#!/bin/sh
# GET /health latency of mirevo while 32 listings (GET /kds/orders) are
# stuck on a Square fake that takes 10 s to answer the orders search, against
# the same latency with the pool idle.
#   sh bench/kds_saturated_pool.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
WORKERS=32           # the Server's default pool
HOLD_SECONDS=10      # how long the fake holds each orders search
SLOW_COUNT=32        # one stuck listing per worker
SLOW_PATH=/kds/orders
HOLD_LIMIT=$((HOLD_SECONDS + 5)).5
BUSY_LABEL="listings that had reached the fake by the end of the saturated run"
BUSY_OF=$SLOW_COUNT
REPORT_FIGURE="/health p99, $SLOW_COUNT listings stuck on a Square that takes ${HOLD_SECONDS} s"

# Slow requests that have reached a worker so far: each one that did has sent
# its orders search to the fake.
busy_workers() {
  fake_stat searches
}

start_kds_fake $((HOLD_SECONDS * 1000))
start_mirevo || exit 0
PORT=$MIREVO_PORT
TARGET="mirevo, $WORKERS workers, $SLOW_PATH waits ${HOLD_SECONDS} s for the fake's orders search"
saturated_health "the worker pool held by listings"
