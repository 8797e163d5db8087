# A wine session of its own for running mirevo.exe from outside; sourced by
# tests/windows/blackbox.sh and bench/windows.sh (under set -e: nothing here
# fails the caller), never run on its own:
#   WINE_SESSION_TMP=DIR . tests/windows/wine_session.sh; start_wine_session PREFIX
# Wine's sockets belong to wineserver, so the session must be started in the
# caller's network namespace, never joined from another one; its processes
# (wineserver, services.exe, explorer.exe, winebrowser, the program) are found
# by their WINEPREFIX and ended by their process ids.

WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display: wine's message box then returns at once instead of waiting.
unset DISPLAY WAYLAND_DISPLAY

session_pids() {
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${dir#/proc/}"; } 2>/dev/null
  done
  return 0
}

end_wine_session() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  pids=$(session_pids)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086 # a list of process ids
  kill $pids 2>/dev/null || true
  i=0
  while [ -n "$(session_pids)" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  # shellcheck disable=SC2046
  kill -KILL $(session_pids) 2>/dev/null || true
}

# Every session start sets LOCALAPPDATA in the registry, which then wins over
# the caller's value: removed, the caller's value gets through.
caller_local_app_data() {
  env -u LOCALAPPDATA "$WINE" reg delete 'HKCU\Volatile Environment' /v LOCALAPPDATA /f \
    </dev/null >/dev/null 2>&1 || true
}

# start_wine_session PREFIX: a persistent session on PREFIX (made the first
# time, about 15 s), URLs handed to the desktop recorded one per line in
# $WINE_SESSION_TMP/opened. The session's descriptors go nowhere, so nothing
# waits on a pipe it inherited.
start_wine_session() {
  export WINEPREFIX="$1"
  end_wine_session  # left by an interrupted run, maybe in another namespace
  mkdir -p "$WINE_SESSION_TMP/bin"
  cat >"$WINE_SESSION_TMP/bin/xdg-open" <<'SCRIPT'
#!/bin/sh
printf '%s\n' "$*" >>"$MIREVO_OPENED_CAPTURE"
SCRIPT
  chmod +x "$WINE_SESSION_TMP/bin/xdg-open"
  export PATH="$WINE_SESSION_TMP/bin:$PATH" MIREVO_OPENED_CAPTURE="$WINE_SESSION_TMP/opened"
  [ -f "$WINEPREFIX/system.reg" ] || echo "# making the wine prefix $WINEPREFIX (about 10 s)"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  "$WINE" wineboot -i </dev/null >/dev/null 2>&1 || true
  caller_local_app_data
  # A data folder in the prefix's own profile would only be used by mistake.
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Mirevo
}

windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
