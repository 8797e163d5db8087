#!/bin/sh
# The Windows program's figures: its dependency build cold and warm, a clean
# build of mirevo.exe, its size, and under wine the start-up (exec to the
# first 200 of GET /health) and /health req/s beside build/mirevo in the same
# run, one after the other, round after round; the installer's size once
# packaging/windows makes one.
#   sh bench/windows.sh BUILD
#   BENCH_WINDOWS_COLD=0 leaves out the cold build (every core, about 4 min);
#   BENCH_WINDOWS_COLD_2CORES=1 adds one on cores 0 and 1 (about 10 min).
# A cold build here starts from an empty cache but from the Debian source
# files already downloaded (the benchmarks run without a network): make
# windows must have run once. BENCH_STARTS=10, BENCH_ROUNDS=3 by default.
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WINDOWS_BUILD=$BUILD/windows
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/mirevo
STARTS=${BENCH_STARTS:-10}
ROUNDS=${BENCH_ROUNDS:-3}
WINE_SESSION_TMP=$WORK
# shellcheck source=tests/windows/wine_session.sh
. "$ROOT/tests/windows/wine_session.sh"
trap 'end_wine_session; bench_cleanup' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }
load() { cut -d' ' -f1 /proc/loadavg; }

echo "== The Windows program ($CORES cores, load average $(load))"

# The prefix and mirevo.exe as make windows leaves them.
if ! "$ROOT/scripts/build-windows" "$WINDOWS_BUILD" >"$WORK/build.log" 2>&1; then
  tail -n 20 "$WORK/build.log" >&2
  fail "mirevo.exe could not be built here (without a network the Debian sources must be downloaded already: make windows)"
fi

t0=$(now_ms)
"$ROOT/scripts/windows-deps" >/dev/null 2>"$WORK/warm.log" || fail "the warm dependency step failed: $(cat "$WORK/warm.log")"
warm=$(($(now_ms) - t0))
row "dependencies, warm" "$warm ms" "the key computed, the prefix's checksums verified"
report "Windows dependencies, warm (prefix reused)" "$warm ms" "-" "-"

# cold_build FIGURE [COMMAND...]: scripts/windows-deps into an empty cache,
# run by COMMAND (taskset) when given.
cold_build() {
  figure=$1; shift
  rm -rf "$WORK/cold"
  before=$(load)
  t0=$(now_ms)
  XDG_CACHE_HOME=$WORK/cold MIREVO_SOURCE_CACHE=$CACHE/sources "$@" "$ROOT/scripts/windows-deps" \
    >/dev/null 2>"$WORK/cold.log" || fail "the cold dependency build failed: $(tail -n 20 "$WORK/cold.log")"
  took=$(seconds $(($(now_ms) - t0)))
  jobs=$(sed -n 's/.* with \([0-9]*\) jobs.*/\1/p' "$WORK/cold.log")
  rm -rf "$WORK/cold"
  row "$figure" "$took s" "$jobs jobs; load average $before before, $(load) after"
  report "$figure" "$took s ($jobs jobs; load average $before before)" "-" "-"
}
if [ "${BENCH_WINDOWS_COLD:-1}" = 1 ]; then
  cold_build "Windows dependencies, cold build (all cores)"
else
  report "Windows dependencies, cold build (all cores)" "not run (BENCH_WINDOWS_COLD=0)" "-" "not run"
fi
if [ "${BENCH_WINDOWS_COLD_2CORES:-0}" = 1 ]; then
  cold_build "Windows dependencies, cold build (2 cores)" taskset -c 0,1
else
  report "Windows dependencies, cold build (2 cores)" "not run (BENCH_WINDOWS_COLD_2CORES=1, about 10 min)" "-" \
    "not run"
fi

t0=$(now_ms)
"$ROOT/scripts/build-windows" "$WORK/exe-build" >"$WORK/exe-build.log" 2>&1 ||
  fail "the clean build of mirevo.exe failed: $(tail -n 20 "$WORK/exe-build.log")"
took=$(seconds $(($(now_ms) - t0)))
rm -rf "$WORK/exe-build"
row "mirevo.exe, clean build" "$took s" "configure, compile and link, the prefix warm"
report "mirevo.exe clean build (dependencies warm)" "$took s" "-" "-"

# The program as shipped (PKG, stripped) and as linked.
EXE=$WINDOWS_BUILD/PKG/mirevo.exe
bytes=$(wc -c <"$EXE")
linked=$(wc -c <"$WINDOWS_BUILD/mirevo.exe")
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }
row "mirevo.exe size" "$(mb "$bytes")" "$bytes bytes stripped, as in PKG; $(mb "$linked") as linked"
report "mirevo.exe size" "$(mb "$bytes") ($bytes bytes, stripped; $(mb "$linked") as linked)" "-" "-"

