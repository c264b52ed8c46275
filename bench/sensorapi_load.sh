#!/usr/bin/env bash
# bench/sensorapi_load.sh [build-dir] [seconds]: load test of the REST API of
# the running program with wrk (64 connections, 4 threads, a Bearer session):
# GET /tavrin/v1/info, /tavrin/v1/sensor/tag/list with 1,000 tags,
# /tavrin/v1/secret with 1,000 keys, /tavrin/v1/sensor/policy/list with 200
# policies, one policy's detail, /tavrin/v1/sensor/group/list with 50 groups
# (each naming a policy), the sensor catalogue with 10,000 registered sensors
# (a page of 100 and the whole list), the compact list /tavrin/v1/class/sensor/list,
# the exporter filter list with 500 filters, the bundle list with 500
# bundles, the download of one bundle of about 95 MiB, and of a registered
# sensor the sensor proxy's ".../api" index and an OPTIONS description
# (answered by the server without reaching the sensor), each side by side
# with nginx serving the same reply bytes as a file over the same TLS
# certificate, in the same run; then the time of one 50 MiB intel upload
# through the sensor path and the server's peak resident memory before and
# after it.
# Then, when the fleet program (tavrin_bench_sensorlink_scale --fleet) is in
# the build tree, the 10,000 registered sensors connect as simulated
# software sensors and, once each has been polled, go into the 50 groups
# (1,000 into the first, the rest spread over the other 49): the group list
# with "sensor_limit" 10 and with every member, beside nginx; a PUT giving the
# 1,000-member group another policy (its duration, which bounds the store's
# write-lock hold) with the group list's p99 while it runs; and the time from
# a PUT of a new global policy until 1,000 (then all) simulated sensors hold
# its value. FLEET_SENSORS (default all 10,000) connects fewer.
# Prints requests per second, p99 latency, transfer per second and the
# ratio. Needs wrk, nginx,
# openssl, curl and /usr/bin/python3; loopback only, bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
. "$top/bench/program_site.sh"
nginx_peer_prepare

# 1,000 tags and 1,000 secrets over one kept-alive connection.
$py - "$tport" "$token" "$work/first_policy" <<'PY'
import http.client, json, ssl, sys
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
for i in range(1000):
    for path, body in (("/tavrin/v1/sensor/tag", {"name": "tag-%04d" % i, "color-code": "#a0b1c2"}),
                       ("/tavrin/v1/secret", {"key": "bench.key.%04d" % i, "value": "v%d" % i})):
        conn.request("POST", path, json.dumps(body), h)
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            sys.exit("%s: %d" % (path, r.status))
# 200 policies with a few values each, 50 groups naming the first 50.
ids = []
for i in range(200):
    body = {"name": "bench policy %03d" % i, "description": "load test",
            "configuration": {"bro.notice.email": "ops%d@example.test" % i, "saml.idp1.name": "idp-%d" % i,
                              "authentication.ldap.bind_password": "pw-%d" % i}}
    conn.request("POST", "/tavrin/v1/sensor/policy", json.dumps(body), h)
    r = conn.getresponse()
    out = r.read()
    if r.status != 200:
        sys.exit("policy: %d %s" % (r.status, out))
    ids.append(json.loads(out)["id"])
for i in range(50):
    conn.request("POST", "/tavrin/v1/sensor/group", json.dumps({"name": "bench group %02d" % i, "policy.id": ids[i]}), h)
    r = conn.getresponse()
    out = r.read()
    if r.status != 200:
        sys.exit("group: %d %s" % (r.status, out))
open(sys.argv[3], "w").write(str(ids[0]))
open(sys.argv[3] + ".second", "w").write(str(ids[1]))
PY

# 10,000 registered sensors (their uids and pairing tokens kept for the
# fleet) and 500 exporter filters.
$py - "$tport" "$token" "$work/sensors" <<'PY'
import http.client, json, ssl, sys
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
bodies = [("/tavrin/v1/sensor/catalog", {"name": "sensor-%05d" % i, "provider": "TETHERED"}) for i in range(10000)]
bodies += [("/tavrin/v1/exporter/filter", {"name": "filter-%03d" % i, "value": {"op": "eq", "value": "dns-%d" % i}})
           for i in range(500)]
