#!/bin/sh
# The Windows program as shipped: built (scripts/build-windows: the cached
# dependency prefix, then mirevo.exe into WINDOWS_BUILD/PKG), its import
# table checked, then driven from outside under wine by blackbox.sh, in a
# network and mount namespace of its own so port 8003 of the machine and its
# certificate store stay untouched.
# Usage: tests/windows/run.sh [BUILD [WINDOWS_BUILD]]   (default: build/release, build/windows)
# Needs BUILD's Linux test programs (the Square fake, the port holder).
# Closing line: "windows-exe: N passed, M failed, K skipped".
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
WINDOWS_BUILD=${2:-$ROOT/build/windows}
give_up() { echo "$*" >&2; echo "windows-exe: 0 passed, 1 failed"; exit 1; }

[ -d "$BUILD" ] || give_up "no build folder $BUILD: make build first"
BUILD=$(cd "$BUILD" && pwd)
FAKE=$BUILD/tests/support/fake_square_main
HOLDER=$BUILD/tests/blackbox_port_holder
for f in "$FAKE" "$HOLDER"; do
  [ -x "$f" ] || give_up "$f is missing: make build first"
done
for tool in x86_64-w64-mingw32-objdump wineserver curl node sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || give_up "missing $tool: run scripts/setup"
done

"$ROOT/scripts/build-windows" "$WINDOWS_BUILD" || give_up "mirevo.exe did not build"
WINDOWS_BUILD=$(cd "$WINDOWS_BUILD" && pwd)
PKG=$WINDOWS_BUILD/PKG

LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
sh "$HERE/imports_test.sh" "$PKG/mirevo.exe" | grep -v '^imports:' | tee "$LOG"

# As root namespaces alone will do; otherwise with a user namespace.
if [ "$(id -u)" -eq 0 ] && unshare -mn true 2>/dev/null; then
  set -- unshare -mn
elif unshare -rmn true 2>/dev/null; then
  set -- unshare -rmn
else
  set --
fi
if [ $# -gt 0 ]; then
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  # A second address of this namespace, for a tablet that is not this machine.
  "$@" sh -c 'ip link set lo up || exit 1
    if ip addr add 10.77.0.2/32 dev lo 2>/dev/null; then export MIREVO_SECOND_ADDRESS=10.77.0.2; fi
    MIREVO_PRIVATE_MOUNTS=1 exec sh "$0" "$1" "$2" "$3"' \
    "$HERE/blackbox.sh" "$PKG" "$FAKE" "$HOLDER" 2>&1 | tee -a "$LOG"
else
  echo "# no network namespace here: using port 8003 of this machine"
  sh "$HERE/blackbox.sh" "$PKG" "$FAKE" "$HOLDER" 2>&1 | tee -a "$LOG"
fi

passed=$(grep -c '^ok - ' "$LOG")
failed=$(grep -c '^not ok - ' "$LOG")
skipped=$(grep -c '^skip - ' "$LOG")
[ "$passed" -gt 0 ] || failed=$((failed + 1))
echo "windows-exe: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
