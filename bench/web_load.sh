#!/usr/bin/env bash
# bench/web_load.sh [build-dir] [seconds]: load test of the web server on a
# trivial JSON route with wrk (64 connections, 4 threads), side by side with
# nginx serving a static file of the same body, both on 127.0.0.1 in the same
# run. Prints requests per second, p99 latency and the ratio. Needs wrk and
# nginx (Debian packages wrk and nginx-light); loopback only, bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
if [[ ! -x $build/bench/tavrin_bench_web_server ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 4 --target tavrin_bench_web_server >/dev/null
fi
for p in wrk nginx; do
  command -v $p >/dev/null || { [[ -x /usr/sbin/$p ]] || { echo "missing $p" >&2; exit 1; }; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers drop to an unprivileged user
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tport=$(free_port)
nport=$(free_port)
cleanup() {
  [[ -n ${tpid:-} ]] && kill "$tpid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT
threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))
"$build/bench/tavrin_bench_web_server" --serve "127.0.0.1:$tport" "$threads" >"$work/tavrin.log" 2>&1 &
tpid=$!
mkdir -p "$work/html" "$work/tmp"
printf '{"message":"OK","status":200}' >"$work/html/json"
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
    listen 127.0.0.1:$nport;
    location / { root $work/html; default_type application/json; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work"
for i in $(seq 50); do
  curl -fs "http://127.0.0.1:$tport/json" >/dev/null && curl -fs "http://127.0.0.1:$nport/json" >/dev/null && break
  sleep 0.1
done
run() {  # url -> "rps p99"
  wrk -t4 -c64 -d"${secs}s" --latency "$1" >"$work/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out")
  echo "$rps $p99 ${errs:+($errs)}"
}
read -r t_rps t_p99 t_err <<<"$(run "http://127.0.0.1:$tport/json")" || true
read -r n_rps n_p99 n_err <<<"$(run "http://127.0.0.1:$nport/json")" || true
printf '%-34s %14s %10s\n' "server (64 connections, ${secs}s)" "requests/s" "p99"
printf '%-34s %14s %10s %s\n' "tavrin web, JSON route" "$t_rps" "$t_p99" "${t_err:-}"
printf '%-34s %14s %10s %s\n' "nginx, static file" "$n_rps" "$n_p99" "${n_err:-}"
awk -v a="$t_rps" -v b="$n_rps" 'BEGIN { if (b > 0) printf "ratio tavrin/nginx: %.2f\n", a / b }'
