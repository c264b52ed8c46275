#!/usr/bin/env bash
# bench/usermgmt_self.sh [build-dir] [seconds] [cores]: the caller's own
# account on the running program (Release, pinned to `cores` CPUs, 2 by
# default), over TLS with real sessions:
#  1. 20 users changing their own passwords at once for `seconds` (each
#     change: two bcrypt comparisons and one new hash on the hashing pool):
#     changes per second, and GET /ping's p99 meanwhile (goal < 20 ms);
#  2. 50 enrolments of one user in a row (a key and 16 recovery codes, each
#     code hashed): p50 and p99 latency (goal p99 < 1.5 s);
#  3. PATCH /settings that switches multi-organisation mode off with 1,000
#     live sessions, which it expires: its latency, then every token tried.
# Needs wrk, openssl, curl, taskset and /usr/bin/python3; loopback only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
cores=${3:-2}
. "$top/bench/program_site.sh"

echo "== 1. 20 concurrent own password changes (${cores} cores, ${secs} s), GET /ping meanwhile"
wrk -t1 -c1 -d"${secs}s" --latency "https://127.0.0.1:$tport/ping" >"$work/ping.txt" &
ppid=$!
$py - "$tport" "$token" "$secs" <<'PY'
import http.client, json, ssl, sys, threading, time
port, token, secs = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ctx = ssl._create_unverified_context()
def call(conn, method, path, body, tok=None):
    h = {"Content-Type": "application/json"}
    if tok:
        h["Authorization"] = "Bearer " + tok
    conn.request(method, path, json.dumps(body), h)
    r = conn.getresponse()
    return r.status, r.read()
admin = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
sessions = []
for i in range(20):
    st, _ = call(admin, "POST", "/tavrin/v1/users", {"username": "p%02d" % i, "password": "Pass_word_a%d" % i}, token)
    assert st == 201, st
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    st, body = call(c, "POST", "/tavrin/v1/login", {"username": "p%02d" % i, "password": "Pass_word_a%d" % i})
    assert st == 200, st
    sessions.append((c, json.loads(body)["token"], i))
done, failed = [0], [0]
lock = threading.Lock()
def worker(c, tok, i):
    pw = ["Pass_word_a%d" % i, "Pass_word_b%d" % i]
    k, end = 0, time.monotonic() + secs
    while time.monotonic() < end:
        st, _ = call(c, "PUT", "/tavrin/v1/current/password-reset", {"cur_password": pw[k % 2], "password": pw[(k + 1) % 2]}, tok)
        with lock:
            if st == 200:
                done[0] += 1
            else:
                failed[0] += 1
        k += 1 if st == 200 else 0
threads = [threading.Thread(target=worker, args=s) for s in sessions]
start = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
took = time.monotonic() - start
print("password changes: %d in %.1f s = %.1f/s; refused: %d" % (done[0], took, done[0] / took, failed[0]))
PY
wait $ppid
echo "GET /ping meanwhile: p99 $(p99_ms "$work/ping.txt") ms (goal < 20)"

echo "== 2. 50 enrolments in a row"
$py - "$tport" "$token" <<'PY'
import http.client, json, ssl, sys, time
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
h = {"Authorization": "Bearer " + token}
times = []
for i in range(50):
    start = time.monotonic()
    conn.request("POST", "/tavrin/v1/current/2fa/enroll", None, h)
    r = conn.getresponse()
    body = json.loads(r.read())
    times.append(time.monotonic() - start)
    assert r.status == 200 and len(body["recovery_codes"]) == 16, r.status
times.sort()
print("enrolment: p50 %.0f ms, p99 %.0f ms (goal < 1500)" % (times[len(times) // 2] * 1000, times[int(len(times) * 0.99) - 1] * 1000))
PY

echo "== 3. PATCH /settings expiring 1,000 live sessions"
$py - "$tport" "$password" <<'PY'
import http.client, json, ssl, sys, time, concurrent.futures as cf
port, password = int(sys.argv[1]), sys.argv[2]
ctx = ssl._create_unverified_context()
def login(_):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    c.request("POST", "/tavrin/v1/login", json.dumps({"username": "bench", "password": password}), {"Content-Type": "application/json"})
    r = c.getresponse()
    body = r.read()
    assert r.status == 200, r.status
    return json.loads(body)["token"]
with cf.ThreadPoolExecutor(16) as ex:
    tokens = list(ex.map(login, range(1000)))
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
start = time.monotonic()
conn.request("PATCH", "/tavrin/v1/settings", json.dumps({"multiple_org.enable": False}),
             {"Authorization": "Bearer " + tokens[0], "Content-Type": "application/json"})
r = conn.getresponse()
r.read()
took = time.monotonic() - start
assert r.status == 200, r.status
def refused(t):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    c.request("GET", "/tavrin/v1/userinfo", None, {"Authorization": "Bearer " + t})
    r = c.getresponse()
    r.read()
    return r.status == 401
with cf.ThreadPoolExecutor(16) as ex:
    n = sum(ex.map(refused, tokens))
print("PATCH with 1,000 sessions: %.0f ms; tokens refused after: %d of %d" % (took * 1000, n, len(tokens)))
PY
