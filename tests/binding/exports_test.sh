#!/bin/sh
# Checks that a shared library defines exactly one dynamic symbol, its entry
# point, is linked with Tcl's stub library rather than libtcl, and needs no
# undefined Tcl symbol (every Tcl call goes through the stub table).
# Usage: exports_test.sh LIBRARY SYMBOL
set -eu
lib=$1
want=$2
defined=$(nm -D --defined-only "$lib" | awk '{print $3}')
if [ "$defined" != "$want" ]; then
    echo "$lib: defined dynamic symbols are:"
    echo "$defined"
    echo "expected only $want"
    exit 1
fi
if readelf -d "$lib" | grep -q 'NEEDED.*libtcl'; then
    echo "$lib: linked with libtcl"
    exit 1
fi
undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep '^Tcl' || true)
if [ -n "$undefined" ]; then
    echo "$lib: undefined Tcl symbols: $undefined"
    exit 1
fi
echo "$lib: exports only $want"
