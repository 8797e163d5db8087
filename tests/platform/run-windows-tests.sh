#!/bin/sh
# Cross-compiles the Windows platform layer with its check program and runs
# it under wine on a virtual display (the error box needs one), then the
# installer's test. Each run makes a wine prefix of its own (a few seconds),
# so nothing an earlier run installed or registered reaches this one.
# Usage: run-windows-tests.sh [BUILD]   (closing line: "wine: N passed, M failed")
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build/release}
case $BUILD in /*) ;; *) BUILD=$(pwd)/$BUILD ;; esac
OUT=$BUILD/windows-check
mkdir -p "$OUT"

give_up() { echo "$*" >&2; echo "wine: 0 passed, 1 failed"; exit 1; }

for tool in x86_64-w64-mingw32-g++-posix wine wineserver xvfb-run makensis zip unzip; do
  command -v "$tool" >/dev/null 2>&1 || give_up "missing $tool: run scripts/setup"
done

cmake -S "$ROOT/tests/platform" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-posix.cmake" >"$OUT.configure.log" 2>&1 ||
  { cat "$OUT.configure.log"; give_up "the Windows build could not be configured"; }
cmake --build "$OUT" || give_up "the Windows platform layer does not compile"

TMP=$(mktemp -d)
export WINEPREFIX="$TMP/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1
  rm -rf "$TMP"
}
trap cleanup EXIT
wineserver -k >/dev/null 2>&1  # a server left from an earlier display would show nothing

# Wine hands URLs to the desktop's xdg-open: a stand-in records them.
mkdir -p "$TMP/bin"
cat >"$TMP/bin/xdg-open" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>"$MIREVO_OPENED_CAPTURE"
EOF
chmod +x "$TMP/bin/xdg-open"
export MIREVO_OPENED_CAPTURE="$TMP/opened.txt"

cd "$TMP" || give_up "no scratch folder"
PATH="$TMP/bin:$PATH" xvfb-run -a wine "$OUT/platform_win_test.exe" >"$TMP/wine.out" 2>&1
rc=$?
wineserver -w >/dev/null 2>&1

if [ ! -f platform_win_test.log ]; then
  cat "$TMP/wine.out"
  give_up "the check program wrote no log (exit $rc)"
fi
tr -d '\r' <platform_win_test.log >results.txt  # written in text mode: CRLF
opened=0
[ -f opened.txt ] && opened=$(wc -l <opened.txt)
closing=$(tail -n 1 results.txt)
sed '$d' results.txt
passed=$(echo "$closing" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1/p')
failed=$(echo "$closing" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\2/p')
[ -n "$passed" ] || { echo "$closing"; give_up "the check program ended early (exit $rc)"; }
# open_url once, the icon's "Open kitchen display" once.
if [ "$opened" -eq 2 ]; then
  echo "ok - each open reached the desktop exactly once"
  passed=$((passed + 1))
else
  echo "not ok - two opens reached the desktop $opened times"
  failed=$((failed + 1))
fi

# The installer, with a stand-in for the program (installer_test.sh).
PATH="$TMP/bin:$PATH" xvfb-run -a sh "$ROOT/tests/platform/installer_test.sh" "$OUT" >"$TMP/installer.out" 2>&1
wineserver -k >/dev/null 2>&1
grep -v '^installer: [0-9]* passed' "$TMP/installer.out"
installer=$(sed -n 's/^installer: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$TMP/installer.out")
if [ -n "$installer" ]; then
  passed=$((passed + ${installer% *}))
  failed=$((failed + ${installer#* }))
else
  echo "not ok - the installer test ended early"
  failed=$((failed + 1))
fi
echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$rc" -eq 0 ]
