# servers.tcl --
#
#	redis-server processes of a test file's own, sourced by the Redis test
#	files. Each runs under `timeout` (so that none outlives a crashed
#	run), in a folder of its own, on a unix socket there and, if asked,
#	on a loopback port; the test that starts one stops it, and
#	redisServers::stopAll at the file's end stops any left. Only
#	processes started here are ever signalled, by their pid.

namespace eval ::redisServers {
    variable program [expr {[info exists ::env(MORVO_REDIS_SERVER)]
                            ? $::env(MORVO_REDIS_SERVER) : ""}]
    variable cli [expr {[info exists ::env(MORVO_REDIS_CLI)]
                        ? $::env(MORVO_REDIS_CLI) : ""}]
    # dir -> {timeoutPid starts}
    variable running [dict create]
}

# Whether redis-server and redis-cli are there at all.
proc ::redisServers::available {} {
    variable program
    variable cli
    expr {$program ne "" && [file executable $program] &&
          $cli ne "" && [file executable $cli]}
}

# A loopback port that is free now, and (for a cluster node) whose bus
# port, 10000 higher, is free too.
proc ::redisServers::freePort {{withBus 0}} {
    for {set try 0} {$try < 50} {incr try} {
        set port [expr {20000 + int(rand() * 30000)}]
        set ok 1
        foreach p [expr {$withBus ? [list $port [expr {$port + 10000}]] : $port}] {
            if {[catch {socket -server {} -myaddr 127.0.0.1 $p} s]} {
                set ok 0
                break
            }
            close $s
        }
        if {$ok} {
            return $port
        }
    }
    error "no free loopback port found"
}

# Starts redis-server in DIR (its socket DIR/redis.sock, its pid in
# DIR/redis.pid) with the extra ARGS (a --port among them for TCP, else
# none); returns 1 once it accepts connections, 0 if it does not within
# 10 seconds. The sanitizer runtime preloaded into tclsh is kept out of it.
proc ::redisServers::start {dir args} {
    variable program
    variable running
    set starts [expr {[dict exists $running $dir]
                      ? [lindex [dict get $running $dir] 1] + 1 : 1}]
    set log [file join $dir log.$starts]
    set portArgs [expr {"--port" in $args ? {} : {--port 0}}]
    set pid [exec env -u LD_PRELOAD -u ASAN_OPTIONS timeout 120 \
                 $program {*}$portArgs --bind 127.0.0.1 \
                 --unixsocket [file join $dir redis.sock] \
                 --pidfile [file join $dir redis.pid] \
                 --save {} --appendonly no --dir $dir --daemonize no \
                 {*}$args >& $log &]
    dict set running $dir [list $pid $starts]
    for {set i 0} {$i < 200} {incr i} {
        if {[file exists $log]} {
            set f [open $log]
            set text [read $f]
            close $f
            if {[string match -nocase "*ready to accept connections*" $text]} {
                return 1
            }
        }
        after 50
    }
    stop $dir
    return 0
}

# Starts a server in DIR on a free loopback port (with a free bus port
# too for a cluster node: WITHBUS 1), trying another port when the one
# picked was taken meanwhile; returns the port, or "" if none started.
proc ::redisServers::startOnPort {dir withBus args} {
    for {set try 0} {$try < 3} {incr try} {
        set port [freePort $withBus]
        if {[start $dir --port $port {*}$args]} {
            return $port
        }
    }
    return ""
}

# The pid of the redis-server itself (not of its `timeout`).
proc ::redisServers::pid {dir} {
    set f [open [file join $dir redis.pid]]
    set pid [string trim [read $f]]
    close $f
    return $pid
}

# Sends SIGNAL to the server of DIR.
proc ::redisServers::signal {dir signal} {
    exec kill -$signal [pid $dir]
}

# Stops the server of DIR (timeout passes the signal on, and a SIGCONT
# after it) and waits, at most 5 seconds, for its pid file to go.
proc ::redisServers::stop {dir} {
    variable running
    if {![dict exists $running $dir]} {
        return
    }
    catch {signal $dir CONT}
    catch {exec kill -TERM [lindex [dict get $running $dir] 0]}
    for {set i 0} {[file exists [file join $dir redis.pid]] && $i < 100} {incr i} {
        after 50
    }
    dict unset running $dir
}

# Kills the server of DIR at once (SIGKILL: no shutdown, no final write).
proc ::redisServers::kill {dir} {
    variable running
    signal $dir KILL
    file delete [file join $dir redis.pid]
}

proc ::redisServers::stopAll {} {
    variable running
    foreach dir [dict keys $running] {
        stop $dir
    }
}

# Runs redis-cli with ARGS (-s SOCKET or -p PORT among them); its output.
proc ::redisServers::cli {args} {
    variable cli
    exec env -u LD_PRELOAD -u ASAN_OPTIONS $cli {*}$args
}

# redis-cli with ARGS (-s SOCKET or -p PORT among them) and --raw; its
# output as the bytes it wrote, the last newline included.
proc ::redisServers::cliBytes {args} {
    variable cli
    set f [open |[list env -u LD_PRELOAD -u ASAN_OPTIONS $cli --raw {*}$args] rb]
    set out [read $f]
    close $f
    return $out
}
