#!/usr/bin/env bash
# bench/web_tls_load.sh [build-dir] [seconds] [cores] [first-core] [rounds]:
# the running program's "/ping" and a small authenticated GET
# (/tavrin/v1/info with a Bearer session) over TLS, with wrk on one
# connection and on 64, each beside nginx serving the same reply (body and
# header fields; the TLS version, cipher and key exchange the two negotiate
# and both heads' sizes are printed first) over the same certificate with
# as many workers on the same CPUs (the server and
# nginx on `cores` CPUs from `first-core`, wrk on WRK_CPUS when set). Each
# row runs `rounds` times (default 3), the servers taking turns, and prints
# the median requests per second, p50 and p99, and the ratios of the
# medians. Needs wrk, nginx, openssl, curl, taskset and /usr/bin/python3;
# loopback only, bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-10}
cores=${3:-2}
first_core=${4:-0}
rounds=${5:-3}
. "$top/bench/program_site.sh"
nginx_peer_prepare
# The replies with their heads: nginx sends the same header fields.
curl -ks -D "$work/heads/ping" -o "$work/html/ping" "https://127.0.0.1:$tport/ping"
curl -ks -D "$work/heads/info" -H "Authorization: Bearer $token" -o "$work/html/info" "$base/info"
nginx_peer_start "$cores" /ping pin
# What both negotiate with wrk's OpenSSL defaults (keep-alive on both).
tls_of() { openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null | awk '/^New, / {v = $2 " " $5} /Server Temp Key/ {sub(/.*: /, ""); k = $0} END {print v ", " k}'; }
client_pin=()
[[ -n ${WRK_CPUS:-} ]] && client_pin=(taskset -c "$WRK_CPUS")

# wrk's figure of a percentile, in milliseconds.
pct_ms() {  # file percentile
  awk -v p="$2%" '$1 == p { v = $2; if (v ~ /us$/) { sub("us", "", v); v /= 1000 } else if (v ~ /ms$/) { sub("ms", "", v) } else if (v ~ /s$/) { sub("s", "", v); v *= 1000 }; print v }' "$1"
}
run() {  # connections url [header] -> "rps p50 p99 errors"
  local conns=$1 url=$2 threads=$(( $1 < 4 ? $1 : 4 ))
  local header=()
  [[ $# -gt 2 ]] && header=(-H "$3")
  "${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "${header[@]}" "$url" >"$work/wrk.out"
  local errs
  errs=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out")
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") $(pct_ms "$work/wrk.out" 50) $(pct_ms "$work/wrk.out" 99) ${errs:+($errs)}"
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "uptime: $(uptime)"
echo "TLS: tavrin $(tls_of "$tport"); nginx $(tls_of "$nport")"
for name in ping info; do
  echo "reply heads of /$name: tavrin $(wc -c <"$work/heads/$name") bytes, nginx $(nginx_head_bytes "$name") bytes"
done
printf '%-44s %12s %9s %9s\n' "case, median of $rounds (${secs}s each)" "requests/s" "p50 ms" "p99 ms"
for conns in 1 64; do
  for name in ping info; do
    if [[ $name == ping ]]; then ours=("https://127.0.0.1:$tport/ping"); else ours=("$base/info" "Authorization: Bearer $token"); fi
    t_rps=() t_p50=() t_p99=() n_rps=() n_p50=() n_p99=()
    for (( r = 0; r < rounds; r++ )); do
      read -r a b c e <<<"$(run "$conns" "${ours[@]}")" || true
      [[ -n ${e:-} ]] && echo "tavrin $name round $r: $e"
      t_rps+=("$a") t_p50+=("$b") t_p99+=("$c")
      read -r a b c e <<<"$(run "$conns" "https://127.0.0.1:$nport/$name")" || true
      [[ -n ${e:-} ]] && echo "nginx $name round $r: $e"
      n_rps+=("$a") n_p50+=("$b") n_p99+=("$c")
    done
    tr=$(echo "${t_rps[*]}" | median) tp50=$(echo "${t_p50[*]}" | median) tp99=$(echo "${t_p99[*]}" | median)
    nr=$(echo "${n_rps[*]}" | median) np50=$(echo "${n_p50[*]}" | median) np99=$(echo "${n_p99[*]}" | median)
    label=/ping
    [[ $name == info ]] && label="GET /tavrin/v1/info, Bearer"
    printf '%-44s %12s %9s %9s   (rounds: %s)\n' "tavrin $label, $conns conn." "$tr" "$tp50" "$tp99" "${t_rps[*]}"
    printf '%-44s %12s %9s %9s   (rounds: %s)\n' "nginx, the same $(wc -c <"$work/html/$name") bytes, $conns conn." "$nr" "$np50" "$np99" "${n_rps[*]}"
    awk -v a="$tr" -v b="$nr" -v p="$tp99" -v q="$np99" \
      'BEGIN { if (b > 0 && p > 0) printf "ratio tavrin/nginx: throughput %.2f, p99 nginx/tavrin %.2f\n", a / b, q / p }'
  done
done
