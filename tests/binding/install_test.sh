#!/bin/sh
# Installs the build into a fresh prefix and uses the package from there,
# from a folder outside the build tree, with only the installed packages
# on the path: checks the installed layout (four package folders with
# their indexes, and the man page).
# Usage: install_test.sh BUILD_DIR WORK_DIR TCLSH
set -eu
build=$1
work=$2
tclsh=$3
# In the sanitizer build: the ASan runtime, for tclsh only.
run_tclsh() { LD_PRELOAD=${MORVO_TCL_PRELOAD:-} "$tclsh" "$@"; }
rm -rf "$work"
mkdir -p "$work/elsewhere"
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
test -f "$work/prefix/share/man/mann/morvosdbm.n"
cd "$work/elsewhere"
out=$(TCLLIBPATH="$work/prefix/lib/tcltk" run_tclsh <<'TCL' 2>/dev/null
package require morvo::store::sdbm
package require morvo::store::sdbm::tie
# Only the installed copies may be found.
foreach pkg {Morvo morvo::store morvo::store::sdbm morvo::store::sdbm::tie} {
    set script [package ifneeded $pkg [package provide $pkg]]
    if {![string match "*/prefix/lib/tcltk/*" $script]} {
        puts "$pkg not from the install: $script"
    }
}
Storage=Sdbm s
s open db
s set k v
s close
s open db
puts [s set k]
s close
TCL
)
if [ "$out" != "v" ]; then
    echo "unexpected output: $out"
    exit 1
fi
test -f db.dir && test -f db.pag
rm -rf "$work"
echo "installed package works"
