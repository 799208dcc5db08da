#!/bin/sh
# Installs the C API of the build (component dev) into a fresh prefix and
# builds a C program from the installed files alone, as a user does:
#   cc app.c $(pkg-config --cflags --libs morvosdbm)
# then runs it (it stores, fetches and scans a pair). Checks too that
# sdbm.h compiles by itself as C99 and as C++ with warnings as errors,
# that a static link (pkg-config --static) needs nothing named by hand,
# and that the shared library exports the calls of sdbm.h and nothing else.
# Usage: c_api_install_test.sh BUILD_DIR WORK_DIR PROGRAM.c
set -eu
build=$1
work=$2
program=$3
fail() { echo "c api install: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work/app"
cmake --install "$build" --prefix "$work/prefix" --component dev > "$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
pc=$(find "$work/prefix" -name morvosdbm.pc 2>/dev/null || true)
[ -n "$pc" ] || fail "no morvosdbm.pc installed: $(find "$work/prefix" -type f 2>/dev/null || echo 'nothing installed')"
libdir=$(dirname "$(dirname "$pc")")
for f in "$work/prefix/include/morvosdbm/sdbm.h" "$libdir/libmorvosdbm.a" "$libdir/libmorvosdbm.so" \
         "$libdir/libmorvosdbm.so.1"; do
    [ -e "$f" ] || fail "not installed: $f"
done
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cflags=$(pkg-config --cflags morvosdbm) || fail "pkg-config --cflags"
libs=$(pkg-config --libs morvosdbm) || fail "pkg-config --libs"
cp "$program" "$work/app/app.c"
cd "$work/app"

# The header alone, with nothing before it.
printf '#include "sdbm.h"\nint main(void) { return dbm_open("x", O_RDWR | O_CREAT, 0644) == 0; }\n' > header.c
cc -std=c99 -Wall -Wextra -Werror -pedantic $cflags -c header.c -o header_c.o || fail "sdbm.h does not compile as C99"
c++ -x c++ -Wall -Wextra -Werror -pedantic $cflags -c header.c -o header_cxx.o || fail "sdbm.h does not compile as C++"

# Linked against the shared library, which brings the C++ runtime itself.
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror app.c $cflags $libs -o app_shared || fail "cc app.c $cflags $libs failed"
out=$(LD_LIBRARY_PATH="$libdir" ./app_shared db_shared) || fail "the program linked to the shared library failed: $out"
[ "$out" = ok ] || fail "the program linked to the shared library printed: $out"
LD_LIBRARY_PATH="$libdir" ldd ./app_shared | grep -q "$libdir/libmorvosdbm.so.1" ||
    fail "app_shared does not use the installed libmorvosdbm.so.1: $(LD_LIBRARY_PATH="$libdir" ldd ./app_shared)"

# Linked whole, the archive's C++ runtime named by pkg-config --static.
# shellcheck disable=SC2086
cc -static app.c $(pkg-config --static --cflags --libs morvosdbm) -o app_static ||
    fail "cc -static app.c \$(pkg-config --static --cflags --libs morvosdbm) failed"
out=$(./app_static db_static) || fail "the static program failed: $out"
[ "$out" = ok ] || fail "the static program printed: $out"

# Every call sdbm.h declares is exported, and nothing else.
sed -n 's/^[a-zA-Z].*[ *]\(dbm_[a-z_]*\)(.*/\1/p' "$work/prefix/include/morvosdbm/sdbm.h" | sort > declared
nm -D --defined-only "$libdir/libmorvosdbm.so" | awk '$2 == "T" { print $3 }' | sed 's/@.*//' | sort > exported
nm -D --defined-only "$libdir/libmorvosdbm.so" | awk '$2 != "T" && $2 != "A" { print }' > other
[ -s declared ] || fail "no declarations found in sdbm.h"
diff declared exported || fail "the exports differ from sdbm.h's calls (- declared, + exported)"
[ ! -s other ] || fail "the library exports more than its calls: $(cat other)"
cd /
rm -rf "$work"
echo "c api install ok: $cflags $libs"
