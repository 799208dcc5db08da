#!/bin/sh
# Types the morvosdbm examples of doc/tool.md in order, in an empty
# folder, as a reader would: every "    $ " line of the page is run there
# by sh (with /tmp/redis.sock and /tmp/redis.pid moved into the folder),
# must exit as its comment says ("exit N", else 0), and must print the
# lines the page shows under it, where it shows any. The Redis server the
# page starts is stopped at the end, also on failure. A skip where
# redis-server or db5.3_load is not installed.
# Usage: tool_doc_test.sh PAGE TOOL_DIR WORK_DIR
set -u
page=$1
tooldir=$(cd "$2" && pwd)
work=$3
for program in redis-server db5.3_load db5.3_dump; do
    if ! command -v $program >/dev/null; then
        echo "SKIP: $program is not installed"
        exit 77
    fi
done
rm -rf "$work"
mkdir -p "$work/db"
stop_server() {
    pid=$(cat "$work/redis.pid" 2>/dev/null) || return 0
    case $(cat /proc/$pid/comm 2>/dev/null) in
        redis-server*) kill "$pid" ;;
    esac
    return 0
}
trap stop_server EXIT
PATH=$tooldir:$PATH
export PATH
# The commands and the output the page shows, one file per command.
awk -v dir="$work" '
    /^    \$ morvosdbm |^    \$ db5\.3_load |^    \$ redis-server |^    \$ kill / {
        n++; file = sprintf("%s/%03d", dir, n)
        print substr($0, 7) > (file ".cmd"); printf "" > (file ".want"); inblock = 1; next
    }
    inblock && /^    / { print substr($0, 5) > (file ".want"); next }
    { inblock = 0 }
' "$page"
failed=0
for cmd in "$work"/*.cmd; do
    base=${cmd%.cmd}
    line=$(sed -e "s|/tmp/redis\.sock|$work/redis.sock|g" -e "s|/tmp/redis\.pid|$work/redis.pid|g" "$cmd")
    want_status=$(sed -n 's/.*#.*exit \([0-9][0-9]*\).*/\1/p' "$cmd")
    (cd "$work/db" && sh -c "$line") >"$base.got" 2>"$base.err"
    status=$?
    case $line in redis-server*) sleep 0.5 ;; esac
    if [ "$status" != "${want_status:-0}" ]; then
        echo "FAIL: '$line' exited with $status, the page says ${want_status:-0}:"
        cat "$base.err"
        failed=1
    elif [ -s "$base.want" ] &&
         ! sed "s|/tmp/redis\.sock|$work/redis.sock|g" "$base.want" | diff -u - "$base.got"; then
        echo "FAIL: '$line' printed other than the page shows (above)"
        failed=1
    fi
done
[ $failed -eq 0 ] || exit 1
echo "$(ls "$work"/*.cmd | wc -l) commands of $(basename "$page") ok"
rm -rf "$work"
