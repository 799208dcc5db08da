# tcl_bench.tcl --
#
#	The Tcl-level benchmark: microseconds per call of the Storage=Sdbm
#	methods (set with a value, set without, exists, unset, and names per
#	key), reading through the mappings and by pread (MORVOSDBM_MMAP=0),
#	against the sqlite3 Tcl binding (WAL, synchronous=OFF, one
#	statement per call), a Tcl array in memory, and a trivial C command
#	(the dispatch floor). Keys of 16 bytes and values of 100, seeded.
#
#	Usage: tclsh tcl_bench.tcl -floor LIB -out DIR -work DIR
#	           ?-sizes {N ...}? ?-repeats R? ?-sparse DB? ?-noseekdata LIB?
#	Prints one line per measurement and writes DIR/tcl.md and DIR/tcl.tsv
#	(DIR/tcl9.md and DIR/tcl9.tsv under Tcl 9; there DIR/tcl.tsv, when an
#	8.6 run left it, gives the column of 8.6 beside that of 9).
#	With -sparse, also times `s names` on that database, and with
#	-noseekdata once more in a child process where SEEK_DATA fails.
#	When DIR/engine.tsv (the engine level) is there, the calls are also
#	set against the engine's own store and fetch plus the dispatch floor.
#	Where sqlite3's Tcl binding is missing (Debian has it for 8.6 only),
#	its rows are left out.

array set opt {-sizes {10000 100000 1000000} -repeats 3 -sparse {} -noseekdata {}}
array set opt $argv

# The child: `s names` on the deep database alone; prints keys and ms.
if {[info exists opt(-deeponly)]} {
    package require morvo::store::sdbm
    Storage=Sdbm create ::deep
    ::deep open $opt(-deeponly)
    set t0 [clock microseconds]
    set names [::deep names]
    set us [expr {[clock microseconds] - $t0}]
    ::deep close
    puts "[llength $names] [format %.3f [expr {$us / 1000.0}]]"
    exit 0
}
foreach name {-floor -out -work} {
    if {![info exists opt($name)]} {
        puts stderr "usage: tclsh tcl_bench.tcl -floor LIB -out DIR -work DIR ?-sizes {N ...}? ?-repeats R? ?-sparse DB?"
        exit 2
    }
}
file mkdir $opt(-out) $opt(-work)

load $opt(-floor) Benchfloor
set have_sqlite [expr {![catch {package require sqlite3} why_sqlite]}]
if {!$have_sqlite} {
    puts "tcl_bench: sqlite3's Tcl binding not found under Tcl [info patchlevel] ($why_sqlite): its rows are left out"
}
set have_sdbm [expr {![catch {package require morvo::store::sdbm} why]}]
if {!$have_sdbm} {
    puts "tcl_bench: morvo::store::sdbm not found ($why): its rows are left out"
}
# The files of this run: those of Tcl 9 beside those of 8.6.
set tcl9 [package vsatisfies [package provide Tcl] 9-]
set base [expr {$tcl9 ? "tcl9" : "tcl"}]

# ---- the data ----

source [file join [file dirname [info script]] bench_data.tcl]

proc rss_kb {field} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    regexp "$field:\\s+(\\d+)" $text -> kb
    return $kb
}

# Resets the peak resident size, so that VmHWM shows the peak of what
# follows. Where the kernel does not allow it, the peak stays the process's.
proc reset_peak {} {
    catch {
        set f [open /proc/self/clear_refs w]
        puts -nonewline $f 5
        close $f
    }
}

# ---- the stores: each a set of procs over one interface ----

proc sdbm_open {path} {
    Storage=Sdbm create ::s
    ::s open $path
}
proc sdbm_close {} { ::s close; ::s destroy }

# The same, reading by pread alone: the engine reads MORVOSDBM_MMAP at open.
proc sdbm_pread_open {path} {
    set ::env(MORVOSDBM_MMAP) 0
    Storage=Sdbm create ::s
    ::s open $path
    unset ::env(MORVOSDBM_MMAP)
}
proc sdbm_pread_close {} { sdbm_close }

proc sqlite_open {path} {
    sqlite3 ::db $path.sqlite
    ::db eval {PRAGMA journal_mode=WAL}
    ::db eval {PRAGMA synchronous=OFF}
    ::db eval {CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID}
}
proc sqlite_close {} { ::db close }

