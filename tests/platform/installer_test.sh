#!/bin/sh
# The Windows installer under wine, with the stand-in program as mirevo.exe:
# a first silent install, the start-with-Windows choice, an update over a
# running older version (the data folder kept, the program stopped and started
# again), a wrong option, and the silent uninstall (the data folder stays).
# Run by run-windows-tests.sh inside its wine session, on a virtual display:
#   installer_test.sh CHECK_BUILD   (the folder with mirevo_stand_in.exe)
# WINEPREFIX and the other wine variables come from the caller.
# Closing line: "installer: N passed, M failed".
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CHECK_BUILD=$1
WORK=$CHECK_BUILD/installer
started_at=$(date +%s)

passed=0
failed=0
NAME=""
PROBLEMS=""
begin() { NAME=$1; PROBLEMS=""; }
expect() {
  what=$1
  shift
  "$@" || PROBLEMS="$PROBLEMS [$what]"
}
end() {
  if [ -z "$PROBLEMS" ]; then
    echo "ok - $NAME"
    passed=$((passed + 1))
  else
    echo "not ok - $NAME:$PROBLEMS"
    failed=$((failed + 1))
  fi
}
finish() {
  echo "installer test took $(($(date +%s) - started_at)) s"
  echo "installer: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

# The user's folders inside the prefix, as Windows and as Unix paths.
WUSER=$(id -un)
USERDIR=$WINEPREFIX/drive_c/users/$WUSER
LOCAL=$USERDIR/AppData/Local
PROGRAMS=$USERDIR/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs
INSTDIR=$LOCAL/Programs/Mirevo
WIN_INSTDIR="C:\\users\\$WUSER\\AppData\\Local\\Programs\\Mirevo"
# Wine names it "StartUp", Windows "Startup"; the file system here tells them apart.
STARTUP=$(find "$PROGRAMS" -maxdepth 1 -type d -iname startup | head -n 1)
STARTUP=${STARTUP:-$PROGRAMS/Startup}
DATA=$LOCAL/Mirevo
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirevo'
LOG=$DATA/stand-in.log

# Two staged program folders and their downloads: 1.0.0 has a front-end file
# that the current version no longer has.
rm -rf "$WORK"
for version in 1.0.0 current; do
  mkdir -p "$WORK/$version/PKG/frontend"
  cp "$CHECK_BUILD/mirevo_stand_in.exe" "$WORK/$version/PKG/mirevo.exe"
  cp -R "$ROOT/frontend/dist-commercial" "$WORK/$version/PKG/frontend/"
done
echo "dropped later" >"$WORK/1.0.0/PKG/frontend/dist-commercial/assets/old-only.js"
MIREVO_VERSION=1.0.0 "$ROOT/scripts/package-windows" "$WORK/1.0.0/PKG" >/dev/null ||
  { echo "not ok - the 1.0.0 installer could not be built"; failed=$((failed + 1)); finish; }
"$ROOT/scripts/package-windows" "$WORK/current/PKG" >/dev/null ||
  { echo "not ok - the installer could not be built"; failed=$((failed + 1)); finish; }
OLD_SETUP=$WORK/1.0.0/Mirevo-Setup-1.0.0.exe
SETUP=$(ls "$WORK"/current/Mirevo-Setup-*.exe)
VERSION=$(basename "$SETUP" .exe | sed 's/^Mirevo-Setup-//')
ZIP=$WORK/current/Mirevo-$VERSION-windows.zip
echo "installer: $(wc -c <"$SETUP") bytes with a $(wc -c <"$CHECK_BUILD/mirevo_stand_in.exe")-byte program"

begin "the zip holds the same program folder"
expect "mirevo.exe" sh -c "unzip -p '$ZIP' Mirevo/mirevo.exe | cmp -s - '$WORK/current/PKG/mirevo.exe'"
expect "the front end" sh -c "unzip -l '$ZIP' | grep -q ' Mirevo/frontend/dist-commercial/index-commercial.html$'"
expect "nothing else" sh -c "[ \$(unzip -Z1 '$ZIP' | grep -v -e '^Mirevo/mirevo.exe$' -e '^Mirevo/frontend/' -e '^Mirevo/$' | wc -l) -eq 0 ]"
end

# A clean start in the reused prefix.
wine reg delete "$KEY" /f >/dev/null 2>&1
rm -rf "$INSTDIR" "$DATA" "$PROGRAMS/Mirevo.lnk" "$STARTUP/Mirevo.lnk"

reg_value() {  # the data of one value of the uninstall key, "" when absent
  wine reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print }'
}
key_gone() { ! wine reg query "$KEY" >/dev/null 2>&1; }
is_value() { [ "$(reg_value "$1")" = "$2" ]; }
starts_logged() { [ -f "$LOG" ] && [ "$(grep -c '^started ' "$LOG")" -eq "$1" ]; }
stops_logged() { [ -f "$LOG" ] && [ "$(grep -c '^stopped ' "$LOG")" -eq "$1" ]; }
# Waits up to 30 s for a condition.
eventually() {
  i=0
  while ! "$@"; do
    i=$((i + 1))
    [ "$i" -ge 120 ] && return 1
    sleep 0.25
  done
}
# installs SETUP ARGS...: runs it silently and expects it to succeed.
installs() {
  setup=$1
  shift
  wine "$setup" /S "$@" >/dev/null 2>&1
  status=$?
  expect "$(basename "$setup") $*: exit status $status" [ $status -eq 0 ]
}

