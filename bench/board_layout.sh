#!/bin/sh
# The board's use of the screen and the cost of loading it, measured in
# Debian's chromium by the browser suite's figures tests against the built
# program and the Square fake: tickets wholly on one page at 1280×800,
# 800×1280 and 1920×1080 with 3-item, 8-item and mixed tickets, columns left
# empty before the last page, the item cap height at 2 m on a 10-inch
# tablet (and the tickets that page shows), navigation to the first
# ticket, the bytes of a second load of the board; and with two screens
# open, a bump on one to its card gone from the other, and a new Square
# order to its card on both beyond the poll interval; and the reports page
# (its report replies seeded by the test): navigation to its first chart
# drawn, and the bytes of a first load.
#   sh bench/board_layout.sh BUILD      (run by scripts/run-benchmarks in a network namespace)
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
BUILD=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "benchmark: no build folder '${1:-build}'" >&2; exit 1; }
BROWSER_TESTS=$(cd "$(dirname "$0")/../tests/browser" && pwd)
FIGURES=$BUILD/browser-artifacts/figures.txt
for needed in node chromium; do
  command -v "$needed" >/dev/null 2>&1 || { echo "benchmark: $needed is not installed (scripts/setup)" >&2; exit 1; }
done
[ -d "$BROWSER_TESTS/node_modules/playwright-core" ] || { echo "benchmark: playwright-core is missing: run scripts/setup" >&2; exit 1; }

echo "== The board in chromium: tickets per page, first ticket, second load"
mkdir -p "$BUILD/browser-artifacts"
rm -f "$FIGURES"
ip link set lo up 2>/dev/null || true
(cd "$BROWSER_TESTS" && MIREVO_BUILD="$BUILD" node --test --test-concurrency=1 --test-timeout=300000 \
  --test-name-pattern='^figures' board_kitchen.test.js board_packing.test.js board_layout.test.js screens.test.js reports.test.js > "$BUILD/browser-artifacts/bench.log" 2>&1) ||
  { echo "   the figures tests failed: see $BUILD/browser-artifacts/bench.log"; exit 1; }

at_least() { if [ "$1" -ge "$2" ]; then echo met; else echo MISSED; fi; }
while IFS= read -r line; do
  case $line in
    "tickets wholly on one page, "*)
      figure=${line%: *}
      count=${line##*: }
      target=-
      verdict=-
      case $figure in
        *"1280×800, 3-item"*) target=">= 8"; verdict=$(at_least "$count" 8) ;;
        *"1920×1080, 3-item"*) target=">= 14"; verdict=$(at_least "$count" 14) ;;
        *"1280×800, 8-item"*) target=">= 4"; verdict=$(at_least "$count" 4) ;;
      esac
      report "$figure" "$count" "$target" "$verdict" ;;
    "columns left empty before the last page "*)
      value=${line##*: }
      verdict=MISSED
      [ "${value%% of*}" -eq 0 ] 2>/dev/null && verdict=met
      report "${line%: *}" "$value" "0" "$verdict" ;;
    "item cap height at 2 m, 10″ 1280×800 tablet: "*)
      value=${line#*tablet: }
      mm=${value%% mm*}
      verdict=MISSED
      awk -v mm="$mm" 'BEGIN { exit !(mm >= 9.3) }' && verdict=met
      report "item cap height at 2 m, 10″ 1280×800 tablet" "$value" ">= 9.3 mm" "$verdict" ;;
    "first ticket rendered "*)
      ms=${line#first ticket rendered }
      report "navigation to first ticket" "${ms%% ms*} ms (median of 5, loopback)" - - ;;
    "bump on screen A to gone on screen B (browser), p50 / p99: "*)
      value=${line#*p99: }
      value=${value%% (*}
      p50=${value%% ms*}
      verdict=MISSED
      [ "$p50" -le 150 ] 2>/dev/null && verdict=met
      report "bump on screen A to gone on screen B (browser), p50 / p99" "$value" "p50 <= 150 ms" "$verdict" ;;
    "new Square order to visible on every screen, beyond the poll interval (browser"*)
      value=${line#*: median }
      median=${value%% ms*}
      verdict=MISSED
      [ "$median" -le 200 ] 2>/dev/null && verdict=met
      report "new Square order to visible on every screen, beyond the poll interval (browser)" "median $value" "<= 200 ms" "$verdict" ;;
    "bytes on a load of the board: "*)
      second=${line#*second }
      report "bytes sent on a second load of the board" "$second" - - ;;
    "reports page, navigation to first chart drawn: "*)
      value=${line#*drawn: }
      verdict=MISSED
      [ "${value%% ms*}" -le 500 ] 2>/dev/null && verdict=met
      report "reports page, navigation to first chart drawn (browser)" "$value" "<= 500 ms" "$verdict" ;;
    "reports page bytes, first load: "*)
      report "reports page bytes, first load (browser)" "${line#*first load: }" - - ;;
  esac
done < "$FIGURES"
