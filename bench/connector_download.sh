#!/usr/bin/env bash
# bench/connector_download.sh [build-dir]: the Generic HTTP download against
# curl. A 200 MiB file is served from loopback by another process (Python's
# http.server); `curl -o` writes it to the same disk three times, then
# tavrin_bench_connector_download streams it to its file three times (through
# the connector client and FileSink, synced) and reports MiB/s and how far
# its resident size rose (goal: >= 80 % of curl's throughput, <= 16 MiB of
# growth); last, 32 fetches of 10 MiB on a runner of 16 threads, all of them
# reported. Needs curl and /usr/bin/python3; loopback only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
bench=$build/bench/tavrin_bench_connector_download
if [[ ! -x $bench ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j 4 --target tavrin_bench_connector_download >/dev/null
fi
work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/served" "$work/out"
head -c $((200 << 20)) /dev/urandom >"$work/served/big.dat"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/served" "$port" >/dev/null 2>&1 &
server=$!
url=http://127.0.0.1:$port/big.dat
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done

echo "== curl -o, 200 MiB, three times"
best=0
for _ in 1 2 3; do
  rate=$(curl -s -o "$work/out/curl.dat" -w '%{speed_download}' "$url")
  sync "$work/out/curl.dat" 2>/dev/null || sync
  rm -f "$work/out/curl.dat"
  best=$(/usr/bin/python3 -c "print(max($best, $rate / 1048576))")
done
printf 'curl: %.1f MiB/s (best of three)\n' "$best"

echo "== the connector's download, the same file"
TMPDIR=$work/out TAVRIN_DOWNLOAD_URL=$url "$bench" --benchmark_filter=BM_Download200MiB \
  --benchmark_format=json >"$work/download.json"
/usr/bin/python3 - "$work/download.json" "$best" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
curl = float(sys.argv[2])
print("connector: %.1f MiB/s (%.0f %% of curl), peak RSS growth %.1f MiB" %
      (b["MiB_per_s"], 100 * b["MiB_per_s"] / curl, b["peak_growth_MB"]))
PY

echo "== 32 fetches of 10 MiB, 16 runner threads"
TMPDIR=$work/out "$bench" --benchmark_filter=BM_ConcurrentFetches
