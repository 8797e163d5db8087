#!/bin/sh
# The launcher from outside: one copy on port 8003, the browser opened once,
# the port message for foreign programs, failures to listen, a start without
# output streams. Needs port 8003 free.
# Usage: launcher_test.sh MIREVO PORT_HOLDER
set -eu
MIREVO=$(realpath "$1")
HOLDER=$(realpath "$2")
TMP=$(mktemp -d)
PIDS=""
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_TMP:-}" ] || rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok - $*"; }

unset DISPLAY WAYLAND_DISPLAY DATABASE_URL  # no desktop dialog; the default database
PORT_TEXT="Mirevo could not start because port 8003 is already being used by another program."
URL="http://127.0.0.1:8003"

# Stands in for the browser: one line per start, "<argument count> <first argument>".
cat >"$TMP/browser" <<'EOF'
#!/bin/sh
printf '%s %s\n' "$#" "$1" >>"$MIREVO_TEST_OPENED"
EOF
chmod +x "$TMP/browser"

healthy() { curl -fsS --noproxy '*' --max-time 2 "$URL/health" 2>/dev/null | grep -q '"product":"Mirevo"'; }
lines() { if [ -f "$1" ]; then wc -l <"$1" | tr -d ' '; else echo 0; fi; }

# wait_until SECONDS COMMAND...: polls every 0.1 s.
wait_until() {
  limit=$(($1 * 10)); shift
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -lt $limit ] || return 1
    sleep 0.1
  done
}

# run_copy NAME: the program in the foreground in its own folder; sets RC.
run_copy() {
  mkdir -p "$TMP/$1"
  set +e
  (cd "$TMP/$1" && LOCALAPPDATA="$TMP/$1/local" BROWSER="$TMP/browser" MIREVO_TEST_OPENED="$TMP/$1/opened" \
    timeout 30 "$MIREVO" >"$TMP/$1/out" 2>"$TMP/$1/err")
  RC=$?
  set -e
}

# start_copy NAME [closed]: the program in the background; sets PID.
start_copy() {
  mkdir -p "$TMP/$1"
  if [ "${2:-}" = closed ]; then
    (cd "$TMP/$1" && LOCALAPPDATA="$TMP/$1/local" BROWSER="$TMP/browser" MIREVO_TEST_OPENED="$TMP/$1/opened" \
      exec "$MIREVO" >&- 2>&-) &
  else
    (cd "$TMP/$1" && LOCALAPPDATA="$TMP/$1/local" BROWSER="$TMP/browser" MIREVO_TEST_OPENED="$TMP/$1/opened" \
      exec "$MIREVO" >"$TMP/$1/out" 2>"$TMP/$1/err") &
  fi
  PID=$!
  PIDS="$PIDS $PID"
}

# stop_copy: SIGTERM stops the server; the process then ends with status 0.
stop_copy() {
  kill -TERM "$PID"
  set +e
  wait "$PID"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "$1: ended with status $rc after SIGTERM"
}

opened_once() { [ "$(lines "$1")" -eq 1 ] && [ "$(cat "$1")" = "1 $URL" ]; }

# start_holder ADDRESS MODE [BODY]: a foreign program holding port 8003.
start_holder() {
  rm -f "$TMP/holder.out"
  "$HOLDER" "$1" 8003 "$2" ${3:+"$3"} >"$TMP/holder.out" &
  HOLDER_PID=$!
  PIDS="$PIDS $HOLDER_PID"
  wait_until 5 grep -q ready "$TMP/holder.out" || fail "the port holder did not start"
}
stop_holder() { kill "$HOLDER_PID"; wait "$HOLDER_PID" 2>/dev/null || true; }

curl -s --noproxy '*' -o /dev/null --max-time 2 "$URL/" && fail "port 8003 is already in use"

