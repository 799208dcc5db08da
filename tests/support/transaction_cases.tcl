# transaction_cases.tcl --
#
#	The method transaction of a store class as one table of cases, so
#	that every class that has it (Storage=Sdbm, later Storage=Redis) is
#	held to the same semantics: commit on a normal end, return, break and
#	continue with the script's code and result unchanged; rollback on an
#	error, raised again with its message, error info and error code;
#	nested calls as savepoints; reads that see the transaction's own
#	changes while another object on the database sees none until the
#	commit; close and destroy refused inside; an object deleted inside.
#
#	A test file defines the tests with
#	    transactioncases::define PREFIX CLASS OPEN ?-skip TAGS? ?-constraints LIST?
#	CLASS is the class name without "Storage=" (Sdbm); OPEN is a command
#	prefix that, called with an object and a database name, opens the
#	object on that database (the same name, the same database; each test
#	gets names of its own). A case tagged with one of the TAGS is left
#	out: it does not hold for the class (no test, rather than a skipped
#	one, which would make the file a skip); every case gets the
#	constraints of LIST (a server that must be running, say).
#
#	Each case is {NAME TAGS SETUP SCRIPT EXPECTED}: SETUP and SCRIPT run
#	at the global level with the object s open on an empty database, and
#	EXPECTED is {ok RESULT} or {error MESSAGE ERRORCODE} of SCRIPT's last
#	command. transactioncases::peer t makes a second object t open on s's
#	database. Tags: exclusive (a write through another object of the same
#	thread fails at once while a transaction runs).

namespace eval ::transactioncases {
    variable counter 0
    # What the running case opened: class, open prefix, database name.
    variable class ""
    variable open ""
    variable db ""