sensors = open(sys.argv[3], "w")
for path, body in bodies:
    conn.request("POST", path, json.dumps(body), h)
    r = conn.getresponse()
    out = r.read()
    if r.status != 200:
        sys.exit("%s: %d" % (path, r.status))
    if path.endswith("/catalog"):
        made = json.loads(out)
        sensors.write("%s %s\n" % (made["uid"], made["tethering_token"]))
PY

# 500 small bundles and one of about 95 MiB (incompressible), built here.
$py - "$tport" "$token" "$work/big_bundle" <<'PY'
import http.client, io, json, os, ssl, sys, tarfile
port, token = int(sys.argv[1]), sys.argv[2]
def bundle(extra=b""):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as t:
        for name, data in (("manifest.txt", b"[bundle]\nalpha = 1.0\n"),
                           ("alpha/zkg.meta", b"[package]\ndescription = alpha\n"), ("alpha/blob", extra)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()
def upload(name, data):
    b = "bench-b0undary"
    body = (("--%s\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n%s\r\n" % (b, name)).encode() +
            ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s.bundle\"\r\n\r\n" % (b, name)).encode() +
            data + ("\r\n--%s--\r\n" % b).encode())
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
    conn.request("PUT", "/tavrin/v1/sensor/bundle", body,
                 {"Authorization": "Bearer " + token, "Content-Type": "multipart/form-data; boundary=" + b})
    r = conn.getresponse()
    out = r.read()
    if r.status != 201:
        sys.exit("bundle %s: %d %s" % (name, r.status, out))
    return json.loads(out)["id"]
small = bundle()
for i in range(500):
    upload("bench-bundle-%03d" % i, small)
open(sys.argv[3], "w").write(str(upload("bench-big", bundle(os.urandom(95 << 20)))))
PY

# A registered software sensor whose API the proxy describes.
uid=$(curl -ks -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$base/sensor/catalog" \
  -d '{"name": "bench-sensor", "provider": "TETHERED"}' | $py -c 'import json,sys; print(json.load(sys.stdin)["uid"])')

threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))
declare -A file=([info]=/info [tags]=/sensor/tag/list [secrets]=/secret [policies]=/sensor/policy/list
                 [policy]=/sensor/policy/$(cat "$work/first_policy") [groups]=/sensor/group/list
                 [catalog100]="/sensor/catalog?limit=100" [catalog]=/sensor/catalog [compact]=/class/sensor/list
                 [filters]=/exporter/filter/list [bundles]=/sensor/bundle
                 [bundlefile]=/sensor/bundle/$(cat "$work/big_bundle")/file [index]=/sensor/instance/$uid/api
                 [options]=/sensor/instance/$uid/api/version)
names="info tags secrets policies policy groups catalog100 catalog compact filters bundles bundlefile index options"
declare -A method=()
for name in $names; do method[$name]=GET; done
method[options]=OPTIONS
for name in $names; do
  curl -ks -X "${method[$name]}" -H "Authorization: Bearer $token" "$base${file[$name]}" -o "$work/html/$name"
done
printf 'wrk.method = "OPTIONS"\n' >"$work/options.lua"
nginx_peer_start "$threads" /info

