#!/bin/sh
# Throughput of kvo3_batch's local backend with 1, 2, 4, 8 and 16 runs at once
# on generated runs, with speedup, efficiency and bytes written per second
# beside the disk's sequential write bandwidth (docs/performance.md).
#   tools/bench-batch.sh [RUNS [EVENTS]]    (default 32 runs of 60000 events)
# Works in bench-out/batch/ and removes it at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
dev_build kvo3_daq_user kvo3_standin_run kvo3_h5convert >/dev/null
exec /usr/bin/python3 "$root/tools/bench_batch.py" "$root" "$root/bench-out/batch" "$@"
