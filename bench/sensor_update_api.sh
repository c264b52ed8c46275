#!/usr/bin/env bash
# bench/sensor_update_api.sh [build-dir] [seconds]: the sensor-update routes
# of the running program over 5,000 recorded sensors (none linked, each
# with an update available):
# - POST /tavrin/v1/sensor-update/trigger with all 5,000 uids, then the
#   cancel: each request's latency (curl) and how long its write kept a
#   second writer of the store waiting, five rounds;
# - GET /tavrin/v1/sensor-update/status (5,000 records): wrk with 64
#   connections, requests/s, p99 and reply MB/s; then the same while a
#   second writer changes a record every half second, and while it writes
#   only a column the list does not show;
# - GET /tavrin/v1/timezones side by side with nginx serving the same reply
#   bytes over the same TLS certificate, on the same pinned CPUs:
#   requests/s and the ratio.
# Needs wrk, nginx, sqlite3, openssl, curl and /usr/bin/python3; loopback
# only, bounded in time. The build directory's program is used as it is
# (a Debug tree gives Debug figures).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
cores=${cores-2}  # the server on two CPUs unless told otherwise
. "$top/bench/program_site.sh"
for p in sqlite3 wrk; do command -v $p >/dev/null || { echo "missing $p" >&2; exit 1; }; done
nginx_peer_prepare

# 5,000 sensors of the tenant "shared" in the global group, each with an
# update available, written beside the running server as a second writer.
n=5000
store=$work/data/sensor-catalog
{
  echo "BEGIN;"
  for i in $(seq -f '%05g' 1 $n); do
    echo "INSERT INTO Sensor (UID, Name, GroupID, ImageUpdateStatus) SELECT 'bench-$i', 'bench-$i', MIN(ID), 3 FROM SensorGroup;"
    echo "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'sensor', CAST(ID AS TEXT), 'shared' FROM Sensor WHERE UID = 'bench-$i';"
    echo "INSERT INTO SensorUpdate (UID, UpdateStatus) VALUES ('bench-$i', 3);"
  done
  echo "COMMIT;"
} | sqlite3 -cmd '.timeout 30000' "$store"
$py -c "import json; print(json.dumps(['bench-%05d' % i for i in range(1, $n + 1)]))" >"$work/uids.json"

# How long the server's write transaction keeps the store to itself during
# one request: a second writer beside it asks for the store's write lock
# every millisecond and the longest wait is printed. The server takes its
# store-wide write lock just before that transaction and lets it go just
# after, so this is that lock's hold (its few microseconds of set-up aside).
writer_waits() {  # runs until $work/stop exists, then prints the longest wait in ms
  $py - "$store" "$work/stop" <<'PY'
import os, sqlite3, sys, time
# No busy handler: its growing sleeps would round the wait up by as much
# as 100 ms. A refused try starts a wait, the next granted one ends it.
db = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
longest, since = 0.0, None
while not os.path.exists(sys.argv[2]):
    try:
        db.execute("BEGIN IMMEDIATE")
    except sqlite3.OperationalError:
        if since is None:
            since = time.monotonic()
        time.sleep(0.0005)
        continue
    if since is not None:
        longest, since = max(longest, time.monotonic() - since), None
    db.execute("ROLLBACK")
    time.sleep(0.001)
print("%.1f" % (longest * 1000))
PY
}
timed() {  # method -> "code seconds longest-writer-wait-ms"
  rm -f "$work/stop"
  writer_waits >"$work/waits" &
  local probe=$!
  sleep 0.2
  local r
  r=$(curl -ks -o "$work/reply" -w '%{http_code} %{time_total}' "${auth[@]}" -X "$1" --data-binary @"$work/uids.json" \
    "$base/sensor-update/trigger")
  touch "$work/stop"
  wait "$probe"
  echo "$r $(cat "$work/waits")"
}

auth=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json')
echo "trigger and cancel of $n sensors (status, seconds per request, longest wait of a second writer in ms)"
for round in 1 2 3 4 5; do
  t=$(timed POST)
  c=$(timed DELETE)
  echo "round $round: trigger $t, cancel $c"
