# Sourced by the benchmark scripts that drive the running program: builds it
# in Release when absent, makes a site (self-signed loopback certificate,
# configuration on free ports, the metrics store off), starts the server
# pinned to `cores` CPUs with an administrator "bench" synchronised from a
# SHA-512 crypt hash (no bcrypt at its logins) and logs it in.
# Expects: top, build, cores (empty or unset: the server is not pinned);
# first_core (default 0), the first of those CPUs.
# Sets: program, py, work, tport, lport, last (the highest pinned CPU), base,
# token, password and the function cleanup, which the EXIT trap runs: it
# stops the server and removes the site (the server's log copied to
# $KEEP_LOG first when that is set).
program=$build/src/cmd/vantrel-tavrind/vantrel-tavrind
if [[ ! -x $program ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 4 --target vantrel-tavrind >/dev/null
fi
py=/usr/bin/python3
for p in wrk openssl curl ${cores:+taskset} $py; do command -v $p >/dev/null || { echo "missing $p" >&2; exit 1; }; done
work=$(mktemp -d)
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tport=$(free_port)
lport=$(free_port)
cleanup() {
  [[ -n ${tpid:-} ]] && kill "$tpid" 2>/dev/null && wait "$tpid" 2>/dev/null || true
  [[ -n ${KEEP_LOG:-} && -f $work/tavrin.log ]] && cp "$work/tavrin.log" "$KEEP_LOG"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/tls" "$work/data"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/web.key" -out "$work/tls/web.pem" 2>/dev/null
chmod 600 "$work/tls/web.key"
cat >"$work/vantrel-tavrind.conf" <<CONF
{"data-path": "$work/data", "bind-address": "127.0.0.1:$tport",
 "ssl-certificate-path": "$work/tls/web.pem", "ssl-key-path": "$work/tls/web.key",
 "metrics-config": {"storage-disabled": true},
 "messaging": {"community-string": "bench", "http-options": {"bind-address": "127.0.0.1:$lport",
   "ca-certificate-path": "$work/tls/web.pem", "certificate-path": "$work/tls/web.pem",
   "key-path": "$work/tls/web.key"}}}
CONF
chmod 600 "$work/vantrel-tavrind.conf"
password=Bench-pw-1
openssl passwd -6 "$password" |
  "$program" -c "$work/vantrel-tavrind.conf" service-process-sync-user -a bench >/dev/null 2>"$work/sync.log" ||
  { cat "$work/sync.log" >&2; exit 1; }
if [[ -n ${cores:-} ]]; then
  last=$((${first_core:-0} + cores - 1))
  taskset -c "${first_core:-0}-$last" "$program" -c "$work/vantrel-tavrind.conf" service-process-exec >"$work/tavrin.log" 2>&1 &
else
  "$program" -c "$work/vantrel-tavrind.conf" service-process-exec >"$work/tavrin.log" 2>&1 &
fi
tpid=$!
base=https://127.0.0.1:$tport/tavrin/v1
for i in $(seq 300); do
  curl -ks -o /dev/null "https://127.0.0.1:$tport/ping" && break
  sleep 0.1
done
token=$(curl -ks "$base/login" -H 'Content-Type: application/json' \
  -d "{\"username\": \"bench\", \"password\": \"$password\"}" | $py -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# wrk's summary line of a percentile, in milliseconds.
p99_ms() { awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub("us", "", v); v /= 1000 } else if (v ~ /ms$/) { sub("ms", "", v) } else if (v ~ /s$/) { sub("s", "", v); v *= 1000 }; print v }' "$1"; }

# nginx beside the server, serving the replies a script saves under
# $work/html over HTTPS on the site's certificate, as the peer of a route's
# figures. nginx_peer_prepare sets nginx_bin and nport, makes $work/html and
# $work/heads and has the EXIT trap stop nginx before the site goes;
# nginx_peer_start WORKERS PROBE [pin] starts it with WORKERS workers ("pin":
# on the server's CPUs) and waits until PROBE (a path) answers. A reply
# whose head the script saved too ($work/heads/NAME, as `curl -D` writes it)
# is served with the same header fields and content type (nginx still adds
# its own "Server", "Last-Modified" and "Connection"), so both servers
# encrypt and send about the same bytes; nginx_head_bytes NAME tells the size
# of nginx's head of it.
nginx_peer_prepare() {
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [[ -x $nginx_bin ]] || { echo "missing nginx" >&2; exit 1; }
  chmod 755 "$work"  # nginx workers drop to an unprivileged user
  nport=$(free_port)
  trap '{ [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; }; sleep 0.3; cleanup' EXIT
  mkdir -p "$work/html" "$work/heads" "$work/tmp"
  # nginx's workers read their copy of the key as an unprivileged user.
  install -m 644 "$work/tls/web.key" "$work/nginx.key"
}
# The nginx locations of the saved heads: each field but the framing ones
# (length, date, connection) added as it is, the content type as the
# location's type. The fields are the server's own (no "$" or '"' in them).
nginx_head_locations() {
  local h name line key val
  for h in "$work"/heads/*; do
    [[ -f $h ]] || continue
    name=$(basename "$h")
    echo "    location = /$name {"
    echo "      etag off;"
    while IFS= read -r line; do
      line=${line%$'\r'}
      [[ -z $line || $line == HTTP/* || $line != *:* ]] && continue
      key=${line%%:*} val=${line#*: }
      case ${key,,} in
        content-length | date | connection | transfer-encoding) ;;
        content-type) echo "      default_type \"$val\";" ;;
        *) echo "      add_header $key \"$val\" always;" ;;
      esac
    done <"$h"
    echo "    }"
  done
}
nginx_head_bytes() {
  curl -ks -D - -o /dev/null "https://127.0.0.1:$nport/$1" | wc -c
}
nginx_peer_start() {
  local locations
  locations=$(nginx_head_locations)
  cat >"$work/nginx.conf" <<CONF
worker_processes $1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  # TLS 1.3 as the server speaks it (this nginx offers up to 1.2 unless
  # told), and no more of its own header fields than it must send.
  ssl_protocols TLSv1.2 TLSv1.3;
  server_tokens off;
  max_ranges 0;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/tls/web.pem;
    ssl_certificate_key $work/nginx.key;
    root $work/html;
    location / { default_type application/json; }
$locations
  }
}
CONF
  if [[ ${3:-} == pin && -n ${cores:-} ]]; then
    taskset -c "${first_core:-0}-$last" "$nginx_bin" -c "$work/nginx.conf" -p "$work"
  else
    "$nginx_bin" -c "$work/nginx.conf" -p "$work"
  fi
  for _ in $(seq 50); do
    curl -ks -o /dev/null "https://127.0.0.1:$nport$2" && break
    sleep 0.1
  done
}
