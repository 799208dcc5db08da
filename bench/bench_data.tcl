# bench_data.tcl --
#
#	The keys, their orders and the median of the Tcl-level benchmarks
#	(tcl_bench.tcl, redis_bench.tcl), in one place so that both time the
#	same data the same way.

# N keys of TAG and 15 hex digits: 64-bit LCG steps from SEED, masked to
# 60 bits.
proc keys {n tag seed} {
    set x $seed
    set out {}
    for {set i 0} {$i < $n} {incr i} {
        set x [expr {(6364136223846793005 * $x + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF}]
        lappend out [format %s%015llx $tag [expr {$x >> 4}]]
    }
    return $out
}

# LIST in an order given by SEED (Fisher-Yates on the same LCG).
proc shuffled {list seed} {
    set x $seed
    for {set i [expr {[llength $list] - 1}]} {$i > 0} {incr i -1} {
        set x [expr {(6364136223846793005 * $x + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF}]
        set j [expr {($x >> 33) % ($i + 1)}]
        set t [lindex $list $i]
        lset list $i [lindex $list $j]
        lset list $j $t
    }
    return $list
}

proc median {values} {
    set s [lsort -real $values]
    set m [expr {[llength $s] / 2}]
    if {[llength $s] % 2} {
        return [lindex $s $m]
    }
    return [expr {([lindex $s $m-1] + [lindex $s $m]) / 2.0}]
}
