#!/bin/sh
# The installed program folder is self-contained: it serves its own front end
# and reads the .env beside itself; a run from the build folder serves the
# checkout's front end. Needs port 8003 free.
set -eu
BUILD=$1
SOURCE=$2
TMP=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

wait_for_health() {
  i=0
  while [ $i -lt 100 ]; do
    if curl -fsS --noproxy '*' http://127.0.0.1:8003/health >/dev/null 2>&1; then return 0; fi
    kill -0 "$PID" 2>/dev/null || fail "the program ended early"
    sleep 0.05; i=$((i + 1))
  done
  fail "no answer on port 8003"
}

stop() { kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""; }

curl -s --noproxy '*' -o /dev/null http://127.0.0.1:8003/health && fail "port 8003 is already in use"

cmake --install "$BUILD" --prefix "$TMP/pkg" >/dev/null
[ -x "$TMP/pkg/mirevo" ] || fail "no PKG/mirevo"
[ -f "$TMP/pkg/frontend/dist-commercial/index-commercial.html" ] || fail "no PKG/frontend/dist-commercial"
[ -d "$TMP/pkg/frontend/dist-commercial/assets" ] || fail "no assets folder"

# Packaged: the front end and the first .env come from the program's folder;
# DATABASE_URL from the working directory's .env is ignored.
echo "<p>packaged page</p>" > "$TMP/pkg/frontend/dist-commercial/index-commercial.html"
echo "DATABASE_URL=sqlite:///$TMP/first.db" > "$TMP/pkg/.env"
mkdir -p "$TMP/cwd" "$TMP/local"
echo "DATABASE_URL=sqlite:///$TMP/second.db" > "$TMP/cwd/.env"
(cd "$TMP/cwd" && env -u DATABASE_URL LOCALAPPDATA="$TMP/local" BROWSER=true "$TMP/pkg/mirevo" >/dev/null 2>&1) &
PID=$!
wait_for_health
[ "$(curl -s --noproxy '*' http://127.0.0.1:8003/kds)" = "<p>packaged page</p>" ] || fail "packaged page not served"
[ -f "$TMP/first.db" ] || fail "the first .env's DATABASE_URL was not used"
[ ! -e "$TMP/second.db" ] || fail "DATABASE_URL was taken from the second .env"
[ -d "$TMP/local/Mirevo" ] || fail "no data folder"
stop

# Development: started from its build folder it serves the checkout's page.
(cd "$TMP/cwd" && env -u DATABASE_URL LOCALAPPDATA="$TMP/local" BROWSER=true "$BUILD/mirevo" >/dev/null 2>&1) &
PID=$!
wait_for_health
curl -s --noproxy '*' http://127.0.0.1:8003/ > "$TMP/dev.html"
cmp -s "$TMP/dev.html" "$SOURCE/frontend/dist-commercial/index-commercial.html" || fail "development run did not serve the checkout's page"
[ -f "$TMP/local/Mirevo/kds.db" ] || fail "no default database"
stop
echo "install layout: ok"
