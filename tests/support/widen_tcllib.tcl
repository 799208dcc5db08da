# widen_tcllib.tcl --
#
#	Makes, for the Tcl 9 leg, a copy of the system's tcllib packages that
#	the tie needs (tie, snit, cmdline) whose version checks let Tcl 9 in.
#	Debian 12's tcllib 1.21 asks for Tcl 8 only, in lines such as
#	"package require Tcl 8.5" (8.5 <= version < 9) and, in the package
#	indexes, "package vsatisfies [package provide Tcl] 8.5"; the copy
#	asks for 8.5- (8.5 or later) instead, and is otherwise unchanged.
#	Usage: tclsh widen_tcllib.tcl DEST ?TCLTK_DIR?
#	DEST is made afresh. TCLTK_DIR (default /usr/share/tcltk) holds the
#	tcllib folders; where none is found the run says so and exits 77, a
#	skip for CTest.

lassign $argv dest tcltk
if {$tcltk eq ""} {
    set tcltk /usr/share/tcltk
}
set found [lsort -dictionary [glob -nocomplain -type d [file join $tcltk tcllib*]]]
if {![llength $found]} {
    puts "widen_tcllib: no tcllib in $tcltk: the tie's tests cannot run under Tcl 9"
    exit 77
}
set tcllib [lindex $found end]

# Reads and writes bytes: the files' own encoding is kept.
proc readBytes {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

proc writeBytes {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}

file delete -force $dest
file mkdir $dest
set changed 0
foreach package {tie snit cmdline} {
    set from [file join $tcllib $package]
    if {![file isdirectory $from]} {
        puts "widen_tcllib: $tcllib has no $package"
        exit 1
    }
    file copy $from [file join $dest $package]
    foreach path [glob -directory [file join $dest $package] *.tcl] {
        set data [readBytes $path]
        set n [regsub -all {(package\s+require\s+Tcl\s+8\.[0-9]+)(?![-.0-9])} $data {\1-} data]
        incr n [regsub -all {(package\s+vsatisfies\s+\[package\s+provide\s+Tcl\]\s+8\.[0-9]+)(?![-.0-9])} \
            $data {\1-} data]
        if {$n} {
            writeBytes $path $data
            incr changed $n
        }
    }
}
puts "widen_tcllib: tie, snit and cmdline of $tcllib in $dest, $changed version checks widened"
