#!/bin/sh
# build/mirevo when its descriptors run out: 400 idle connections at the
# connection cap (a limit of 512 descriptors gives a cap of 192), and with
# its descriptor table filled (limit lowered to 96 while it runs). Figures:
# connections held at the cap with /health answering on a connection it
# serves, and the time from releasing the idle connections to the first 200
# of /health on a new one. The measurements are the fault test's own
# (tests/reliability/descriptors_driver.cpp), so both watch one thing.
#   sh bench/descriptors.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
echo "== Descriptors of build/mirevo run out: $MIREVO_PORT, 400 idle connections ($CORES cores)"
run_driver reliability_descriptors_driver
value() { figure_value "$1"; }
held=$(value cap_held)
p50=$(value cap_health_p50_ms)
cap_ms=$(value cap_recovery_ms)
full_ms=$(value exhausted_recovery_ms)
full_held=$(value exhausted_held)

row "" "measured" "target"
row "sockets held at the cap" "$held" "cap 192, plus its own sockets"
row "/health p50 on a served one" "$p50 ms" "-"
row "recovery after the cap" "$cap_ms ms" "< 2000 ms: $("$TOOL" verdict "$cap_ms" lt 2000)"
row "recovery after a full table" "$full_ms ms" "< 2000 ms: $("$TOOL" verdict "$full_ms" lt 2000) ($full_held sockets held while full)"
report "connections held at the cap (RLIMIT_NOFILE 512), /health p50 on a served connection" \
  "$held sockets (192 connections and its own), $p50 ms" "cap 192" "-"
report "time to recover after exhaustion (full table / at the cap)" "$full_ms ms / $cap_ms ms" "< 2000 ms" \
  "$("$TOOL" verdict "$full_ms" lt 2000)"
