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

# The path of the extension library, beside its package index.
proc ::testutil::sdbmlib {} {
    foreach dir $::auto_path {
        set lib [file join $dir morvosdbm1.1 libmorvosdbm1.1[info sharedlibextension]]
        if {[file exists $lib]} {
            return [file normalize $lib]
        }
    }
    error "libmorvosdbm1.1 not found on auto_path"
}
