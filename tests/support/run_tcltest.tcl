# run_tcltest.tcl --
#
#	Runs one tcltest file and exits non-zero if any test in it failed or
#	the file could not be run (tcltest alone exits 0 either way), and 77
#	(a skip for CTest) if none failed but any was skipped, after a line
#	saying how many and for which constraints: a file that did not run
#	all its tests has not passed. A file that calls exit fails.
#	Usage: tclsh run_tcltest.tcl TESTFILE TMPDIR
#	TMPDIR is made afresh and removed again after a clean run; tests put
#	their databases below it (testutil::freshdir).

package require tcltest 2.5

lassign $argv testFile tmpDir
file delete -force $tmpDir
file mkdir $tmpDir

tcltest::configure \
    -testdir [file dirname [file normalize $testFile]] \
    -file [file tail $testFile] \
    -tmpdir [file normalize [file join $tmpDir tcltest]] \
    -singleproc 1 \
    -verbose {body error}
# Helpers shared by the Tcl test files.
source [file join [file dirname [info script]] tcl_helpers.tcl]
set ::testutil::root [file normalize [file join $tmpDir work]]

# The counts as the last cleanupTests (that of runAllTests) saw them, and
# the number of tests skipped for each constraint.
proc tcltest::cleanupTestsHook {} {
    variable numTests
    variable skippedBecause
    set ::counts [array get numTests]
    set ::skippedBecause [array get skippedBecause]
}

# A test file (or test) that calls exit would end the run with the code it
# gives, its failures untold: an exit is a failure of the file.
rename ::exit ::run_tcltest_exit
proc ::exit {{code 0}} {
    puts "run_tcltest.tcl: FAILED, the test file called exit $code"
    ::run_tcltest_exit 1
}

set failed [tcltest::runAllTests]
rename ::exit {}
rename ::run_tcltest_exit ::exit
if {!$failed} {
    file delete -force $tmpDir
}
if {$failed} {
    exit 1
}
set skipped [dict get $counts Skipped]
if {$skipped > 0} {
    set why [lmap {constraint n} [lsort -stride 2 $skippedBecause] {
        string cat "$constraint ($n)"
    }]
    puts "[file tail [info script]]: SKIPPED $skipped of\
          [dict get $counts Total] tests of [file tail $testFile], for want of\
          [join $why {, }]"
    exit 77
}
exit 0
