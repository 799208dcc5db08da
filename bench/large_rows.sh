#!/usr/bin/env bash
# The N = 1e7 rows of the engine level, one process per store, JOBS of
# them at a time: the same measurements as `engine_bench --large` makes at
# 1e7, in a fraction of its wall time when cores are free (stores then
# share the machine's memory bandwidth and page cache: say so beside the
# figures). The tables of every store are joined into OUT/large.md, the
# rows of engine.tsv, rss.tsv and bars.tsv into OUT/large.tsv,
# OUT/large_rss.tsv and OUT/large_bars.tsv (the bar chart at 1e7).
# Usage: large_rows.sh ENGINE_BENCH OUT WORK [JOBS] [N]
# (JOBS 0: only join what an earlier run left in OUT/large/.)
set -euo pipefail
bench=$1 out=$2 work=$3 jobs=${4:-3} n=${5:-10000000}
stores=("ours (mapped)" "ours (pread)" lmdb bdb-hash kyoto-hashdb tkrzw-hashdbm sqlite-wal)
mkdir -p "$out/large" "$work"
# A store's name as a folder name: "ours (mapped)" -> "ours-mapped".
folder() { echo "$1" | sed -e 's/[^a-z0-9]\{1,\}/-/g' -e 's/-$//'; }
running=0
for s in "${stores[@]}"; do
  [ "$jobs" -gt 0 ] || break
  slug=$(folder "$s")
  mkdir -p "$out/large/$slug"
  "$bench" --only "$s" --sizes "$n" --repeats 1 --out "$out/large/$slug" --work "$work/$slug" \
    > "$out/large/$slug/log" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

# One section of every store's engine.md: the heading, text and table head
# from the first file that has it, then the table rows of all.
files=()
for s in "${stores[@]}"; do files+=("$out/large/$(folder "$s")/engine.md"); done
join_section() {
  awk -v title="$1" '
    FNR == 1 { inside = 0 }
    index($0, title) == 1 { inside = 1; table = 0; head = !printed }
    inside {
      if (table && !/^\|/) { inside = 0; if (head) printed = 1; next }
      if (head || (table && /^\|/)) print
      if (/^\|---/) table = 1
    }
  ' "${files[@]}"
  echo
}
{
  echo "### Engine level at N = 1e7, one process per store ($jobs at a time)"
  echo
  for title in "#### N = " "### The floor" "### Each phase" "### System calls" "### Heap held" "### Resident memory"; do
    join_section "$title"
  done
} > "$out/large.md"
for s in "${stores[@]}"; do tail -n +2 "$out/large/$(folder "$s")/engine.tsv"; done > "$out/large.tsv"
for s in "${stores[@]}"; do tail -n +2 "$out/large/$(folder "$s")/rss.tsv"; done > "$out/large_rss.tsv"
{
  head -1 "$out/large/$(folder "${stores[0]}")/bars.tsv"
  for s in "${stores[@]}"; do tail -n +2 "$out/large/$(folder "$s")/bars.tsv"; done
} > "$out/large_bars.tsv"
echo "large_rows: $out/large.md"