# wrk leaves a reply slower than its timeout out of the latencies (2 s by
# default, when every reply of the slow rows is slower): the rows wait long
# enough for a true p99.
wrk_timeout=${WRK_TIMEOUT:-60s}
run() {  # url [header [wrk script]] -> "rps p99 transfer errors"
  if [[ $# -gt 2 ]]; then
    wrk -t4 -c64 -d"${secs}s" --timeout "$wrk_timeout" --latency -s "$3" -H "$2" "$1" >"$work/wrk.out"
  elif [[ $# -gt 1 ]]; then
    wrk -t4 -c64 -d"${secs}s" --timeout "$wrk_timeout" --latency -H "$2" "$1" >"$work/wrk.out"
  else
    wrk -t4 -c64 -d"${secs}s" --timeout "$wrk_timeout" --latency "$1" >"$work/wrk.out"
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  xfer=$(awk '/^Transfer\/sec:/ {print $2}' "$work/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out")
  echo "$rps $p99 $xfer ${errs:+($errs)}"
}
printf '%-40s %14s %10s %12s\n' "server (64 connections, ${secs}s)" "requests/s" "p99" "transfer/s"
for name in $names; do
  script=()
  [[ ${method[$name]} == OPTIONS ]] && script=("$work/options.lua")
  read -r t_rps t_p99 t_x t_err <<<"$(run "$base${file[$name]}" "Authorization: Bearer $token" "${script[@]}")" || true
  read -r n_rps n_p99 n_x n_err <<<"$(run "https://127.0.0.1:$nport/$name")" || true
  printf '%-40s %14s %10s %12s %s\n' "tavrin ${method[$name]} ${file[$name]/$uid/<uid>}" "$t_rps" "$t_p99" "$t_x" "${t_err:-}"
  printf '%-40s %14s %10s %12s %s\n' "nginx, the same bytes ($(wc -c <"$work/html/$name") B)" "$n_rps" "$n_p99" "$n_x" "${n_err:-}"
  awk -v a="$t_rps" -v b="$n_rps" 'BEGIN { if (b > 0) printf "ratio tavrin/nginx: %.2f\n", a / b }'
done

# One 50 MiB intel upload through the sensor path: the multipart reader's
# temporary file streamed into the file store. The registered sensor has
# never reported its state, so the stored file ends in 503 (no metadata to
# set the value by); the time covers reading, hashing and storing it.
head -c $((50 << 20)) /dev/urandom >"$work/intel.dat"
hwm() { awk '/^VmHWM:/ {print $2, $3}' "/proc/$tpid/status"; }
before=$(hwm)
start=$(date +%s.%N)
code=$(curl -ks -o /dev/null -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" \
  -F "file=@$work/intel.dat" "$base/sensor/instance/$uid/api/bro/intel")
end=$(date +%s.%N)
awk -v a="$start" -v b="$end" -v c="$code" 'BEGIN { printf "intel upload, 50 MiB: %.2f s (status %s)\n", b - a, c }'
echo "server peak resident memory: before $before, after $(hwm)"

# ---- the registered sensors as simulated software sensors, in the groups
fleet_prog=$build/bench/tavrin_bench_sensorlink_scale
if [[ ! -x $fleet_prog ]]; then
  echo "groups with members: $fleet_prog is not built (target tavrin_bench_sensorlink_scale, a build with tests)"
  exit 0
fi
n_fleet=${FLEET_SENSORS:-10000}
head -n "$n_fleet" "$work/sensors" >"$work/fleet"
cut -d' ' -f2 "$work/fleet" >"$work/tokens"
coproc FLEET { "$fleet_prog" --fleet "wss://127.0.0.1:$lport/tavrin/v1/internal/softsensor/websocket" \
  "$work/tls/web.pem" "$work/tokens" 2>"$work/fleet.err"; }
fleet_in=${FLEET[1]}
fleet_out=${FLEET[0]}
t0=$(date +%s.%N)
read -r -t 3600 reply <&"$fleet_out" || { echo "the fleet did not start: $(tail -3 "$work/fleet.err")" >&2; exit 1; }
echo "fleet: $reply in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
# Each connected sensor is moved once it has been polled (the change
# refuses one whose first poll has not ended); 1,000 into the first group.
grep -F -f "$work/tokens.connected" "$work/fleet" >"$work/fleet.connected" || true
n_connected=$(wc -l <"$work/fleet.connected")
$py - "$tport" "$token" "$work/fleet.connected" "$work/group_ids" <<'PY'
import http.client, json, ssl, sys, time
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context(), timeout=600)
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
conn.request("GET", "/tavrin/v1/sensor/group/list?sensor_limit=0", headers=h)
# Group 0 is the unassigned sensors'.
groups = sorted(g["id"] for g in json.loads(conn.getresponse().read()) if g["id"] != 0)
open(sys.argv[4], "w").write(" ".join(str(g) for g in groups) + "\n")
uids = [line.split()[0] for line in open(sys.argv[3])]
first, rest = uids[:1000], uids[1000:]
plan = [(groups[0], first)] + [(groups[1 + i % (len(groups) - 1)], []) for i in range(len(groups) - 1)]
for i, uid in enumerate(rest):
    plan[1 + i % (len(groups) - 1)][1].append(uid)
start = time.time()
pending = [(g, u) for g, members in plan for u in members]
while pending and time.time() - start < 3600:
    left = []
    while pending:
        chunk, pending = pending[:200], pending[200:]
        conn.request("PUT", "/tavrin/v1/sensor/catalog", json.dumps([{"uid": u, "group.id": g} for g, u in chunk]), h)
        r = conn.getresponse()
        out = r.read()
        if r.status == 200:
            continue
        # The change stops at the first sensor whose first poll has not
        # ended and keeps the ones before it: that sensor waits for the
        # next round, the rest of the chunk goes again at once.
        at = next((k for k, (g, u) in enumerate(chunk) if u.encode() in out), None) if b"initial query" in out else None
        if at is None:
            sys.exit("grouping: %d %s" % (r.status, out[:300]))
        left.append(chunk[at])
        pending = chunk[at + 1:] + pending
    if left:
        time.sleep(5)
    pending = left
if pending:
    sys.exit("%d sensors were never polled, among them %s" % (len(pending), " ".join(u for g, u in pending[:5])))
print("grouped %d sensors in %d groups after %.0f s" % (len(uids), len(groups), time.time() - start))
PY
read -r -a group_ids <"$work/group_ids"
for name in members10 members; do
  q=$([[ $name == members10 ]] && echo "?sensor_limit=10" || echo "")
  curl -ks -H "Authorization: Bearer $token" "$base/sensor/group/list$q" -o "$work/html/$name"
  read -r t_rps t_p99 t_x t_err <<<"$(run "$base/sensor/group/list$q" "Authorization: Bearer $token")" || true
  read -r n_rps n_p99 n_x n_err <<<"$(run "https://127.0.0.1:$nport/$name")" || true
  printf '%-40s %14s %10s %12s %s\n' "tavrin GET /sensor/group/list$q" "$t_rps" "$t_p99" "$t_x" "${t_err:-}"
  printf '%-40s %14s %10s %12s %s\n' "nginx, the same bytes ($(wc -c <"$work/html/$name") B)" "$n_rps" "$n_p99" "$n_x" "${n_err:-}"
  awk -v a="$t_rps" -v b="$n_rps" 'BEGIN { if (b > 0) printf "ratio tavrin/nginx: %.2f\n", a / b }'
done

# The 1,000-member group takes the second bench policy while the group list
# is read.
# The reads run until the PUT has answered (wrk reports when interrupted).
wrk -t4 -c64 -d600s --timeout "$wrk_timeout" --latency -H "Authorization: Bearer $token" "$base/sensor/group/list?sensor_limit=10" \
  >"$work/wrk.during" &
wrk_pid=$!
sleep 1
put=$(curl -ks -o "$work/put.out" -w '%{http_code} %{time_total}' -X PUT -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' "$base/sensor/group/${group_ids[0]}" \
  -d "{\"policy.id\": $(cat "$work/first_policy.second")}")
kill -INT "$wrk_pid" 2>/dev/null || true
wait "$wrk_pid" || true
echo "PUT of the 1,000-member group's policy: HTTP ${put% *}, ${put#* } s (bounds its write-lock hold)"
echo "group list (sensor_limit 10) meanwhile: p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.during")," \
  "$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.during") requests/s"

# A new global policy until the simulated sensors hold its value.
global=$(curl -ks -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$base/sensor/policy" \
  -d '{"name": "bench global", "configuration": {"saml.idp1.name": "global-idp"}}' |
  $py -c 'import json,sys; print(json.load(sys.stdin)["id"])')
t0=$(date +%s.%N)
code=$(curl -ks -o /dev/null -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' "$base/super-group" -d "{\"policy.id\": $global}")
for want in 1000 "$n_connected"; do
  (( want > n_connected )) && continue
  [[ $want == "${waited:-}" ]] && continue
  waited=$want
  echo "wait saml.idp1.name global-idp $want 3600" >&"$fleet_in"
  read -r -t 3700 reply <&"$fleet_out" || reply="no answer"
  echo "global policy (PUT $code) until $want sensors applied it: $reply," \
    "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
done
exec {fleet_in}>&-
wait "$FLEET_PID" 2>/dev/null || true
