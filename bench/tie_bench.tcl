# tie_bench.tcl --
#
#	Microseconds per element write and read of a Tcl array tied to a
#	database by tcllib's tie (type morvosdbm), against `s set` on a
#	Storage=Sdbm object and a plain array, and the steps in between that
#	say where the time goes:
#
#	    array      a plain array in memory
#	    trace      an array with a write trace calling an empty procedure
#	    tie-null   an array tied to a data source whose setv does nothing:
#	               tie's trace procedure and its dispatch to the data source
#	    ds-setv    the data source's setv called directly: our ensemble
#	               dispatch and procedure, then `s set`
#	    s-set      `s set k v` / `s set k` on a Storage=Sdbm object
#	    tied       an array tied to the database, as a user writes it
#
#	Each run inserts N new keys (16 bytes, values of 100 bytes, seeded),
#	replaces them all, then reads them all; median of R runs, taken in R
#	rounds of all variants.
#
#	Usage: tclsh tie_bench.tcl -work DIR ?-out DIR? ?-sizes {N ...}? ?-repeats R?
#	Prints one line per measurement; with -out, writes DIR/tie.md. Under a
#	Tcl 9 where tcllib's tie does not load (tcllib 1.21, Debian 12's, is for
#	Tcl 8 only) it says so and exits 77.

if {[package vsatisfies [package provide Tcl] 9-] && [catch {package require tie} why]} {
    puts "tie_bench: skipped: tcllib's tie does not load under Tcl [info patchlevel] ($why)"
    exit 77
}
package require tie
package require morvo::store::sdbm::tie
# The library's load trace "in me" has no newline of its own.
puts stderr ""

array set opt {-sizes {10000 100000} -repeats 5 -out {}}
array set opt $argv
if {![info exists opt(-work)]} {
    puts stderr "usage: tclsh tie_bench.tcl -work DIR ?-out DIR? ?-sizes {N ...}? ?-repeats R?"
    exit 2
}
file mkdir $opt(-work)

# 64-bit LCG steps, masked to 60 bits for 15 hex digits: 16-byte keys.
proc keys {n seed} {
    set x $seed
    set out {}
    for {set i 0} {$i < $n} {incr i} {
        set x [expr {(6364136223846793005 * $x + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF}]
        lappend out [format k%015llx [expr {$x >> 4}]]
    }
    return $out
}

# A data source that keeps nothing, for the cost of tie itself.
proc nullsource {name} {
    namespace ensemble create -command $name -map {
        names nullNames size nullSize get nullGet set nullIgnore
        unset nullIgnore setv nullIgnore unsetv nullIgnore getv nullGet
        destroy nullIgnore
    }
    return $name
}
proc nullNames {} { return {} }
proc nullSize {} { return 0 }
proc nullGet {args} { return {} }
proc nullIgnore {args} {}
proc emptyTrace {args} {}

# The loops, one per kind of call. Arrays are global, as tie needs them
# to outlive the procedure.
proc arrayWrite {keys value} {
    global a
    foreach k $keys { set a($k) $value }
}
proc arrayRead {keys} {
    global a
    foreach k $keys { set a($k) }
}
proc storeWrite {keys value} {
    foreach k $keys { ::s set $k $value }
}
proc storeRead {keys} {
    foreach k $keys { ::s set $k }
}
proc dsWrite {keys value} {
    foreach k $keys { ::ds setv $k $value }
}
proc dsRead {keys} {
    foreach k $keys { ::ds getv $k }
}

# The database path of a fresh run.
proc freshdb {} {
    global opt
    set db [file join $opt(-work) tie]
    file delete $db.dir $db.pag
    return $db
}

# Sets up VARIANT, runs the three phases, tears it down; returns the µs per
# operation of insert, replace and read.
proc run {variant keys} {
    global a
    set value [string repeat v 100]
    set other [string repeat w 100]
    unset -nocomplain a
    array set a {}
    switch -- $variant {
        array {
            set write arrayWrite; set read arrayRead
        }
        trace {
            trace add variable a write emptyTrace
            set write arrayWrite; set read arrayRead
        }
        tie-null {
            tie::tie a dsource [nullsource ::null]
            set write arrayWrite; set read arrayRead
        }
        ds-setv {
            ::morvo::store::sdbm::tie::datasource ::ds [freshdb]
            set write dsWrite; set read dsRead
        }
        s-set {
            Storage=Sdbm create ::s
            ::s open [freshdb]
            set write storeWrite; set read storeRead
        }
        tied {
            tie::tie a morvosdbm [freshdb]
            set write arrayWrite; set read arrayRead
        }
    }
    set n [llength $keys]
    set out {}
    foreach {phase script} [list \
        insert [list $write $keys $value] \
        replace [list $write $keys $other] \
        read [list $read $keys]] {
        set t0 [clock microseconds]
        uplevel #0 $script
        lappend out [expr {double([clock microseconds] - $t0) / $n}]
    }
    switch -- $variant {
        tie-null - tied { tie::untie a }
        ds-setv { ::ds destroy }
        s-set { ::s close; ::s destroy }
    }
    catch {rename ::null {}}
    unset a
    return $out
}

proc median {list} {
    set sorted [lsort -real $list]
    return [lindex $sorted [expr {[llength $sorted] / 2}]]
}

# Other work on the machine shows in every figure: the load average goes
# into the table.
proc loadavg {} {
    set f [open /proc/loadavg]
    set load [lrange [read $f] 0 2]
    close $f
    return $load
}
set loadAtStart [loadavg]

set variants {array trace tie-null ds-setv s-set tied}
set rows {}
foreach n $opt(-sizes) {
    set keys [keys $n 42]
    # Rounds of every variant, so that a change of the machine's load
    # during the run falls on all variants alike.
    array unset runs
    for {set r 0} {$r < $opt(-repeats)} {incr r} {
        foreach variant $variants {
            lappend runs($variant) [run $variant $keys]
        }
    }
    foreach variant $variants {
        set row [list $n $variant]
        foreach phase {0 1 2} name {insert replace read} {
            set us [median [lmap run $runs($variant) {lindex $run $phase}]]
            lappend row $us
            puts [format "tie_bench: N=%-7d %-9s %-8s %8.3f us/op" $n $variant $name $us]
        }
        lappend rows $row
    }
}

if {$opt(-out) ne ""} {
    file mkdir $opt(-out)
    set f [open [file join $opt(-out) tie.md] w]
    puts $f "## A Tcl array tied to the database (tcllib's tie)\n"
    puts $f "µs per element write or read, median of $opt(-repeats) runs;\
             16-byte keys, 100-byte values (bench/tie_bench.tcl).\
             Load average at the start: $loadAtStart; at the end: [loadavg].\n"
    puts $f "| N | variant | insert | replace | read |"
    puts $f "|---|---|---|---|---|"
    foreach row $rows {
        lassign $row n variant insert replace read
        puts $f [format "| %d | %s | %.2f | %.2f | %.2f |" $n $variant $insert $replace $read]
    }
    close $f
    puts "tie_bench: table in [file join $opt(-out) tie.md]"
}
