#!/bin/sh
# Conversion throughput, in MB of table per second: the converter beside a
# plain line reader over the same file (the limit) and a conversion written
# with h5py (the peer a user would write).
#   tools/bench-convert.sh [EVENTS]     (default 15000 events, a table of about 150 MB)
#   KVO3_CONVERT_BEFORE=PROGRAM tools/bench-convert.sh   also times another build of the
#       converter (e.g. one of an earlier commit) on the same table, for the CPU ratio
# The table and the files are left in bench-out/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
events=${1:-15000}
dev_build kvo3_daq_user kvo3_standin_run kvo3_h5convert kvo3_line_reader kvo3_no_fsync >/dev/null
out="$root/bench-out"
mkdir -p "$out"
cd "$out"
/usr/bin/python3 "$root/tools/bench_convert_run.py" "$events" > bench.run
"$root/build/kvo3_standin_run" bench.run -- -hdf5 -out table.txt >/dev/null
bytes=$(stat -c %s table.txt)
cat table.txt > /dev/null  # in the page cache for every reader alike

# "WALL CPU": seconds of wall time and of processor time (user + system) of
# the best of three runs of a command. The wall time is taken in nanoseconds
# (time(1) counts in hundredths, below which a small table's line reader
# runs); the processor time is time(1)'s.
best() {
  b=""
  for k in 1 2 3; do
    s=$(date +%s%N)
    /usr/bin/time -f "%U %S" -o "$out/time.txt" "$@" >/dev/null
    e=$(date +%s%N)
    b=$(awk -v b="$b" -v s="$s" -v e="$e" '{ t = (e - s) / 1e9; c = $1 + $2; split(b, o, " ");
                         if (b == "" || t < o[1]) print t, c; else print b }' "$out/time.txt")
  done
  echo "$b"
}
rate() { echo "$bytes $1" | awk '{ printf "%8.1f MB/s  (%.3f s, %.2f s CPU, %.1f ns CPU per byte)", $1 / 1e6 / $2, $2, $3, $3 / $1 * 1e9 }'; }

load=$(cut -d' ' -f1-3 /proc/loadavg)
line=$(best "$root/build/bench/kvo3_line_reader" table.txt)
conv=$(best "$root/build/convert/kvo3_h5convert" table.txt table.h5)
none=$(best "$root/build/convert/kvo3_h5convert" --compress none table.txt table-none.h5)
# The same conversion with fsync made a no-op: what syncing the output and
# its directory costs (bench-out/'s file system decides it).
nosync=$(best env LD_PRELOAD="$root/build/bench/libkvo3_no_fsync.so" "$root/build/convert/kvo3_h5convert" table.txt table-nosync.h5)
before=${KVO3_CONVERT_BEFORE:+$(best "$KVO3_CONVERT_BEFORE" table.txt table-before.h5)}
s=$(date +%s.%N); /usr/bin/python3 "$root/tools/bench_h5py_convert.py" table.txt table-h5py.h5; e=$(date +%s.%N)
peer=$(echo "$s $e" | awk '{ print $2 - $1, 0 }')

echo "table: $events events, $bytes bytes; $(nproc) processors, load average $load (at the start) to $(cut -d' ' -f1-3 /proc/loadavg)"
echo "line reader (getline)          $(rate "$line")"
echo "kvo3_h5convert                 $(rate "$conv")  $(stat -c %s table.h5) bytes out"
echo "kvo3_h5convert --compress none $(rate "$none")  $(stat -c %s table-none.h5) bytes out"
echo "kvo3_h5convert without fsync   $(rate "$nosync")  on $(df -PT . | awk 'NR == 2 { print $2 }')"
echo "$conv $nosync" | awk '{ printf "fsync of the output: %+.3f s wall time (%.1f %% of the conversion)\n", $1 - $3, ($1 - $3) / $1 * 100 }'
echo "h5py script                    $(echo "$bytes $peer" | awk '{ printf "%8.1f MB/s  (%.3f s)", $1 / 1e6 / $2, $2 }')  $(stat -c %s table-h5py.h5) bytes out"
if [ -n "$before" ]; then
  echo "converter before (given)     $(rate "$before")  $(stat -c %s table-before.h5) bytes out"
  echo "$before $conv" | awk '{ if ($4 > 0) printf "processor time per input byte: %.2fx less than before\n", $2 / $4;
                                else print "processor time per input byte: below the clock'"'"'s resolution (give more events)" }'
fi
echo "$line $conv $peer" | awk '{ printf "converter: %.1fx the line reader'"'"'s time (goal: 2x or less), %.1fx faster than the h5py script\n", $3 / $1, $5 / $3 }'