begin "a silent first install: program folder, Start-menu shortcut, uninstall key, starts with Windows"
installs "$OLD_SETUP"
expect "mirevo.exe" [ -f "$INSTDIR/mirevo.exe" ]
expect "the front end" [ -f "$INSTDIR/frontend/dist-commercial/index-commercial.html" ]
expect "uninstall.exe" [ -f "$INSTDIR/uninstall.exe" ]
expect "Start-menu shortcut" [ -f "$PROGRAMS/Mirevo.lnk" ]
expect "Startup shortcut (on by default)" [ -f "$STARTUP/Mirevo.lnk" ]
expect "DisplayName" is_value DisplayName "Mirevo"
expect "DisplayVersion" is_value DisplayVersion "1.0.0"
expect "Publisher" is_value Publisher "Mirevo"
expect "InstallLocation" is_value InstallLocation "$WIN_INSTDIR"
expect "DisplayIcon" is_value DisplayIcon "$WIN_INSTDIR\\mirevo.exe,0"
expect "UninstallString" is_value UninstallString "\"$WIN_INSTDIR\\uninstall.exe\""
expect "QuietUninstallString" is_value QuietUninstallString "\"$WIN_INSTDIR\\uninstall.exe\" /S"
expect "NoModify" is_value NoModify "0x1"
expect "NoRepair" is_value NoRepair "0x1"
size=$(($(reg_value EstimatedSize)))
expect "EstimatedSize $size KB" [ "$size" -ge 1000 ]
expect "no data folder made" [ ! -e "$DATA" ]
end

begin "/STARTUP=0 removes the Startup shortcut; /STARTUP=yes is refused and changes nothing"
installs "$OLD_SETUP" /STARTUP=0
expect "Startup shortcut still there" [ ! -e "$STARTUP/Mirevo.lnk" ]
wine "$OLD_SETUP" /S /STARTUP=yes >/dev/null 2>&1
status=$?
expect "exit status $status, not 2" [ $status -eq 2 ]
expect "Startup shortcut made" [ ! -e "$STARTUP/Mirevo.lnk" ]
expect "the program went" [ -f "$INSTDIR/mirevo.exe" ]
end

begin "an update over the running older version: data kept, the program stopped and started again"
mkdir -p "$DATA"
echo "kitchen data" >"$DATA/marker.txt"
wine "$INSTDIR/mirevo.exe" >/dev/null 2>&1 &
expect "the older version did not start" eventually starts_logged 1
installs "$SETUP"
expect "it was not stopped cleanly" stops_logged 1
expect "it was not started again" eventually starts_logged 2
expect "DisplayVersion" is_value DisplayVersion "$VERSION"
expect "the marker" [ "$(cat "$DATA/marker.txt" 2>/dev/null)" = "kitchen data" ]
expect "the old front-end file stayed" [ ! -e "$INSTDIR/frontend/dist-commercial/assets/old-only.js" ]
expect "the front end" [ -f "$INSTDIR/frontend/dist-commercial/index-commercial.html" ]
expect "Startup shortcut back: the choice was not kept" [ ! -e "$STARTUP/Mirevo.lnk" ]
end

begin "/STARTUP=1 on an update puts the Startup shortcut back"
installs "$SETUP" /STARTUP=1
expect "Startup shortcut" [ -f "$STARTUP/Mirevo.lnk" ]
expect "the running copy was not stopped and started again" eventually starts_logged 3
end

begin "the silent uninstall: program, shortcuts and key go, the data folder stays"
expect "QuietUninstallString" is_value QuietUninstallString "\"$WIN_INSTDIR\\uninstall.exe\" /S"
echo "left by the user" >"$INSTDIR/notes.txt"
# The uninstaller runs from a copy of itself and returns at once.
wine "$WIN_INSTDIR\\uninstall.exe" /S >/dev/null 2>&1
expect "the key stayed" eventually key_gone
expect "the running copy was not stopped" stops_logged 3
expect "mirevo.exe" [ ! -e "$INSTDIR/mirevo.exe" ]
expect "the front end" [ ! -e "$INSTDIR/frontend" ]
expect "uninstall.exe" eventually [ ! -e "$INSTDIR/uninstall.exe" ]
expect "a file the installer did not put there" [ -f "$INSTDIR/notes.txt" ]
expect "Start-menu shortcut" [ ! -e "$PROGRAMS/Mirevo.lnk" ]
expect "Startup shortcut" [ ! -e "$STARTUP/Mirevo.lnk" ]
expect "the marker" [ "$(cat "$DATA/marker.txt" 2>/dev/null)" = "kitchen data" ]
rm -f "$INSTDIR/notes.txt"
end

begin "an uninstall of a program folder that holds only the installer's files removes the folder"
installs "$SETUP"
wine "$WIN_INSTDIR\\uninstall.exe" /S >/dev/null 2>&1
expect "the folder stayed" eventually [ ! -e "$INSTDIR" ]
expect "the data folder went" [ -f "$DATA/marker.txt" ]
expect "the key stayed" eventually key_gone
end

finish
