#!/bin/sh
# Configures the source as `make demo` does, in a scratch folder, with the
# packages the demo does not install hidden from CMake (GoogleTest,
# pkg-config), and checks that the targets the demo builds exist and that
# no test was set up.
# Usage: demo_build_test.sh SOURCE_DIR WORK_DIR CMAKE CTEST GENERATOR
set -eu
src=$1
work=$2
cmake=$3
ctest=$4
generator=$5
rm -rf "$work"
targets=$(sed -n 's/^DEMO_TARGETS := //p' "$src/mk/binding.mk")
[ -n "$targets" ] || { echo "no DEMO_TARGETS in mk/binding.mk"; exit 1; }
"$cmake" -S "$src" -B "$work" -G "$generator" -DMORVO_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON > "$work.log" 2>&1 ||
  { cat "$work.log"; exit 1; }
help=$("$cmake" --build "$work" --target help)
for t in $targets; do
  echo "$help" | grep -qw -- "$t" || { echo "demo target '$t' is not defined"; exit 1; }
done
"$ctest" --test-dir "$work" -N | grep -q '^Total Tests: 0$' ||
  { echo "tests are set up without MORVO_TESTS"; exit 1; }
rm -rf "$work" "$work.log"
echo "demo build ok: $targets"
