#!/usr/bin/env bash
# bench/suricata_rules.sh [build-dir] [runs]: the whole-process time and peak
# memory of tavrin-suricata-rules reading, checking and writing the
# benchmark's 100,000-rule file (about 55 MB), side by side in one run with
# suricata-update's rule parser (Debian's suricata-update, through
# /usr/bin/python3) parsing and writing the same file. Each side runs `runs`
# times (default 5), alternating; the medians, the ratio of the medians and
# the peak resident sizes are printed. Both write their output to the same
# folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${2:-5}
tool=$build/src/updater/suricata/tavrin-suricata-rules
bench=$build/bench/tavrin_bench_suricata
if [[ ! -x $tool || ! -x $bench ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 4 --target tavrin-suricata-rules tavrin_bench_suricata >/dev/null
fi
python=/usr/bin/python3
"$python" -c 'import suricata.update.rule' 2>/dev/null || { echo "suricata-update is not installed" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --write-corpus "$work/in.rules"
cat >"$work/peer.py" <<'PY'
import logging, sys
logging.disable(logging.CRITICAL)
import suricata.update.rule as rule
rules = rule.parse_file(sys.argv[1])
with open(sys.argv[2], "w") as out:
    for r in rules:
        out.write("%s\n" % r.format())
PY

measure() {  # label command... -> appends "seconds kilobytes" to $work/<label>
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time.out" "$@" >/dev/null
  cat "$work/time.out" >>"$work/$label"
}
for _ in $(seq "$runs"); do
  measure ours "$tool" -o "$work/ours.rules" "$work/in.rules"
  measure peer "$python" "$work/peer.py" "$work/in.rules" "$work/peer.rules"
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
input_mb=$(awk -v b="$(stat -c %s "$work/in.rules")" 'BEGIN {printf "%.1f", b / 1048576}')
rules=$(grep -c '' "$work/ours.rules")
ours=$(cut -d' ' -f1 "$work/ours" | median)
peer=$(cut -d' ' -f1 "$work/peer" | median)
ours_mb=$(cut -d' ' -f2 "$work/ours" | sort -n | tail -1 | awk '{printf "%.1f", $1 / 1024}')
peer_mb=$(cut -d' ' -f2 "$work/peer" | sort -n | tail -1 | awk '{printf "%.1f", $1 / 1024}')
echo "input: $input_mb MiB, $rules rules written; medians of $runs runs each"
echo "tavrin-suricata-rules: ${ours} s, peak ${ours_mb} MiB"
echo "suricata-update:       ${peer} s, peak ${peer_mb} MiB"
awk -v o="$ours" -v p="$peer" -v om="$ours_mb" -v i="$input_mb" \
  'BEGIN {printf "ratio: %.1fx faster; peak memory %.2fx the input\n", p / o, om / i}'
