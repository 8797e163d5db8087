#!/bin/sh
# The event streams of build/mirevo against the fake Square (50 young
# orders, answered at once): Square calls per minute with 1, 8 and 32 screens
# open (one shared poll, so the same), a bump on screen A to its event on
# screen B, memory per open stream and VmRSS with 64 streams, and /health
# latency while they are open; a bump's reply while 30 screens reconnect
# at once on state files of 20,000 and 50,000 entries (beside the same bump
# with none); a bump in the kitchen to the name Ready on a pickup screen;
# then a new Square order to its event on every screen, from
# the search that first gives it; and with 500 orders in the window and one
# changed a poll, Square's calls and bytes a minute and a new order's way to
# every screen.
#   sh bench/events.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
HELPER=$BUILD/bench/events_bench
[ -x "$HELPER" ] || fail "$HELPER is missing; build first"
SPAN=30

vm_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

start_kds_fake 0
start_mirevo || exit 0

echo "== Square calls per minute by open screens (fake Square; ${SPAN} s each)"
for screens in 1 8 32; do
  # shellcheck disable=SC2046
  set -- $("$HELPER" calls $MIREVO_PORT "$FAKE_STATS" "$screens" "$SPAN")
  per_minute=$2 payments=$4
  calls=$(awk -v s="$per_minute" -v p="$payments" 'BEGIN { printf "%.0f", s + p }')
  row "$screens screen(s)" "$calls calls/min" "($per_minute searches + $payments payments lists)"
  report "Square calls per minute, $screens screen(s)" "$calls" "the same for 1, 8, 32" -
done

echo "== A bump on screen A to its event on screen B (200 changes)"
# shellcheck disable=SC2046
set -- $("$HELPER" bump $MIREVO_PORT 200)
row "p50 / p99" "$1 / $2 ms" "target p50 <= 150 ms: $("$TOOL" verdict "$1" le 150)"
report "bump on A to event on B, p50 / p99" "$1 / $2 ms" "p50 <= 150 ms" "$("$TOOL" verdict "$1" le 150)"

echo "== 64 open streams"
before=$(vm_rss_kib "$MIREVO_PID")
"$HELPER" hold $MIREVO_PORT 64 40 > "$WORK/hold.out" 2>&1 &
holder=$!
track $holder
tries=0
until grep -q '^open 64' "$WORK/hold.out"; do
  [ $tries -lt 300 ] || fail "64 streams did not open: $(cat "$WORK/hold.out")"
  sleep 0.1
  tries=$((tries + 1))
done
after=$(vm_rss_kib "$MIREVO_PID")
per_stream=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 64 }')
total=$(awk -v a="$after" 'BEGIN { printf "%.1f", a / 1024 }')
row "memory per open stream" "$per_stream KiB" "(VmRSS $before KiB before)"
row "VmRSS with 64 streams" "$total MB"
report "memory per open stream" "$per_stream KiB" - -
report "VmRSS with 64 streams" "$total MB" - -
load='-t1 -c4 -d5s'
# shellcheck disable=SC2086
wrk --latency $load "http://127.0.0.1:$MIREVO_PORT/health" > "$WORK/wrk.out" 2>&1 \
  || fail "wrk failed: $(cat "$WORK/wrk.out")"
# shellcheck disable=SC2046
set -- $("$TOOL" wrk-latency < "$WORK/wrk.out")
row "/health p50 / p99 (wrk $load)" "$1 / $2 ms" "target p99 < 5 ms: $("$TOOL" verdict "$2" lt 5)"
report "/health p99 with 64 streams open" "$2 ms" "< 5 ms" "$("$TOOL" verdict "$2" lt 5)"
stop_process $holder

echo "== A bump's reply while 30 screens reconnect at once, round after round (40 bumps)"
STATE=$WORK/data/Mirevo/kds_square_state.json
for entries in 20000 50000; do
  "$BUILD/bench/kds_orders_bench" state-file "$STATE" "$entries"
  # The first change after the file was written from outside rewrites it whole.
  "$HELPER" storm $MIREVO_PORT 0 2 > /dev/null || fail "a bump failed at $entries entries"
  # shellcheck disable=SC2046
  set -- $("$HELPER" storm $MIREVO_PORT 0 40) || fail "the quiet bumps failed"
  quiet=$1
  # shellcheck disable=SC2046
  set -- $("$HELPER" storm $MIREVO_PORT 30 40) || fail "the bumps during reconnects failed"
  ratio=$(awk -v a="$1" -v b="$quiet" 'BEGIN { printf "%.1f", a / b }')
  row "$entries entries: p50 / p99" "$1 / $2 ms" "quiet p50 $quiet ms; ${ratio}x, target <= 2x: $("$TOOL" verdict "$ratio" le 2)"
  report "bump p50 quiet / during 30 reconnects, $entries entries" "$quiet / $1 ms (${ratio}x)" "<= 2x quiet" "$("$TOOL" verdict "$ratio" le 2)"
