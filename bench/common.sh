# Shared by the benchmark scripts; sourced, never run on its own:
#   . "$(dirname "$0")/common.sh"; bench_init "$@"
# Every process started here is recorded and stopped on exit, and the temp
# folder is removed, whatever way the script ends.

HEALTH_BODY='{"ok":true,"product":"Mirevo","version":"1.1.0"}'
MIREVO_PORT=8003
WRK_LOAD='-t2 -c32 -d5s'

bench_init() {
  BUILD=$(cd "${1:-build}" 2>/dev/null && pwd) || {
    echo "benchmark: no build folder '${1:-build}'" >&2
    exit 1
  }
  TOOL=$BUILD/bench/bench_tool
  for program in "$TOOL" "$BUILD/bench/start_probe" "$BUILD/bench/blocking_server" "$BUILD/mirevo"; do
    [ -x "$program" ] || { echo "benchmark: $program is missing; build first" >&2; exit 1; }
  done
  for needed in wrk nginx curl ps; do
    command -v "$needed" >/dev/null 2>&1 || { echo "benchmark: $needed is not installed" >&2; exit 1; }
  done
  # shellcheck disable=SC2034 # read by the scripts that source this file
  CORES=$(nproc)
  PIDS=""
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/mirevo-bench.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
}

track() { PIDS="$PIDS $1"; }

# Forgotten once stopped, so a recycled pid is never signalled at exit.
untrack() {
  kept=""
  for pid in $PIDS; do [ "$pid" = "$1" ] || kept="$kept $pid"; done
  PIDS=$kept
}

# A zombie still answers kill -0, so ask ps for the state.
alive() {
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in Z*) return 1 ;; esac
  return 0
}

stop_process() {
  kill -TERM "$1" 2>/dev/null || true
  tries=0
  while alive "$1" && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if alive "$1"; then
    echo "benchmark: pid $1 ignored SIGTERM for 5 s; killed" >&2
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
  untrack "$1"
}

bench_cleanup() {
  for pid in $PIDS; do stop_process "$pid"; done
  rm -rf "$WORK"
}

fail() {
  echo "benchmark: $*" >&2
  exit 1
}

# start_nginx WORKERS: nginx serving HEALTH_BODY as application/json at
# /health from a static file, tuned as a fair opponent (no access log,
# open-file cache, unlimited keep-alive requests). Sets NGINX_PORT, NGINX_PID.
start_nginx() {
  dir=$WORK/nginx-$1
  mkdir -p "$dir/www" "$dir/tmp"
  printf '%s' "$HEALTH_BODY" > "$dir/www/health"
  user_line=""
  # As root, the workers would switch to "nobody", who cannot read the
  # private temp folder.
  [ "$(id -u)" -eq 0 ] && user_line="user root root;"
  NGINX_PORT=$("$TOOL" free-port)
  cat > "$dir/nginx.conf" <<EOF
$user_line
worker_processes $1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  open_file_cache max=16 inactive=60s;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { }
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    root $dir/www;
    location = /health { }
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" > "$dir/stdout.log" 2>&1 &
  NGINX_PID=$!
  track $NGINX_PID
  "$TOOL" wait-up "$NGINX_PORT" /health 10 || fail "nginx did not start: $(cat "$dir/error.log" "$dir/stdout.log")"
}

# start_mirevo: build/mirevo on port 8003 with a throwaway data folder and
# no database URL. Returns 1 (after saying so) when the port is taken.
start_mirevo() {
  if ! "$TOOL" wait-free $MIREVO_PORT 0; then
    echo "   port $MIREVO_PORT is in use by another program: build/mirevo not measured"
    return 1
  fi
  mkdir -p "$WORK/data"
  env -u DATABASE_URL LOCALAPPDATA="$WORK/data" BROWSER=true \
    "$BUILD/mirevo" > "$WORK/mirevo.log" 2>&1 < /dev/null &
  MIREVO_PID=$!
  track $MIREVO_PID
  "$TOOL" wait-up $MIREVO_PORT /health 10 || fail "build/mirevo did not answer /health: $(cat "$WORK/mirevo.log")"
}

# start_blocking_server ARGS...: bench/blocking_server on a port the system
# picks. Sets BLOCKING_PORT, BLOCKING_PID.
start_blocking_server() {
  rm -f "$WORK/blocking.port"
  "$BUILD/bench/blocking_server" "$@" --port-file "$WORK/blocking.port" > "$WORK/blocking.log" 2>&1 &
  BLOCKING_PID=$!
  track $BLOCKING_PID
  tries=0
  until [ -s "$WORK/blocking.port" ]; do
    [ $tries -lt 100 ] || fail "blocking_server did not start: $(cat "$WORK/blocking.log")"
    sleep 0.05
    tries=$((tries + 1))
  done
  # shellcheck disable=SC2034
  BLOCKING_PORT=$(cat "$WORK/blocking.port")
}

# check_health_reply PORT: the body and type must match what nginx serves,
# or the comparison would be of different replies.
check_health_reply() {
  body=$(curl -s "http://127.0.0.1:$1/health")
  type=$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$1/health")
  [ "$body" = "$HEALTH_BODY" ] || fail "port $1 answers /health with '$body', not '$HEALTH_BODY'"
  [ "$type" = "application/json" ] || fail "port $1 answers /health as '$type'"
}

# rps PORT [SECONDS]: req/s of one wrk run on /health.
rps() {
  load=$WRK_LOAD
  [ $# -gt 1 ] && load="-t2 -c32 -d$2s"
  # shellcheck disable=SC2086
  wrk $load "http://127.0.0.1:$1/health" > "$WORK/wrk.out" 2>&1 || fail "wrk failed: $(cat "$WORK/wrk.out")"
  "$TOOL" wrk-rps < "$WORK/wrk.out"
}

row() { printf '   %-32s %-16s %s\n' "$@"; }
