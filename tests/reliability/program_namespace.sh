# Sourced by the tests that run the built program in a network namespace of
# their own (it serves the fixed port 8003):
#   . program_namespace.sh; enter_namespace "$0" "$@" TOOL...
# re-runs the calling script inside a new user and network namespace, or
# exits 77 (skipped) where that or a TOOL is missing. Inside it gives ROOT (a
# scratch folder, removed at exit) as the program's data folder root and
# working directory, DATA as its data folder, and `program_pid`, whose
# process is stopped at exit.
set -eu

enter_namespace() {
  script=$1 program=$2 where=${3:-}
  shift 3
  if [ "$where" != inside ]; then
    for tool in ip curl "$@"; do
      command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: no $tool"; exit 77; }
    done
    unshare -rn true 2>/dev/null || { echo "SKIP: network namespaces are not available here"; exit 77; }
    exec unshare -rn sh "$script" "$program" inside
  fi
  ip link set lo up
  unset DISPLAY WAYLAND_DISPLAY DATABASE_URL
  export BROWSER=true  # the browser opener's child does nothing
  ROOT=$(mktemp -d "${TMPDIR:-/tmp}/mirevo-program.XXXXXX")
  export LOCALAPPDATA="$ROOT/local"
  DATA="$LOCALAPPDATA/Mirevo"
  mkdir -p "$ROOT/cwd"
  cd "$ROOT/cwd"
  trap stop_all EXIT
}

STOPPED_AT_EXIT=""
# A process to stop at exit, and the children it started (strace's tracee).
stop_at_exit() { STOPPED_AT_EXIT="$STOPPED_AT_EXIT $1"; }

stop_all() {
  for pid in $STOPPED_AT_EXIT; do
    # shellcheck disable=SC2046 # one pid a word
    kill $(cat /proc/"$pid"/task/"$pid"/children 2>/dev/null) "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$ROOT"
}

# Waits up to 30 s for GET /health.
wait_for_health() {
  tries=0
  until curl -sf -o /dev/null http://127.0.0.1:8003/health; do
    tries=$((tries + 1))
    [ $tries -lt 150 ] || return 1
    sleep 0.2
  done
}
