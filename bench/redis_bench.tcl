# redis_bench.tcl --
#
#	The cost per call of Storage=Redis on loopback beside Storage=Sdbm and
#	the sqlite3 Tcl binding (WAL, synchronous=OFF): microseconds per `s
#	set k v` (new keys), `s set k` and `s exists k` (every key, in another
#	order) and `s unset k`, with the keys and values of tcl_bench.tcl
#	(16 and 100 bytes). Storage=Redis runs twice: over TCP to 127.0.0.1
#	and over a unix socket, against a redis-server that this script starts
#	on a free loopback port and a socket in the work folder (no saving,
#	no append-only file) and stops at its end, also when a run fails.
#
#	Usage: tclsh redis_bench.tcl -server PROGRAM -out DIR -work DIR
#	           ?-sizes {N ...}? ?-repeats R?
#	Prints one line per measurement and writes DIR/redis.md and
#	DIR/redis.tsv. Exits 77 when no redis-server starts.

array set opt {-sizes {10000 100000} -repeats 3 -server redis-server}
array set opt $argv
foreach name {-out -work} {
    if {![info exists opt($name)]} {
        puts stderr "usage: tclsh redis_bench.tcl -server PROGRAM -out DIR -work DIR ?-sizes {N ...}? ?-repeats R?"
        exit 2
    }
}
file mkdir $opt(-out) $opt(-work)
package require morvo::store::sdbm
package require morvo::store::redis
set have_sqlite [expr {![catch {package require sqlite3} why_sqlite]}]
if {!$have_sqlite} {
    puts "redis_bench: sqlite3's Tcl binding not found under Tcl [info patchlevel] ($why_sqlite): its rows are left out"
}

# ---- the server ----

# A loopback port that was free a moment ago.
proc free_port {} {
    set s [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $s -sockname] 2]
    close $s
    return $port
}

set serverDir [file join $opt(-work) redis-server]
file delete -force $serverDir
file mkdir $serverDir
set sock [file join $serverDir redis.sock]
set port [free_port]
set pid [exec env -u LD_PRELOAD timeout 3600 $opt(-server) --bind 127.0.0.1 --port $port \
             --unixsocket $sock --save {} --appendonly no --dir $serverDir --daemonize no \
             >& [file join $serverDir log] &]
proc stop_server {} {
    catch {exec kill -TERM $::pid}
}
set up 0
for {set i 0} {$i < 100 && !$up} {incr i} {
    after 50
    set up [expr {[file exists $sock] && ![catch {close [socket 127.0.0.1 $port]}]}]
}
if {!$up} {
    stop_server
    puts "redis_bench: skipped, no redis-server starts here ($opt(-server))"
    exit 77
}

# ---- the data, as in tcl_bench.tcl ----

source [file join [file dirname [info script]] bench_data.tcl]

# ---- the stores ----

set hashes 0
proc open_store {store path} {
    switch $store {
        sdbm {
            Storage=Sdbm create ::s
            ::s open $path
        }
        redis_tcp - redis_unix {
            Storage=Redis create ::s
            ::s server [expr {$store eq "redis_tcp" ? "redis://127.0.0.1:$::port/0"
                                                    : "unix://$::sock"}]
            ::s open bench[incr ::hashes]
        }
        sqlite {
            sqlite3 ::db $path.sqlite
            ::db eval {PRAGMA journal_mode=WAL}
            ::db eval {PRAGMA synchronous=OFF}
            ::db eval {CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID}
        }
    }
}
proc close_store {store} {
    if {$store eq "sqlite"} {
        ::db close
    } else {
        ::s close
        ::s destroy
    }
}

proc run {store keys fetch_order value} {
    set n [llength $keys]
    set t [dict create]
    if {$store eq "sqlite"} {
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
        foreach k $fetch_order { ::db eval {DELETE FROM kv WHERE k = $k} }
        dict set t unset [expr {[clock microseconds] - $t0}]
    } else {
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
        foreach k $fetch_order { ::s unset $k }
        dict set t unset [expr {[clock microseconds] - $t0}]
    }
    dict for {phase us} $t {
        dict set t $phase [expr {double($us) / $n}]
    }
    return $t
}

set stores {sdbm redis_tcp redis_unix}
if {$have_sqlite} { lappend stores sqlite }
set label [dict create sdbm "Storage=Sdbm (mapped)" redis_tcp "Storage=Redis (TCP, 127.0.0.1)" \
               redis_unix "Storage=Redis (unix socket)" sqlite "sqlite3 binding (WAL, synchronous=OFF)"]
set phases {set get exists unset}
set value [string repeat "0123456789" 10]

set load [lrange [split [string trim [exec cat /proc/loadavg]]] 0 2]
set md "### Storage=Redis beside Storage=Sdbm and sqlite3: microseconds per call\
        (median of $opt(-repeats) runs), Tcl [info patchlevel]\n\n"
append md "[lrange [exec $opt(-server) --version] 0 2] on loopback, started by the\
           benchmark (no saving, no append-only file); one round trip per Storage=Redis call.\
           16-byte keys, 100-byte values; `set` stores N new keys, `get` is `s set k` on every\
           key in another order, then `exists` and `unset` of every key.\
           Load average at the start: [join $load {, }].\n\n"
set tsv [open $opt(-out)/redis.tsv w]
puts $tsv "store\tn\tphase\tus_per_call"
try {
    foreach n $opt(-sizes) {
        set keys [keys $n k 20261221]
        set fetch_order [shuffled $keys 7]
        append md "#### N = $n\n\n| store | s set k v | s set k | s exists k | s unset k |\n|---|---|---|---|---|\n"
        foreach store $stores {
            set runs [dict create]
            for {set r 0} {$r < $opt(-repeats)} {incr r} {
                set path $opt(-work)/redis-bench-$store
                foreach f [glob -nocomplain $path*] { file delete $f }
                open_store $store $path
                set t [run $store $keys $fetch_order $value]
                close_store $store
                dict for {phase us} $t { dict lappend runs $phase $us }
            }
            append md "| [dict get $label $store] |"
            foreach phase $phases {
                set m [median [dict get $runs $phase]]
                append md " [format %.2f $m] |"
                puts $tsv "$store\t$n\t$phase\t[format %.3f $m]"
                puts [format "redis %-10s N=%-8d %-7s %8.3f us/call" $store $n $phase $m]
            }
            append md "\n"
            foreach f [glob -nocomplain $opt(-work)/redis-bench-$store*] { file delete $f }
        }
        append md "\n"
    }
    set end [lrange [split [string trim [exec cat /proc/loadavg]]] 0 2]
    append md "Load average at the end: [join $end {, }].\n\n"
} finally {
    close $tsv
    stop_server
}

set f [open $opt(-out)/redis.md w]
puts -nonewline $f $md
close $f
