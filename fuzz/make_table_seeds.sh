#!/bin/sh
# Writes the seeds of the converter's fuzz target (fuzz/seeds/tables/): the
# HDF5-layout tables that the stand-in driver and the plug-in write for the
# project's run files, with several sets of plug-in words, each cut to its
# first 8 KB at a line end.
#   fuzz/make_table_seeds.sh [BUILD_DIR]     (default build/)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out="$root/fuzz/seeds/tables"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for run in "$root"/runs/*.run "$root"/fuzz/seeds/runs/*.run; do
  name=$(basename "$run" .run)
  first=$(sed -n 's/^channel \([^ ]*\).*/\1/p' "$run" | head -n 1)
  v=0
  for words in "" "-nonvn" "-fti $first" "-dumpall -nonvn" "--outmode 1" "--outmode 1 -fti $first"; do
    case $words in --outmode*) driver="--outmode 1"; words=${words#--outmode 1} ;; *) driver="" ;; esac
    # shellcheck disable=SC2086
    (cd "$work" && timeout 20 "$build/kvo3_standin_run" $driver "$run" -- -hdf5 $words -out table.txt \
      >/dev/null 2>&1 || true)
    if [ -s "$work/table.txt" ]; then
      head -c 8192 "$work/table.txt" > "$work/cut"
      # Whole lines only, unless the first row alone is longer.
      if [ "$(wc -l < "$work/cut")" -ge 2 ]; then
        sed '$d' "$work/cut" > "$out/$name-$v"
        [ "$(tail -c 1 "$work/cut")" = "" ] && cp "$work/cut" "$out/$name-$v"
      else
        cp "$work/cut" "$out/$name-$v"
      fi
    fi
    rm -f "$work/table.txt"
    v=$((v + 1))
  done
done
ls "$out" | wc -l
