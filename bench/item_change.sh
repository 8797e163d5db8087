#!/bin/sh
# POST /kds/item-status latency of build/mirevo on ticket state files of
# 1,000 and 50,000 entries: one client alone, 8 at once and 200 at once (the
# changes that queue behind a save are saved together), side by side with
# the floor of the same file's save measured in the same run (write a new
# file, fsync it, rename it, fsync the folder). During the runs the state
# file's renames are counted, for the saves per second and the changes per
# save. No Square call is involved.
#   sh bench/item_change.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
HELPER=$BUILD/bench/kds_orders_bench
SCRIPT=$(dirname "$0")/item_change.lua
SECONDS_EACH=5
[ -x "$HELPER" ] || fail "$HELPER is missing; build first"

start_mirevo || exit 1
DATA=$WORK/data/Mirevo
STATE=$DATA/kds_square_state.json

change_once() {
  reply=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d '{"order_id":"square:bench-change-0","item_id":"item-0","status":"completed"}' \
    "http://127.0.0.1:$MIREVO_PORT/kds/item-status")
  case $reply in '{"ok":true,'*) ;; *) fail "POST /kds/item-status answered '$reply'" ;; esac
}

# Changes still queued when wrk stops are saved after it; a state file
# written meanwhile would be overwritten by one of them.
quiet() {
  tries=0
  until [ "$("$HELPER" count-saves "$DATA" 1)" = 0 ]; do
    tries=$((tries + 1))
    [ $tries -lt 60 ] || fail "the service kept saving for a minute after the load stopped"
  done
}

for entries in 1000 50000; do
  quiet
  "$HELPER" state-file "$STATE" "$entries"
  # The first change after the file was written from outside takes the whole
  # path (load, change, write it all); the runs measure the changes after it.
  change_once
  floor=$("$HELPER" floor "$STATE" 30)
  size_kb=$(( $(wc -c < "$STATE") / 1024 ))
  echo "== POST /kds/item-status latency, $entries state entries ($size_kb KB; $CORES cores; wrk --latency)"
  echo "   floor (write + fsync + rename + folder fsync of the same bytes), p50: $floor ms"
  report "save floor p50 (write + fsync + rename + folder fsync), $entries entries" "$floor ms ($size_kb KB)" - -
  printf '   %-12s %9s %9s %9s %10s %8s %10s %12s\n' "" "p50 ms" "p99 ms" "max ms" "req/s" "x floor" "saves/s" "changes/save"
  for load in "-t1 -c1" "-t2 -c8" "-t4 -c200"; do
    clients=$(echo "$load" | sed 's/.*-c\([0-9]*\).*/\1/')
    "$HELPER" count-saves "$DATA" "$SECONDS_EACH" > "$WORK/saves.out" &
    counter=$!
    # shellcheck disable=SC2086
    wrk --latency $load -d${SECONDS_EACH}s -s "$SCRIPT" "http://127.0.0.1:$MIREVO_PORT/kds/item-status" \
      > "$WORK/wrk.out" 2>&1 || fail "wrk failed: $(cat "$WORK/wrk.out")"
    wait "$counter"
    # shellcheck disable=SC2046 # three figures, split on purpose
    set -- $("$TOOL" wrk-latency < "$WORK/wrk.out")
    rps=$("$TOOL" wrk-rps < "$WORK/wrk.out")
    saves=$(cat "$WORK/saves.out")
    saves_per_s=$(awk -v s="$saves" -v t="$SECONDS_EACH" 'BEGIN { printf "%.0f", s / t }')
    per_save=$(awk -v s="$saves" -v r="$rps" -v t="$SECONDS_EACH" 'BEGIN { printf "%.1f", (s > 0) ? r * t / s : 0 }')
    times=$("$TOOL" ratio "$1" "$floor")
    printf '   %-12s %9s %9s %9s %10s %8s %10s %12s\n' "$clients client(s)" "$1" "$2" "$3" "$rps" "$times" \
      "$saves_per_s" "$per_save"
    figure="item change p50 / p99, $clients client(s), $entries entries"
    value="$1 / $2 ms ($rps req/s; ${times}x the floor of $floor ms)"
    case "$entries/$clients" in
      1000/1) report "$figure" "$value" "<= 3 ms" "$("$TOOL" verdict "$1" le 3)" ;;
      1000/8) report "$figure" "$value" "<= 8 ms" "$("$TOOL" verdict "$1" le 8)" ;;
      50000/1) report "$figure" "$value" "<= 2x floor" "$("$TOOL" verdict "$times" le 2)" ;;
      50000/8) report "$figure" "$value" "<= 4x floor" "$("$TOOL" verdict "$times" le 4)" ;;
      *) report "$figure" "$value" - - ;;
    esac
    report "saves per second / changes per save, $clients client(s), $entries entries" \
      "$saves_per_s / $per_save" - -
  done
done