# A fresh start serves and opens the browser exactly once.
start_copy first
wait_until 10 healthy || fail "first: no answer on port 8003"
wait_until 10 [ -f "$TMP/first/opened" ] || fail "first: the browser was not opened"
sleep 1
opened_once "$TMP/first/opened" || fail "first: browser runs: $(cat "$TMP/first/opened")"
pass "a fresh start serves and opens $URL once"
if [ -r "/proc/$PID/limits" ]; then
  grep -Eq '^Max core file size +0 +0 ' "/proc/$PID/limits" ||
    fail "first: core files are allowed: $(grep 'core file' "/proc/$PID/limits")"
  pass "the running program writes no core file (its tokens stay out of dumps)"
fi

# A second start while one serves opens the browser for it and ends with 0,
# having assembled everything (data folder, kds.db and its table) first.
run_copy second
[ "$RC" -eq 0 ] || fail "second: status $RC, stderr: $(cat "$TMP/second/err")"
wait_until 5 [ -f "$TMP/second/opened" ] || fail "second: the browser was not opened"
sleep 0.5
opened_once "$TMP/second/opened" || fail "second: browser runs: $(cat "$TMP/second/opened")"
[ ! -s "$TMP/second/err" ] || fail "second: wrote to standard error: $(cat "$TMP/second/err")"
[ -d "$TMP/second/local/Mirevo" ] || fail "second: no data folder"
[ -f "$TMP/second/local/Mirevo/kds.db" ] || fail "second: no kds.db"
grep -aq 'CREATE TABLE[^(]*square_connections' "$TMP/second/local/Mirevo/kds.db" ||
  fail "second: kds.db has no square_connections table"
healthy || fail "the first copy stopped answering"
opened_once "$TMP/first/opened" || fail "first: the browser was opened again"
pass "a second start opens the browser once, exits 0 and leaves its data folder and database"
stop_copy first
pass "SIGTERM stops the server with status 0"

# Foreign programs on port 8003: the port message and status 1, no browser.
for body in '{"ok":1,"product":"Mirevo"}' '{"ok":"true","product":"Mirevo"}' '{"ok":true,"product":"mirevo"}' \
  silent; do
  if [ "$body" = silent ]; then start_holder 0.0.0.0 silent; else start_holder 0.0.0.0 reply "$body"; fi
  rm -rf "$TMP/foreign"
  run_copy foreign
  stop_holder
  [ "$RC" -eq 1 ] || fail "foreign $body: status $RC"
  [ "$(cat "$TMP/foreign/err")" = "$PORT_TEXT" ] || fail "foreign $body: stderr was: $(cat "$TMP/foreign/err")"
  [ ! -e "$TMP/foreign/opened" ] || fail "foreign $body: the browser was opened"
  grep -q "error: $PORT_TEXT" "$TMP/foreign/local/Mirevo/mirevo.log" ||
    fail "foreign $body: the port message is not in the log file"
  pass "a foreign program answering $body: the port message and status 1, also in mirevo.log"
done

# The port probe finds 127.0.0.1:8003 free, but listening on every interface
# fails: a failure status, and no browser.
start_holder 127.0.0.2 reply '{}'
rm -rf "$TMP/blocked"
run_copy blocked
stop_holder
[ "$RC" -ne 0 ] && [ "$RC" -ne 124 ] || fail "blocked: status $RC"
[ ! -e "$TMP/blocked/opened" ] || fail "blocked: the browser was opened"
pass "a failure to listen ends with status $RC"

# A start with standard output and standard error closed serves normally.
start_copy closed closed
wait_until 10 healthy || fail "closed streams: no answer on port 8003"
wait_until 10 [ -f "$TMP/closed/opened" ] || fail "closed streams: the browser was not opened"
for fd in 1 2; do
  [ "$(readlink "/proc/$PID/fd/$fd")" = /dev/null ] || fail "closed streams: descriptor $fd is not the null device"
  case $(awk '/^flags/ { print $2 }' "/proc/$PID/fdinfo/$fd") in
    *1 | *2 | *5 | *6) ;;
    *) fail "closed streams: descriptor $fd is not open for writing" ;;
  esac
done
stop_copy "closed streams"
pass "a start with closed standard output and error serves normally"

echo "launcher black-box: ok"
