#!/bin/sh
# mirevo.exe from outside, under wine, as a restaurant's Windows PC runs it:
# the routes, the files it writes (CR LF), the data folder from LOCALAPPDATA,
# DPAPI-protected tokens, the running-copy check, the port message, TLS
# checked against the Windows certificate store, and the stop.
# Runs inside a network namespace of its own (tests/windows/run.sh makes it):
# wine's sockets belong to wineserver, so the session is started here, never
# joined from outside.
# Usage: blackbox.sh PKG FAKE_SQUARE_MAIN PORT_HOLDER
# Prints "ok - ...", "not ok - ..." and "skip - ..." lines.
set -u
PKG=$1
FAKE=$2
HOLDER=$3
HERE=$(cd "$(dirname "$0")" && pwd)
URL=http://127.0.0.1:8003
PORT_TEXT="Mirevo could not start because port 8003 is already being used by another program."
ACCESS_TOKEN=$(sed -n 's/.*"access_token": *"\([^"]*\)".*/\1/p' \
  "$HERE/../data/square/oauth-token-authorization-code.json")
REFRESH_TOKEN=$(sed -n 's/.*"refresh_token": *"\([^"]*\)".*/\1/p' \
  "$HERE/../data/square/oauth-token-authorization-code.json")

TMP=$(mktemp -d)
WINE_SESSION_TMP=$TMP
# shellcheck source=tests/windows/wine_session.sh
. "$HERE/wine_session.sh"

ok() { printf 'ok - %s\n' "$*"; }
not_ok() { printf 'not ok - %s\n' "$*"; }
skip() { printf 'skip - %s\n' "$*"; }

