#!/bin/sh
# GET /health throughput by number of I/O threads, to choose the Server's
# default: bench/blocking_server (same App, Server and /health reply as the
# service) at each count, next to nginx with as many workers.
#   sh bench/io_threads.sh BUILD      (BENCH_IO_THREADS="1 2 4" by default)
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
COUNTS=${BENCH_IO_THREADS:-"1 2 4"}

echo "== GET /health req/s by io threads ($CORES cores; wrk $WRK_LOAD, one round each)"
printf '   %-10s %12s %12s %8s\n' "io threads" "server" "nginx" "ratio"
for n in $COUNTS; do
  start_blocking_server --io-threads "$n"
  port=$BLOCKING_PORT
  start_nginx "$n"
  rps "$port" 1 > /dev/null
  rps "$NGINX_PORT" 1 > /dev/null
  ours=$(rps "$port")
  theirs=$(rps "$NGINX_PORT")
  printf '   %-10s %12s %12s %7sx\n' "$n" "$ours" "$theirs" "$("$TOOL" ratio "$ours" "$theirs")"
  stop_process "$BLOCKING_PID"
  stop_process "$NGINX_PID"
done
