#!/usr/bin/env bash
# bench/graphql_filesources.sh [build-dir] [min-seconds]: the GraphQL
# file-source listing over 10,000 sources with files, connector instances
# and collections (bench/graphql_filesources_bench.cpp): fileSources(limit
# 1000) selecting file, connector and collections, its p50/p99 and the
# store's statements per request (goal: p50 <= 150 ms), and the cyclic
# collections { sources { collections ... } } query refused by the
# endpoint's bounds (goal: within 1 ms). Builds the program in Release when
# the tree has none: in a tree of its own with the tests on, since the
# program uses the store's test support. In-process, no network.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench-tests}
secs=${2:-5}
prog=$build/bench/tavrin_bench_graphql_filesources
if [[ ! -x $prog ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "${TAVRIN_JOBS:-4}" --target tavrin_bench_graphql_filesources >/dev/null
fi
"$prog" --benchmark_min_time="$secs" --benchmark_counters_tabular=true
