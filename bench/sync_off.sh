#!/usr/bin/env bash
# The default sync mode (DBM_SYNC_OFF) against the engine as it was before
# the sync modes: the main rows of the engine benchmark for this engine
# (mapped and pread) at each N, built twice from this tree's benchmark
# code, once on the engine of BEFORE (a commit of this repository) and
# once on this tree's, and run back to back in turns (before, after,
# before, after, ...) pinned to the same CPUs; writes a markdown table of
# the medians over the rounds and their ratios.
# Usage: sync_off.sh AFTER_ENGINE_BENCH BEFORE WORK OUT_MD [ROUNDS] [SIZES] [JOBS] [CPUS]
#   AFTER_ENGINE_BENCH  engine_bench built from this tree
#   BEFORE              the commit whose engine/ is compared (e.g. 98990cf)
#   WORK                a folder for the old tree, its build and the runs
#   OUT_MD              the table
#   ROUNDS              turns of each side (default 2), SIZES "1e5,1e6",
#                       JOBS for the build of the old tree (default 4),
#                       CPUS the taskset list the runs are pinned to
#                       (default: all the script may use)
set -euo pipefail
after=$1 before=$2 work=$3 out=$4 rounds=${5:-2} sizes=${6:-1e5,1e6} jobs=${7:-4}
cpus=${8:-$(taskset -pc $$ | sed 's/.*: //')}
repo=$(git rev-parse --show-toplevel)
rev=$(git -C "$repo" rev-parse --short "$before")

# This tree's files with engine/ as it was at BEFORE, taken from git (no
# checkout is touched): the same benchmark code on both engines.
src=$work/before-src
rm -rf "$src"
mkdir -p "$src"
git -C "$repo" ls-files -z | tar -C "$repo" --null -T - -cf - | tar -x -C "$src"
rm -rf "$src/engine"
git -C "$repo" archive "$rev" engine | tar -x -C "$src"
cmake -S "$src" -B "$work/before-build" -DMORVO_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$work/before-cmake.log"
cmake --build "$work/before-build" --target engine_bench -j "$jobs" >> "$work/before-cmake.log"
old=$work/before-build/bench/engine_bench

log=$work/runs.log
: > "$log"
load_start=$(uptime)
for round in $(seq "$rounds"); do
    for side in before after; do
        bin=$old
        [ "$side" = after ] && bin=$after
        for store in "ours (mapped)" "ours (pread)"; do
            echo "# $side round $round $store, load $(cut -d' ' -f1-3 /proc/loadavg)" >> "$log"
            taskset -c "$cpus" "$bin" --rows-only --only "$store" --sizes "$sizes" --out "$work/out-$side" --work "$work/run" |
                sed -n "s/^/$side /p" >> "$log"
        done
    done
done
load_end=$(uptime)
rm -rf "$work/run"

{
    echo "### The default mode (DBM_SYNC_OFF) against the engine before the sync modes"
    echo
    echo "The engine benchmark's main rows of this engine (\`engine_bench --rows-only --only STORE"
    echo "--sizes $sizes\`: insert in random order, fetch every key, fetch missing keys, scan, replace"
    echo "10%; each figure the median of its repeats), the same benchmark code built on the engine"
    echo "of $rev (before the sync modes) and on this tree's ($(git -C "$repo" rev-parse --short HEAD), default"
    echo "mode DBM_SYNC_OFF), run back to back in turns, $rounds rounds of each, on the same CPUs and"
    echo "file system. *Before* and *after*: µs per operation, the median over the rounds (in"
    echo "brackets the lowest and highest round: the machine's noise); *after / before* below 1 is"
    echo "faster."
    echo
    echo "- Runs pinned to CPUs $cpus (taskset); file system: $(df -T "$work" | awk 'NR == 2 {print $2}')"
    echo "- \`uptime\` at the start: $load_start"
    echo "- \`uptime\` at the end: $load_end"
    echo "- The machine is shared: a loaded run gives the ratios, not the project's figures."
    echo
    echo "| N | reads | phase | before µs | after µs | after / before |"
    echo "|---|---|---|---|---|---|"
    awk '
        function median(list,    n, a, i, j, swap) {
            n = split(list, a, " ")
            for (i = 2; i <= n; i++)
                for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { swap = a[j]; a[j] = a[j - 1]; a[j - 1] = swap }
            low = a[1]; high = a[n]
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        # "after ours (mapped) N=100000   insert   0.812 us/op"
        $1 ~ /^(before|after)$/ && $2 == "ours" && $4 ~ /^N=[0-9]+$/ && $NF == "us/op" && NF == 7 {
            key = substr($4, 3) SUBSEP $3 SUBSEP $5
            times[$1, key] = times[$1, key] " " $6
            if (!(key in seen)) { seen[key] = 1; order[++rows] = key }
        }
        END {
            for (r = 1; r <= rows; r++) {
                split(order[r], k, SUBSEP)
                b = median(times["before", order[r]]); spread_b = low "–" high
                a = median(times["after", order[r]]); spread_a = low "–" high
                reads = k[2]; gsub(/[()]/, "", reads)
                n = k[1]
                if (n ~ /^10*$/)
                    n = "1e" (length(n) - 1)
                printf "| %s | %s | %s | %.3f (%s) | %.3f (%s) | %s |\n", n, reads, k[3], b, spread_b, a, spread_a,
                       (b > 0 ? sprintf("%.2f", a / b) : "–")
            }
        }' "$log"
    echo
} > "$out"
echo "sync_off: $out"
