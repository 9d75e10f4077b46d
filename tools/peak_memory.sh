#!/bin/sh
# Peak memory of a long generated run: EVENTS events (default 10000) of one
# camera of WIDTH x HEIGHT pixels (default 2048 x 2048) at BPP bytes per pixel
# (default 1), through the Release driver with the table sent to /dev/null.
#   tools/peak_memory.sh [EVENTS [WIDTH HEIGHT [BPP]]]
# Prints the driver's summary and the "Maximum resident set size" of
# /usr/bin/time -v (docs/performance.md).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
events=${1:-10000}; width=${2:-2048}; height=${3:-2048}; bpp=${4:-1}
release_build kvo3_standin_run
[ -x /usr/bin/time ] || { echo "peak_memory: /usr/bin/time is missing (Debian package 'time')" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'channel CAM\ngenerate %s seed 1 time 1268654400:0\ngen-image CAM %s %s %s\n' \
  "$events" "$width" "$height" "$bpp" >"$work/run.run"
cd "$work"
/usr/bin/time -v "$dir/kvo3_standin_run" run.run -- -out /dev/null >/dev/null 2>"$work/time.txt"
grep -E "kvo3_standin_run:|Maximum resident set size|Elapsed \(wall clock\)" "$work/time.txt"
