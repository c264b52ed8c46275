#!/usr/bin/env bash
# bench/graphql_program.sh [build-dir] [seconds] [cores]: the GraphQL
# endpoint of the running program under wrk (keep-alive, 16 connections, 2
# threads): POST "/graph/query" `hello` over TLS with the session cookie
# "__Host-Authorization" and the CSRF pair a browser sends, so every request
# passes the whole session chain, the audit middleware and the public
# schema's handler. Beside it, the in-process endpoint of
# bench/graphql_exec.sh (the same handler over the root text alone, plain
# HTTP, no session) when its program is in the same build tree, so the two
# figures come from one build type. Loopback only, bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
cores=${3:-}
source "$top/bench/program_site.sh"

# The CSRF pair of a browser session: the cookie the public settings set,
# echoed in the header.
csrf=$(curl -ksS -D - -o /dev/null "$base/settings/public" |
  $py -c 'import re,sys; m = re.search(r"csrftoken=([^;\s]+)", sys.stdin.read()); print(m.group(1) if m else "")')
[[ -n $csrf ]] || { echo "no CSRF cookie from the public settings" >&2; exit 1; }
url=https://127.0.0.1:$tport/graph/query
cookie="__Host-Authorization=\"Bearer $token\"; csrftoken=$csrf"
reply=$(curl -ksS "$url" -H 'Content-Type: application/json' -H "Cookie: $cookie" -H "X-CSRFToken: $csrf" \
  -d '{"query":"{ hello { message } }"}')
[[ $reply == '{"data":{"hello":{"message":"hello, bench"}}}' ]] || { echo "unexpected reply: $reply" >&2; exit 1; }

cat >"$work/hello.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"query":"{ hello { message } }"}'
LUA
run() {  # url [headers...] -> "rps p50 p99 errors"
  local u=$1
  shift
  wrk -t2 -c16 -d"${secs}s" --latency -s "$work/hello.lua" "$@" "$u" >"$work/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out" | tr '\n' ' ')
  echo "$rps $p50 $p99 ${errs}"
}
printf '%-58s %12s %10s %10s\n' "hello (16 connections, ${secs}s)" "requests/s" "p50" "p99"
read -r rps p50 p99 errs <<<"$(run "$url" -H "Cookie: $cookie" -H "X-CSRFToken: $csrf")" || true
printf '%-58s %12s %10s %10s %s\n' "running program, TLS, session chain and audit" "$rps" "$p50" "$p99" "${errs:-}"

exec_prog=$build/bench/tavrin_bench_graphql_exec
if [[ -x $exec_prog ]]; then
  eport=$(free_port)
  "$exec_prog" --serve "127.0.0.1:$eport" 4 >"$work/exec.log" 2>&1 &
  epid=$!
  eurl=http://127.0.0.1:$eport/graph/query
  for _ in $(seq 100); do
    curl -fs -H 'Content-Type: application/json' -d '{"query":"{ hello { message } }"}' "$eurl" >/dev/null && break
    sleep 0.1
  done
  read -r rps p50 p99 errs <<<"$(run "$eurl")" || true
  kill "$epid" 2>/dev/null || true
  wait "$epid" 2>/dev/null || true
  printf '%-58s %12s %10s %10s %s\n' "in-process endpoint (graphql_exec.sh), plain HTTP" "$rps" "$p50" "$p99" "${errs:-}"
else
  echo "in-process endpoint: $exec_prog is not built (target tavrin_bench_graphql_exec)"
fi