OTHERS=""
cleanup() {
  for pid in $OTHERS; do kill "$pid" 2>/dev/null; done
  end_wine_session
  [ -z "${XVFB:-}" ] || kill "$XVFB" 2>/dev/null
  [ -n "${KEEP_TMP:-}" ] || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

started=$(date +%s)
# A display of its own: without one wine makes no window, so the program's
# icon (and with it its clean stop at the session's end) would be missing.
Xvfb -displayfd 3 -nolisten tcp 3>"$TMP/xvfb.display" >/dev/null 2>&1 &
XVFB=$!
i=0
while [ ! -s "$TMP/xvfb.display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$TMP/xvfb.display" ] || { not_ok "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 "$TMP/xvfb.display")"
# A prefix of this run's own: what an earlier run left in one (an installed
# program, registry values, a session's windows) never reaches this one.
start_wine_session "$TMP/wineprefix"
# MessageBoxW's arguments are traced under +relay: that is how the port
# message is read.
"$WINE" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d user32.MessageBoxW /f \
  </dev/null >/dev/null 2>&1
echo "# wine session ready in $(($(date +%s) - started)) s"

# A copy of the package whose page differs from the checkout's, so the page
# served shows that the program found its own folder.
cp -R "$PKG" "$TMP/pkg"
echo "<p>packaged page</p>" >"$TMP/pkg/frontend/dist-commercial/index-commercial.html"
EXE=$TMP/pkg/mirevo.exe

# The caller's settings are never the program's.
CLEAN="-u DATABASE_URL -u FRONTEND_URL -u SQUARE_ACCESS_TOKEN -u SQUARE_LOCATION_ID -u SQUARE_ENVIRONMENT
  -u SQUARE_APPLICATION_ID -u SQUARE_SANDBOX_BASE_URL -u SQUARE_PRODUCTION_BASE_URL"
# start NAME VAR=VALUE...: the program in the background in folder NAME, its
# data folder NAME/local/Mirevo; PID is the program's own process.
start() {
  folder $1; shift
  # shellcheck disable=SC2086 # the options of env
  env $CLEAN LOCALAPPDATA="$LOCAL" "$@" sh -c 'cd "$0" && exec "$1" "$2" >out 2>err </dev/null' \
    "$FOLDER" "$WINE" "$EXE" &
  PID=$!
}
# run NAME VAR=VALUE...: the same in the foreground; sets RC.
run() {
  folder $1; shift
  # shellcheck disable=SC2086
  env $CLEAN LOCALAPPDATA="$LOCAL" "$@" sh -c 'cd "$0" && exec timeout 60 "$1" "$2" >out 2>err </dev/null' \
    "$FOLDER" "$WINE" "$EXE"
  RC=$?
}
folder() {
  FOLDER=$TMP/$1
  mkdir -p "$FOLDER/local"
  LOCAL=$(windows_path "$FOLDER/local")
}
# A zombie still answers kill -0.
ended() {
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  case $state in Z*) return 0 ;; esac
  return 1
}
# stop_hard: wine ends the program outright on SIGTERM.
stop_hard() {
  kill "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
  return 0
}
# end_session_stops: ends the Windows session and waits up to 20 s for the
# program PID to end; true when it did, with its status in STOP_RC.
end_session_stops() {
  "$WINE" wineboot --end-session </dev/null >/dev/null 2>&1 &
  ender=$!
  if wait_until 20 ended "$PID"; then
    wait "$PID"
    STOP_RC=$?
    wait "$ender" 2>/dev/null
    return 0
  fi
  wait "$ender" 2>/dev/null
  return 1
}
healthy() { curl -fsS --noproxy '*' --max-time 2 "$URL/health" 2>/dev/null | grep -q '"product":"Mirevo"'; }
# wait_until SECONDS COMMAND...: true once COMMAND is; a deadline, since a
# check under wine can itself take a while.
wait_until() {
  deadline=$(($(date +%s) + $1)); shift
  while ! "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
lines() { if [ -f "$1" ]; then wc -l <"$1" | tr -d ' '; else echo 0; fi; }

# call METHOD PATH [BODY]: sets STATUS and BODY (and HEADERS).
call() {
  if [ $# -ge 3 ]; then
    STATUS=$(curl -s --noproxy '*' --max-time 30 -X "$1" -H 'Content-Type: application/json' --data-binary "$3" \
      -D "$TMP/headers" -o "$TMP/body" -w '%{http_code}' "$URL$2")
  else
    STATUS=$(curl -s --noproxy '*' --max-time 30 -X "$1" -D "$TMP/headers" -o "$TMP/body" -w '%{http_code}' "$URL$2")
  fi
  BODY=$(cat "$TMP/body")
  HEADERS=$(tr -d '\r' <"$TMP/headers")
}
# json EXPRESSION: of the last reply's body, `v` being the parsed value.
json() {
  node -e 'const v = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const r = new Function("v", "return (" + process.argv[1] + ");")(v);
    console.log(typeof r === "string" ? r : JSON.stringify(r));' "$1" <"$TMP/body" 2>/dev/null
}
# Every line break of a text file is CR LF, and there is at least one.
crlf_lines() {
  [ -s "$1" ] || return 1
  last_lf=0
  [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" = 0a ] && last_lf=1
  awk -v last_lf=$last_lf '{ if (NR > 1 && prev !~ /\r$/) bad = 1; prev = $0 }
    END { if (last_lf && prev !~ /\r$/) bad = 1; exit bad || NR < 2 }' "$1"
}

# start_fake NAME [--tls CERT_FILE]: the Square fake on a port it picks;
# sets FAKE_PORT.
start_fake() {
  name=$1; shift
  "$FAKE" "$@" >"$TMP/$name.port" 2>"$TMP/$name.err" &
  OTHERS="$OTHERS $!"
  wait_until 10 [ -s "$TMP/$name.port" ] || { not_ok "the Square fake did not start: $(cat "$TMP/$name.err")"; exit 1; }
  FAKE_PORT=$(head -n 1 "$TMP/$name.port")
}
start_fake plain
PLAIN=http://127.0.0.1:$FAKE_PORT
# The fake's orders carry fixed dates; the browser tests' relay moves them
# to now, or the listing's age limit would drop them all.
node --input-type=module -e '
  const { startRelay } = await import(process.argv[1]);
  const relay = await startRelay({ upstreamPort: Number(process.argv[2]) });
  console.log(relay.url);' "$HERE/../browser/support/relay.js" "$FAKE_PORT" >"$TMP/relay.url" 2>&1 &
OTHERS="$OTHERS $!"
wait_until 10 [ -s "$TMP/relay.url" ] || { not_ok "the relay did not start: $(cat "$TMP/relay.url")"; exit 1; }
RELAY=$(head -n 1 "$TMP/relay.url")
set -- SQUARE_SANDBOX_BASE_URL="$RELAY" SQUARE_ACCESS_TOKEN=tok SQUARE_LOCATION_ID=L1

# A fresh start: /health, the data folder, the browser opened once.
t0=$(date +%s%N)
start main "$@"
MAIN=$PID
if wait_until 30 healthy; then
  ok "/health answers 200 as Mirevo ($((($(date +%s%N) - t0) / 1000000)) ms from exec)"
else
  not_ok "no /health answer within 30 s: $(cat "$TMP/main/err")"
  exit 1
fi
DATA=$TMP/main/local/Mirevo
if [ -f "$DATA/kds.db" ]; then
  ok "the data folder is LOCALAPPDATA given as a Windows path ($(windows_path "$TMP/main/local")\\Mirevo)"
else
  not_ok "no kds.db in the LOCALAPPDATA folder; found: $(find "$TMP/main" -name kds.db)"
fi
# Once the browser is opened, a second open within a second would show.
if wait_until 15 [ -s "$TMP/opened" ] && sleep 1 && [ "$(lines "$TMP/opened")" -eq 1 ]; then
  ok "a fresh start opens the browser once ($(cat "$TMP/opened"))"
else
  not_ok "a fresh start opened the browser $(lines "$TMP/opened") times"
fi

# The front end from the program's own folder.
call GET /
if [ "$STATUS" = 200 ] && [ "$BODY" = "<p>packaged page</p>" ]; then
  ok "GET / serves the page beside mirevo.exe"
else
  not_ok "GET / answered $STATUS: $(echo "$BODY" | head -c 200)"
fi
if curl -fsS --noproxy '*' "$URL/assets/app.js" | cmp -s - "$PKG/frontend/dist-commercial/assets/app.js"; then
  ok "GET /assets/app.js serves the packaged file byte for byte"
else
  not_ok "GET /assets/app.js differs from the packaged file"
fi
# A vendored library sits a folder deeper, in a folder named by its version.
VENDORED=$(cd "$PKG/frontend/dist-commercial/assets" && ls vendor/uplot-*/uPlot.iife.min.js 2>/dev/null | head -n 1)
if [ -n "$VENDORED" ] && curl -fsS --noproxy '*' "$URL/assets/$VENDORED" |
    cmp -s - "$PKG/frontend/dist-commercial/assets/$VENDORED"; then
  ok "GET /assets/$VENDORED serves the packaged chart library byte for byte"
else
  not_ok "the packaged chart library (${VENDORED:-none packaged}) is not served as packaged"
fi
call GET "/reports?from=2027-01-01&to=2027-01-03"
if [ "$STATUS" = 200 ] && [ "$BODY" = "<p>packaged page</p>" ]; then
  ok "GET /reports serves the page beside mirevo.exe"
else
  not_ok "GET /reports answered $STATUS: $(echo "$BODY" | head -c 200)"
fi

# Where a tablet opens the kitchen: the PC's private addresses (the
# namespace's second address among them, when run.sh gave it one) and
# NAME.local, for this machine only.
call GET /pairing/addresses
if [ "$STATUS" = 200 ] && [ "$(json 'v.ok === true && v.port === 8003 &&
      v.addresses.every((a) => /^(10\.|192\.168\.|172\.(1[6-9]|2[0-9]|3[01])\.)/.test(a)) &&
      JSON.stringify(v.urls) === JSON.stringify([...v.addresses, ...(v.host_name ? [v.host_name] : [])].map((a) => "http://" + a + ":8003"))')" = true ] &&
   { [ -z "${MIREVO_SECOND_ADDRESS:-}" ] || [ "$(json "v.addresses.includes('$MIREVO_SECOND_ADDRESS')")" = true ]; }; then
  ok "GET /pairing/addresses gives the private addresses for a tablet: $(json 'v.urls.join(" ")')"
else
  not_ok "GET /pairing/addresses answered $STATUS: $(echo "$BODY" | head -c 300)"
fi
if [ -n "${MIREVO_SECOND_ADDRESS:-}" ]; then
  tablet_status=$(curl -s --noproxy '*' --max-time 10 -o /dev/null -w '%{http_code}' "http://$MIREVO_SECOND_ADDRESS:8003/pairing/addresses")
  if [ "$tablet_status" = 401 ]; then
    ok "GET /pairing/addresses from an unpaired tablet is refused (401)"
  else
    not_ok "GET /pairing/addresses from an unpaired tablet answered $tablet_status"
  fi
else
  skip "GET /pairing/addresses from a tablet: no second address in this namespace"
fi

# With no application ID built in or set, Connect explains what to do on a
# page of the app.
call GET /square/connect
if [ "$STATUS" = 400 ] && echo "$BODY" | grep -q 'href="/assets/app.css"' && echo "$BODY" | grep -q 'SQUARE_ACCESS_TOKEN'; then
  ok "GET /square/connect without an application ID explains what to do, in the app's style"
else
  not_ok "GET /square/connect without an application ID answered $STATUS: $(echo "$BODY" | head -c 200)"
fi

# The settings round trip, and the settings file in CR LF.
SETTINGS='{"brand":"Joe","title":"Grill","primary_color":"#000000","accent_color":"#FFFFFF"}'
EXPECTED='{"ok":true,"brand":"Joe","title":"Grill","primary_color":"#000000","accent_color":"#FFFFFF"}'
call PUT /kds-settings "$SETTINGS"
put_status=$STATUS put_body=$BODY
call GET /kds-settings
if [ "$put_status" = 200 ] && [ "$put_body" = "$EXPECTED" ] && [ "$STATUS" = 200 ] && [ "$BODY" = "$EXPECTED" ]; then
  ok "PUT then GET /kds-settings give back the settings"
else
  not_ok "settings round trip: PUT $put_status $put_body; GET $STATUS $BODY"
fi
if crlf_lines "$DATA/kds_settings.json"; then
  ok "kds_settings.json is written with CR LF line ends"
else
  not_ok "kds_settings.json line ends: $(od -c "$DATA/kds_settings.json" 2>&1 | head -n 3)"
fi

# The listing against the Square fake, a bump, and the state file in CR LF.
call GET /kds/orders
first=""
if [ "$STATUS" = 200 ] && [ "$(json 'v.orders.length > 0')" = true ]; then
  first=$(json 'v.orders[0].id')
  ok "GET /kds/orders lists the fake's orders ($(json 'v.orders.length') orders)"
else
  not_ok "GET /kds/orders answered $STATUS: $(echo "$BODY" | head -c 300)"
fi
if [ -n "$first" ]; then
  call POST /kds/complete "{\"order_id\":\"$first\"}"
  complete_status=$STATUS
  call GET /kds/orders
  if [ "$complete_status" = 200 ] &&
    [ "$(json "v.orders.find((o) => o.id === '$first').kds_status")" = completed ]; then
    ok "POST /kds/complete bumps $first and the next listing shows it completed"
  else
    not_ok "the bump: POST $complete_status, then $(json "v.orders.find((o) => o.id === '$first')")"
  fi
  if crlf_lines "$DATA/kds_square_state.json"; then
    ok "kds_square_state.json is written with CR LF line ends"
  else
    not_ok "kds_square_state.json line ends: $(od -c "$DATA/kds_square_state.json" 2>&1 | head -n 3)"
  fi
fi

# The kitchen's record: the bump is in kds.db, and the reports answer; the
# CSV's header line ends in CR LF, as on every platform (RFC 4180).
if [ -n "$first" ]; then
  recorded=$(sqlite3 "$DATA/kds.db" "SELECT count(*) FROM kds_events WHERE kind = 'completed'" 2>&1)
  call GET '/kds/reports/summary?group=hour'
  summary_status=$STATUS summary_ok=$(json 'v.ok && Array.isArray(v.groups) && typeof v.utc_offset_minutes')
  call GET /kds/reports/live
  live_status=$STATUS live_window=$(json 'v.window_minutes')
  call GET /kds/reports/tickets.csv
  cp "$TMP/body" "$TMP/tickets.csv"
  if [ "${recorded:-0}" -ge 1 ] 2>/dev/null && [ "$summary_status" = 200 ] && [ "$summary_ok" = number ] &&
    [ "$live_status" = 200 ] && [ "$live_window" = 60 ] && [ "$STATUS" = 200 ] &&
    [ "$(head -c 8 "$TMP/tickets.csv")" = order_id ] &&
    [ "$(head -n 1 "$TMP/tickets.csv" | od -An -tx1 | tr -d ' \n' | tail -c 4)" = 0d0a ]; then
    ok "the bump is in the record ($recorded completions); the reports answer, the CSV header in CR LF"
  else
    not_ok "record: $recorded completions; summary $summary_status ($summary_ok), live $live_status ($live_window), csv $STATUS $(od -c "$TMP/tickets.csv" | head -n 2)"
  fi
fi

# The stations: the document saved in CR LF, the tickets routed, a station's finish.
if [ -n "$first" ]; then
  call PUT /kds/stations '{"stations":[{"id":"grill","name":"Grill","rules":[{"match":"name","value":"*"}]}]}'
  put_status=$STATUS
  call GET /kds/stations
  if [ "$put_status" = 200 ] && [ "$STATUS" = 200 ] && [ "$(json 'v.stations[0].id')" = grill ] &&
    crlf_lines "$DATA/kds_stations.json"; then
    ok "PUT then GET /kds/stations give back the stations; kds_stations.json is written with CR LF line ends"
  else
    not_ok "stations: PUT $put_status, GET $STATUS $BODY; file: $(od -c "$DATA/kds_stations.json" 2>&1 | head -n 3)"
  fi
  call GET /kds/orders
  call POST /kds/station-done "{\"order_id\":\"$first\",\"station_id\":\"grill\",\"status\":\"completed\"}"
  done_status=$STATUS done_items=$(json 'v.item_ids.length')
  call GET /kds/orders
  ticket="v.orders.find((o) => o.id === '$first')"
  if [ "$done_status" = 200 ] && [ "${done_items:-0}" -gt 0 ] &&
    [ "$(json "$ticket.stations[0].done === $ticket.stations[0].total")" = true ]; then
    ok "POST /kds/station-done finishes grill's $done_items lines of $first and the listing shows it"
  else
    not_ok "station-done: $done_status ($done_items lines), then $(json "$ticket.stations")"
  fi
fi

# Telling Square an order is ready: the setting's round trip, a refused
# value, and its file in CR LF; off again for the rows after.
call PUT /kds/square-sync '{"mark_ready":true,"grace_seconds":0}'
put_status=$STATUS put_body=$BODY
call PUT /kds/square-sync '{"grace_seconds":61}'
refused=$STATUS
call GET /kds/square-sync
if [ "$put_status" = 200 ] && [ "$refused" = 422 ] && [ "$STATUS" = 200 ] &&
  [ "$(json 'v.mark_ready === true && v.grace_seconds === 0 && v.complete_on_handoff === true')" = true ] &&
  crlf_lines "$DATA/kds_square_sync.json"; then
  ok "PUT then GET /kds/square-sync give back the setting; kds_square_sync.json is written with CR LF line ends"
else
  not_ok "square-sync: PUT $put_status $put_body, 61 gave $refused, GET $STATUS $BODY; file: $(od -c "$DATA/kds_square_sync.json" 2>&1 | head -n 3)"
fi
call PUT /kds/square-sync '{"mark_ready":false}'

# The pickup screen: its setting saved in CR LF, a handoff kept in the state
# file, and the board without the name handed over.
if [ -n "$first" ]; then
  call PUT /kds/pickup-settings '{"ready_minutes":15}'
  put_status=$STATUS put_body=$BODY
  call GET /kds/pickup-settings
  if [ "$put_status" = 200 ] && [ "$put_body" = '{"ready_minutes":15}' ] && [ "$BODY" = "$put_body" ] &&
    crlf_lines "$DATA/kds_pickup.json"; then
    ok "PUT then GET /kds/pickup-settings give back the minutes; kds_pickup.json is written with CR LF line ends"
  else
    not_ok "pickup settings: PUT $put_status $put_body, GET $STATUS $BODY; file: $(od -c "$DATA/kds_pickup.json" 2>&1 | head -n 3)"
  fi
  call POST /kds/handoff "{\"order_id\":\"$first\"}"
  handoff_status=$STATUS handed=$(json 'v.handed_off_at')
  call GET /kds/pickup
  case $handed in *Z) handed_ok=1 ;; *) handed_ok=0 ;; esac
  if [ "$handoff_status" = 200 ] && [ "$handed_ok" = 1 ] && [ "$STATUS" = 200 ] &&
    [ "$(json "v.ready.some((e) => e.id === '$first')")" = false ] &&
    grep -q "\"handed_off_at\": \"$handed\"" "$DATA/kds_square_state.json" &&
    crlf_lines "$DATA/kds_square_state.json"; then
    ok "POST /kds/handoff keeps $first's handoff in the state file (CR LF) and GET /kds/pickup leaves it out"
  else
    not_ok "handoff: POST $handoff_status ($handed), GET /kds/pickup $STATUS $(echo "$BODY" | head -c 300)"
  fi
fi

# A second start while one serves: the browser once more, status 0.
before=$(lines "$TMP/opened")
run second "$@"
rc=$RC
# The desktop gets the URL from a process of its own, maybe after the copy has
# ended: waited for, then a second to show a second open.
wait_until 15 [ "$(lines "$TMP/opened")" -gt "$before" ] && sleep 1
added=$(($(lines "$TMP/opened") - before))
last=$(tail -n 1 "$TMP/opened")
case $last in "$URL" | "$URL/") url_ok=1 ;; *) url_ok=0 ;; esac
if [ $rc -eq 0 ] && [ $added -eq 1 ] && [ $url_ok -eq 1 ] && healthy; then
  ok "a second start opens $last once and ends with status 0; the first copy still serves"
else
  not_ok "a second start: status $rc, browser opened $added times (last: $last)"
fi

# The stop. Wine ends the program outright on SIGTERM; the clean way is the
# program's own quit path, which the end of the session (WM_QUERYENDSESSION,
# WM_ENDSESSION) reaches.
PID=$MAIN
if end_session_stops; then
  rc=$STOP_RC
  if [ $rc -eq 0 ] && [ ! -e "$DATA/kds.db-wal" ]; then
    ok "the end of the session stops the program cleanly: status 0, no kds.db-wal left"
  else
    not_ok "after the end of the session: status $rc, left: $(ls "$DATA" | tr '\n' ' ')"
  fi
else
  not_ok "a clean stop: the program did not end when the Windows session ended; stopped outright"
  stop_hard
fi
caller_local_app_data

# The port message, with a foreign program on port 8003.
"$HOLDER" 0.0.0.0 8003 silent >"$TMP/holder.out" 2>&1 &
holder=$!
OTHERS="$OTHERS $holder"
wait_until 5 grep -q ready "$TMP/holder.out"
before=$(lines "$TMP/opened")
# With a display the box waits to be closed: taskkill (without /f) closes it
# as its OK button would. The program logs the text just before it makes the
# box, and a taskkill that comes before the box finds no window to close: so
# it is asked again until the program has ended.
start port "$@" WINEDEBUG=+relay
PORT_LOG=$TMP/port/local/Mirevo/mirevo.log
wait_until 60 grep -qF "error: $PORT_TEXT" "$PORT_LOG"
logged=$(grep -cF "error: $PORT_TEXT" "$PORT_LOG" 2>/dev/null)
closes=0
rc=timeout
while [ $closes -lt 15 ]; do
  "$WINE" taskkill /im mirevo.exe </dev/null >/dev/null 2>&1
  closes=$((closes + 1))
  if wait_until 2 ended "$PID"; then
    wait "$PID"
    rc=$?
    break
  fi
done
[ "$rc" != timeout ] || stop_hard
kill "$holder"
wait "$holder" 2>/dev/null
shown=$(sed -n 's/.*Call user32\.MessageBoxW([^,]*,[^ ]* L"\([^"]*\)".*/\1/p' "$TMP/port/err" | head -n 1)
if [ "$rc" = 1 ] && [ "${logged:-0}" -ge 1 ] && [ "$shown" = "$PORT_TEXT" ] &&
   [ "$(lines "$TMP/opened")" -eq "$before" ]; then
  ok "a foreign program on port 8003: the message box and mirevo.log say \"$PORT_TEXT\", status 1, no browser"
else
  not_ok "a foreign program on port 8003: status $rc, logged ${logged:-0} times, box \"$shown\", browser opened $(($(lines "$TMP/opened") - before)) times"
fi

# Connecting a Square account: the tokens are stored DPAPI-protected.
start oauth SQUARE_ENVIRONMENT=sandbox SQUARE_APPLICATION_ID=sq0idp-test SQUARE_SANDBOX_BASE_URL="$PLAIN" \
  SQUARE_PRODUCTION_BASE_URL="$PLAIN"
wait_until 30 healthy || not_ok "the OAuth copy did not answer"
call GET /square/connect
state=$(echo "$HEADERS" | sed -n 's/^[Ll]ocation: .*[?&]state=\([^&]*\).*/\1/p')
connect_status=$STATUS
call GET "/square/oauth/callback?code=code-1&state=$state"
callback_status=$STATUS
call GET /kds/orders
listing_status=$STATUS
stop_hard
DB=$TMP/oauth/local/Mirevo/kds.db
stored=$(sqlite3 "$DB" "SELECT access_token || ' ' || refresh_token FROM square_connections" 2>&1)
clear=$(cat "$DB" "$DB-wal" 2>/dev/null | grep -c -a -e "$ACCESS_TOKEN" -e "$REFRESH_TOKEN")
case $stored in
  "dpapi1:"*" dpapi1:"*) protected=1 ;;
  *) protected=0 ;;
