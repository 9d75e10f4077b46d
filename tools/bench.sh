#!/bin/sh
# Builds the benchmark (Release, build-bench/) and runs it; the arguments go
# to Google Benchmark (e.g. --benchmark_filter=a_ --benchmark_repetitions=3).
# Prints every benchmark, then the table of MB/s and ratios (docs/performance.md).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
dir="$root/build-bench"
mkdir -p "$dir"
log="$dir/tool.log"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVO3_TESTS=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$dir" -j "$(nproc)" --target kvo3_bench >"$log" 2>&1 || { cat "$log"; exit 1; }
exec "$dir/bench/kvo3_bench" "$@"
