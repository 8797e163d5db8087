#!/bin/sh
# The reports page's load, measured in Debian's chromium by the browser
# suite's figures test against the built program, with the report routes'
# replies seeded by the test: navigation to the first chart drawn (median of
# five loads) and the bytes of a first load.
#   sh bench/reports_page.sh BUILD      (run by scripts/run-benchmarks in a network namespace)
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

echo "== The reports page in chromium: first chart drawn, bytes"
mkdir -p "$BUILD/browser-artifacts"
rm -f "$FIGURES"
ip link set lo up 2>/dev/null || true
(cd "$BROWSER_TESTS" && MIREVO_BUILD="$BUILD" node --test --test-concurrency=1 --test-timeout=300000 \
  --test-name-pattern='^figures' reports.test.js > "$BUILD/browser-artifacts/reports-bench.log" 2>&1) ||
  { echo "   the figures test failed: see $BUILD/browser-artifacts/reports-bench.log"; exit 1; }

while IFS= read -r line; do
  case $line in
    "reports page, navigation to first chart drawn: "*)
      value=${line#*drawn: }
      ms=${value%% ms*}
      verdict=MISSED
      [ "$ms" -le 500 ] 2>/dev/null && verdict=met
      report "reports page, navigation to first chart drawn (browser)" "$value" "<= 500 ms" "$verdict" ;;
    "reports page bytes, first load: "*)
      report "reports page bytes, first load (browser)" "${line#*first load: }" - - ;;
  esac
done < "$FIGURES"
