#!/bin/sh
# Builds everything and runs the whole test suite.
#   tools/check.sh             normal build (build/)
#   tools/check.sh --sanitize  ASan + UBSan build (build-asan/)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
dir="$root/build"; extra=""
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-asan"; extra="-DKVO3_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKVO3_BENCH=OFF"
fi
# Warnings are errors in the project's own builds.
cmake -S "$root" -B "$dir" -G Ninja -DKVO3_WERROR=ON -DKVO3_TESTS=ON $extra >/dev/null
cmake --build "$dir" -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600
