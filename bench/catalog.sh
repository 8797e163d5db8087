#!/bin/sh
# The kitchen's Square catalog against the fake Square: catalog calls per
# poll of 50 tickets of 3 lines once every variation is known, and the
# batch lookups of one poll that brings 1, 1,000, 2,500 or 5,000 new
# variations; and what telling the catalog of a poll's variations costs the
# poll itself.
#   sh bench/catalog.sh BUILD
set -eu
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_init "$@"
HELPER=$BUILD/bench/catalog_bench
[ -x "$HELPER" ] || fail "$HELPER is missing; build first"

echo "== Catalog calls per poll, warm catalog (50 tickets x 3 lines, 200 polls)"
# shellcheck disable=SC2046
set -- $("$HELPER" warm 200)
per_poll=$(awk -v c="$2" -v p="$4" 'BEGIN { printf "%.3f", c / p }')
row "calls per poll" "$per_poll" "target 0: $("$TOOL" verdict "$per_poll" le 0)"
row "variations_seen p50 / p99" "$6 / $8 us" "(on the poll's thread)"
report "catalog calls per poll, warm catalog" "$per_poll" "0" "$("$TOOL" verdict "$per_poll" le 0)"
report "variations_seen on the poll's thread, p50 / p99, warm catalog" "$6 / $8 us" - -

echo "== Catalog calls of one poll with new variations (goal: 1 per 1,000)"
cold_cells=""
worst=0
for fresh in 1 1000 2500 5000; do
  # shellcheck disable=SC2046
  set -- $("$HELPER" cold "$fresh")
  goal=$(( (fresh + 999) / 1000 ))
  row "$fresh new" "$2 calls" "goal $goal"
  cold_cells="$cold_cells${cold_cells:+, }$fresh: $2"
  over=$(( $2 - goal ))
  [ "$over" -gt "$worst" ] && worst=$over
done
verdict=met
[ "$worst" -gt 0 ] && verdict=MISSED
report "catalog calls for a cold poll (new variations: calls)" "$cold_cells" "1 per 1,000 new" "$verdict"
