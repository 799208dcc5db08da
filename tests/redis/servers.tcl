# servers.tcl --
#
#	redis-server processes of a test file's own, each on a unix socket in
#	a folder of the run (no TCP port), under `timeout`, so that none
#	outlives its run. stopAllServers at the file's end stops any left.

namespace eval ::redisservers {
    variable program [expr {[info exists ::env(MORVO_REDIS_SERVER)]
                            ? $::env(MORVO_REDIS_SERVER) : ""}]
    variable cli [expr {[info exists ::env(MORVO_REDIS_CLI)]
                        ? $::env(MORVO_REDIS_CLI) : ""}]
    variable pids {}
}

# Whether a redis-server program is there to start.
proc ::redisservers::available {} {
    variable program
    expr {$program ne "" && [file executable $program]}
}

# Starts redis-server with its socket DIR/redis.sock and the extra ARGS;
# returns its pid, or "" if no server is listening within 5 seconds. The
# sanitizer runtime preloaded into tclsh is kept out of it.
proc ::redisservers::start {dir args} {
    variable program
    variable pids
    set sock [file join $dir redis.sock]
    set pid [exec env -u LD_PRELOAD -u ASAN_OPTIONS timeout 120 \
                 $program --port 0 --unixsocket $sock \
                 --save {} --appendonly no --dir $dir --daemonize no \
                 {*}$args >& [file join $dir log] &]
    lappend pids $pid
    for {set i 0} {$i < 100} {incr i} {
        if {[file exists $sock]} {
            return $pid
        }
        after 50
    }
    stop $pid
    return ""
}

# Stops the server of PID (timeout passes the signal on) and waits, at
# most 5 seconds, for its socket in DIR to go.
proc ::redisservers::stop {pid {dir ""}} {
    variable pids
    catch {exec kill -TERM $pid}
    set sock [file join $dir redis.sock]
    for {set i 0} {$dir ne "" && [file exists $sock] && $i < 100} {incr i} {
        after 50
    }
    set pids [lsearch -all -inline -not -exact $pids $pid]
}

proc ::redisservers::stopAll {} {
    variable pids
    foreach pid $pids {
        stop $pid
    }
}

# redis-cli on the socket SOCK with ARGS; its output as raw bytes.
proc ::redisservers::cli {sock args} {
    variable cli
    set f [open |[list env -u LD_PRELOAD $cli -s $sock --raw {*}$args] rb]
    set out [read $f]
    close $f
    return $out
}