esac
if [ "$connect_status" = 307 ] && [ "$callback_status" = 307 ] && [ $protected -eq 1 ] && [ "$clear" -eq 0 ] &&
  [ "$listing_status" = 200 ]; then
  ok "an OAuth connect stores both tokens DPAPI-protected (dpapi1:...), nowhere in clear, and the listing uses them"
else
  not_ok "OAuth: connect $connect_status, callback $callback_status, listing $listing_status, stored '$(echo "$stored" | cut -c1-40)...', clear copies $clear"
fi

# TLS: the fake's self-signed certificate is refused...
start_fake tls --tls "$TMP/fake-cert.pem"
TLS=https://127.0.0.1:$FAKE_PORT
start tls SQUARE_SANDBOX_BASE_URL="$TLS" SQUARE_ACCESS_TOKEN=tok SQUARE_LOCATION_ID=L1
wait_until 30 healthy || not_ok "the TLS copy did not answer"
call GET /kds/orders
stop_hard
if [ "$STATUS" = 502 ] && echo "$BODY" | grep -q certificate; then
  ok "a Square with a self-signed certificate is refused: 502, $(json v.detail)"
else
  not_ok "a Square with a self-signed certificate: $STATUS $(echo "$BODY" | head -c 300)"
fi
# ...and the same certificate verifies once the certificate store that
# wine's crypt32 fills from the host (/etc/ssl/certs) holds it: the
# Windows store decides, as on Windows.
# Only in a mount namespace of this run's own (run.sh says so).
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$TMP/fake-cert.pem" >"$TMP/bundle.crt" 2>/dev/null
if [ "${MIREVO_PRIVATE_MOUNTS:-}" = 1 ] && mount --bind "$TMP/bundle.crt" "$bundle" 2>/dev/null; then
  start trusted SQUARE_SANDBOX_BASE_URL="$TLS" SQUARE_ACCESS_TOKEN=tok SQUARE_LOCATION_ID=L1
  wait_until 30 healthy || not_ok "the trusted-TLS copy did not answer"
  call GET /kds/orders
  stop_hard
  umount "$bundle"
  if [ "$STATUS" = 200 ]; then
    ok "the same certificate in the Windows certificate store (as wine fills it) verifies: 200"
  else
    not_ok "with the certificate in the store: $STATUS $(echo "$BODY" | head -c 300)"
  fi
