#!/bin/sh
# build/mirevo while an unpaired guest holds 4,600 idle connections from one
# address, reopening each as soon as it is closed: the p99 of /health from
# this machine and of a paired tablet's bump, each on a new connection ten
# times a second for 30 s. The run is the fault test's own
# (tests/reliability/connection_attack_driver.cpp), so both watch one thing;
# it needs root in the namespace to put the test addresses on lo.
#   sh bench/connection_attack.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
echo "== 4,600 idle connections from one unpaired address: $MIREVO_PORT ($CORES cores)"
run_driver reliability_connection_attack_driver MIREVO_ATTACK_SECONDS=30 MIREVO_ATTACK_INTERVAL_MS=100
value() { figure_value "$1"; }
health=$(value attack_health_p99_ms)
bump=$(value attack_bump_p99_ms)
samples=$(value attack_samples)
held=$(value attack_most_held)

row "" "measured" "target"
row "/health p50 / p99" "$(value attack_health_p50_ms) / $health ms" "p99 < 100 ms: $("$TOOL" verdict "$health" lt 100)"
row "paired bump p50 / p99" "$(value attack_bump_p50_ms) / $bump ms" "p99 < 100 ms: $("$TOOL" verdict "$bump" lt 100)"
row "samples of each" "$samples" "-"
row "sockets the program held" "$held" "the guest's 32, the clients' and its own"
worse=$(awk -v a="$health" -v b="$bump" 'BEGIN { print (a > b ? a : b) }')
report "/health and paired bump p99, 4,600 idle connections from one guest" \
  "$health ms / $bump ms" "< 100 ms" "$("$TOOL" verdict "$worse" lt 100)"
