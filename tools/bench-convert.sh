#!/bin/sh
# Conversion throughput, in MB of table per second: the converter beside a
# plain line reader over the same file (the limit) and a conversion written
# with h5py (the peer a user would write).
#   tools/bench-convert.sh [EVENTS]     (default 15000 events, a table of about 190 MB)
# The table and the files are left in bench-out/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
events=${1:-15000}
dev_build kvo3_daq_user kvo3_standin_run kvo3_h5convert kvo3_line_reader >/dev/null
out="$root/bench-out"
mkdir -p "$out"
cd "$out"
/usr/bin/python3 "$root/tools/bench_convert_run.py" "$events" > bench.run
"$root/build/kvo3_standin_run" bench.run -- -hdf5 -out table.txt >/dev/null
bytes=$(stat -c %s table.txt)
cat table.txt > /dev/null  # in the page cache for every reader alike

# Seconds of the best of three runs of a command.
best() {
  b=""
  for k in 1 2 3; do
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    b=$(echo "$s $e $b" | awk '{ t = $2 - $1; if ($3 == "" || t < $3) t = t; else t = $3; print t }')
  done
  echo "$b"
}
rate() { echo "$bytes $1" | awk '{ printf "%8.1f MB/s  (%.3f s)", $1 / 1e6 / $2, $2 }'; }

line=$(best "$root/build/bench/kvo3_line_reader" table.txt)
conv=$(best "$root/build/convert/kvo3_h5convert" table.txt table.h5)
none=$(best "$root/build/convert/kvo3_h5convert" --compress none table.txt table-none.h5)
s=$(date +%s.%N); /usr/bin/python3 "$root/tools/bench_h5py_convert.py" table.txt table-h5py.h5; e=$(date +%s.%N)
peer=$(echo "$s $e" | awk '{ print $2 - $1 }')

echo "table: $events events, $bytes bytes; $(nproc) processors"
echo "line reader (getline)          $(rate "$line")"
echo "kvo3_h5convert                 $(rate "$conv")  $(stat -c %s table.h5) bytes out"
echo "kvo3_h5convert --compress none $(rate "$none")  $(stat -c %s table-none.h5) bytes out"
echo "h5py script                    $(rate "$peer")  $(stat -c %s table-h5py.h5) bytes out"
echo "$line $conv $peer" | awk '{ printf "converter: %.1fx the line reader'"'"'s time, %.1fx faster than the h5py script\n", $2 / $1, $3 / $2 }'
