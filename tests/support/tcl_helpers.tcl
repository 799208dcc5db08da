# tcl_helpers.tcl --
#
#	Helpers for the Tcl test files, sourced by run_tcltest.tcl.

namespace eval ::testutil {
    variable counter 0
    variable root [file join [pwd] tcl-test-work]
}

# A fresh, empty folder below the run's temporary folder.
proc ::testutil::freshdir {} {
    variable counter
    variable root
    set dir [file join $root d[incr counter]]
    file delete -force $dir
    file mkdir $dir
    return $dir
}

# Runs SCRIPT in a child tclsh with the same environment (TCLLIBPATH,
# LD_PRELOAD); returns {exitcode stdout stderr}.
proc ::testutil::child {script} {
    set dir [freshdir]
    set scriptFile [file join $dir child.tcl]
    set out [file join $dir out]
    set err [file join $dir err]
    set f [open $scriptFile w]
    fconfigure $f -encoding utf-8
    puts $f $script
    close $f
    set code 0
    if {[catch {
        exec [info nameofexecutable] $scriptFile > $out 2> $err
    } msg opts]} {
        set errorCode [dict get $opts -errorcode]
        set code [expr {[lindex $errorCode 0] eq "CHILDSTATUS"
                        ? [lindex $errorCode 2] : -1}]
    }
    set result [list $code [readfile $out] [readfile $err]]
    return $result
}

proc ::testutil::readfile {path} {
    set f [open $path r]
    fconfigure $f -encoding utf-8
    set data [read $f]
    close $f
    return $data
}

# The bytes of a file as a list of two-digit hex numbers.
proc ::testutil::hexbytes {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    binary scan $data H* hex
    return [regexp -all -inline .. $hex]
}

# Whether this is Tcl 9 (or later): where expectations differ by version.
proc ::testutil::tcl9 {} {
    package vsatisfies [package provide Tcl] 9-
}

# The path of the extension library built for this Tcl, beside its
# package index.
proc ::testutil::sdbmlib {} {
    set name [expr {[tcl9] ? "libtcl9morvosdbm1.1" : "libmorvosdbm1.1"}]
    foreach dir $::auto_path {
        set lib [file join $dir morvosdbm1.1 $name[info sharedlibextension]]
        if {[file exists $lib]} {
            return [file normalize $lib]
        }
    }
    error "$name not found on auto_path"
}

# Requires tcllib's tie and sets the constraint tcllibTie. Under Tcl 9 a
# tie that does not load (tcllib 1.21, Debian 12's, is for Tcl 8 only; 2.0
# is the first for Tcl 9) clears the constraint and says so; under 8.6 it
# is an error.
proc ::testutil::requireTie {} {
    if {![tcl9]} {
        package require tie
        tcltest::testConstraint tcllibTie 1
        return
    }
    set loads [expr {![catch {package require tie} why]}]
    tcltest::testConstraint tcllibTie $loads
    if {!$loads} {
        puts "tcllibTie: tcllib's tie does not load under Tcl [info patchlevel] ($why):\
              the tests that need it are skipped"
    }
}
