#!/bin/sh
# GET /health throughput of mirevo next to nginx serving the same body
# from a static file, in the same run, on the same machine. The two are run
# in turn, round after round, so drift on a shared machine hits both alike.
#   sh bench/health_throughput.sh BUILD      (BENCH_ROUNDS=3 by default)
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
ROUNDS=${BENCH_ROUNDS:-3}
# The Server's default, which mirevo uses: min(4, cores).
IO_THREADS=$CORES
[ "$IO_THREADS" -gt 4 ] && IO_THREADS=4

echo "== GET /health throughput: mirevo vs nginx static file"
echo "   $CORES cores; mirevo $IO_THREADS io threads (the Server default, min(4, cores)); nginx $IO_THREADS workers;" \
  "wrk $WRK_LOAD, median of $ROUNDS rounds"
start_mirevo || exit 1
start_nginx $IO_THREADS
check_health_reply "$MIREVO_PORT"
check_health_reply "$NGINX_PORT"

rps "$MIREVO_PORT" 1 > /dev/null
rps "$NGINX_PORT" 1 > /dev/null
mirevo_runs=""
nginx_runs=""
i=0
while [ $i -lt "$ROUNDS" ]; do
  mirevo_runs="$mirevo_runs $(rps "$MIREVO_PORT")"
  nginx_runs="$nginx_runs $(rps "$NGINX_PORT")"
  i=$((i + 1))
done
# shellcheck disable=SC2086
mirevo=$("$TOOL" median $mirevo_runs)
# shellcheck disable=SC2086
nginx=$("$TOOL" median $nginx_runs)
ratio=$("$TOOL" ratio "$mirevo" "$nginx")

row "" "req/s (median)" "each round"
row "mirevo" "$mirevo" "${mirevo_runs# }"
row "nginx, static file" "$nginx" "${nginx_runs# }"
verdict=$("$TOOL" verdict "$ratio" ge 1.0)
row "ratio mirevo / nginx" "${ratio}x" "target >= 1.00x: $verdict"
report "/health throughput, mirevo / nginx" "${ratio}x ($mirevo vs $nginx req/s)" ">= 1.00x" "$verdict"