    variable cases {
        {an empty script commits nothing and returns empty} {} {} {
            s transaction {}
        } {ok {}}
        {a normal end commits and returns the script's result} {} {} {
            set r [s transaction {s set a 1; s set b 2; string cat done}]
            transactioncases::peer t
            list $r [t set a] [t set b]
        } {ok {done 1 2}}
        {an error rolls back and keeps message, error info and error code} {} {
            s set a 1
        } {
            set r [catch {
                s transaction {
                    s set a 2; s set new 1; s unset a
                    error boom "first line of the info" {MY CODE 7}
                }
            } m o]
            list $r $m [dict get $o -errorcode] \
                [lindex [split [dict get $o -errorinfo] \n] 0] \
                [s set a] [s exists new]
        } {ok {1 boom {MY CODE 7} {first line of the info} 1 0}}
        {an error of a method inside rolls back with that method's error} {} {} {
            s transaction {s set a 1; s set}
        } {error {wrong # args: should be "s set key ?value?"} {TCL WRONGARGS}}
        {messages name the object as it is called now, after a rename} {} {} {
            rename s u
            set out [lmap script {
                {u set}
                {u transaction {u close}}
                {u transaction {u set}}
                {u close; u set a}
            } {
                catch $script message
                set message
            }]
            rename u s
            set out
        } {ok {{wrong # args: should be "u set key ?value?"}
               {Called close on 'u' during a transaction.}
               {wrong # args: should be "u set key ?value?"}
               {Called set on 'u', but database was not opened yet.}}}
        {the script runs in the caller's frame} {} {} {
            transactioncases::inFrame
        } {ok {1 2 {}}}
        {return inside commits and returns from the enclosing proc} {} {} {
            list [transactioncases::returnEarly] [s set a]
        } {ok {early 1}}
        {break inside commits and breaks the enclosing loop} {} {} {
            list [transactioncases::loop break] [lsort [s names]]
        } {ok {{1 2} {k1 k2}}}
        {continue inside commits and goes on with the loop} {} {} {
            list [transactioncases::loop continue] [lsort [s names]]
        } {ok {{1 2 3} {k1 k2 k3}}}
        {reads inside see the transaction's own changes} {} {
            s set old 1
        } {
            s transaction {
                s set a 1
                s unset old
                list [s set a] [s exists a] [s exists old] [s names] \
                    [s firstkey] [s nextkey]
            }
        } {ok {1 1 0 a a {}}}
        {another object sees nothing until the commit} {} {
            s set a 0
            transactioncases::peer t
        } {
            s transaction {
                s set a 1
                s set b 1
                set inside [list [t set a] [t exists b] [t names]]
            }
            list $inside [t set a] [t exists b]
        } {ok {{0 0 a} 1 1}}
        {after a rollback another object sees the old state and can write} {} {
            s set a 0
            transactioncases::peer t
        } {
            catch {s transaction {s set a 1; s set b 1; error x}}
            list [t set a] [t exists b] [t set c 3] [s set c]
        } {ok {0 0 3 3}}
        {a failed savepoint rolls back its own changes alone} {} {
            s set a 0
        } {
            set inside [s transaction {
                s set a 1
                set r [catch {
                    s transaction {s set a 2; s set b 2; s unset a; error inner}
                } m]
                s set c 3
                list $r $m [s set a] [s exists b]
            }]
            list $inside [s set a] [s exists b] [s set c]
        } {ok {{1 inner 1 0} 1 0 3}}
        {a savepoint that ends well commits with the outer transaction} {} {} {
            s transaction {s set a 1; s transaction {s set b 2}}
            list [s set a] [s set b]
        } {ok {1 2}}
        {an outer error rolls back a savepoint that ended well} {} {} {
            catch {s transaction {s set a 1; s transaction {s set b 2}; error outer}}
            list [s exists a] [s exists b]
        } {ok {0 0}}
        {a savepoint's error not caught rolls everything back} {} {} {
            set r [catch {s transaction {s set a 1; s transaction {s set b 1; error deep}}} m]
            list $r $m [s exists a] [s exists b]
        } {ok {1 deep 0 0}}
        {a savepoint's changes go to the level around it, which can fail} {} {
            s set k 0
        } {
            s transaction {
                s set k 1
                catch {
                    s transaction {
                        s set k 2
                        s transaction {s set k 3; s set m 3; s unset k}
                        error middle
                    }
                }
                list [s set k] [s exists m]
            }
        } {ok {1 0}}
        {a key unset in a failed savepoint comes back} {} {
            s set a 1
        } {
            s transaction {catch {s transaction {s unset a; s set a 5; s unset a; error x}}}
            s set a
        } {ok 1}
        {break in a savepoint keeps its changes} {} {} {
            s transaction {
                foreach i {1 2} {s transaction {s set k$i $i; break}}
            }
            lsort [s names]
        } {ok k1}
        {close inside is an error and the transaction goes on} {} {} {
            set inside [s transaction {
                s set a 1
                set r [catch {s close} m o]
                list $r $m [dict get $o -errorcode]
            }]
            list $inside [s set a]
        } {ok {{1 {Called close on 's' during a transaction.} {MORVO STORAGE INTRANSACTION}} 1}}
        {destroy inside is an error and the object stays} {} {} {
            set inside [s transaction {
                s set a 1
                set r [catch {s destroy} m o]
                list $r $m [dict get $o -errorcode]
            }]
            list $inside [s set a] [info commands s]
        } {ok {{1 {Called destroy on 's' during a transaction.} {MORVO STORAGE INTRANSACTION}} 1 s}}
        {an object deleted inside rolls back and lets go of the database} {} {
            s set a 0
        } {
            set r [catch {s transaction {s set a 1; rename s {}; string cat ok}} m o]
            transactioncases::peer t
            list $r $m [dict get $o -errorcode] [t set a] [t set b 2] [info commands s]
        } {ok {1 {transaction on 's' rolled back: its object was deleted.} {MORVO STORAGE DELETED} 0 2 {}}}
        {an object deleted inside a savepoint fails the savepoint at once} {} {
            s set a 0
        } {
            catch {
                s transaction {
                    catch {s transaction {s set a 1; rename s {}; string cat ok}} ::inner
                }
            } m o
            transactioncases::peer t
            list $::inner $m [dict get $o -errorcode] [t set a]
        } {ok {{transaction on 's' rolled back: its object was deleted.}
               {transaction on 's' rolled back: its object was deleted.}
               {MORVO STORAGE DELETED} 0}}
        {another object's writes and transactions fail at once inside} {exclusive} {
            s set a 1
            transactioncases::peer t
        } {
            s transaction {
                lmap call {{t set b 1} {t unset a} {t transaction {}}} {
                    catch $call m o
                    list $m [dict get $o -errorcode]
                }
            }
        } {ok {
            {{set of variable 't' failed.} {POSIX EDEADLK {resource deadlock avoided}}}
            {{unset of 'a' failed: resource deadlock avoided} {POSIX EDEADLK {resource deadlock avoided}}}
            {{transaction on 't' failed: resource deadlock avoided} {POSIX EDEADLK {resource deadlock avoided}}}
        }}
        {wrong argument count} {} {} {
            s transaction
        } {error {wrong # args: should be "s transaction script"} {TCL WRONGARGS}}
        {not open} {} {
            s close
        } {
            s transaction {}
        } {error {Called transaction on 's', but database was not opened yet.} {MORVO STORAGE NOTOPEN}}
    }
}

# Procedures the cases call, for what needs a frame of its own.
proc ::transactioncases::inFrame {} {
    set x 0
    s transaction {set x 1; set y 2}
    list $x $y [info globals y]
}

proc ::transactioncases::returnEarly {} {
    s transaction {s set a 1; return early}
    return late
}

# Runs a loop over 1 2 3 whose body is a transaction that ends with
# COMMAND (break or continue) when it reaches 2; returns the numbers
# whose bodies ran.
proc ::transactioncases::loop {command} {
    set ran {}
    foreach i {1 2 3} {
        lappend ran $i
        s transaction {s set k$i $i; if {$i == 2} $command}
    }
    return $ran
}

# Makes the object NAME of the running case's class, open on s's database.
proc ::transactioncases::peer {name} {
    variable class
    variable open
    variable db
    Storage=$class create $name
    {*}$open $name $db
}

proc ::transactioncases::start {theClass theOpen setup} {
    variable class $theClass
    variable open $theOpen
    variable db
    variable counter
    set db tx[incr counter]
    Storage=$class create s
    {*}$open s $db
    uplevel #0 $setup
}

proc ::transactioncases::drop {} {
    foreach obj {s t} {
        catch {$obj close}
        catch {$obj destroy}
    }
}

# The outcome of SCRIPT in the form of a case's EXPECTED.
proc ::transactioncases::outcome {script} {
    if {[catch {uplevel #0 $script} result opts]} {
        return [list error $result [dict get $opts -errorcode]]
    }
    return [list ok $result]
}

proc ::transactioncases::define {prefix theClass theOpen args} {
    variable cases
    set skip [expr {[dict exists $args -skip] ? [dict get $args -skip] : {}}]
    set always [expr {[dict exists $args -constraints] ? [dict get $args -constraints] : {}}]
    set i 0
    foreach {name tags setup script expected} $cases {
        incr i
        set constraints $always
        set applies 1
        foreach tag $tags {
            if {$tag in $skip} {
                set applies 0
            }
        }
        if {!$applies} {
            continue
        }
        # Expected lists may be written over several lines.
        set expected [lrange $expected 0 end]
        if {[lindex $expected 0] eq "ok"} {
            set expected [list ok [lrange [lindex $expected 1] 0 end]]
        }
        tcltest::test $prefix.$i "$name ($theClass)" \
            -constraints $constraints \
            -setup [list transactioncases::start $theClass $theOpen $setup] \
            -body [list transactioncases::outcome $script] \
            -cleanup transactioncases::drop \
            -result $expected
    }
}
