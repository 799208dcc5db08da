# copy_to_redis.tcl --
#
#	Copies a database of Storage=Sdbm into a hash of a Redis server with
#	Storage=Redis, which has the same methods, and reads the copy back.
#	The script starts a redis-server of its own on a unix socket in
#	FOLDER (no TCP port, nothing saved) and stops it at the end, also
#	when a step fails. Exits with 77 where redis-server is not installed.
#
#	Usage: TCLLIBPATH=build/tcl tclsh examples/copy_to_redis.tcl FOLDER

package require morvo::store::sdbm
package require morvo::store::redis
# The library writes the trace "in me" twice to stderr as it loads, without
# a newline: end that line.
puts stderr ""

if {[llength $argv] != 1} {
    puts stderr "usage: tclsh copy_to_redis.tcl FOLDER"
    exit 2
}
set program [auto_execok redis-server]
if {$program eq ""} {
    puts stderr "redis-server is not installed (Debian: apt install redis-server)"
    exit 77
}
set folder [file normalize [lindex $argv 0]]
file mkdir $folder
set socket [file join $folder redis.sock]
file delete -force $socket

# The server: no TCP port, no saving; at most 60 s, so that it ends even
# when this script is killed. The sanitizer runtime some builds preload
# into tclsh is kept out of it.
set log [file join $folder redis.log]
set server [exec env -u LD_PRELOAD -u ASAN_OPTIONS timeout 60 {*}$program \
    --port 0 --unixsocket $socket --save {} --appendonly no \
    --dir $folder --daemonize no >& $log &]

# Stops the server and waits (at most 5 s) until it is gone. `exec ... &`
# gave the pid of timeout, which passes the TERM on to the server.
proc stopServer {} {
    catch {exec kill -TERM $::server}
    for {set i 0} {$i < 100} {incr i} {
        if {[catch {exec kill -0 $::server}]} {
            return
        }
        after 50
    }
    catch {exec kill -KILL $::server}
}

set status [catch {
    # Wait (at most 10 s) for the socket.
    for {set i 0} {$i < 200 && ![file exists $socket]} {incr i} {
        after 50
    }
    if {![file exists $socket]} {
        error "redis-server did not start: see $log"
    }

    set db [file join $folder fruit]
    file delete -force $db.dir $db.pag $db.lock $db.journal
    Storage=Sdbm create local
    local open $db
    foreach {name value} {apple red banana yellow cherry {dark red}} {
        local set $name $value
    }

    Storage=Redis create remote
    remote server unix://$socket
    remote open fruit                   ;# the hash "fruit"
    # The copy is one transaction: MULTI ... EXEC on the server.
    remote transaction {
        foreach name [local names] {
            remote set $name [local set $name]
        }
    }
    puts "copied [llength [local names]] pairs into the hash fruit"
    foreach name [lsort [remote names]] {
        puts "  remote set $name -> [remote set $name]"
    }
    local close
    remote close
    local destroy
    remote destroy
} message options]
stopServer
if {$status} {
    puts stderr $message
    exit 1
}
