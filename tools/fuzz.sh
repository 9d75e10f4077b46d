#!/bin/sh
# Builds the libFuzzer targets (clang, ASan + UBSan; build-fuzz/) and runs
# each for a bounded time, side by side. Fails on any finding: the input is
# left in build-fuzz/findings/TARGET/ and belongs in fuzz/regressions/TARGET/.
#   tools/fuzz.sh [SECONDS]    seconds per target (default 60)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case $seconds in
  ''|*[!0-9]*) echo "usage: tools/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
"$root/tools/setup.sh"
dir="$root/build-fuzz"
# The main project with clang and KVO3_FUZZ: the fuzz targets link its
# libraries. A directory configured from another source tree (fuzz/ was once
# a project of its own) is configured afresh.
if [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
targets="options run run_file text_format convert"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DKVO3_FUZZ=ON -DKVO3_WERROR=ON -DKVO3_TESTS=OFF -DKVO3_BENCH=OFF >/dev/null
# shellcheck disable=SC2046
cmake --build "$dir" -j "$(nproc)" --target kvo3_fuzz_seeds $(for t in $targets; do echo "fuzz_$t"; done)

rm -rf "$dir/seeds" "$dir/findings" "$dir/logs" "$dir/tmp"
mkdir -p "$dir/logs" "$dir/tmp"
# The targets' working directories; one that a crash leaves stays here.
export TMPDIR="$dir/tmp"
"$dir/fuzz/kvo3_fuzz_seeds" "$dir/seeds/run" "$root"/fuzz/seeds/runs/*.run "$root"/runs/*.run

# Allocations above 2 GiB fail as they would on a smaller machine, so that
# the plug-in's handling of a failed allocation is fuzzed too.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

seeds_of() {
  case $1 in
    options) echo "$root/fuzz/seeds/options" ;;
    run) echo "$dir/seeds/run" ;;
    run_file) echo "$root/fuzz/seeds/runs $root/runs" ;;
    text_format) echo "$root/fuzz/seeds/text_format" ;;
    convert) echo "$root/fuzz/seeds/tables" ;;
  esac
}

for t in $targets; do
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  # shellcheck disable=SC2046
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$t/" \
    "$dir/corpus/$t" $(seeds_of "$t") "$root/fuzz/regressions/$t" >"$dir/logs/$t.log" 2>&1 &
  eval "pid_$t=$!"
done

failed=0
passed=0
for t in $targets; do
  eval "pid=\$pid_$t"
  if wait "$pid"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$t.log")
    units=$(ls "$dir/corpus/$t" | wc -l)
    echo "fuzz: $t: ${runs:-?} inputs in ${seconds} s, corpus of $units, no finding"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz: $t: FINDING (log: $dir/logs/$t.log)" >&2
    ls "$dir/findings/$t" >&2 || true
    tail -n 60 "$dir/logs/$t.log" >&2
    echo "fuzz: keep the input as fuzz/regressions/$t/NAME and fix the fault" >&2
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
