#!/bin/sh
# Configures the source as `make demo` does, in a scratch folder, with
# GoogleTest (which the demo does not install) hidden from CMake, checks
# that the targets the demo builds exist and that no test was set up, then
# builds only those targets and checks that every package whose index the
# build wrote into its tcl folder loads from there: a package the README
# offers after `make demo` must not have an index without its library.
# Usage: demo_build_test.sh SOURCE_DIR WORK_DIR CMAKE CTEST GENERATOR TCLSH
set -eu
src=$1
work=$2
cmake=$3
ctest=$4
generator=$5
tclsh=$6
rm -rf "$work"
targets=$(sed -n 's/^DEMO_TARGETS := //p' "$src/mk/binding.mk")
[ -n "$targets" ] || { echo "no DEMO_TARGETS in mk/binding.mk"; exit 1; }
"$cmake" -S "$src" -B "$work" -G "$generator" -DMORVO_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$work.log" 2>&1 ||
  { cat "$work.log"; exit 1; }
help=$("$cmake" --build "$work" --target help)
for t in $targets; do
  echo "$help" | grep -qw -- "$t" || { echo "demo target '$t' is not defined"; exit 1; }
done
"$ctest" --test-dir "$work" -N | grep -q '^Total Tests: 0$' ||
  { echo "tests are set up without MORVO_TESTS"; exit 1; }
# shellcheck disable=SC2086
"$cmake" --build "$work" -j 4 --target $targets >> "$work.log" 2>&1 || { tail -40 "$work.log"; exit 1; }
# Every package an index in the demo's tcl folder provides, required in a
# shell of its own.
packages=$(cd "$work/tcl" && cat ./*/pkgIndex.tcl | sed -n 's/.*package ifneeded \([^ ]*\) .*/\1/p' | sort -u)
[ -n "$packages" ] || { echo "no package index in $work/tcl"; exit 1; }
for pkg in $packages; do
  printf 'puts [package require %s]\n' "$pkg" > "$work/require.tcl"
  out=$(TCLLIBPATH="$work/tcl" "$tclsh" "$work/require.tcl" 2> "$work/require.err") &&
    echo "$out" | grep -Eqx '[0-9]+(\.[0-9]+)+' ||
    { echo "after the demo's build, package require $pkg fails: $out $(cat "$work/require.err")"; exit 1; }
  echo "$pkg $out"
done
rm -rf "$work" "$work.log"
echo "demo build ok: $targets"
