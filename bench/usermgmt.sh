#!/usr/bin/env bash
# bench/usermgmt.sh [build-dir] [seconds] [cores]: user management on the
# running program (Release, pinned to `cores` CPUs, 2 by default), over TLS
# with a real session:
#  1. GET /tavrin/v1/users with 10,000 users (made as users of an outside
#     provider, so seeding costs no bcrypt): p99 latency and reply MB/s;
#  2. POST /tavrin/v1/users from 50 connections, each a new local user (one
#     bcrypt hash each): users per second, and GET /ping's p99 meanwhile;
#  3. a role held by 1,000 logged-in users changed once: the change's
#     latency, then every one of the 1,000 tokens tried (all must be refused).
# Needs wrk, openssl, curl, taskset and /usr/bin/python3; loopback only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
cores=${3:-2}
. "$top/bench/program_site.sh"

echo "== 1. GET /users with 10,000 users, one client (${cores} cores, ${secs} s)"
$py - "$tport" "$token" <<'PY'
import http.client, json, ssl, sys
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
for i in range(10000 - 1):
    conn.request("POST", "/tavrin/v1/users", json.dumps({"username": "u%05d" % i, "authenticator": "ldap"}), h)
    r = conn.getresponse()
    r.read()
    if r.status != 201:
        sys.exit("seeding user %d: %d" % (i, r.status))
PY
count=$(curl -ksS "$base/users" -H "Authorization: Bearer $token" | $py -c 'import json,sys; print(len(json.load(sys.stdin)))' ||
  echo "unreadable (reply cut)")
wrk -t1 -c1 -d"${secs}s" --latency -H "Authorization: Bearer $token" "$base/users" >"$work/list.txt"
echo "users listed: $count; p99 $(p99_ms "$work/list.txt") ms (goal < 250); $(awk '/Transfer\/sec/ {print $2}' "$work/list.txt")/s; $(awk '/Requests\/sec/ {print $2}' "$work/list.txt") requests/s"

echo "== 2. POST /users from 50 connections, GET /ping meanwhile"
cat >"$work/create.lua" <<'LUA'
local n = 0
local threads = 0
function setup(thread) threads = threads + 1; thread:set("tid", threads) end
function init(args) wrk.headers["Content-Type"] = "application/json" end
request = function()
  n = n + 1
  local body = string.format('{"username":"c%d_%d","password":"Create-pw-%d"}', tid, n, n)
  return wrk.format("POST", nil, nil, body)
end
LUA
wrk -t1 -c1 -d"${secs}s" --latency "https://127.0.0.1:$tport/ping" >"$work/ping.txt" &
ppid=$!
wrk -t4 -c50 -d"${secs}s" --latency -s "$work/create.lua" -H "Authorization: Bearer $token" "$base/users" >"$work/create.txt"
wait $ppid
total=$(awk '/requests in/ {print $1}' "$work/create.txt")
refused=$(awk '/Non-2xx/ {print $5}' "$work/create.txt")
made=$((total - ${refused:-0}))
echo "users created: $made in ${secs} s = $($py -c "print(round($made / $secs, 1))") users/s; refused while busy (503): ${refused:-0}"
echo "GET /ping meanwhile: p99 $(p99_ms "$work/ping.txt") ms (goal < 20)"

echo "== 3. A role change held by 1,000 logged-in users"
$py - "$tport" "$token" "$work/tokens.txt" <<'PY'
import http.client, json, ssl, sys, time, concurrent.futures as cf
port, token, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl._create_unverified_context()
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
def call(conn, method, path, body=None, headers=h):
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = conn.getresponse()
    return r.status, r.read()
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
st, _ = call(conn, "POST", "/tavrin/v1/roles", {"name": "held", "permission_actions": "list_user_roles"})
assert st == 200, st
st, body = call(conn, "GET", "/tavrin/v1/roles")
role = [r["id"] for r in json.loads(body)["roles"] if r["name"] == "held"][0]
def make(i):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    while True:  # a busy server asks to try again shortly
        st, _ = call(c, "POST", "/tavrin/v1/users", {"username": "h%04d" % i, "password": "Held-pw-%d" % i, "roles": [{"id": role}]})
        if st != 503:
            break
        time.sleep(1)
    assert st == 201, st
    st, body = call(c, "POST", "/tavrin/v1/login", {"username": "h%04d" % i, "password": "Held-pw-%d" % i}, {"Content-Type": "application/json"})
    assert st == 200, st
    return json.loads(body)["token"]
with cf.ThreadPoolExecutor(16) as ex:
    tokens = list(ex.map(make, range(1000)))
start = time.monotonic()
st, _ = call(conn, "PUT", "/tavrin/v1/roles/%d" % role, {"permission_actions": "list_user_roles,list_tags"})
took = time.monotonic() - start
assert st == 200, st
def refused(t):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    st, _ = call(c, "GET", "/tavrin/v1/roles", None, {"Authorization": "Bearer " + t})
    return st == 401
with cf.ThreadPoolExecutor(16) as ex:
    n = sum(ex.map(refused, tokens))
print("role change: %.0f ms (goal < 1000); tokens refused after: %d of %d" % (took * 1000, n, len(tokens)))
PY
