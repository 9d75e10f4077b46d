#!/bin/sh
# Builds the plug-in and the stand-in host, then runs the built-in demo run
# twice through the stand-in host: in the tab layout with the event-ID file,
# the XML description and the camera frames, and in the HDF5 layout; the
# HDF5-layout table is then converted into an HDF5 file (kvo3_h5convert,
# built when the HDF5 library is found), its datasets listed with h5py, its
# summary printed (kvo3-info) and its quick-look report written to
# demo-out/report/index.html (kvo3-report). The output files are left in demo-out/.
#   tools/demo.sh                       the demo as described
#   tools/demo.sh [OPTIONS] [RUNFILE] -- WORDS
#       one run with your own run file and plug-in words (and the stand-in's
#       OPTIONS); paths are taken from where you stand, the output goes to
#       demo-out/NAME/ (NAME: the run file's name without its extension,
#       "demo" without a run file) and the words' output paths are in there
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
dev_build kvo3_daq_user kvo3_standin_run
convert="$root/build/convert/kvo3_h5convert"
# grep reads the whole list: a grep -q that stops early would cut the pipe.
if cmake --build "$root/build" --target help | grep '^kvo3_h5convert:' >/dev/null; then
  cmake --build "$root/build" --target kvo3_h5convert
else
  convert=""
fi
run="$root/build/kvo3_standin_run"

if [ $# -gt 0 ]; then
  # An own run: the run file and --plugin are taken relative to where the
  # user stands, the run writes into its own directory.
  absolute() { case $1 in /*|'') printf '%s' "$1" ;; *) printf '%s' "$PWD/$1" ;; esac; }
  name=demo; next=""; words=no
  for a do
    shift
    if [ "$words" = no ]; then
      case $next in
        path) a=$(absolute "$a"); next="" ;;
        value) next="" ;;
        *)
          case $a in
            --) words=yes ;;
            --plugin) next=path ;;
            --plugin=*) a="--plugin=$(absolute "${a#--plugin=}")" ;;
            --nbunch|--outmode) next=value ;;
            -*) ;;
            *)
              base=${a##*/}; name=${base%.*}
              a=$(absolute "$a")
              ;;
          esac
          ;;
      esac
    fi
    set -- "$@" "$a"
  done
  case $name in ''|.|..) name=run ;; esac
  out="$root/demo-out/$name"
  mkdir -p "$out"
  cd "$out"
  # The frame directory of "-imdump DIR" is made, as the demo makes its own.
  after=no; prev=""
  for a do
    if [ "$after" = yes ] && [ "$prev" = -imdump ]; then
      case $a in *-*) ;; *) mkdir -p "$a" ;; esac
    fi
    [ "$a" = -- ] && after=yes
    prev=$a
  done
  status=0
  "$run" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    cd "$root"
    rmdir "$out" 2>/dev/null || echo "demo: what the run wrote is in $out" >&2
    echo "demo: the run failed (exit status $status)" >&2
    exit "$status"
  fi
  echo "demo: output files in $out:" >&2
  ls -l "$out" >&2
  exit 0
fi

mkdir -p "$root/demo-out"
cd "$root/demo-out"
mkdir -p frames
echo "demo: tab layout, -evstat -xdump -imdump frames" >&2
"$run" -- -evstat -xdump -imdump frames
echo "demo: HDF5 layout, -hdf5 -out user_out_hdf5.txt" >&2
"$run" -- -hdf5 -out user_out_hdf5.txt >/dev/null
if [ -n "$convert" ]; then
  echo "demo: kvo3_h5convert --shape CAMERA=3x4 user_out_hdf5.txt user_out_hdf5.h5" >&2
  "$convert" --shape CAMERA=3x4 user_out_hdf5.txt user_out_hdf5.h5
  /usr/bin/python3 -c '
import sys, h5py
def show(name, item):
    if isinstance(item, h5py.Dataset):
        print("  %-36s %-9s %s" % (name, item.dtype, item.shape))
    elif "kind" in item.attrs:
        print("%s (%s)" % (name, item.attrs["kind"]))
with h5py.File(sys.argv[1], "r") as f:
    f.visititems(show)
' user_out_hdf5.h5
  echo "demo: kvo3-info user_out_hdf5.h5; kvo3-report user_out_hdf5.h5 -o report" >&2
  "$root/python/bin/kvo3-info" user_out_hdf5.h5
  "$root/python/bin/kvo3-report" user_out_hdf5.h5 -o report
fi
echo "demo: output files in $root/demo-out:" >&2
ls -l "$root/demo-out" "$root/demo-out/frames" >&2 2>/dev/null || true
