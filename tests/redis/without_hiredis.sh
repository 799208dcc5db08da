#!/bin/sh
# Configures the source tree as on a machine without hiredis (pkg-config
# not found, so neither is hiredis) and checks that every Redis test is
# registered there and skips, giving the reason.
# Usage: without_hiredis.sh CMAKE CTEST SOURCE_DIR WORK_DIR
set -eu
cmake=$1 ctest=$2 src=$3 work=$4
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
if ! "$cmake" -S "$src" -B "$work" -DMORVO_TESTS=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON > "$work.log" 2>&1; then
    cat "$work.log"
    exit 1
fi
rm -f "$work.log"
out=$("$ctest" --test-dir "$work" -V \
          -R '^(pread\.)?redis\.(storage|transaction|failures|cluster|copy)$' 2>&1 || true)
failed=0
for test in redis.storage pread.redis.storage redis.transaction \
            redis.failures redis.cluster redis.copy pread.redis.copy; do
    if ! printf '%s\n' "$out" | grep -Eq "Test +#[0-9]+: $test \.+\*+Skipped"; then
        echo "$test: not registered as a skip"
        failed=1
    elif ! printf '%s\n' "$out" | grep -q "$test: skipped, hiredis was not found"; then
        echo "$test: skipped without its reason"
        failed=1
    fi
done
if [ $failed -ne 0 ]; then
    printf '%s\n' "$out"
    exit 1
fi
echo "every Redis test is registered without hiredis, and skips with the reason"