done
# The next program starts without a state file, as before.
rm -f "$STATE"

# Last on this program: the pickup screen's stream, which takes no kitchen
# event, is found closed only at a later heartbeat, and would count against
# the streams opened next.
echo "== A bump in the kitchen to the name Ready on a pickup screen (100 bumps)"
# shellcheck disable=SC2046
set -- $("$HELPER" pickup $MIREVO_PORT 100)
row "p50 / p99" "$1 / $2 ms" "target p50 <= 150 ms: $("$TOOL" verdict "$1" le 150)"
report "bump on the kitchen screen to Ready on the pickup screen, p50 / p99" "$1 / $2 ms" "p50 <= 150 ms" \
  "$("$TOOL" verdict "$1" le 150)"

# arrival_fake OUT ARGS...: an events_bench run with a Square fake of its own,
# mirevo restarted against it; its output in OUT.
arrival_fake() {
  out=$1
  shift
  stop_process "$MIREVO_PID"
  rm -f "$WORK/arrival.port"
  "$HELPER" "$1" "$WORK/arrival.port" $MIREVO_PORT "$2" "$3" ${4:+"$4"} > "$out" 2>&1 &
  arriving=$!
  track $arriving
  wait_for_file "$WORK/arrival.port" "the arrival fake" "$out"
  SQUARE_SANDBOX_BASE_URL=http://127.0.0.1:$(cat "$WORK/arrival.port")
  export SQUARE_SANDBOX_BASE_URL
  start_mirevo || exit 0
  wait $arriving || fail "the $1 run failed: $(cat "$out")"
  untrack $arriving
}

echo "== A new Square order to its event on every screen, beyond the poll (8 screens, 20 orders)"
arrival_fake "$WORK/arrival.out" arrival 8 20
# shellcheck disable=SC2046
set -- $(cat "$WORK/arrival.out")
row "p50 / p99" "$1 / $2 ms" "target <= 200 ms: $("$TOOL" verdict "$2" le 200)"
report "new Square order to visible on every screen, beyond the poll interval, p50 / p99" \
  "$1 / $2 ms" "<= 200 ms" "$("$TOOL" verdict "$2" le 200)"

WINDOW_SPAN=60
echo "== Square calls and bytes a minute, 500 orders in the window, 1 changed a poll (${WINDOW_SPAN} s)"
arrival_fake "$WORK/window.out" window 500 $WINDOW_SPAN
# shellcheck disable=SC2046
set -- $(cat "$WORK/window.out")
whole_calls=$1 whole_bytes=$2 payments_bytes=$3 searches=$4 payments=$5 bytes=$6
# The whole read every 5 minutes, measured on the first poll, comes on top;
# before, every poll (30 a minute) was a whole read and a payments list.
calls=$(awk -v s="$searches" -v p="$payments" -v w="$whole_calls" -v t=$WINDOW_SPAN \
  'BEGIN { printf "%.1f", (s + p) * 60 / t + w / 5 }')
per_minute=$(awk -v b="$bytes" -v w="$whole_bytes" -v t=$WINDOW_SPAN 'BEGIN { printf "%.0f", b * 60 / t + w / 5 }')
before=$(awk -v w="$whole_bytes" -v p="$payments_bytes" 'BEGIN { printf "%.0f", 30 * (w + p) }')
share=$(awk -v a="$per_minute" -v b="$before" 'BEGIN { printf "%.1f", 100 * a / b }')
row "calls a minute" "$calls" "($searches searches, $payments payments lists in ${WINDOW_SPAN} s; whole read $whole_calls calls / 5 min) target <= 33: $("$TOOL" verdict "$calls" le 33)"
row "reply bytes a minute" "$per_minute" "($share % of $before, a whole read every poll) target <= 5 %: $("$TOOL" verdict "$share" le 5)"
report "Square calls per minute, 500 orders in the window, 1 change per poll" "$calls" "<= 33" \
  "$("$TOOL" verdict "$calls" le 33)"
report "Square bytes per minute, 500 orders in the window, 1 change per poll (share of a whole read every poll)" \
  "$per_minute B ($share % of $before B)" "<= 5 %" "$("$TOOL" verdict "$share" le 5)"

echo "== A new Square order to its event on every screen, beyond the poll (8 screens, 20 orders, 500 in the window)"
arrival_fake "$WORK/arrival500.out" arrival 8 20 500
# shellcheck disable=SC2046
set -- $(cat "$WORK/arrival500.out")
row "p50 / p99" "$1 / $2 ms" "target <= 200 ms: $("$TOOL" verdict "$2" le 200)"
report "new Square order to visible on every screen, beyond the poll interval, 500 orders in the window, p50 / p99" \
  "$1 / $2 ms" "<= 200 ms" "$("$TOOL" verdict "$2" le 200)"
