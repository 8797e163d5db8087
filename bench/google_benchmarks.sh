#!/bin/sh
# The Google Benchmark programs: kitchen state reads and changes at several
# state sizes, and the order-to-ticket conversion.
#   sh bench/google_benchmarks.sh BUILD      (BENCH_MIN_TIME=0.2 by default)
set -eu
BUILD=${1:-build/release}
MIN_TIME=${BENCH_MIN_TIME:-0.2}
for program in state_bench tickets_bench; do
  echo "== $program"
  "$BUILD/bench/$program" --benchmark_min_time="$MIN_TIME" 2>&1 | grep -v '^\*\*\*WARNING'
  echo
done
