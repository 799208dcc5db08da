#!/bin/sh
# Runs an example of examples/ in a fresh folder and compares what it
# prints with the output the docs show (examples/NAME.out). An example
# that exits with 77 (what it needs is not installed) is a skip.
# Usage: run_example.sh SCRIPT EXPECTED WORK_DIR TCLSH
set -u
script=$1
expected=$2
work=$3
tclsh=$4
rm -rf "$work"
mkdir -p "$work"
# In the sanitizer build: the ASan runtime, for tclsh only.
LD_PRELOAD=${MORVO_TCL_PRELOAD:-} "$tclsh" "$script" "$work/data" >"$work/out" 2>"$work/err"
status=$?
if [ $status -eq 77 ]; then
    cat "$work/err"
    exit 77
fi
if [ $status -ne 0 ]; then
    echo "$script exited with $status:"
    cat "$work/err"
    exit 1
fi
if ! diff -u "$expected" "$work/out"; then
    echo "$script printed other than $expected"
    exit 1
fi
rm -rf "$work"
echo "$(basename "$script") ok"
