# demo.tcl --
#
#	A short tour of the persistent store: opens (creating it on the first
#	run) a database in the folder given as argument, stores some pairs,
#	reads them back, lists the names and deletes one. Run it again and it
#	shows the pairs that are already there from the run before.
#
#	Usage: TCLLIBPATH=build/tcl tclsh examples/demo.tcl FOLDER

package require morvo::store::sdbm
# The library writes the trace "in me" twice to stderr as it loads, without
# a newline: end that line.
puts stderr ""

if {[llength $argv] != 1} {
    puts stderr "usage: tclsh demo.tcl FOLDER"
    exit 2
}
set folder [lindex $argv 0]
file mkdir $folder
set db [file join $folder fruit]

Storage=Sdbm create store
store open $db
puts "opened $db (files $db.dir and $db.pag)"

# What earlier runs left behind.
if {[store exists runs]} {
    set runs [expr {[store set runs] + 1}]
    puts "\nrun $runs: the database already holds [llength [store names]] pairs:"
    foreach name [lsort [store names]] {
        puts [format "  %-8s = %s" $name [store set $name]]
    }
} else {
    set runs 1
    puts "\nrun 1: a new, empty database (names: \"[store names]\")"
}
store set runs $runs

puts "\nstoring pairs:"
foreach {name value} {
    apple   red
    banana  yellow
    cherry  "dark red"
    kiwi    green
} {
    puts [format "  store set %-7s %-10s -> %s" $name [list $value] [store set $name $value]]
}

puts "\nreading back:"
foreach name {apple banana cherry kiwi} {
    puts [format "  store set %-7s -> %s" $name [store set $name]]
}
puts "  store exists kiwi  -> [store exists kiwi]"
puts "  store exists mango -> [store exists mango]"
catch {store set mango} message
puts "  store set mango    -> error: $message"

puts "\nall names (in the order of the pages): [store names]"

store unset kiwi
puts "\nafter store unset kiwi:"
puts "  store exists kiwi -> [store exists kiwi]"
puts "  names: [store names]"
catch {store unset kiwi} message
puts "  store unset kiwi again -> error: $message"

store close
store destroy
puts "\nclosed. Run the demo again: the pairs (and the run counter) are still there."