else
  skip "the certificate store check: no mount namespace of this run's own to add the certificate in"
fi
# The installer with the real program: a silent install, a start from the
# installed folder, and a silent uninstall that keeps the data folder.
if SETUP_OUT=$(sh "$HERE/../../scripts/package-windows" "$PKG" "$TMP/dist" 2>"$TMP/package.err"); then
  SETUP=$(echo "$SETUP_OUT" | grep 'Mirevo-Setup-.*\.exe$' | head -n 1)
  WUSER=$(id -un)
  INSTDIR=$WINEPREFIX/drive_c/users/$WUSER/AppData/Local/Programs/Mirevo
  WIN_INSTDIR="C:\\users\\$WUSER\\AppData\\Local\\Programs\\Mirevo"
  "$WINE" "$SETUP" /S /STARTUP=0 </dev/null >/dev/null 2>&1
  if [ -f "$INSTDIR/mirevo.exe" ] && [ -f "$INSTDIR/frontend/dist-commercial/index-commercial.html" ]; then
    ok "the installer's silent install puts mirevo.exe and its front end in %LOCALAPPDATA%\\Programs\\Mirevo"
  else
    not_ok "the silent install: $(ls "$INSTDIR" 2>&1 | tr '\n' ' ')"
  fi
  caller_local_app_data
  PACKAGED_EXE=$EXE
  EXE=$INSTDIR/mirevo.exe
  start installed
  EXE=$PACKAGED_EXE
  INSTALLED=$PID
  INSTALLED_DATA=$TMP/installed/local/Mirevo
  if wait_until 30 healthy && call GET / && cmp -s "$TMP/body" "$INSTDIR/frontend/dist-commercial/index-commercial.html"; then
    ok "the installed program starts from its folder and serves its own front end"
  else
    not_ok "the installed program: /health or / failed ($STATUS)"
  fi
  PID=$INSTALLED
  end_session_stops || stop_hard
  caller_local_app_data
  "$WINE" "$WIN_INSTDIR\\uninstall.exe" /S </dev/null >/dev/null 2>&1
  wait_until 20 [ ! -e "$INSTDIR/mirevo.exe" ]
  if [ ! -e "$INSTDIR/mirevo.exe" ] && [ -f "$INSTALLED_DATA/kds.db" ] && [ -f "$INSTALLED_DATA/mirevo.log" ]; then
    ok "the silent uninstall removes the program and keeps the data folder"
  else
    not_ok "the silent uninstall: program $( [ -e "$INSTDIR/mirevo.exe" ] && echo left || echo gone), data: $(ls "$INSTALLED_DATA" 2>&1 | tr '\n' ' ')"
  fi
else
  not_ok "the installer could not be made: $(cat "$TMP/package.err")"
fi
exit 0
