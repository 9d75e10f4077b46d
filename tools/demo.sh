#!/bin/sh
# Builds the plug-in and the stand-in host, then runs the built-in demo run
# twice through the stand-in host: in the tab layout with the event-ID file,
# the XML description and the camera frames, and in the HDF5 layout.
# The output files are left in demo-out/.
#   tools/demo.sh                       the demo as described
#   tools/demo.sh [RUNFILE] -- WORDS    one run with your own run file and plug-in words
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target kvo3_daq_user kvo3_standin_run
mkdir -p "$root/demo-out"
cd "$root/demo-out"
run="$root/build/kvo3_standin_run"
if [ $# -gt 0 ]; then
  "$run" "$@"
else
  mkdir -p frames
  echo "demo: tab layout, -evstat -xdump -imdump frames" >&2
  "$run" -- -evstat -xdump -imdump frames
  echo "demo: HDF5 layout, -hdf5 -out user_out_hdf5.txt" >&2
  "$run" -- -hdf5 -out user_out_hdf5.txt >/dev/null
fi
echo "demo: output files in $root/demo-out:" >&2
ls -l "$root/demo-out" "$root/demo-out/frames" >&2 2>/dev/null || true
