#!/bin/sh
# Two copies of the program on one data folder, each in a network namespace of
# its own, so that neither sees the other on port 8003: the second exits with
# status 2 and says why, while every change the first one answered is in the
# state file. Exits 77 (skipped) where network namespaces or `ip` are missing.
# Usage: two_copies_test.sh MIREVO
MIREVO=$(realpath "$1")
# shellcheck source=tests/reliability/program_namespace.sh
. "$(dirname "$0")/program_namespace.sh"
enter_namespace "$0" "$MIREVO" "${2:-}"
fail() {
  echo "FAIL: $*"
  echo "-- first copy's log:"; cat "$ROOT/first.log" 2>/dev/null || true
  echo "-- second copy's log:"; cat "$ROOT/second.log" 2>/dev/null || true
  exit 1
}
STATE="$DATA/kds_square_state.json"

"$MIREVO" 2>"$ROOT/first.log" &
FIRST=$!
stop_at_exit "$FIRST"
wait_for_health || fail "the first copy did not answer within 30 s"

# Changes to the first copy while the second one starts.
(
  i=0
  while [ $i -lt 150 ]; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
      -d "{\"order_id\":\"square:first-$i\"}" http://127.0.0.1:8003/kds/complete) || code=000
    [ "$code" = 200 ] && echo "square:first-$i" >>"$ROOT/answered"
    i=$((i + 1))
  done
) &
CHANGES=$!
sleep 0.2

# The second copy in a network of its own: its probes find no copy and a free port.
set +e
unshare -n sh -c 'ip link set lo up && exec "$0"' "$MIREVO" 2>"$ROOT/second.log"
status=$?
set -e
wait "$CHANGES"
[ "$status" -eq 2 ] || fail "the second copy exited with $status, not 2"
grep -q "already running with the data folder" "$ROOT/second.log" ||
  fail "the second copy did not say why it stopped"
kill -0 "$FIRST" 2>/dev/null || fail "the first copy is gone"

[ -s "$ROOT/answered" ] || fail "no change was answered"
answered=$(wc -l <"$ROOT/answered")
missing=0
while read -r id; do
  grep -q "\"$id\": {" "$STATE" || { echo "missing: $id"; missing=$((missing + 1)); }
done <"$ROOT/answered"
[ "$missing" -eq 0 ] || fail "$missing of $answered answered changes are not in the state file"
echo "ok: the second copy exited 2; all $answered answered changes of the first are in the file"
