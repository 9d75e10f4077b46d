#!/bin/sh
# The view of many runs (docs/performance.md): the join's wall time and peak
# memory, the view's open time and one single-value channel read across all
# runs with h5py and kvo3data, for 10, 100 and 1000 small runs.
#   tools/bench-view.sh [COUNTS...]    (default 10 100 1000)
# Works in bench-out/view/ (or $BENCH_VIEW_DIR, e.g. a tmpfs) and removes it at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
dev_build kvo3_daq_user kvo3_standin_run kvo3_h5convert >/dev/null
exec /usr/bin/python3 "$root/tools/bench_view.py" "$root" "${BENCH_VIEW_DIR:-$root/bench-out/view}" "$@"
