#!/bin/sh
# Builds the benchmark (Release, build-bench/) and runs it; the arguments go
# to Google Benchmark (e.g. --benchmark_filter=a_ --benchmark_repetitions=3).
# Prints every benchmark, then the table of MB/s and ratios (docs/performance.md).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
release_build kvo3_bench
exec "$dir/bench/kvo3_bench" "$@"
