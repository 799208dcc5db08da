# fake_server.tcl --
#
#	A server that speaks just enough of the Redis protocol to misbehave on
#	purpose, for failures.test: run as `tclsh fake_server.tcl MODE LOG
#	?HOST?`, it listens on a free port of HOST (127.0.0.1 by default),
#	prints the port on a line of its own, and answers PING with PONG and
#	every other command as MODE says:
#	    pong          +OK
#	    trickle-all   (PING too) a bulk string of 100 bytes, one byte
#	                  every 100 ms
#	    trickle-calls the same, PING answered at once
#	    huge          an array that announces 2147483647 elements, and no
#	                  element
#	    moved         a MOVED to a port of eleven digits
#	    ask           ASK to itself; ASKING refused with an error; the
#	                  command after ASKING answered :1
#	    hops          listens on 20 ports (prints the first), each of which
#	                  answers with a MOVED to the next, round
#	    {scan-moved PORT}  a hash of 3000 fields for TYPE and HLEN; HSCAN
#	                  from 0 gives no field and the cursor 1, HSCAN from
#	                  any other cursor a MOVED to PORT (the slot moved
#	                  there during the walk)
#	    {config HOW}  CONFIG GET NAME answered as HOW says, a hostile
#	                  reply of a durable server's words: nulvalue gives
#	                  the value (yes, always) with a zero byte and more
#	                  after it, nulname the name so, wrongtypes two
#	                  integers; INFO no rewrite, EXISTS :1, the rest +OK
#	LOG gets a line "closed N" when a client closes after N bytes of a
#	trickled reply, or "finished" when such a reply went out whole. The
#	process ends by itself after 60 seconds.

set mode [lindex $argv 0 0]
set modeArg [lindex $argv 0 1]
set log [lindex $argv 1]
set host [expr {[llength $argv] > 2 ? [lindex $argv 2] : "127.0.0.1"}]

proc note {text} {
    set f [open $::log a]
    puts $f $text
    close $f
}

proc accept {chan addr port {hop 0}} {
    set ::hop($chan) $hop
    fconfigure $chan -translation binary -blocking 0 -buffering none
    set ::buf($chan) ""
    set ::asked($chan) 0
    set ::sent($chan) 0
    fileevent $chan readable [list readable $chan]
}

proc readable {chan} {
    if {[catch {read $chan} data] || [eof $chan]} {
        if {$::sent($chan) > 0} {
            note "closed $::sent($chan)"
        }
        catch {close $chan}
        set ::sent($chan) -1
        return
    }
    append ::buf($chan) $data
    while {[parse $chan command]} {
        answer $chan $command
    }
}

# Takes one whole command off the buffer of CHAN into the variable named
# VAR; 0 while none is whole.
proc parse {chan var} {
    upvar 1 $var command
    set b $::buf($chan)
    set end [string first "\r\n" $b]
    if {$end < 0} {
        return 0
    }
    set count [string range $b 1 $end-1]
    set pos [expr {$end + 2}]
    set command {}
    for {set i 0} {$i < $count} {incr i} {
        set end [string first "\r\n" $b $pos]
        if {$end < 0} {
            return 0
        }
        set len [string range $b $pos+1 $end-1]
        set start [expr {$end + 2}]
        if {[string length $b] < $start + $len + 2} {
            return 0
        }
        lappend command [string range $b $start [expr {$start + $len - 1}]]
        set pos [expr {$start + $len + 2}]
    }
    set ::buf($chan) [string range $b $pos end]
    return 1
}

proc send {chan text} {
    catch {puts -nonewline $chan $text}
}

# Sends TEXT one byte every 100 ms.
proc trickle {chan text} {
    if {$::sent($chan) < 0} {
        return
    }
    if {$text eq ""} {
        note finished
        return
    }
    send $chan [string index $text 0]
    incr ::sent($chan)
    after 100 [list trickle $chan [string range $text 1 end]]
}

proc answer {chan command} {
    set name [string toupper [lindex $command 0]]
    set bulk "\$100\r\n[string repeat x 100]\r\n"
    if {$name eq "PING" && $::mode ne "trickle-all"} {
        send $chan "+PONG\r\n"
        return
    }
    switch -- $::mode {
        pong {send $chan "+OK\r\n"}
        trickle-all - trickle-calls {trickle $chan $bulk}
        huge {send $chan "*2147483647\r\n"}
        moved {send $chan "-MOVED 1 127.0.0.1:99999999999\r\n"}
        scan-moved {
            switch -- $name {
                TYPE {send $chan "+hash\r\n"}
                HLEN {send $chan ":3000\r\n"}
                HSCAN {
                    if {[lindex $command 2] eq "0"} {
                        send $chan "*2\r\n\$1\r\n1\r\n*0\r\n"
                    } else {
                        send $chan "-MOVED 0 127.0.0.1:$::modeArg\r\n"
                    }
                }
                default {send $chan "+OK\r\n"}
            }
        }
        config {
            switch -- $name {
                CONFIG {
                    set setting [lindex $command 2]
                    set value [dict get {appendonly yes appendfsync always} $setting]
                    switch -- $::modeArg {
                        nulvalue {append value "\0no"}
                        nulname {append setting "\0x"}
                    }
                    if {$::modeArg eq "wrongtypes"} {
                        send $chan "*2\r\n:1\r\n:1\r\n"
                    } else {
                        send $chan "*2\r\n\$[string length $setting]\r\n$setting\r\n\$[string length $value]\r\n$value\r\n"
                    }
                }
                INFO {
                    set text "# Persistence\r\naof_rewrite_in_progress:0\r\naof_rewrite_scheduled:0\r\n"
                    send $chan "\$[string length $text]\r\n$text\r\n"
                }
                EXISTS {send $chan ":1\r\n"}
                default {send $chan "+OK\r\n"}
            }
        }
        hops {
            set next [lindex $::hopPorts [expr {($::hop($chan) + 1) % 20}]]
            send $chan "-MOVED 1 127.0.0.1:$next\r\n"
        }
        ask {
            if {$name eq "ASKING"} {
                set ::asked($chan) 1
                send $chan "-ERR ASKING refused\r\n"
            } elseif {$::asked($chan)} {
                set ::asked($chan) 0
                send $chan ":1\r\n"
            } else {
                send $chan "-ASK 1 127.0.0.1:$::port\r\n"
            }
        }
    }
}

set server [socket -server accept -myaddr $host 0]
set port [lindex [fconfigure $server -sockname] 2]
set hopPorts [list $port]
if {$mode eq "hops"} {
    for {set i 1} {$i < 20} {incr i} {
        set s [socket -server [list apply {{i chan addr port} {accept $chan $addr $port $i}} $i] -myaddr $host 0]
        lappend hopPorts [lindex [fconfigure $s -sockname] 2]
    }
}
puts $port
flush stdout
after 60000 exit
vwait forever