done
pending=$(sqlite3 -cmd '.timeout 30000' "$store" "SELECT count(*) FROM Sensor WHERE ImageUpdateTrigger != 0")
echo "marks left after the last cancel: $pending"

threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))
curl -ks -H "Authorization: Bearer $token" "$base/timezones" -o "$work/html/timezones"
status_bytes=$(curl -ks -H "Authorization: Bearer $token" "$base/sensor-update/status" | wc -c)
for i in 1 2 3; do
  echo "one GET /sensor-update/status alone: $(curl -ks -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" \
    "$base/sensor-update/status") s"
done
# The same right after another writer changed a record: the list read and
# encoded again (the difference to the kept reply above).
for i in 1 2 3; do
  sqlite3 -cmd '.timeout 30000' "$store" \
    "UPDATE SensorUpdate SET Message = 'alone ' || abs(random()) WHERE UID = 'bench-00002'" >/dev/null
  echo "one GET /sensor-update/status after a change: $(curl -ks -o /dev/null -w '%{time_total}' \
    -H "Authorization: Bearer $token" "$base/sensor-update/status") s"
done
# nginx on the server's CPUs with one worker each, so that the ratio
# compares the two on the same cores.
nginx_peer_start "${cores:-$threads}" /timezones pin

run() {  # url [header] -> "rps p99 transfer"
  if [[ $# -gt 1 ]]; then
    wrk -t4 -c64 -d"${secs}s" --latency -H "$2" "$1" >"$work/wrk.out"
  else
    wrk -t4 -c64 -d"${secs}s" --latency "$1" >"$work/wrk.out"
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  xfer=$(awk '/^Transfer\/sec:/ {print $2}' "$work/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out")
  echo "$rps $p99 $xfer ${errs:+($errs)}"
}
printf '%-46s %12s %10s %12s\n' "64 connections, ${secs}s" "requests/s" "p99" "transfer/s"
read -r rps p99 xfer err <<<"$(run "$base/sensor-update/status" "Authorization: Bearer $token")" || true
printf '%-46s %12s %10s %12s %s\n' "tavrin GET /sensor-update/status ($status_bytes B)" "$rps" "$p99" "$xfer" "${err:-}"
# The same while another writer of the file commits every half second: a
# change the list shows (a record's message), then one it does not (the
# sensor's last ping, as a poll writes it).
beside() {  # statement: runs it every 0.5 s until $work/stop exists
  rm -f "$work/stop"
  while [[ ! -e $work/stop ]]; do
    sqlite3 -cmd '.timeout 30000' "$store" "$1" >/dev/null
    sleep 0.5
  done
}
for w in "record:UPDATE SensorUpdate SET Message = 'bench ' || abs(random()) WHERE UID = 'bench-00001'" \
  "ping:UPDATE Sensor SET LastPingAt = CURRENT_TIMESTAMP WHERE UID = 'bench-00001'"; do
  beside "${w#*:}" &
  writer=$!
  read -r rps p99 xfer err <<<"$(run "$base/sensor-update/status" "Authorization: Bearer $token")" || true
  touch "$work/stop"
  wait "$writer"
  printf '%-46s %12s %10s %12s %s\n' "  the same, a ${w%%:*} written every 0.5 s" "$rps" "$p99" "$xfer" "${err:-}"
done
read -r t_rps t_p99 t_xfer t_err <<<"$(run "$base/timezones" "Authorization: Bearer $token")" || true
read -r n_rps n_p99 n_xfer n_err <<<"$(run "https://127.0.0.1:$nport/timezones")" || true
printf '%-46s %12s %10s %12s %s\n' "tavrin GET /timezones" "$t_rps" "$t_p99" "$t_xfer" "${t_err:-}"
printf '%-46s %12s %10s %12s %s\n' "nginx, the same bytes ($(wc -c <"$work/html/timezones") B)" "$n_rps" "$n_p99" \
  "$n_xfer" "${n_err:-}"
awk -v a="$t_rps" -v b="$n_rps" 'BEGIN { if (b > 0) printf "ratio tavrin/nginx: %.2f\n", a / b }'
