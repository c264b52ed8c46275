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
# Prints requests per second, p99 latency, transfer per second and the
# ratio. Needs wrk, nginx,
# openssl, curl and /usr/bin/python3; loopback only, bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
. "$top/bench/program_site.sh"
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "missing nginx" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
chmod 755 "$work"  # nginx workers drop to an unprivileged user
nport=$(free_port)
# nginx stops before the site goes.
trap '{ [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; }; sleep 0.3; cleanup' EXIT
mkdir -p "$work/html" "$work/tmp"
# nginx's workers read their copy of the key as an unprivileged user.
install -m 644 "$work/tls/web.key" "$work/nginx.key"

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
PY

# 10,000 registered sensors and 500 exporter filters.
$py - "$tport" "$token" <<'PY'
import http.client, json, ssl, sys
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
bodies = [("/tavrin/v1/sensor/catalog", {"name": "sensor-%05d" % i, "provider": "TETHERED"}) for i in range(10000)]
bodies += [("/tavrin/v1/exporter/filter", {"name": "filter-%03d" % i, "value": {"op": "eq", "value": "dns-%d" % i}})
           for i in range(500)]
for path, body in bodies:
    conn.request("POST", path, json.dumps(body), h)
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("%s: %d" % (path, r.status))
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
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/tls/web.pem;
    ssl_certificate_key $work/nginx.key;
    location / { root $work/html; default_type application/json; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work"
for i in $(seq 50); do
  curl -ks -o /dev/null "https://127.0.0.1:$nport/info" && break
  sleep 0.1
done

run() {  # url [header [wrk script]] -> "rps p99"
  if [[ $# -gt 2 ]]; then
    wrk -t4 -c64 -d"${secs}s" --latency -s "$3" -H "$2" "$1" >"$work/wrk.out"
  elif [[ $# -gt 1 ]]; then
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
