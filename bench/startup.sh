#!/bin/sh
# Start-up of mirevo: exec to the first 200 of GET /health, over
# several starts, and the idle resident memory once it serves.
#   sh bench/startup.sh BUILD      (BENCH_STARTS=10 by default)
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
STARTS=${BENCH_STARTS:-10}
SETTLE_MS=500

echo "== Start-up of mirevo: exec to first 200 of GET /health, $STARTS starts ($CORES cores)"
if ! "$TOOL" wait-free "$MIREVO_PORT" 0; then
  echo "   port $MIREVO_PORT is in use by another program: not measured"
  exit 1
fi
mkdir -p "$WORK/data"
# One data folder for every start: the first one creates it and the database.
env -u DATABASE_URL LOCALAPPDATA="$WORK/data" BROWSER=true \
  "$BUILD/bench/start_probe" "$MIREVO_PORT" "$STARTS" $SETTLE_MS "$WORK/mirevo.log" -- "$BUILD/mirevo" \
  > "$WORK/probe.out" &
probe=$!
track $probe
probe_status=0
wait $probe || probe_status=$?
untrack $probe
[ $probe_status -eq 0 ] || fail "start-up not measured: $(cat "$WORK/mirevo.log" 2>/dev/null)"

while read -r key value; do
  case $key in
    runs_ms) runs=$value ;;
    ready_median_ms) ready=$value ;;
    ready_min_ms) ready_min=$value ;;
    ready_max_ms) ready_max=$value ;;
    rss_median_mb) rss=$value ;;
    rss_max_mb) rss_max=$value ;;
    rss_anon_median_mb) rss_anon=$value ;;
    rss_file_median_mb) rss_file=$value ;;
    threads) threads=$value ;;
  esac
done < "$WORK/probe.out"

row "" "median" "target"
ready_verdict=$("$TOOL" verdict "$ready" le 100)
rss_verdict=$("$TOOL" verdict "$rss" le 15)
# The worker pools start empty, so an idle service keeps only its own threads.
threads_verdict=$("$TOOL" verdict "$threads" le 16)
row "exec to first 200" "$ready ms" "<= 100 ms: $ready_verdict (min $ready_min, max $ready_max)"
row "idle VmRSS (${SETTLE_MS} ms after)" "$rss MB" "<= 15 MB: $rss_verdict (max $rss_max)"
row "threads at rest" "$threads" "<= 16: $threads_verdict"
report "start-up, exec to first 200 of /health" "$ready ms (median of $STARTS; max $ready_max)" "<= 100 ms" \
  "$ready_verdict"
report "idle VmRSS" "$rss MB (median; max $rss_max)" "<= 15 MB" "$rss_verdict"
report "threads at rest" "$threads" "<= 16" "$threads_verdict"
echo "   of the VmRSS: $rss_anon MB the program's own (RssAnon), $rss_file MB shared library pages (RssFile)"
echo "   each start (ms; the first creates the data folder): $runs"
