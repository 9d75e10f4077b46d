#!/bin/sh
# Builds and runs the exhaustive check of the table's float conversions: all
# 2^32 float bit patterns against snprintf, for "%.e", "%e", "%.2e" and "%f",
# on every core (about 40 minutes on 16 cores). Arguments go to the program
# (--threads N, --conv LIST, --first HEX, --last HEX). Exit status 0: no mismatch.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
dir="$root/build-bench"
mkdir -p "$dir"
log="$dir/tool.log"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVO3_TESTS=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$dir" -j "$(nproc)" --target kvo3_float_check >"$log" 2>&1 || { cat "$log"; exit 1; }
exec "$dir/bench/kvo3_float_check" "$@"
