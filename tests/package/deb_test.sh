#!/bin/sh
# Builds the Debian package (package/build_deb.sh) into TREE, then checks:
# the files it holds (dpkg-deb -c), its dependencies, its copyright file,
# that the Tcl packages, the tool and the C API (a C program built with
# pkg-config against the unpacked header and libraries) work from the
# unpacked files alone (dpkg-deb -x into a scratch root), Storage=Redis and morvosdbm copy too
# against a redis-server of the test's own on a unix socket where one is
# installed, and that lintian reports no error.
# lintian's warnings are printed for the log.
# Usage: deb_test.sh SOURCE_DIR TREE WORK_DIR TCLSH
set -eu
src=$1
tree=$2
work=$3
tclsh=$4
rm -rf "$work"
mkdir -p "$work"
fail() { echo "package test: $*"; exit 1; }
# The redis-server this test starts, stopped at its end, also on failure.
redis_pid=
stop_redis() { [ -z "$redis_pid" ] || kill -TERM "$redis_pid" 2>/dev/null || true; }
trap stop_redis EXIT

deb=$(sh "$src/package/build_deb.sh" "$src" "$tree" 4)
echo "built $deb"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "morvosdbm_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

# Every file, owned by root, and nothing else.
dpkg-deb -c "$deb" > "$work/contents"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents" | sort > "$work/files"
sort > "$work/expected" <<LIST
usr/bin/morvosdbm
usr/include/morvosdbm/sdbm.h
usr/lib/$triplet/libmorvosdbm.a
usr/lib/$triplet/libmorvosdbm.so
usr/lib/$triplet/libmorvosdbm.so.1
usr/lib/$triplet/libmorvosdbm.so.1.1.0
usr/lib/$triplet/pkgconfig/morvosdbm.pc
usr/lib/tcltk/$triplet/morvo1.1/libmorvo1.1.so
usr/lib/tcltk/$triplet/morvo1.1/pkgIndex.tcl
usr/lib/tcltk/$triplet/morvoredis1.1/libmorvoredis1.1.so
usr/lib/tcltk/$triplet/morvoredis1.1/pkgIndex.tcl
usr/lib/tcltk/$triplet/morvosdbm1.1/libmorvosdbm1.1.so
usr/lib/tcltk/$triplet/morvosdbm1.1/pkgIndex.tcl
usr/share/doc/morvosdbm/changelog.Debian.gz
usr/share/doc/morvosdbm/copyright
usr/share/man/man1/morvosdbm.1.gz
usr/share/man/man3/morvosdbm.3tcl.gz
usr/share/tcltk/morvosdbmtie1.1/pkgIndex.tcl
usr/share/tcltk/morvosdbmtie1.1/tie.tcl
usr/share/tcltk/morvostore1.1/pkgIndex.tcl
usr/share/tcltk/morvostore1.1/store.tcl
LIST
diff "$work/expected" "$work/files" || fail "unexpected file list (- expected, + in the package)"
if awk '$2 != "root/root"' "$work/contents" | grep -q .; then
    fail "files not owned by root: $(awk '$2 != "root/root"' "$work/contents")"
fi

depends=$(dpkg-deb -f "$deb" Depends)
for dep in 'tcl8.6 | tcl (>= 8.6)' 'libc6' 'libstdc++6' 'libhiredis0.14'; do
    case "$depends" in *"$dep"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done
[ "$(dpkg-deb -f "$deb" Suggests)" = "tcllib, redis-server" ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"

# The folders that hold the package folders are on the auto_path of the
# system's tclsh, so that it finds them once the package is installed.
auto_path=$(env -u TCLLIBPATH "$tclsh" <<'TCL'
puts $auto_path
TCL
)
for folder in "usr/lib/tcltk/$triplet" usr/share/tcltk; do
    case " $auto_path " in *" /$folder "*) ;; *) fail "/$folder is not on tclsh's auto_path: $auto_path" ;; esac
done

# The unpacked files alone: their folders on TCLLIBPATH, run from a
# folder outside the build.
root="$work/root"
dpkg-deb -x "$deb" "$root"

# The copyright file in Debian's machine-readable form, with Tcl's terms
# as the licence of every file (lintian checks its syntax).
copyright="$root/usr/share/doc/morvosdbm/copyright"
head -1 "$copyright" | grep -q '^Format: https://www\.debian\.org/doc/packaging-manuals/copyright-format/1\.0/$' ||
    fail "copyright is not in the machine-readable format: $(head -1 "$copyright")"
