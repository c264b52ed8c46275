#!/usr/bin/env bash
# bench/graphql_exec.sh [build-dir] [seconds]: load test of the GraphQL
# endpoint with wrk (keep-alive, 16 connections, 2 threads) on 127.0.0.1:
# `hello` with the query cache warm (one text) and cold (a new text every
# request), the standard introspection query, and a listing of 10,000 rows
# of ten scalar fields; then the in-process Google Benchmark of the same, and
# graphql-js (tools/graphql-oracle, when installed) executing the same
# listing, printed beside ours. Needs wrk (Debian package wrk); loopback only,
# bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
prog=$build/bench/tavrin_bench_graphql_exec
if [[ ! -x $prog ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${TAVRIN_JOBS:-4}" --target tavrin_bench_graphql_exec >/dev/null
fi
command -v wrk >/dev/null || { echo "missing wrk" >&2; exit 1; }
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() {
  [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$prog" --serve "127.0.0.1:$port" 4 >"$work/server.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$port/graph/query"
for _ in $(seq 100); do
  curl -fs -H 'Content-Type: application/json' -d '{"query":"{ hello { message } }"}' "$url" >/dev/null && break
  sleep 0.1
done

# A wrk script posting one JSON body; with "cold", every request a new text
# (the alias names wrk's thread too: each thread counts on its own).
script() {  # name query-json-string cold
  cat >"$work/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
local q = $2
request = function()
  local text = q
  if "$3" == "cold" then
    n = n + 1
    text = string.gsub(q, "{ hello", "{ c" .. tid .. "_" .. n .. ": hello", 1)
  end
  return wrk.format(nil, nil, nil, '{"query":' .. string.format("%q", text):gsub("\\\\\n", "\\\\n") .. '}')
end
LUA
}
introspection=$(python3 - "$top" <<'PY'
import re, sys, json
src = open(sys.argv[1] + "/src/lib/graphql/introspection.cpp").read()
q = re.search(r'R"\((.*?)\)";', src, re.S).group(1)
print(json.dumps(" ".join(q.split())))
PY
)
script warm '"{ hello { message } }"' warm
script cold '"{ hello { message } }"' cold
script intro "$introspection" warm
script list '"{ rows { id name size enabled ratio kind owner created count note } }"' warm

run() {  # name [connections] -> "rps p50 p99"
  wrk -t2 -c"${2:-16}" -d"${secs}s" --latency -s "$work/$1.lua" "$url" >"$work/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out" | tr '\n' ' ')
  echo "$rps $p50 $p99 ${errs}"
}
printf '%-40s %12s %10s %10s\n' "request (16 connections, ${secs}s)" "requests/s" "p50" "p99"
for name in warm cold intro list; do
  conns=16
  [[ $name == list ]] && conns=4
  read -r rps p50 p99 errs <<<"$(run $name $conns)" || true
  case $name in
    warm) label="hello, query cache warm" ;;
    cold) label="hello, query cache cold" ;;
    intro) label="standard introspection query" ;;
    list) label="10,000 rows x 10 fields (4 conns)" ;;
  esac
  printf '%-40s %12s %10s %10s %s\n' "$label" "$rps" "$p50" "$p99" "${errs:-}"
done

echo
"$prog" --benchmark_filter='List|Hello|Introspection' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/_median/'

oracle=$top/tools/graphql-oracle/node_modules
if command -v node >/dev/null && [[ -d $oracle/graphql ]]; then
  NODE_PATH=$oracle node - <<'JS'
const g = require('graphql');
const schema = g.buildSchema(`scalar Int64 scalar Time
type Row { id: ID! name: String! size: Int64! enabled: Boolean! ratio: Float kind: String owner: String created: Time count: Int! note: String }
type Query { rows: [Row!]! }`);
const rows = [];
for (let i = 0; i < 10000; i++)
  rows.push({ id: i + 1, name: 'row-' + i, size: 2 ** 40 + i, enabled: i % 2 == 0, ratio: i / 7, kind: 'intel',
              owner: 'admin', created: new Date((1766000000 + i) * 1000).toISOString(), count: i });
const doc = g.parse('{ rows { id name size enabled ratio kind owner created count note } }');
const times = [];
for (let k = 0; k < 41; k++) {
  const t0 = process.hrtime.bigint();
  JSON.stringify(g.execute({ schema, document: doc, rootValue: { rows } }));
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(`graphql-js, 10,000 rows x 10 fields executed and written: p50 ${times[20].toFixed(1)} ms`);
JS
else
  echo "graphql-js: tools/graphql-oracle is not installed (scripts/install-deps)"
fi
