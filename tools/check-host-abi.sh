#!/bin/sh
# Lists every host symbol the plug-in needs that the host does not export,
# so that a mismatch between the plug-in's host header and the host shows
# before a run and not at dlopen.
#   check-host-abi.sh [--plugin LIB] HOST [HOST...]
# HOST: the host's executable and/or the libraries that define its symbols;
# what any of them exports counts. LIB: the plug-in (default: the built or
# installed libkvo3_daq_user.so). Exit status 0 when nothing is missing,
# 1 when a symbol is missing, 2 on a usage or file error.
set -eu
me=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
# Replaced by the version and the host header when installed (cmake/install.cmake).
version="(source tree)"

help() {
  cat <<EOF
Usage: $me [--plugin LIB] HOST [HOST...]
Lists every host symbol the plug-in needs that the host does not export,
so that a mismatch between the plug-in's host header and the host shows
before a run and not at dlopen.

HOST: the host's executable and/or the libraries that define its symbols;
what any of them exports counts.

Options:
  --plugin LIB  the plug-in (default: the built or installed libkvo3_daq_user.so)
  --help        show this text
  --version     show the version and the host header

Exit status: 0 nothing is missing, 1 a symbol is missing, 2 a usage or file error.
EOF
}

usage() {
  echo "usage: $me [--plugin LIB] HOST [HOST...]" >&2
  exit 2
}

plugin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --plugin) [ $# -ge 2 ] || usage; plugin=$2; shift 2 ;;
    --help|-h) help; exit 0 ;;
    --version) echo "$me (kvo3_daq_user) $version"; exit 0 ;;
    --) shift; break ;;
    -*) echo "$me: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage

if [ -z "$plugin" ]; then
  # The repository's build, else the installed tree this script sits in.
  for p in "$here/../build/libkvo3_daq_user.so" "$here/../lib/libkvo3_daq_user.so.1" \
           "$here/../lib/libkvo3_daq_user.so"; do
    if [ -e "$p" ]; then plugin=$(cd "$(dirname "$p")" && pwd)/$(basename "$p"); break; fi
  done
  if [ -z "$plugin" ]; then
    echo "$me: no plug-in found beside this script: build it (tools/check.sh) or give --plugin LIB" >&2
    exit 2
  fi
fi
for f in "$plugin" "$@"; do
  if [ ! -r "$f" ]; then
    echo "$me: cannot read $f: give an existing executable or library" >&2
    exit 2
  fi
done
for tool in nm c++filt; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$me: $tool not found: install binutils" >&2; exit 2; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# Dynamic symbols of $1 of the kind given by $2 (--defined-only or
# --undefined-only), one name a line, without version, into $3. Called
# outside pipelines, so that an error ends the script.
symbols() {
  if ! nm -D "$2" --format=posix "$1" >"$tmp/nm" 2>"$tmp/nm.err"; then
    echo "$me: cannot read the dynamic symbols of $1 ($(head -n 1 "$tmp/nm.err")):" \
         "give the host's executable or shared library" >&2
    exit 2
  fi
  # Weak undefined symbols (w, v) are optional for the loader.
  awk '$2 != "w" && $2 != "v" { print $1 }' "$tmp/nm" >"$3"
}

# What the plug-in needs of its host: its undefined symbols, less the
# versioned ones of the system libraries and those that its own needed
# libraries (C++ runtime, sanitizers) define.
symbols "$plugin" --undefined-only "$tmp/undefined"
grep -v '@' "$tmp/undefined" | sort -u >"$tmp/needed" || true
: >"$tmp/system"
if command -v ldd >/dev/null 2>&1; then
  ldd "$plugin" 2>/dev/null | awk '/=> \// { print $3 }' >"$tmp/libs" || true
  while read -r lib; do
    symbols "$lib" --defined-only "$tmp/one"
    sed 's/@.*//' "$tmp/one" >>"$tmp/system"
  done <"$tmp/libs"
fi
sort -u "$tmp/system" -o "$tmp/system"
comm -23 "$tmp/needed" "$tmp/system" >"$tmp/host_needed"

: >"$tmp/exported"
for host in "$@"; do
  symbols "$host" --defined-only "$tmp/one"
  sed 's/@.*//' "$tmp/one" >>"$tmp/exported"
done
sort -u "$tmp/exported" -o "$tmp/exported"
comm -23 "$tmp/host_needed" "$tmp/exported" >"$tmp/missing"

needed=$(wc -l <"$tmp/host_needed" | tr -d ' ')
missing=$(wc -l <"$tmp/missing" | tr -d ' ')
if [ "$missing" -eq 0 ]; then
  echo "$me: the host exports all $needed host symbols that $plugin needs"
  exit 0
fi
echo "$me: $missing of the $needed host symbols that $plugin needs are not exported by $*:"
while read -r sym; do
  printf '  %s  (%s)\n' "$(printf '%s\n' "$sym" | c++filt)" "$sym"
done <"$tmp/missing"
if [ "$missing" -eq "$needed" ]; then
  # Nothing at all: an executable that keeps its symbols to itself.
  echo "$me: $* exports none of them: link the host's executable with -rdynamic" \
       "(-Wl,--export-dynamic) so that a plug-in can bind to its symbols, or give the" \
       "libraries that define them"
else
  echo "$me: build the plug-in against the host's own header (-DKVO3_HOST_INCLUDE_DIR=DIR)," \
       "or give every library of the host"
fi
exit 1
