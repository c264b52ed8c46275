#!/usr/bin/env bash
# bench/web_load.sh [build-dir] [seconds]: load test of the web server on a
# trivial JSON route with wrk (64 connections and 4 threads, then one
# connection), the route once through the handler pool and once declared
# never blocking (on the connection's I/O strand), side by side with nginx
# serving a static file of the same body, all on 127.0.0.1 in the same run.
# Prints requests per second, p99 latency and the ratios. Needs wrk and
# nginx (Debian packages wrk and nginx-light); loopback only, bounded in time.
# WEB_LOAD_SERVER_CPUS (a taskset list, "4-7") pins both servers to the same
# cores, with as many threads and workers as it names; WEB_LOAD_CLIENT_CPUS
# pins wrk. WEB_LOAD_BUSY=N runs N busy loops for the whole run, the same
# for every server, spread one per CPU over WEB_LOAD_BUSY_CPUS (default the
# server's CPUs): a loaded machine made reproducible, so that the tails of
# the servers under CPU contention can be compared. WEB_LOAD_IO_LAYOUT=shared
# runs our server's I/O threads on one shared context instead of one each.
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
busy=()
cleanup() {
  for b in "${busy[@]}"; do kill -- "-$b" 2>/dev/null || true; done
  [[ -n ${tpid:-} ]] && kill "$tpid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT
threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))
server_pin=() client_pin=()
if [[ -n ${WEB_LOAD_SERVER_CPUS:-} ]]; then
  server_pin=(taskset -c "$WEB_LOAD_SERVER_CPUS")
  threads=$(taskset -c "$WEB_LOAD_SERVER_CPUS" nproc)
fi
[[ -n ${WEB_LOAD_CLIENT_CPUS:-} ]] && client_pin=(taskset -c "$WEB_LOAD_CLIENT_CPUS")
if [[ ${WEB_LOAD_BUSY:-0} -gt 0 ]]; then
  busy_cpus=${WEB_LOAD_BUSY_CPUS:-${WEB_LOAD_SERVER_CPUS:-0-$(( $(nproc) - 1 ))}}
  # "4-7,9" -> 4 5 6 7 9
  read -r -a cpu_list <<<"$(python3 -c 'import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += range(int(a), int(b or a) + 1)
print(*out)' "$busy_cpus")"
  # One session of their own for all of them, as one outside job would be.
  setsid bash -c 'n=$1; shift; cpus=("$@")
    for (( i = 0; i < n; i++ )); do taskset -c "${cpus[i % ${#cpus[@]}]}" bash -c "while :; do :; done" & done
    wait' busy "$WEB_LOAD_BUSY" "${cpu_list[@]}" &
  busy=($!)
  echo "busy loops: $WEB_LOAD_BUSY on CPUs $busy_cpus"
fi
# Each server in a session of its own: nginx makes one as it becomes a
# daemon, and with the kernel's automatic session groups a session shares
# its CPU time among its processes; ours would otherwise share with wrk and
# this script, and the tails of the two under load would not compare.
TAVRIN_BENCH_IO_LAYOUT=${WEB_LOAD_IO_LAYOUT:-} "${server_pin[@]}" setsid "$build/bench/tavrin_bench_web_server" --serve "127.0.0.1:$tport" "$threads" >"$work/tavrin.log" 2>&1 &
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
"${server_pin[@]}" "$nginx_bin" -c "$work/nginx.conf" -p "$work"
for i in $(seq 50); do
  curl -fs "http://127.0.0.1:$tport/json" >/dev/null && curl -fs "http://127.0.0.1:$nport/json" >/dev/null && break
  sleep 0.1
done
hz=$(getconf CLK_TCK)
ticks() {  # pids -> user and system CPU ticks of those processes (all their threads)
  local sum=0 p
  for p in "$@"; do
    [[ -r /proc/$p/stat ]] && sum=$(( sum + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat") ))
  done
  echo "$sum"
}
nginx_pids() { echo "$(cat "$work/nginx.pid") $(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')"; }
# The server's CPU per request (user and system time over the requests
# served) is printed beside the rate: on a shared machine it moves less than
# the rate does.
run() {  # connections url pids... -> "rps p99 cpu-us-per-request"
  local conns=$1 url=$2; shift 2
  local threads=$(( conns < 4 ? conns : 4 ))
  local before after
  before=$(ticks "$@")
  "${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$url" >"$work/wrk.out"
  after=$(ticks "$@")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  reqs=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  cpu=$(awk -v t=$(( after - before )) -v hz="$hz" -v n="${reqs:-0}" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out")
  echo "$rps $p99 $cpu ${errs:+($errs)}"
}
for conns in 64 1; do
  read -r t_rps t_p99 t_cpu t_err <<<"$(run $conns "http://127.0.0.1:$tport/json" $tpid)" || true
  read -r n_rps n_p99 n_cpu n_err <<<"$(run $conns "http://127.0.0.1:$nport/json" $(nginx_pids))" || true
  read -r i_rps i_p99 i_cpu i_err <<<"$(run $conns "http://127.0.0.1:$tport/json-inline" $tpid)" || true
  printf '%-40s %14s %10s %16s\n' "server ($conns connections, ${secs}s)" "requests/s" "p99" "CPU us/request"
  printf '%-40s %14s %10s %16s %s\n' "tavrin web, JSON route on the pool" "$t_rps" "$t_p99" "$t_cpu" "${t_err:-}"
  printf '%-40s %14s %10s %16s %s\n' "tavrin web, JSON route on the strand" "$i_rps" "$i_p99" "$i_cpu" "${i_err:-}"
  printf '%-40s %14s %10s %16s %s\n' "nginx, static file" "$n_rps" "$n_p99" "$n_cpu" "${n_err:-}"
  awk -v a="$t_rps" -v i="$i_rps" -v b="$n_rps" \
    'BEGIN { if (b > 0) printf "ratio tavrin/nginx: pool %.2f, strand %.2f\n", a / b, i / b }'
done
