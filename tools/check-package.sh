#!/bin/sh
# Builds the .deb packages as a facility installs them (prefix /usr, the
# library, the stand-in, the converter and the tools, no tests), runs lintian
# on them, unpacks them into a fresh root and runs every installed command
# once from there.
#   tools/check-package.sh [BUILD_DIR]   (default: build-package/)
# Fails on any lintian error, on any warning not named with its reason in
# cmake/debian/lintian-warnings.txt, and on any command that fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
"$root/tools/setup.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKVO3_WERROR=ON -DKVO3_TESTS=OFF -DKVO3_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
out="$dir/packages"
rm -rf "$out"
(cd "$dir" && cpack -G DEB -B "$out" >/dev/null 2>&1) || { echo "check-package: cpack failed in $dir" >&2; exit 1; }
set -- "$out"/*.deb
[ $# -eq 3 ] || { echo "check-package: expected 3 packages in $out, found $#" >&2; exit 1; }

# lintian: no error, and only the warnings that are named with their reason.
lintian --tag-display-limit 0 "$@" >"$out/lintian.txt" 2>/dev/null || true
status=0
while read -r kind pkg tag rest; do
  case "$kind" in
    E:) echo "check-package: lintian error: $pkg $tag $rest" >&2; status=1 ;;
    W:) if ! grep -q "^${tag} ${pkg%:} " "$root/cmake/debian/lintian-warnings.txt"; then
          echo "check-package: lintian warning not named in cmake/debian/lintian-warnings.txt: $pkg $tag $rest" >&2
          status=1
        fi ;;
  esac
done <"$out/lintian.txt"
[ $status -eq 0 ] || exit 1
echo "check-package: lintian: $(grep -c '^W:' "$out/lintian.txt" || true) warning(s), each with its reason; no error"

# A fresh root with the three packages unpacked; every command run from it.
fresh="$out/root"
for deb in "$@"; do dpkg -x "$deb" "$fresh"; done
bin="$fresh/usr/bin"
work="$out/work"
mkdir -p "$work"
run() {
  if ! "$@" >"$work/out.txt" 2>"$work/err.txt"; then
    echo "check-package: failed: $*" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
}
for cmd in "$bin"/*; do
  run "$cmd" --version
  head -n 1 "$work/out.txt" | grep -q "^$(basename "$cmd") (kvo3_daq_user) " ||
    { echo "check-package: $cmd --version: $(head -n 1 "$work/out.txt")" >&2; exit 1; }
done
# The Python packages come from the fresh root (the commands put it first).
PYTHONDONTWRITEBYTECODE=1; export PYTHONDONTWRITEBYTECODE
cd "$work"
run "$bin/kvo3_standin_run" -- -hdf5
run "$bin/kvo3_h5convert" user_out.txt demo.h5
run "$bin/kvo3-info" demo.h5
run "$bin/kvo3-validate" demo.h5
run "$bin/kvo3-report" demo.h5 --output report
[ -f report/index.html ] || { echo "check-package: kvo3-report wrote no report/index.html" >&2; exit 1; }
run "$bin/kvo3_batch" run --out bt --command "$bin/kvo3_standin_run {run} -- {words}" --words -hdf5 \
    "$fresh/usr/share/kvo3_daq_user/runs/demo.run"
[ -f bt/beamtime.h5 ] || { echo "check-package: kvo3_batch joined no bt/beamtime.h5" >&2; exit 1; }
run "$bin/kvo3_check_host_abi" "$(find "$fresh/usr/lib" -name libkvo3_standin.so)"
for page in "$fresh"/usr/share/man/man1/*.1.gz; do
  run gzip -t "$page"
done
echo "check-package: $# packages installed into $fresh; every command ran"
