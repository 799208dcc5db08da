# storage_cases.tcl --
#
#	The methods of a store class as one table of cases, run against every
#	class (Storage=Sdbm, Storage=Redis) so that their results and messages
#	cannot drift apart. Each case is {NAME SETUP SCRIPT EXPECTED}: SETUP
#	and SCRIPT run at the global level with the object s open on an empty
#	database; EXPECTED is {ok RESULT} or {error MESSAGE ERRORCODE} of the
#	last command of SCRIPT.

namespace eval ::storagecases {
    variable cases {
        {store returns the value} {} {s set a 1} {ok 1}
        {lookup} {s set a 1} {s set a} {ok 1}
        {replace} {s set a 1; s set a 2} {s set a} {ok 2}
        {empty value} {s set a {}} {s set a} {ok {}}
        {missing key} {} {s set nokey} {error {no such variable 'nokey'} {MORVO STORAGE NOKEY}}
        {exists} {s set a 1} {list [s exists a] [s exists b]} {ok {1 0}}
        {unset} {s set a 1; s unset a} {list [s exists a] [s names]} {ok {0 {}}}
        {unset of a missing key} {} {s unset a} {error {Tried to unset 'a' but key does not exist.} {MORVO STORAGE NOKEY}}
        {names} {foreach k {c a b} {s set $k $k}} {lsort [s names]} {ok {a b c}}
        {names of an empty database} {} {s names} {ok {}}
        {key scan} {foreach k {c a b} {s set $k $k}} {
            set keys [list [s firstkey]]
            while {[set k [s nextkey]] ne ""} {lappend keys $k}
            list [lsort $keys] [s nextkey]
        } {ok {{a b c} {}}}
        {key scan of an empty database} {} {list [s firstkey] [s nextkey]} {ok {{} {}}}
        {keys with spaces and braces} {s set "a b" 1; s set "\{" 2} {list [lsort [s names]] [s set "\{"]} {ok {{{a b} \{} 2}}
        {open twice} {} {s open other} {error {Called open on 's', but open database was not closed before.} {MORVO STORAGE ISOPEN}}
        {closed} {s close} {s set a} {error {Called set on 's', but database was not opened yet.} {MORVO STORAGE NOTOPEN}}
        {wrong argument count of set} {} {s set} {error {wrong # args: should be "s set key ?value?"} {TCL WRONGARGS}}
        {wrong argument count of unset} {} {s unset a b} {error {wrong # args: should be "s unset key"} {TCL WRONGARGS}}
        {sync mode after open, and off taken} {} {list [s syncmode] [s syncmode off]} {ok {off off}}
        {unknown sync mode} {} {s syncmode sometimes} {error {bad mode "sometimes": must be off, commit, or always} {TCL LOOKUP INDEX mode sometimes}}
        {wrong argument count of syncmode} {} {s syncmode off on} {error {wrong # args: should be "s syncmode ?mode?"} {TCL WRONGARGS}}
        {wrong argument count of sync} {} {s sync now} {error {wrong # args: should be "s sync"} {TCL WRONGARGS}}
    }

    # The methods of an object that was never opened.
    variable closedMethods {
        close {} set {a} set {a b} exists {a} names {} unset {a}
        firstkey {} nextkey {} sync {} syncmode {} syncmode {commit}
    }
}

# The outcome of SCRIPT in the form of a case's EXPECTED.
proc ::storagecases::outcome {script} {
    if {[catch {uplevel #0 $script} result opts]} {
        return [list error $result [dict get $opts -errorcode]]
    }
    return [list ok $result]
}
