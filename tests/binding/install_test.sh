#!/bin/sh
# Installs the Tcl packages of the build into a fresh prefix and uses them
# from there, from a folder outside the build tree, with only the installed
# packages on the path: checks the installed layout (four package folders
# with their indexes, and the man page). Given a second build folder (the
# same tree built for the other Tcl) and its tclsh, installs both into the
# one prefix and checks that its package folders serve both shells, and
# that the second reads a character beyond U+FFFF that the first stored.
# The other build's tclsh is the one in its CMakeCache.txt; a second build
# folder that is not built yet is a skip (exit 77).
# Usage: install_test.sh BUILD_DIR WORK_DIR TCLSH [OTHER_BUILD_DIR]
set -eu
build=$1
work=$2
tclsh=$3
other_build=${4:-}
other_tclsh=
if [ -n "$other_build" ]; then
    other_tclsh=$(sed -n 's/^TCLSH:FILEPATH=//p' "$other_build/CMakeCache.txt" 2>/dev/null || true)
    if [ -z "$other_tclsh" ] || ! ls "$other_build"/tcl/morvosdbm1.1/lib*morvosdbm1.1.so > /dev/null 2>&1; then
        echo "skipped: no build of the packages in $other_build"
        exit 77
    fi
fi
# In the sanitizer build: the ASan runtime, for tclsh only.
run_tclsh() { sh=$1; shift; LD_PRELOAD=${MORVO_TCL_PRELOAD:-} "$sh" "$@"; }
rm -rf "$work"
mkdir -p "$work/elsewhere"
cmake --install "$build" --prefix "$work/prefix" --component tcl > "$work/install.log"
shells=$tclsh
if [ -n "$other_build" ]; then
    cmake --install "$other_build" --prefix "$work/prefix" --component tcl >> "$work/install.log"
    shells="$tclsh $other_tclsh"
fi
test -f "$work/prefix/share/man/mann/morvosdbm.n"
cd "$work/elsewhere"
rm -f db.*
for sh in $shells; do
    out=$(TCLLIBPATH="$work/prefix/lib/tcltk" run_tclsh "$sh" <<'TCL' 2>/dev/null
package require morvo::store::sdbm
# The tie package needs tcllib's tie, which in Debian 12's version (1.21)
# does not load under Tcl 9.
if {![package vsatisfies [package provide Tcl] 9-] || ![catch {package require tie}]} {
    package require morvo::store::sdbm::tie
}
# Only the installed copies may be found.
foreach pkg {Morvo morvo::store morvo::store::sdbm morvo::store::sdbm::tie} {
    set script [package ifneeded $pkg [package provide $pkg]]
    if {![string match "*/prefix/lib/tcltk/*" $script]} {
        puts "$pkg not from the install: $script"
    }
}
Storage=Sdbm s
s open db
# U+1F600 as a UTF-8 channel would give it: 8.6 holds it as two characters,
# a surrogate pair; either way a UTF-8 channel gets its four bytes back.
set wide [encoding convertfrom utf-8 \xf0\x9f\x98\x80]
if {[s exists wide]} {
    set w [s set wide]
    if {[string length $w] != [string length $wide]
        || [encoding convertto utf-8 $w] ne "\xf0\x9f\x98\x80"} {
        puts "U+1F600 stored by the other Tcl reads as [string length $w] characters"
    }
}
s set k v
s set wide $wide
s close
s open db
puts [s set k]
s close
TCL
)
    if [ "$out" != "v" ]; then
        echo "$sh: unexpected output: $out"
        exit 1
    fi
    test -f db.dir && test -f db.pag
    echo "$sh: the installed packages work"
done
rm -rf "$work"
