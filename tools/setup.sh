#!/bin/sh
# Installs the Debian packages the build, the tests and the tools need,
# when they are missing. Safe to run again.
set -eu
packages="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-utils netpbm python3-pil libhdf5-dev hdf5-tools python3-h5py python3-numpy valgrind time
  python3-pytest python3-venv slurm-wlm munge python3-pyinotify
  python3-pandas python3-xarray python3-matplotlib python3-websocket chromium
  python3-dask python3-distributed python3-hypothesis mypy
  clang-format libdeflate-dev pkg-config python3-silx xvfb lintian help2man e2fsprogs"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "setup: installing$missing" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -q >/dev/null
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing >/dev/null
