#!/bin/sh
# kvo3_batch watch: latency from a run's completion to the view, and processor use while idle.
# Usage: tools/bench-watch.sh [BUILD_DIR]
set -eu
here=$(dirname "$0")
exec /usr/bin/python3 "$here/bench_watch.py" "${1:-$here/../build}"
