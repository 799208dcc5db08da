#!/usr/bin/env bash
# Builds a Tcl source archive (such as tcl9.0b2-src.tar.gz) into a prefix of
# its own, once: a prefix that already holds the build of the same archive,
# by its checksum, is left as it is. Needs only the compiler and make.
# Usage: build-tcl.sh ARCHIVE PREFIX [JOBS]
set -euo pipefail

archive=$1
prefix=$(realpath -m "$2")
jobs=${3:-$(nproc)}

sum=$(sha256sum "$archive" | cut -d' ' -f1)
stamp=$prefix/.built-from
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then
  exit 0
fi

work=$prefix.src
log=$prefix.log
rm -rf "$prefix" "$work"
mkdir -p "$work"
tar xzf "$archive" -C "$work"
unix=$(find "$work" -mindepth 2 -maxdepth 2 -type d -name unix | head -1)
[ -n "$unix" ] || { echo "build-tcl: no unix/ folder in $archive" >&2; exit 1; }
echo "build-tcl: building $(basename "$archive") into $prefix"
if ! (cd "$unix" && ./configure --prefix="$prefix" && make -j"$jobs" && make install) > "$log" 2>&1; then
  tail -40 "$log" >&2
  echo "build-tcl: failed, the whole log is $log" >&2
  exit 1
fi
ls "$prefix"/bin/tclsh* "$prefix"/lib/tclConfig.sh > /dev/null
echo "$sum" > "$stamp"
rm -rf "$work"
