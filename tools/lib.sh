# The tools' shared build steps; a script sets `root` (the tree) and sources
# this file. Both install what is missing first (tools/setup.sh).
#   release_build TARGET...  Release build without tests in build-bench/, quiet
#                            (its log shown on failure); sets `dir` to it
#   dev_build TARGET...      the targets in build/ (RelWithDebInfo)

release_build() {
  "$root/tools/setup.sh"
  dir="$root/build-bench"
  mkdir -p "$dir"
  log="$dir/tool.log"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVO3_TESTS=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
  cmake --build "$dir" -j "$(nproc)" --target "$@" >"$log" 2>&1 || { cat "$log"; exit 1; }
}

dev_build() {
  "$root/tools/setup.sh"
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" --target "$@"
}