installer=""
if [ -d "$ROOT/packaging/windows" ]; then
  installer=$(find "$WINDOWS_BUILD" -maxdepth 3 -type f \( -iname '*setup*.exe' -o -iname '*install*.exe' \) \
    2>/dev/null | head -n 1)
fi
if [ -n "$installer" ]; then
  row "installer size" "$(mb "$(wc -c <"$installer")")" "$installer"
  report "Windows installer size" "$(mb "$(wc -c <"$installer")") ($(basename "$installer"))" "-" "-"
elif [ -d "$ROOT/packaging/windows" ]; then
  report "Windows installer size" "not run (no installer built in $WINDOWS_BUILD)" "-" "not run"
else
  report "Windows installer size" "not run (no packaging/windows)" "-" "not run"
fi

# Under wine. The first start of a session also boots wine's own services.
"$TOOL" wait-free "$MIREVO_PORT" 0 || fail "port $MIREVO_PORT is in use"
start_wine_session "$WINDOWS_BUILD/wineprefix"
mkdir -p "$WORK/wine-local"
LOCALAPPDATA=$(windows_path "$WORK/wine-local")
export LOCALAPPDATA
end_wine_session
wineserver -p </dev/null >/dev/null 2>&1
env -u DATABASE_URL "$BUILD/bench/start_probe" "$MIREVO_PORT" 1 0 "$WORK/wine-first.log" -- "$WINE" "$EXE" \
  >"$WORK/first.out" || fail "mirevo.exe did not start under wine: $(cat "$WORK/wine-first.log")"
first=$(sed -n 's/^ready_median_ms //p' "$WORK/first.out")
caller_local_app_data
env -u DATABASE_URL "$BUILD/bench/start_probe" "$MIREVO_PORT" "$STARTS" 500 "$WORK/wine.log" -- "$WINE" "$EXE" \
  >"$WORK/probe.out" || fail "mirevo.exe did not start under wine: $(cat "$WORK/wine.log")"
ready=$(sed -n 's/^ready_median_ms //p' "$WORK/probe.out")
ready_max=$(sed -n 's/^ready_max_ms //p' "$WORK/probe.out")
rss=$(sed -n 's/^rss_median_mb //p' "$WORK/probe.out")
row "start-up under wine" "$ready ms" "median of $STARTS (max $ready_max); first start of a session $first ms"
report "start-up under wine, exec to first 200 of /health" \
  "$ready ms (median of $STARTS, max $ready_max; first start of a wine session $first ms)" "-" "-"
echo "   idle VmRSS of the wine process: $rss MB (wine's own libraries included)"

# /health req/s: build/mirevo and mirevo.exe in turn on port 8003.
linux_runs=""
wine_runs=""
i=0
while [ $i -lt "$ROUNDS" ]; do
  start_mirevo || exit 1
  rps "$MIREVO_PORT" 1 >/dev/null
  linux_runs="$linux_runs $(rps "$MIREVO_PORT")"
  stop_process "$MIREVO_PID"
  "$TOOL" wait-free "$MIREVO_PORT" 10 || fail "port $MIREVO_PORT stayed taken"
  env -u DATABASE_URL "$WINE" "$EXE" >"$WORK/wine-run.log" 2>&1 </dev/null &
  wine_pid=$!
  track $wine_pid
  "$TOOL" wait-up "$MIREVO_PORT" /health 30 || fail "mirevo.exe did not answer under wine"
  check_health_reply "$MIREVO_PORT"
  rps "$MIREVO_PORT" 1 >/dev/null
  wine_runs="$wine_runs $(rps "$MIREVO_PORT")"
  stop_process $wine_pid
  "$TOOL" wait-free "$MIREVO_PORT" 10 || fail "port $MIREVO_PORT stayed taken"
  i=$((i + 1))
done
# shellcheck disable=SC2086
linux=$("$TOOL" median $linux_runs)
# shellcheck disable=SC2086
wine=$("$TOOL" median $wine_runs)
ratio=$("$TOOL" ratio "$wine" "$linux")
row "" "req/s (median)" "each round (wrk $WRK_LOAD)"
row "build/mirevo" "$linux" "${linux_runs# }"
row "mirevo.exe under wine" "$wine" "${wine_runs# }"
row "ratio wine / Linux" "${ratio}x" ""
report "/health throughput, mirevo.exe under wine / build/mirevo" "${ratio}x ($wine vs $linux req/s)" "-" "-"