proc array_open {path} { array unset ::a }
proc array_close {} { array unset ::a }

proc floor_open {path} {}
proc floor_close {} {}

# Each phase is a loop over the keys; the loop bodies are spelled out per
# store so that each call is compiled inline, as a script would write it.
proc run {store keys fetch_order value} {
    set n [llength $keys]
    set t [dict create]
    switch $store {
        sdbm - sdbm_pread {
            set t0 [clock microseconds]
            foreach k $keys { ::s set $k $value }
            dict set t set [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { ::s set $k }
            dict set t get [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { ::s exists $k }
            dict set t exists [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            set names [::s names]
            dict set t names [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { ::s unset $k }
            dict set t unset [expr {[clock microseconds] - $t0}]
        }
        sqlite {
            set t0 [clock microseconds]
            foreach k $keys { ::db eval {INSERT OR REPLACE INTO kv(k, v) VALUES($k, $value)} }
            dict set t set [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { ::db onecolumn {SELECT v FROM kv WHERE k = $k} }
            dict set t get [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { ::db exists {SELECT 1 FROM kv WHERE k = $k} }
            dict set t exists [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            set names [::db eval {SELECT k FROM kv}]
            dict set t names [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { ::db eval {DELETE FROM kv WHERE k = $k} }
            dict set t unset [expr {[clock microseconds] - $t0}]
        }
        array {
            set t0 [clock microseconds]
            foreach k $keys { set ::a($k) $value }
            dict set t set [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { set ::a($k) }
            dict set t get [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { info exists ::a($k) }
            dict set t exists [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            set names [array names ::a]
            dict set t names [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { unset ::a($k) }
            dict set t unset [expr {[clock microseconds] - $t0}]
        }
        floor {
            set t0 [clock microseconds]
            foreach k $keys { bench_nop $k $value }
            dict set t set [expr {[clock microseconds] - $t0}]
            set t0 [clock microseconds]
            foreach k $fetch_order { bench_nop $k }
            dict set t get [expr {[clock microseconds] - $t0}]
            dict set t exists [dict get $t get]
            set names $keys
            dict set t names 0
            dict set t unset [dict get $t get]
        }
    }
    if {[llength $names] != $n} {
        error "$store: names gave [llength $names] keys, not $n"
    }
    dict for {phase us} $t {
        dict set t $phase [expr {double($us) / $n}]
    }
    return $t
}

# The timings of a TSV file of this benchmark's (store, n, phase, us per
# call after a header line) as a dict: store, then n, then phase.
proc read_timings {path} {
    set f [open $path]
    set timings [dict create]
    foreach line [lrange [split [read $f] \n] 1 end] {
        lassign [split $line \t] store n phase us
        if {$store ne ""} { dict set timings $store $n $phase $us }
    }
    close $f
    return $timings
}

set stores {}
if {$have_sdbm} { lappend stores sdbm sdbm_pread }
if {$have_sqlite} { lappend stores sqlite }
lappend stores array floor
set label [dict create sdbm "Storage=Sdbm (mapped)" sdbm_pread "Storage=Sdbm (pread, MORVOSDBM_MMAP=0)" sqlite "sqlite3 binding (WAL, synchronous=OFF)" \
               array "Tcl array (memory)" floor "C command bench_nop (dispatch floor)"]
set phases {set get exists unset names}
set value [string repeat "0123456789" 10]

set bars {}
set tsv [open $opt(-out)/$base.tsv w]
puts $tsv "store\tn\tphase\tus_per_call"
set md "### Tcl level: microseconds per call (median of $opt(-repeats) runs), Tcl [info patchlevel]\n\n"
append md "16-byte keys, 100-byte values; `set` stores N new keys, `get` is `s set k` on every\
           key in another order, then `exists`, `names` (per key) and `unset` of every key.\n\n"
if {!$have_sqlite} {
    append md "No sqlite3 rows: sqlite3's Tcl binding is not there for Tcl [info patchlevel]\
               (Debian 12 packages it for Tcl 8.6 only).\n\n"
}

foreach n $opt(-sizes) {
    set keys [keys $n k 20261221]
    set fetch_order [shuffled $keys 7]
    append md "#### N = $n\n\n| store | s set k v | s set k | s exists k | s unset k | s names (per key) |\n"
    append md "|---|---|---|---|---|---|\n"
    foreach store $stores {
        set runs [dict create]
        for {set r 0} {$r < $opt(-repeats)} {incr r} {
            set path $opt(-work)/tcl-$store
            foreach f [glob -nocomplain $path*] { file delete $f }
            ${store}_open $path
            set t [run $store $keys $fetch_order $value]
            ${store}_close
            dict for {phase us} $t { dict lappend runs $phase $us }
        }
        append md "| [dict get $label $store] |"
        if {$n == [lindex $opt(-sizes) end]} {
            set row [list $store]
            foreach phase $phases { lappend row [median [dict get $runs $phase]] }
            lappend bars [join $row \t]
        }
        foreach phase $phases {
            set m [median [dict get $runs $phase]]
            append md " [format %.2f $m] |"
            puts $tsv "$store\t$n\t$phase\t[format %.3f $m]"
            puts [format "tcl %-7s N=%-8d %-7s %8.3f us/call" $store $n $phase $m]
        }
        append md "\n"
        foreach f [glob -nocomplain $opt(-work)/tcl-$store*] { file delete $f }
    }
    append md "\n"
}

close $tsv
if {!$tcl9} {
    set f [open $opt(-out)/tcl_bars.tsv w]
    puts $f "store\tset\tget\texists\tunset\tnames"
    puts $f [join $bars \n]
    close $f
}

# Memory of `s names`: the peak while it runs against what the result list
# keeps afterwards, on the largest N.
if {$have_sdbm} {
    set n [lindex $opt(-sizes) end]
    set keys [keys $n k 20261221]
    set path $opt(-work)/tcl-names
    sdbm_open $path
    foreach k $keys { ::s set $k $value }
    set before [rss_kb VmRSS]
    reset_peak
    set names [::s names]
    set peak [rss_kb VmHWM]
    set after [rss_kb VmRSS]
    unset names
    sdbm_close
    foreach f [glob -nocomplain $path*] { file delete $f }
    append md "### Memory of `s names` on $n keys\n\n"
    append md "Resident size grew by [expr {$after - $before}] KiB for the result list it returns;\
               the peak while it ran was [expr {$peak - $before}] KiB above the start.\n\n"
    puts "tcl names memory: N=$n list [expr {$after - $before}] KiB, peak [expr {$peak - $before}] KiB"

    if {$opt(-sparse) ne {} && [file exists $opt(-sparse).pag]} {
        set me [info script]
        set skip [exec [info nameofexecutable] $me -deeponly $opt(-sparse) 2>/dev/null]
        set skip [lrange [split [string trim $skip] \n] end end]
        append md "### `s names` on the small but deep database\n\n"
        append md "| scan | keys | ms |\n|---|---|---|\n"
        append md "| skipping holes (SEEK_DATA) | [lindex $skip 0 0] | [lindex $skip 0 1] |\n"
        puts "tcl names deep, skipping holes: [lindex $skip 0]"
        if {$opt(-noseekdata) ne {}} {
            set slow [exec env LD_PRELOAD=$opt(-noseekdata) [info nameofexecutable] $me \
                          -deeponly $opt(-sparse) 2>/dev/null]
            set slow [lrange [split [string trim $slow] \n] end end]
            append md "| page by page (SEEK_DATA fails) | [lindex $slow 0 0] | [lindex $slow 0 1] |\n"
            puts "tcl names deep, page by page: [lindex $slow 0]"
        }
        append md "\n"
    }
}

# Against the engine: each method beside the engine operation it makes
# at the same N plus the dispatch floor, in both ways of reading; then the
# figures the Tcl level aims at.
if {$have_sdbm && [file exists $opt(-out)/engine.tsv]} {
    set timings [read_timings $opt(-out)/engine.tsv]
    set engine [dict create]
    foreach {store name} {sdbm "ours (mapped)" sdbm_pread "ours (pread)"} {
        if {[dict exists $timings $name]} { dict set engine $store [dict get $timings $name] }
    }
    set tcl [read_timings $opt(-out)/$base.tsv]
    append md "### Tcl calls against the engine's own operations\n\n"
    append md "Each method against the engine call it makes, timed at the engine level at the same N\
               (`s set k v`: insert; `s set k` and `s exists k`: fetch; `s names`: scan per key),\
               plus the dispatch floor (the trivial C command with the same arguments).\
               `s unset k` has no engine-level counterpart measured.\n\n"
    append md "| N | reads | s set k v | insert + floor | ratio | s set k | fetch + floor | ratio\
               | s exists k | fetch + floor | ratio | s names /key | scan | ratio |\n"
    append md "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
    foreach n $opt(-sizes) {
        foreach store {sdbm sdbm_pread} mode {mapped pread} {
            if {![dict exists $engine $store $n]} continue
            set row "| $n | $mode |"
            foreach method {set get exists names} op {insert fetch fetch scan} floor {set get get names} {
                set us [dict get $tcl $store $n $method]
                set engine_us [expr {[dict get $engine $store $n $op] + [dict get $tcl floor $n $floor]}]
                append row [format " %.2f | %.2f | %.2f× |" $us $engine_us [expr {$us / $engine_us}]]
            }
            append md "$row\n"
        }
    }
    append md "\n"

    append md "### The Tcl level's targets (Storage=Sdbm, mapped)\n\n"
    append md "| N | sqlite3 `get` / `s set k` (target ≥ 8×) | sqlite3 `set` / `s set k v` (target ≥ 6×)\
               | `s set k` / Tcl array read (target ≤ 1.5× at 1e6) | worst method / (engine call + floor) (target ≤ 1.3×) |\n"
    append md "|---|---|---|---|---|\n"
    foreach n $opt(-sizes) {
        if {![dict exists $engine sdbm $n]} continue
        set get [dict get $tcl sdbm $n get]
        set set [dict get $tcl sdbm $n set]
        set worst 0
        set which ""
        foreach method {set get exists names} op {insert fetch fetch scan} floor {set get get names} {
            set r [expr {[dict get $tcl sdbm $n $method] /
                         ([dict get $engine sdbm $n $op] + [dict get $tcl floor $n $floor])}]
            if {$r > $worst} { set worst $r; set which $method }
        }
        set vs_sqlite [lmap phase {get set} {
            expr {$have_sqlite ? [format %.2f× [expr {[dict get $tcl sqlite $n $phase] / [set $phase]}]] : "no sqlite3"}
        }]
        append md [format "| %d | %s | %s | %.2f× | %.2f× (%s) |\n" $n {*}$vs_sqlite \
                       [expr {$get / [dict get $tcl array $n get]}] $worst $which]
    }
    append md "\n"
}

# Under Tcl 9: each figure beside the one of the 8.6 run in the same
# folder, at every N both runs measured.
if {$tcl9 && [file exists $opt(-out)/tcl.tsv]} {
    set old [read_timings $opt(-out)/tcl.tsv]
    set new [read_timings $opt(-out)/tcl9.tsv]
    append md "### Tcl 8.6 against Tcl 9: microseconds per call\n\n"
    append md "The 8.6 column is the run of `tcl.md` in this folder; ratio is 9 / 8.6. The phases\
               are those of the tables above: for Storage=Sdbm `s set k v`, `s set k`, `s exists k`,\
               `s unset k` and `s names` per key.\n\n"
    append md "| N | store | phase | Tcl 8.6 | Tcl [info patchlevel] | ratio |\n|---|---|---|---|---|---|\n"
    foreach n $opt(-sizes) {
        foreach store $stores {
            foreach phase $phases call {set get exists unset {names per key}} {
                if {![dict exists $old $store $n $phase] || ![dict exists $new $store $n $phase]} continue
                set a [dict get $old $store $n $phase]
                set b [dict get $new $store $n $phase]
                set ratio [expr {$a > 0 ? [format %.2f× [expr {$b / $a}]] : "-"}]
                append md [format "| %d | %s | %s | %.3f | %.3f | %s |\n" $n [dict get $label $store] $call $a $b $ratio]
            }
        }
    }
    append md "\n"
}

set f [open $opt(-out)/$base.md w]
puts -nonewline $f $md
close $f
