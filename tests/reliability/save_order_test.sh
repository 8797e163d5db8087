#!/bin/sh
# The order of a real save, seen by strace on the built program: for the
# state file, the settings file and the stations file, the temporary file is created
# exclusively (never through a link), written, flushed, renamed onto the
# file, and then the folder is flushed; the file itself is never opened for
# writing. In a network namespace of its own (the program serves port 8003).
# Exits 77 (skipped) without strace, namespaces or `ip`.
# Usage: save_order_test.sh MIREVO
MIREVO=$(realpath "$1")
# shellcheck source=tests/reliability/program_namespace.sh
. "$(dirname "$0")/program_namespace.sh"
enter_namespace "$0" "$MIREVO" "${2:-}" strace
TRACE="$ROOT/trace"

# -y: every descriptor with the path it stands for.
strace -f -y -o "$TRACE" -e trace=openat,write,fsync,fdatasync,rename,renameat,renameat2 \
  "$MIREVO" 2>"$ROOT/log" &
PID=$!
stop_at_exit "$PID"
wait_for_health || { echo "FAIL: no answer within 30 s"; cat "$ROOT/log"; exit 1; }
post() { curl -s -o /dev/null -w '%{http_code}' -X "$1" -H 'Content-Type: application/json' -d "$3" \
  "http://127.0.0.1:8003$2"; }
[ "$(post POST /kds/complete '{"order_id":"square:A"}')" = 200 ] || { echo "FAIL: change refused"; exit 1; }
[ "$(post PUT /kds-settings '{"brand":"B"}')" = 200 ] || { echo "FAIL: settings refused"; exit 1; }
[ "$(post PUT /kds/stations '{"stations":[{"id":"grill","name":"Grill"}]}')" = 200 ] ||
  { echo "FAIL: stations refused"; exit 1; }
# The program itself stopped; strace ends with it.
# shellcheck disable=SC2046 # one pid a word
kill $(cat /proc/"$PID"/task/"$PID"/children)
wait "$PID" 2>/dev/null || true

failed=0
for name in kds_square_state.json kds_settings.json kds_stations.json; do
  # Line numbers of each step, in the trace's own order (strace writes a
  # call that blocks as "<unfinished ...>" at its start).
  awk -v data="$DATA" -v name="$name" '
    function fail(why) { print "FAIL: " name ": " why; bad = 1 }
    index($0, "openat(") && index($0, "\"" data "/" name ".tmp-") && created == 0 {
      created = NR
      if ($0 !~ /O_CREAT/ || $0 !~ /O_EXCL/ || $0 !~ /O_NOFOLLOW/) fail("temporary file not created exclusively: " $0)
      match($0, /"[^"]*"/); temp = substr($0, RSTART + 1, RLENGTH - 2)
    }
    temp != "" && index($0, "write(") && index($0, "<" temp ">") && renamed == 0 { wrote = NR }
    temp != "" && index($0, "fsync(") && index($0, "<" temp ">") && renamed == 0 { synced = NR }
    temp != "" && index($0, "rename") && index($0, "\"" temp "\", ") && renamed == 0 { renamed = NR }
    renamed && !folder && index($0, "fsync(") && index($0, "<" data ">") { folder = NR }
    index($0, "openat(") && index($0, "\"" data "/" name "\"") && $0 ~ /O_WRONLY|O_RDWR|O_TRUNC/ {
      fail("the file itself opened for writing: " $0)
    }
    END {
      if (!created) { fail("no temporary file was created"); exit 1 }
      if (!(wrote > created && synced > wrote && renamed > synced && folder > renamed)) {
        fail("order created " created ", write " wrote ", fsync " synced ", rename " renamed ", folder fsync " folder)
      }
      if (!bad) print "ok: " name ": create (exclusive) -> write -> fsync(temp) -> rename -> fsync(folder)"
      exit bad
    }' "$TRACE" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "-- the trace's lines about the data folder:"
  grep -F "$DATA" "$TRACE" | cut -c 1-200 | tail -n 40
  exit 1
fi
