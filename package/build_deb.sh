#!/bin/sh
# Builds the Debian package in TREE: configures the sources of SOURCE_DIR
# there for the Debian layout (libraries in /usr/lib/tcltk/<triplet>, the
# script packages in /usr/share/tcltk) with Debian's build flags, builds
# only what the package holds (CPack would build every target, tests and
# all, before installing) and runs CPack. A tree built before is reused.
# Prints the path of the .deb.
# Usage: build_deb.sh SOURCE_DIR TREE [JOBS]
set -eu
src=$(cd "$1" && pwd)
tree=$2
jobs=${3:-4}
mkdir -p "$tree"
tree=$(cd "$tree" && pwd)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# dpkg-buildflags maps the folder it is called from out of debug paths.
cd "$src"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DMORVO_DEBIAN_PACKAGE=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DMORVO_TCL_INSTALL_DIR="lib/tcltk/$triplet" -DMORVO_TCL_SCRIPT_INSTALL_DIR=share/tcltk \
    > "$tree/configure.log"
cmake --build "$tree" -j "$jobs" --target morvo morvosdbm morvoredis morvosdbm_tool morvosdbm_shared > "$tree/build.log"
rm -f "$tree"/morvosdbm_*.deb
(cd "$tree" && cpack -G DEB) > "$tree/cpack.log"
ls "$tree"/morvosdbm_*.deb
