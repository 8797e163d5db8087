#!/bin/sh
# The Windows program stands alone: a GUI-subsystem PE32+ whose import table
# names only DLLs that every Windows installation has, so nothing (MinGW's
# runtime, OpenSSL, libcurl) needs to be shipped beside it.
# Usage: imports_test.sh MIREVO_EXE       (prints "ok - ..." / "not ok - ...")
set -u
EXE=$1
OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}
passed=0
failed=0
ok() { echo "ok - $*"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $*"; failed=$((failed + 1)); }

# Windows' own DLLs, the ones a program of this kind may reasonably import.
ALLOWED="advapi32 bcrypt comctl32 comdlg32 crypt32 dnsapi gdi32 iphlpapi kernel32 msvcrt mswsock
ncrypt ntdll ole32 oleaut32 rpcrt4 secur32 shell32 shlwapi ucrtbase user32 userenv uxtheme version winmm
ws2_32"

headers=$($OBJDUMP -p "$EXE" 2>&1) || { echo "not ok - $EXE: $headers"; echo "imports: 0 passed, 1 failed"; exit 1; }

case $(printf '%s\n' "$headers" | sed -n 's/^Magic[[:space:]]*//p') in
  020b*) ok "a PE32+ (64-bit) program" ;;
  *) not_ok "not a PE32+ program" ;;
esac
subsystem=$(printf '%s\n' "$headers" | sed -n 's/^Subsystem[[:space:]]*//p')
case $subsystem in
  00000002*) ok "GUI subsystem: no console window opens" ;;
  *) not_ok "subsystem is '$subsystem', not 00000002 (Windows GUI)" ;;
esac

dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | tr -d '\r')
[ -n "$dlls" ] || not_ok "no import table found"
foreign=""
for dll in $dlls; do
  case " $(echo $ALLOWED) " in
    *" ${dll%.dll} "*) ;;
    *) foreign="$foreign $dll" ;;
  esac
done
if [ -z "$foreign" ]; then
  ok "imports only Windows system DLLs:" $dlls
else
  not_ok "imports DLLs that Windows does not have:$foreign"
fi
echo "imports: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
