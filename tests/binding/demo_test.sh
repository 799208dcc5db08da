#!/bin/sh
# Runs the demo twice on a fresh folder: the first run finds a new database,
# the second the pairs of the first.
# Usage: demo_test.sh DEMO_SCRIPT WORK_DIR TCLSH
set -eu
demo=$1
work=$2
tclsh=$3
# In the sanitizer build: the ASan runtime, for tclsh only.
run_tclsh() { LD_PRELOAD=${MORVO_TCL_PRELOAD:-} "$tclsh" "$@"; }
rm -rf "$work"
first=$(run_tclsh "$demo" "$work" 2>/dev/null)
second=$(run_tclsh "$demo" "$work" 2>/dev/null)
echo "$first" | grep -q '^run 1: a new, empty database'
echo "$second" | grep -q '^run 2: the database already holds 4 pairs:'
echo "$second" | grep -q '^  cherry   = dark red$'
# After the unset, kiwi is gone and the other four keys are listed.
names=$(echo "$second" | sed -n 's/^  names: //p')
[ "$(echo $names | tr ' ' '\n' | sort | tr '\n' ' ')" = "apple banana cherry runs " ]
rm -rf "$work"
echo "demo ok"