[ "$(grep -c '^License: TCL$' "$copyright")" -eq 2 ] || fail "copyright: no License: TCL for Files: * with its text"
grep -q '^Files: \*$' "$copyright" || fail "copyright: no Files: * paragraph"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
out=$(TCLLIBPATH="$root/usr/lib/tcltk/$triplet $root/usr/share/tcltk" "$tclsh" <<'TCL' 2>/dev/null
foreach pkg {Morvo morvo::store morvo::store::sdbm morvo::store::sdbm::tie} {
    package require $pkg
    if {![string match "*/root/usr/*" [package ifneeded $pkg [package provide $pkg]]]} {
        puts "$pkg not from the package: [package ifneeded $pkg [package provide $pkg]]"
    }
}
Storage=Sdbm s
s open db
s set k v
s close
s open db
puts [s set k]
s close
array set colors {}
tie::tie colors morvosdbm colors
set colors(apple) red
tie::untie colors
array set again {}
tie::tie again morvosdbm colors
puts $again(apple)
TCL
)
[ "$out" = "$(printf 'v\nred')" ] || fail "the unpacked Tcl packages gave: $out"
"$root/usr/bin/morvosdbm" --version | grep -q "^morvosdbm 1\.1" || fail "morvosdbm --version"
[ "$("$root/usr/bin/morvosdbm" get colors apple)" = red ] || fail "the unpacked tool cannot read the tied database"

# A C program built from the unpacked header, libraries and pkg-config
# file alone (its prefix moved to the scratch root), and run.
pcdir="$root/usr/lib/$triplet/pkgconfig"
grep -qx 'prefix=/usr' "$pcdir/morvosdbm.pc" || fail "morvosdbm.pc: $(head -1 "$pcdir/morvosdbm.pc")"
pkgconf() { PKG_CONFIG_PATH="$pcdir" pkg-config --define-variable=prefix="$root/usr" "$@" morvosdbm; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$src/tests/engine/c_api_test.c" $(pkgconf --cflags --libs) -o "$work/c_app" ||
    fail "cc c_api_test.c \$(pkg-config --cflags --libs morvosdbm) failed"
[ "$(LD_LIBRARY_PATH="$root/usr/lib/$triplet" "$work/c_app" "$work/c_app_db")" = ok ] ||
    fail "the C program linked to the unpacked library failed"
# shellcheck disable=SC2046
cc -static "$src/tests/engine/c_api_test.c" $(pkgconf --static --cflags --libs) -o "$work/c_app_static" ||
    fail "cc -static c_api_test.c \$(pkg-config --static --cflags --libs morvosdbm) failed"
[ "$("$work/c_app_static" "$work/c_app_static_db")" = ok ] || fail "the C program linked to the unpacked archive failed"

# Storage=Redis from the unpacked files, and the tool's copy of its hash.
if command -v redis-server > /dev/null; then
    sock="$work/redis.sock"
    timeout 120 redis-server --port 0 --unixsocket "$sock" --save '' --appendonly no \
        --dir "$work" --daemonize no > "$work/redis.log" 2>&1 &
    redis_pid=$!
    i=0
    while [ ! -S "$sock" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    [ -S "$sock" ] || fail "redis-server did not start: $(cat "$work/redis.log")"
    out=$(MORVO_REDIS_URL="unix://$sock" TCLLIBPATH="$root/usr/lib/tcltk/$triplet $root/usr/share/tcltk" \
        "$tclsh" <<'TCL' 2>&1
package require morvo::store::redis
if {![string match "*/root/usr/*" [package ifneeded morvo::store::redis 1.1]]} {
    puts "morvo::store::redis not from the package"
}
Storage=Redis r
r open colors
r set pear green
puts [r set pear]
r close
TCL
)
    [ "$out" = green ] || fail "the unpacked Storage=Redis gave: $out"
    "$root/usr/bin/morvosdbm" copy "unix://$sock?name=colors" fromredis > /dev/null ||
        fail "the unpacked tool cannot copy the hash"
    [ "$("$root/usr/bin/morvosdbm" get fromredis pear)" = green ] || fail "the copied hash lacks its pair"
    stop_redis
    redis_pid=
else
    echo "package test: no redis-server here: Storage=Redis and copy not tried from the package"
fi

# lintian (it warns when run as root, on standard error); its errors fail
# the test.
cd "$work"
status=0
lintian --fail-on error --display-level '>=pedantic' "$deb" > "$work/lintian" 2>/dev/null || status=$?
echo "lintian ($status):"
cat "$work/lintian"
[ "$status" -eq 0 ] || fail "lintian reports errors"
grep -q '^E:' "$work/lintian" && fail "lintian reports errors"
rm -rf "$work"
echo "package ok: $(basename "$deb")"
