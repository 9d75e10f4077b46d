#!/bin/sh
# Builds the plug-in and the stand-in host, then runs the built-in demo run
# (with the plug-in word -xdump unless arguments for the driver are given).
# The output files are left in demo-out/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target kvo3_daq_user kvo3_standin_run
mkdir -p "$root/demo-out"
cd "$root/demo-out"
# Without arguments the demo also has the XML description written.
[ $# -eq 0 ] && set -- -- -xdump
"$root/build/kvo3_standin_run" "$@"
echo "demo: output files in $root/demo-out:" >&2
ls -l "$root/demo-out" >&2
