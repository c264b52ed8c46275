#!/usr/bin/env bash
# bench/oauth2.sh [build-dir] [seconds] [cores]: the OAuth2 authorisation
# server on the running program (Release, pinned to `cores` CPUs, 2 by
# default), over TLS:
#  1. authorise plus exchange (GET /oauth2/authorize with the user's session,
#     then POST /oauth2/token with the code, the secret and the S256
#     verifier) from 8 client processes: flows per second (goal >= 500) and
#     the p99 of one flow;
#  2. GET /tavrin/v1/info with an OAuth2 access token against the same with
#     a web session's token, two rounds each, the better kept (the host's
#     other load moves single runs): the latency ratio (goal <= 1.5x);
#  3. the token store with 100,000 live grants, in process
#     (tavrin_bench_oauth2): its memory (goal <= 150 MB) and one trim pass.
# Needs wrk, openssl, curl, taskset and /usr/bin/python3; loopback only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
cores=${3:-2}
store_bench=$build/bench/tavrin_bench_oauth2
if [[ ! -x $store_bench ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 4 --target tavrin_bench_oauth2 >/dev/null
fi
. "$top/bench/program_site.sh"
client=$(curl -ks "$base/oauth2/clients" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"name": "bench", "domain": "example.com"}')
client_id=$(echo "$client" | $py -c 'import json,sys; print(json.load(sys.stdin)["id"])')
client_secret=$(echo "$client" | $py -c 'import json,sys; print(json.load(sys.stdin)["secret"])')

avg_ms() { awk '$1 == "Latency" && $2 ~ /^[0-9]/ { v = $2; if (v ~ /us$/) { sub("us", "", v); v /= 1000 } else if (v ~ /ms$/) { sub("ms", "", v) } else if (v ~ /s$/) { sub("s", "", v); v *= 1000 }; print v }' "$1"; }

echo "== 1. authorise plus exchange (${cores} cores, ${secs} s, 8 client processes)"
access=$($py - "$tport" "$token" "$client_id" "$client_secret" "$secs" <<'PY'
import base64, hashlib, http.client, json, multiprocessing as mp, os, ssl, sys, time, urllib.parse
port, token, cid, secret, secs = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
def flows(_):
    ctx = ssl._create_unverified_context()
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    verifier = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    q = urllib.parse.urlencode({"response_type": "code", "client_id": cid, "scope": "all",
                                "code_challenge": challenge, "code_challenge_method": "S256"})
    auth = {"Authorization": "Bearer " + token}
    basic = {"Authorization": "Basic " + base64.b64encode(f"{cid}:{secret}".encode()).decode(),
             "Content-Type": "application/x-www-form-urlencoded"}
    took, last, end = [], "", time.monotonic() + secs
    while time.monotonic() < end:
        start = time.monotonic()
        conn.request("GET", "/tavrin/v1/oauth2/authorize?" + q, headers=auth)
        r = conn.getresponse(); r.read()
        if r.status != 302: sys.exit("authorize: %d" % r.status)
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(r.getheader("Location")).query)["code"][0]
        body = urllib.parse.urlencode({"grant_type": "authorization_code", "code": code, "code_verifier": verifier})
        conn.request("POST", "/tavrin/v1/oauth2/token", body, basic)
        r = conn.getresponse(); reply = r.read()
        if r.status != 200: sys.exit("token: %d" % r.status)
        took.append(time.monotonic() - start)
        last = json.loads(reply)["access_token"]
    return took, last
with mp.Pool(8) as pool:
    results = pool.map(flows, range(8))
took = sorted(t for r in results for t in r[0])
p99 = took[int(len(took) * 0.99) - 1] * 1000
print("flows: %d in %.0f s = %.0f flows/s (goal >= 500); p99 of one flow %.1f ms" %
      (len(took), secs, len(took) / secs, p99), file=sys.stderr)
print(results[0][1])
PY
)

echo "== 2. GET /info: OAuth2 access token against a web session (two rounds of ${secs} s each, the better of each kept)"
for round in 1 2; do
  wrk -t2 -c4 -d"${secs}s" --latency -H "Authorization: Bearer $token" "$base/info" >"$work/web$round.txt"
  wrk -t2 -c4 -d"${secs}s" --latency -H "Authorization: Bearer $access" "$base/info" >"$work/oauth2$round.txt"
done
best() { for f in "$@"; do echo "$(avg_ms "$f") $f"; done | sort -n | head -1 | cut -d' ' -f2; }
web=$(best "$work/web1.txt" "$work/web2.txt")
oauth=$(best "$work/oauth21.txt" "$work/oauth22.txt")
codes=$(awk '/Non-2xx/ {print $4}' "$oauth")
echo "web session: avg $(avg_ms "$web") ms, p99 $(p99_ms "$web") ms, $(awk '/Requests\/sec/ {print $2}' "$web") requests/s"
echo "OAuth2 token: avg $(avg_ms "$oauth") ms, p99 $(p99_ms "$oauth") ms, $(awk '/Requests\/sec/ {print $2}' "$oauth") requests/s${codes:+; non-2xx: $codes}"
echo "ratio (OAuth2 / web session): avg $($py -c "print(round($(avg_ms "$oauth") / $(avg_ms "$web"), 2))")x, p99 $($py -c "print(round($(p99_ms "$oauth") / $(p99_ms "$web"), 2))")x (goal <= 1.5)"

echo "== 3. the token store with 100,000 live grants"
taskset -c "0-$last" "$store_bench" --benchmark_counters_tabular=true 2>/dev/null
