# transaction.tcl --
#
#	Transactions of Storage=Sdbm: a transaction whose script ends
#	normally commits all of its changes at once; one whose script raises
#	an error changes nothing; one begun inside another is a savepoint,
#	undone alone when its script fails. Each step prints what the database
#	holds afterwards.
#
#	Usage: TCLLIBPATH=build/tcl tclsh examples/transaction.tcl FOLDER

package require morvo::store::sdbm
# The library writes the trace "in me" twice to stderr as it loads, without
# a newline: end that line.
puts stderr ""

if {[llength $argv] != 1} {
    puts stderr "usage: tclsh transaction.tcl FOLDER"
    exit 2
}
set folder [lindex $argv 0]
file mkdir $folder
set db [file join $folder accounts]
# A fresh database on every run, so that the output is always the same.
file delete -force $db.dir $db.pag $db.lock $db.journal

proc show {label} {
    set pairs {}
    foreach name [lsort [bank names]] {
        lappend pairs "$name=[bank set $name]"
    }
    puts [format "%-34s %s" $label [join $pairs " "]]
}

Storage=Sdbm create bank
bank open $db
bank set alice 100
bank set bob 20
show "start:"

# A transfer: both changes reach the files together, at the end of the
# script, or neither does.
bank transaction {
    bank set alice [expr {[bank set alice] - 30}]
    bank set bob [expr {[bank set bob] + 30}]
}
show "after a transfer of 30:"

# An error inside the script rolls every change of the transaction back;
# the error reaches the caller as it was raised.
set code [catch {
    bank transaction {
        bank set alice [expr {[bank set alice] - 500}]
        if {[bank set alice] < 0} {
            error "alice cannot pay 500"
        }
        bank set bob [expr {[bank set bob] + 500}]
    }
} message]
puts "a transfer of 500 failed ($code): $message"
show "after it, nothing changed:"

# A transaction inside another is a savepoint: when its script fails, its
# own changes alone are undone, and the outer script may catch the error
# and go on; nothing is committed before the outermost ends.
bank transaction {
    bank set carol 5
    catch {
        bank transaction {
            bank set alice 0
            error "a savepoint fails"
        }
    } message
    puts "inside, the savepoint failed: $message"
}
show "carol stays, alice was put back:"

bank close
bank destroy
