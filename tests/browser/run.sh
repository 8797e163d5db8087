#!/bin/sh
# The front end's tests: its pure view logic, then its pages in Debian's
# chromium against the built program and the Square fake. Builds nothing.
# Runs in a network namespace of its own where the machine allows one, so
# the program's fixed port 8003 stays free for every other test.
# Prints the figures, then node's closing summary lines and one plain line
# of counts.
# Usage: tests/browser/run.sh [BUILD]   (default: build/release, from the repo root)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  # A second address of this namespace, for a screen that is not this machine.
  if ip addr add 10.77.0.2/32 dev lo 2>/dev/null; then export MIREVO_SECOND_ADDRESS=10.77.0.2; fi
else
  BUILD_ARG=${1:-$ROOT/build/release}
  [ -d "$BUILD_ARG" ] || { echo "run.sh: no build folder $BUILD_ARG" >&2; exit 2; }
  BUILD=$(cd "$BUILD_ARG" && pwd)
  for f in "$BUILD/mirevo" "$BUILD/tests/support/fake_square_main"; do
    [ -x "$f" ] || { echo "run.sh: $f is missing: build first (make build)" >&2; exit 2; }
  done
  [ -d "$HERE/node_modules/playwright-core" ] || { echo "run.sh: playwright-core is missing: run scripts/setup" >&2; exit 2; }
  command -v chromium >/dev/null 2>&1 || [ -n "${CHROMIUM:-}" ] || { echo "run.sh: no chromium on PATH: run scripts/setup" >&2; exit 2; }
  mkdir -p "$BUILD/browser-artifacts"
  rm -f "$BUILD/browser-artifacts/figures.txt"
  if command -v ip >/dev/null 2>&1 && unshare -rn true 2>/dev/null; then
    exec unshare -rn sh "$0" --inside "$BUILD"
  fi
  echo "run.sh: no network namespace here; using port 8003 of this machine" >&2
  set -- "$BUILD"
fi

BUILD=$1
export MIREVO_BUILD="$BUILD"
LOG=$(mktemp)
RC=$(mktemp)
trap 'rm -f "$LOG" "$RC"' EXIT
cd "$HERE"
# One file at a time: every file starts the program on port 8003.
# Its status kept even when it fails (set -e would end the group first).
{ status=0; node --test --test-reporter=tap --test-concurrency=1 --test-timeout=300000 unit/*.test.js ./*.test.js || status=$?; echo "$status" >"$RC"; } 2>&1 | tee "$LOG"
rc=$(cat "$RC")
echo "# figures (also in $BUILD/browser-artifacts/figures.txt, screenshots beside it)"
sed 's/^/#   /' "$BUILD/browser-artifacts/figures.txt" 2>/dev/null || echo "#   none: the tests that print them did not run"
grep -E '^# (tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) ' "$LOG" | tail -n 8
count() { n=$(grep -E "^# $1 [0-9]+$" "$LOG" | tail -n 1 | awk '{print $3}'); echo "${n:-0}"; }
echo "browser: $(count pass) passed, $(( $(count fail) + $(count cancelled) )) failed, $(count skipped) skipped"
exit "$rc"
