#!/usr/bin/env bash
# bench/image_backup_routes.sh [build-dir] [image-MB] [upload-MB] [backup-MB]:
# the transfers of the offline image and server backup routes on the running
# program (pinned to 2 cores, loopback HTTPS, a real session), each beside a
# reference on the same machine in the same run:
#  - an image download (default 1024 MB): MB/s of one and of eight at once,
#    against nginx serving the same file over HTTPS, and the server's RSS;
#  - an image upload with curl -X PUT -F (default 4096 MB): MB/s against dd
#    copying the same file to the same disk with a final fsync and against
#    nginx storing the same upload (its WebDAV PUT, the whole form as one
#    file: no form parsing, no hash), and the server's RSS peak against its
#    idle RSS;
#  - a backup of a server whose file content holds backup-MB (default 2048)
#    of random bytes, downloaded: MB/s against nginx serving the archive.
# Each of the server's transfers also reports the CPU time it cost the server.
# Needs curl, nginx, xorriso, wrk's siblings from program_site.sh; loopback
# only. The build directory defaults to build/bench (Release, made when
# absent); pass a Debug tree to measure that build, and say so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
image_mb=${2:-1024}
upload_mb=${3:-4096}
backup_mb=${4:-2048}
cores=2
for p in nginx xorriso; do
  command -v $p >/dev/null || [[ -x /usr/sbin/$p ]] || { echo "missing $p" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
source "$top/bench/program_site.sh"
chmod 755 "$work"  # nginx workers drop to an unprivileged user
nport=$(free_port)
site_cleanup() {
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  cleanup
}
trap site_cleanup EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$tpid/status"; }
# The server's CPU time (user and system) in clock ticks: on a loaded machine
# the rates swing with the neighbours, the CPU a transfer costs much less.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$tpid/stat"; }
tick_hz=$(getconf CLK_TCK)
cpu_s() { awk -v t="$1" -v hz="$tick_hz" 'BEGIN { printf "%.1f", t / hz }'; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$tpid/status"; }
mbps() { awk -v b="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.1f", b / 1048576 / t; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
auth=(-H "Authorization: Bearer $token")

# An image of `mb` MB of random bytes with its metadata file.
make_image() {  # name mb
  local src=$work/src-$1
  mkdir -p "$src"
  printf '{"os.name":"sensor-os","os.version":"4.2","creation_date":"2026-01-05T08:00:00Z","supported.versions":["4.1"]}' \
    >"$src/offline_update_metadata.json"
  head -c "$(($2 * 1048576))" /dev/urandom >"$src/payload.bin"
  xorriso -as mkisofs -quiet -iso-level 3 -o "$work/$1" "$src" >"$work/xorriso.log" 2>&1 ||
    { cat "$work/xorriso.log" >&2; exit 1; }
  rm -rf "$src"
}

# nginx over HTTPS on the site's certificate, serving $work/www.
mkdir -p "$work/www/upload" "$work/tmp"
chmod 777 "$work/www/upload" "$work/tmp"  # written by the nginx workers
cat >"$work/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/tls/web.pem;
    ssl_certificate_key $work/tls/web.key;
    root $work/www;
    location /upload/ {
      dav_methods PUT;
      client_max_body_size 0;
    }
  }
}
CONF
if [[ -n ${cores:-} ]]; then
  taskset -c "0-$last" "$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>/dev/null
else
  "$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>/dev/null
fi

fetch() {  # url -> "seconds bytes"
  curl -ks "${auth[@]}" -o /dev/null -w '%{time_total} %{size_download}\n' "$1"
}
parallel_fetch() {  # url n -> aggregate MB/s
  local start end bytes=0
  start=$(date +%s.%N)
  for i in $(seq "$2"); do fetch "$1" >"$work/par.$i" & done
  wait
  end=$(date +%s.%N)
  for i in $(seq "$2"); do bytes=$((bytes + $(awk '{print $2}' "$work/par.$i"))); done
  mbps "$bytes" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

idle=$(rss_kb)
printf '%-44s %12s %12s %7s %s\n' case tavrin reference ratio notes

# ---- image upload against dd
make_image up.iso "$upload_mb"
size=$(stat -c %s "$work/up.iso")
c0=$(cpu_ticks)
read -r t_up _ < <(curl -ks "${auth[@]}" -X PUT -F "file=@$work/up.iso" -o "$work/up.json" \
  -w '%{time_total} %{size_upload}\n' "$base/sensor-update/images")
c_up=$(($(cpu_ticks) - c0))
grep -q '"name"' "$work/up.json" || { echo "upload failed: $(cat "$work/up.json")" >&2; exit 1; }
peak=$(hwm_kb)
# The stored copy goes before dd writes its own, so the run needs room for
# two copies of the image, not three.
curl -ks "${auth[@]}" -X DELETE -o /dev/null "$base/sensor-update/images/up.iso?force=true"
start=$(date +%s.%N)
dd if="$work/up.iso" of="$work/data/dd-copy" bs=1M conv=fsync status=none
end=$(date +%s.%N)
rm -f "$work/data/dd-copy"
t_dd=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
read -r t_ng _ < <(curl -ks -X PUT -F "file=@$work/up.iso" -o /dev/null -w '%{time_total} %{size_upload}\n' \
  "https://127.0.0.1:$nport/upload/up.iso")
[[ -f $work/www/upload/up.iso ]] || { echo "nginx did not store the upload" >&2; exit 1; }
rm -f "$work/www/upload/up.iso"
u=$(mbps "$size" "$t_up") d=$(mbps "$size" "$t_dd") g=$(mbps "$size" "$t_ng")
printf '%-44s %10s/s %10s/s %7s RSS idle %d MB, peak %d MB, server CPU %s s\n' "upload ${upload_mb} MB image (MB, dd)" \
  "$u" "$d" "$(ratio "$u" "$d")" $((idle / 1024)) $((peak / 1024)) "$(cpu_s "$c_up")"
printf '%-44s %10s/s %10s/s %7s\n' "upload ${upload_mb} MB image (MB, nginx PUT)" "$u" "$g" "$(ratio "$u" "$g")"
rm -f "$work/up.iso"

# ---- image download against nginx, one and eight at once
make_image dl.iso "$image_mb"
curl -ks "${auth[@]}" -X PUT -F "file=@$work/dl.iso" -o /dev/null "$base/sensor-update/images"
mv "$work/dl.iso" "$work/www/dl.iso"
size=$(stat -c %s "$work/www/dl.iso")
fetch "https://127.0.0.1:$nport/dl.iso" >/dev/null  # page cache warm for both
c0=$(cpu_ticks)
read -r t1 _ < <(fetch "$base/sensor-update/images/dl.iso")
c1=$(($(cpu_ticks) - c0))
read -r n1 _ < <(fetch "https://127.0.0.1:$nport/dl.iso")
a=$(mbps "$size" "$t1") b=$(mbps "$size" "$n1")
printf '%-44s %10s/s %10s/s %7s server CPU %s s\n' "download ${image_mb} MB image (MB, nginx)" "$a" "$b" \
  "$(ratio "$a" "$b")" "$(cpu_s "$c1")"
before=$(rss_kb)
c0=$(cpu_ticks)
a=$(parallel_fetch "$base/sensor-update/images/dl.iso" 8)
c8=$(($(cpu_ticks) - c0))
after=$(rss_kb)
b=$(parallel_fetch "https://127.0.0.1:$nport/dl.iso" 8)
printf '%-44s %10s/s %10s/s %7s RSS %d MB before, %d MB after, server CPU %s s\n' "eight downloads at once (MB, nginx)" \
  "$a" "$b" "$(ratio "$a" "$b")" $((before / 1024)) $((after / 1024)) "$(cpu_s "$c8")"
curl -ks "${auth[@]}" -X DELETE -o /dev/null "$base/sensor-update/images/dl.iso?force=true"
rm -f "$work/www/dl.iso"

# ---- backup download against nginx
mkdir -p "$work/data/file-content"
head -c "$((backup_mb * 1048576))" /dev/urandom >"$work/data/file-content/bench-blob"
curl -ks "${auth[@]}" -X POST -o /dev/null "$base/server/backup"
for i in $(seq 3000); do
  code=$(curl -ks "${auth[@]}" -o /dev/null -w '%{http_code}' "$base/server/backup/status")
  [[ $code != 202 ]] && break
  sleep 0.2
done
[[ $code == 200 ]] || { echo "backup status $code" >&2; exit 1; }
curl -ks "${auth[@]}" -o "$work/www/backup.zip" "$base/server/backup"
size=$(stat -c %s "$work/www/backup.zip")
c0=$(cpu_ticks)
read -r t1 _ < <(fetch "$base/server/backup")
cb=$(($(cpu_ticks) - c0))
read -r n1 _ < <(fetch "https://127.0.0.1:$nport/backup.zip")
a=$(mbps "$size" "$t1") b=$(mbps "$size" "$n1")
printf '%-44s %10s/s %10s/s %7s archive %d MB, server CPU %s s\n' "backup download (MB, nginx)" "$a" "$b" \
  "$(ratio "$a" "$b")" $((size / 1048576)) "$(cpu_s "$cb")"
