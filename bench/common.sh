# Shared by the benchmark scripts; sourced, never run on its own:
#   . "$(dirname "$0")/common.sh"; bench_init "$@"
# Every process started here is recorded and stopped on exit, and the temp
# folder is removed, whatever way the script ends.

HEALTH_BODY='{"ok":true,"product":"Mirevo","version":"1.1.0"}'
MIREVO_PORT=8003
WRK_LOAD='-t2 -c32 -d5s'

bench_init() {
  BUILD=$(cd "${1:-build/release}" 2>/dev/null && pwd) || {
    echo "benchmark: no build folder '${1:-build/release}'" >&2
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

# start_mirevo: mirevo on port 8003 with a throwaway data folder and
# no database URL. Returns 1 (after saying so) when the port is taken.
start_mirevo() {
  if ! "$TOOL" wait-free $MIREVO_PORT 0; then
    echo "   port $MIREVO_PORT is in use by another program: mirevo not measured"
    return 1
  fi
  mkdir -p "$WORK/data"
  env -u DATABASE_URL LOCALAPPDATA="$WORK/data" BROWSER=true \
    "$BUILD/mirevo" > "$WORK/mirevo.log" 2>&1 < /dev/null &
  MIREVO_PID=$!
  track $MIREVO_PID
  "$TOOL" wait-up $MIREVO_PORT /health 10 || fail "mirevo did not answer /health: $(cat "$WORK/mirevo.log")"
}

# wait_for_file FILE WHAT LOG: until FILE is non-empty (5 s), else fail
# with LOG's content.
wait_for_file() {
  tries=0
  until [ -s "$1" ]; do
    [ $tries -lt 100 ] || fail "$2 did not start: $(cat "$3")"
    sleep 0.05
    tries=$((tries + 1))
  done
}

# start_blocking_server ARGS...: bench/blocking_server on a port the system
# picks. Sets BLOCKING_PORT, BLOCKING_PID.
start_blocking_server() {
  rm -f "$WORK/blocking.port"
  "$BUILD/bench/blocking_server" "$@" --port-file "$WORK/blocking.port" > "$WORK/blocking.log" 2>&1 &
  BLOCKING_PID=$!
  track $BLOCKING_PID
  wait_for_file "$WORK/blocking.port" blocking_server "$WORK/blocking.log"
  # shellcheck disable=SC2034
  BLOCKING_PORT=$(cat "$WORK/blocking.port")
}

# start_kds_fake DELAY_MS [tiny]: bench/kds_orders_bench's Square fake (50
# young orders, or with "tiny" 8 MiB of tiny ones; the search answered after
# DELAY_MS) on a port the system picks, and the settings mirevo reads for
# its Square calls pointed at it.
# Sets FAKE_PORT, FAKE_PID, FAKE_STATS.
start_kds_fake() {
  helper=$BUILD/bench/kds_orders_bench
  [ -x "$helper" ] || fail "$helper is missing; build first"
  rm -f "$WORK/fake.port"
  FAKE_STATS=$WORK/fake.stats
  "$helper" fake "$WORK/fake.port" "$FAKE_STATS" "$1" "${2:-}" > "$WORK/fake.log" 2>&1 &
  FAKE_PID=$!
  track $FAKE_PID
  wait_for_file "$WORK/fake.port" "the fake" "$WORK/fake.log"
  wait_for_file "$FAKE_STATS" "the fake" "$WORK/fake.log"
  FAKE_PORT=$(cat "$WORK/fake.port")
  SQUARE_SANDBOX_BASE_URL=http://127.0.0.1:$FAKE_PORT
  SQUARE_ACCESS_TOKEN=bench-token
  SQUARE_LOCATION_ID=L1
  export SQUARE_SANDBOX_BASE_URL SQUARE_ACCESS_TOKEN SQUARE_LOCATION_ID
  unset SQUARE_ENVIRONMENT SQUARE_PRODUCTION_BASE_URL 2>/dev/null || true
}

# fake_stat searches|connections: the kds fake's running count.
fake_stat() {
  awk -v key="$1" '{ for (i = 1; i < NF; i++) if ($i == key) print $(i + 1) }' "$FAKE_STATS"
}

# health_latency_row PORT LOAD LABEL: one wrk run on /health, a table row.
# Leaves the row's p99 in LAST_P99.
health_latency_row() {
  # shellcheck disable=SC2086
  wrk --latency $2 "http://127.0.0.1:$1/health" > "$WORK/wrk.out" 2>&1 \
    || fail "wrk failed: $(cat "$WORK/wrk.out")"
  # shellcheck disable=SC2046 # three figures, split on purpose
  set -- "$3" $("$TOOL" wrk-latency < "$WORK/wrk.out") "$("$TOOL" wrk-rps < "$WORK/wrk.out")"
  LAST_P99=$3
  printf '   %-28s %9s %9s %9s %10s   %s\n' "$1" "$2" "$3" "$4" "$5" \
    "target p99 < 5 ms: $("$TOOL" verdict "$3" lt 5)"
}

# saturated_health TITLE: /health latency with the pool idle, then while
# SLOW_COUNT requests to SLOW_PATH hold the workers. The caller sets PORT,
# TARGET, WORKERS, SLOW_PATH, SLOW_COUNT, HOLD_LIMIT (seconds the holder
# waits), BUSY_LABEL and BUSY_OF (its denominator), REPORT_FIGURE (the
# report row of the saturated p99), and defines busy_workers (slow requests
# that have reached a worker so far).
saturated_health() {
  load='-t1 -c4 -d5s'
  echo "== GET /health latency with $1 ($CORES cores; wrk --latency $load)"
  echo "   $TARGET; $SLOW_COUNT slow requests"
  printf '   %-28s %9s %9s %9s %10s\n' "" "p50 ms" "p99 ms" "max ms" "req/s"
  health_latency_row "$PORT" "$load" "pool idle"
  idle_p99=$LAST_P99

  "$TOOL" hold "$PORT" "$SLOW_PATH" "$SLOW_COUNT" "$HOLD_LIMIT" > "$WORK/hold.out" 2>&1 &
  holder=$!
  track $holder
  tries=0
  until [ "$(busy_workers)" -ge "$WORKERS" ] 2>/dev/null; do
    [ $tries -lt 100 ] || fail "the pool did not fill: $(busy_workers) of $WORKERS busy; $(cat "$WORK/hold.out")"
    sleep 0.05
    tries=$((tries + 1))
  done
  health_latency_row "$PORT" "$load" "pool saturated"
  busy_after=$(busy_workers)
  report "$REPORT_FIGURE" "$LAST_P99 ms (pool idle: $idle_p99 ms; $busy_after of $BUSY_OF busy)" \
    "< 5 ms" "$("$TOOL" verdict "$LAST_P99" lt 5)"

  wait $holder || true
  untrack $holder
  echo "   slow requests: $(tail -n 1 "$WORK/hold.out")"
  echo "   $BUSY_LABEL: $busy_after of $BUSY_OF"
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

# run_driver DRIVER [VAR=VALUE...]: a fault test's driver (tests/DRIVER of
# the build) run on build/mirevo with the settings given, its figures in
# $FIGURES; a failed run fails the benchmark. figure_value NAME reads one.
run_driver() {
  driver=$BUILD/tests/$1
  shift
  [ -x "$driver" ] || fail "$driver is missing; build with the tests"
  "$TOOL" wait-free "$MIREVO_PORT" 0 || fail "port $MIREVO_PORT is in use by another program"
  FIGURES=$WORK/figures.txt
  env MIREVO_PROGRAM="$BUILD/mirevo" MIREVO_FIGURES_FILE="$FIGURES" "$@" "$driver" > "$WORK/driver.log" 2>&1 ||
    fail "the run of $(basename "$driver") failed: $(tail -n 20 "$WORK/driver.log")"
  [ -s "$FIGURES" ] || fail "$(basename "$driver") gave no figures (skipped?): $(tail -n 5 "$WORK/driver.log")"
}
figure_value() { awk -v k="$1" '$1 == k { v = $2 } END { printf "%.4g", v }' "$FIGURES"; }

# report FIGURE VALUE TARGET VERDICT: one line of the benchmark report, also
# appended to BENCH_REPORT_FILE when scripts/run-benchmarks sets it (TARGET
# and VERDICT are "-" for a figure without a target). FIGURE names the row
# and stays fixed.
report() {
  line=$(printf 'REPORT|%s|%s|%s|%s' "$1" "$2" "$3" "$4")
  printf '%s\n' "$line"
  if [ -n "${BENCH_REPORT_FILE:-}" ]; then printf '%s\n' "$line" >> "$BENCH_REPORT_FILE"; fi
}
