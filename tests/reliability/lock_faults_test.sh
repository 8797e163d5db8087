#!/bin/sh
# The built program on a data folder whose lock cannot be taken (a link, a
# folder, another user's file where the namespace can make one): it exits
# with status 2 before serving, says why on standard error and in its log,
# and leaves what a link points at alone. Exits 77 (skipped) where network
# namespaces or `ip` are missing.
# Usage: lock_faults_test.sh MIREVO
MIREVO=$(realpath "$1")
# shellcheck source=tests/reliability/program_namespace.sh
. "$(dirname "$0")/program_namespace.sh"
enter_namespace "$0" "$MIREVO" "${2:-}"
fail() {
  echo "FAIL: $*"
  echo "-- standard error:"; cat "$ROOT/err" 2>/dev/null || true
  exit 1
}

# fault NAME REASON: runs the program on the fault just made.
fault() {
  set +e
  timeout 30 "$MIREVO" 2>"$ROOT/err"
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "$1: exited with $status, not 2"
  grep -q "cannot lock its data folder.*($2)" "$ROOT/err" || fail "$1: standard error does not say why"
  grep -q "cannot lock its data folder.*($2)" "$DATA/mirevo.log" || fail "$1: the log does not say why"
  curl -sf -o /dev/null --max-time 1 http://127.0.0.1:8003/health && fail "$1: something serves port 8003"
  echo "ok - $1: exit 2, the reason on standard error and in the log"
}

mkdir -p "$DATA" "$ROOT/elsewhere"
chmod 700 "$DATA"
echo keep >"$ROOT/elsewhere/target"
ln -s "$ROOT/elsewhere/target" "$DATA/mirevo.lock"
fault "a link to a file" "it is a link"
[ "$(cat "$ROOT/elsewhere/target")" = keep ] || fail "the link's target was changed"

rm "$DATA/mirevo.lock"
mkdir "$DATA/mirevo.lock"
fault "a folder" "it is not a plain file"

rmdir "$DATA/mirevo.lock"
: >"$DATA/mirevo.lock"
chmod 600 "$DATA/mirevo.lock"
# Inside a user namespace only the mapped users exist: nobody else to give it to.
if chown 65534:65534 "$DATA/mirevo.lock" 2>/dev/null; then
  fault "another user's file" "it belongs to another user"
else
  echo "ok - another user's file: skipped (no other user in this namespace)"
fi
