#!/bin/sh
# Builds and runs the exhaustive check of the table's float conversions: all
# 2^32 float bit patterns against snprintf, for "%.e", "%e", "%.2e" and "%f",
# and through every spectrum list kernel the machine runs (" %.e" lists), on
# every core (about 40 minutes on 16 cores). Arguments go to the program
# (--threads N, --conv LIST, --first HEX, --last HEX). Exit status 0: no mismatch.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
release_build kvo3_float_check
exec "$dir/bench/kvo3_float_check" "$@"
