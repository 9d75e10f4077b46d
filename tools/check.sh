#!/bin/sh
# Builds everything and runs the whole test suite.
#   tools/check.sh             normal build (build/)
#   tools/check.sh --sanitize  ASan + UBSan build (build-asan/)
#   tools/check.sh --format    names the C++ files that drift from .clang-format
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
if [ "${1:-}" = "--format" ]; then
  cd "$root"
  drift=$(git ls-files '*.cpp' '*.h' '*.inc' | while read -r f; do
    clang-format --style=file "$f" | cmp -s "$f" - || echo "$f"
  done)
  [ -z "$drift" ] && exit 0
  echo "check: these files drift from .clang-format (clang-format -i --style=file FILE):" >&2
  echo "$drift" >&2
  exit 1
fi
dir="$root/build"; extra=""
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-asan"; extra="-DKVO3_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKVO3_BENCH=OFF"
fi
# Warnings are errors in the project's own builds.
cmake -S "$root" -B "$dir" -G Ninja -DKVO3_WERROR=ON -DKVO3_TESTS=ON $extra >/dev/null
cmake --build "$dir" -j "$(nproc)"
status=0
# The HDF5 library's own leak on a failed create is suppressed (tools/lsan.supp).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600 || status=$?
# Python tests skipped here (e.g. no Slurm can start) say why.
grep -h "^SKIPPED \[" "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
exit $status
