#!/bin/sh
# The runner of the Tcl test files (tests/support/run_tcltest.tcl) as CTest
# sees it: exit 0 when every test passed, 1 when one failed (skips or
# not), and 77, a CTest skip, when none failed but one was skipped, with
# a line saying how many and for want of what; 1 too when the file calls
# exit (which would end the run with the file's code).
# Usage: runner_test.sh RUNNER WORKDIR TCLSH
set -u
runner=$1 work=$2 tclsh=$3
rm -rf "$work"
mkdir -p "$work"
failed=0

# check NAME EXPECTED-EXIT EXPECTED-LINE BODY...: a test file of the given
# tests, run by the runner.
check() {
  name=$1 want=$2 line=$3
  shift 3
  file=$work/$name.test
  {
    echo 'package require tcltest 2.5'
    echo 'namespace import ::tcltest::*'
    echo 'testConstraint absent 0'
    for t in "$@"; do echo "$t"; done
  } > "$file"
  out=$("$tclsh" "$runner" "$file" "$work/$name.tmp" 2>&1)
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "$name: exit $got, wanted $want"; echo "$out"; failed=1
  elif [ -n "$line" ] && ! printf '%s\n' "$out" | grep -qF "$line"; then
    echo "$name: no line '$line' in:"; echo "$out"; failed=1
  fi
}

pass='test a-1 {passes} -body {} -result {}'
skip='test a-2 {needs what is absent} -constraints absent -body {} -result {}'
fail='test a-3 {fails} -body {list 1} -result {2}'

check all-pass 0 '' "$pass"
check some-skipped 77 'SKIPPED 1 of 2 tests of some-skipped.test, for want of absent (1)' "$pass" "$skip"
check all-skipped 77 'SKIPPED 1 of 1 tests of all-skipped.test, for want of absent (1)' "$skip"
check skipped-and-failed 1 '' "$pass" "$skip" "$fail"
check exit-after-failure 1 'the test file called exit 0' "$pass" "$fail" 'exit 0'
check exit-in-a-test 1 'the test file called exit 0' "$pass" 'test a-4 {exits} -body {exit 0} -result {}'

[ $failed -eq 0 ] && rm -rf "$work"
exit $failed
