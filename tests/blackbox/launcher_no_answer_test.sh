#!/bin/sh
# When the browser opener never gets an answer, the program opens nothing and
# keeps serving. It runs in a network namespace of its own whose loopback
# device starts down: every probe fails at once, the server still binds
# 0.0.0.0:8003, and once the opener has given up the loopback is brought up.
# Port 8003 of the host is not touched. Exits 77 (skipped) where unprivileged
# network namespaces or `ip` are not available.
# Usage: launcher_no_answer_test.sh MIREVO
set -eu
MIREVO=$(realpath "$1")

if [ "${2:-}" != inside ]; then
  command -v ip >/dev/null 2>&1 || { echo "SKIP: no ip command (iproute2)"; exit 77; }
  unshare -rn true 2>/dev/null || { echo "SKIP: network namespaces are not available here"; exit 77; }
  exec unshare -rn sh "$0" "$MIREVO" inside
fi

TMP=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset DISPLAY WAYLAND_DISPLAY DATABASE_URL

cat >"$TMP/browser" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>"$MIREVO_TEST_OPENED"
EOF
chmod +x "$TMP/browser"

(cd "$TMP" && LOCALAPPDATA="$TMP/local" BROWSER="$TMP/browser" MIREVO_TEST_OPENED="$TMP/opened" \
  exec "$MIREVO" >"$TMP/out" 2>"$TMP/err") &
PID=$!

# 30 probes that fail at once, each followed by 0.25 s: about 7.5 s.
i=0
until grep -q ' 00000000:1F43 00000000:0000 0A ' /proc/net/tcp; do
  i=$((i + 1))
  [ $i -lt 100 ] || fail "the server did not begin to listen: $(cat "$TMP/err")"
  sleep 0.1
done
sleep 9
kill -0 "$PID" 2>/dev/null || fail "the program ended: $(cat "$TMP/err")"
ip link set lo up
curl -fsS --noproxy '*' --max-time 5 http://127.0.0.1:8003/health | grep -q '"product":"Mirevo"' ||
  fail "no answer once the loopback is up"
sleep 1
[ ! -e "$TMP/opened" ] || fail "the browser was opened: $(cat "$TMP/opened")"
kill -TERM "$PID"
set +e
wait "$PID"
rc=$?
set -e
PID=""
[ "$rc" -eq 0 ] || fail "status $rc after SIGTERM"
echo "ok - an opener that never gets an answer opens nothing; the service keeps serving"
