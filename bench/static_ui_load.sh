#!/usr/bin/env bash
# bench/static_ui_load.sh [build-dir] [seconds]: load test of the static UI
# and the global middleware with wrk (64 connections, 4 threads), side by
# side with nginx serving the same files unpacked with gzip on, both on
# 127.0.0.1 in the same run:
#  - a 5 MB content-hashed script (200, gzip accepted), the same with its
#    ETag (304), the index fallback of an unknown path, a 1 MB range in the
#    middle of the script;
#  - "/ping" behind every global middleware against the framework's bare
#    JSON route (tavrin_bench_web_server);
# then the gzip benchmark of a 1 MB JSON reply through the middleware beside
# zlib alone. Prints requests per second, p99 latency and the ratios. Needs
# wrk, nginx and curl; loopback only, bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
if [[ ! -x $build/bench/tavrin_bench_static_ui || ! -x $build/bench/tavrin_bench_web_server ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${TAVRIN_JOBS:-4}" --target tavrin_bench_static_ui tavrin_bench_web_server >/dev/null
fi
for p in wrk nginx curl; do
  command -v $p >/dev/null || { [[ -x /usr/sbin/$p ]] || { echo "missing $p" >&2; exit 1; }; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers drop to an unprivileged user
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
uport=$(free_port)
bport=$(free_port)
nport=$(free_port)
cleanup() {
  for p in ${upid:-} ${bpid:-}; do kill "$p" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT

# The UI: ui/ with a 5 MB script of varied text beside the real one, packed
# by the project's own script and unpacked for nginx.
cp -r "$top/ui" "$work/ui"
/usr/bin/python3 - "$work/ui/assets/big.js" <<'PY'
import random, sys
r = random.Random(7)
words = ["sensor", "policy", "rule", "bundle", "tenant", "metric", "update", "schedule", "zeek", "suricata"]
with open(sys.argv[1], "w") as f:
    n = 0
    while n < 5 * 1024 * 1024:
        line = "var %s_%d = %r;\n" % (r.choice(words), r.randrange(10**6), " ".join(r.choice(words) for _ in range(8)))
        f.write(line)
        n += len(line)
PY
"$top/scripts/make-ui-archive.py" "$work/ui" "$work/ui.zip"
mkdir -p "$work/html" "$work/tmp"
(cd "$work/html" && unzip -q "$work/ui.zip")
script=$(cd "$work/html" && ls assets/big.*.js)

threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))
TAVRIN_BENCH_UI_ARCHIVE="$work/ui.zip" "$build/bench/tavrin_bench_static_ui" --serve "127.0.0.1:$uport" "$threads" \
  >"$work/ui.log" 2>&1 &
upid=$!
"$build/bench/tavrin_bench_web_server" --serve "127.0.0.1:$bport" "$threads" >"$work/bare.log" 2>&1 &
bpid=$!
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  gzip on;
  gzip_types application/javascript text/css application/json;
  server {
    listen 127.0.0.1:$nport;
    root $work/html;
    location / { try_files \$uri /index.html; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work"
for i in $(seq 100); do
  curl -fs "http://127.0.0.1:$uport/ping" >/dev/null && curl -fs "http://127.0.0.1:$bport/json" >/dev/null &&
    curl -fs "http://127.0.0.1:$nport/index.html" >/dev/null && break
  sleep 0.1
done
etag() { curl -fsI "$1" | awk -F': ' 'tolower($1) == "etag" {sub(/\r$/, "", $2); print $2}'; }
u_etag=$(etag "http://127.0.0.1:$uport/$script")
n_etag=$(etag "http://127.0.0.1:$nport/$script")
run() {  # url [header...] -> "rps p99 (errors)"
  local url=$1; shift
  local hs=()
  for h in "$@"; do hs+=(-H "$h"); done
  wrk -t4 -c64 -d"${secs}s" --latency "${hs[@]}" "$url" >"$work/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out" | tr -s ' ' | tr '\n' ' ')
  echo "$rps $p99 ${errs:+($errs)}"
}
printf '%-40s %14s %10s %14s %10s %7s\n' "case (64 connections, ${secs}s)" "tavrin req/s" "p99" "nginx req/s" "p99" "ratio"
row() {  # name tavrin-result nginx-result
  read -r t_rps t_p99 t_err <<<"$2" || true
  read -r n_rps n_p99 n_err <<<"$3" || true
  ratio=$(awk -v a="$t_rps" -v b="$n_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
  printf '%-40s %14s %10s %14s %10s %7s %s\n' "$1" "$t_rps" "$t_p99" "$n_rps" "$n_p99" "$ratio" "${t_err:-}${n_err:-}"
}
row "5 MB hashed script, gzip (200)" "$(run "http://127.0.0.1:$uport/$script" "Accept-Encoding: gzip")" \
  "$(run "http://127.0.0.1:$nport/$script" "Accept-Encoding: gzip")"
row "5 MB hashed script, If-None-Match (304)" "$(run "http://127.0.0.1:$uport/$script" "If-None-Match: $u_etag")" \
  "$(run "http://127.0.0.1:$nport/$script" "If-None-Match: $n_etag")"
row "index fallback" "$(run "http://127.0.0.1:$uport/sensors/7/overview")" \
  "$(run "http://127.0.0.1:$nport/sensors/7/overview")"
row "1 MB range mid-script (206)" "$(run "http://127.0.0.1:$uport/$script" "Range: bytes=2000000-3048575")" \
  "$(run "http://127.0.0.1:$nport/$script" "Range: bytes=2000000-3048575")"
read -r p_rps p_p99 p_err <<<"$(run "http://127.0.0.1:$uport/ping")" || true
read -r b_rps b_p99 b_err <<<"$(run "http://127.0.0.1:$bport/json")" || true
printf '%-40s %14s %10s\n' "/ping, every global middleware" "$p_rps" "$p_p99"
printf '%-40s %14s %10s\n' "bare framework route" "$b_rps" "$b_p99"
awk -v a="$p_rps" -v b="$b_rps" 'BEGIN { if (b > 0) printf "middleware/bare: %.2f\n", a / b }'
"$build/bench/tavrin_bench_static_ui" --benchmark_min_time=2
