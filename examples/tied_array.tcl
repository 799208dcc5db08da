# tied_array.tcl --
#
#	A Tcl array kept in a database with tcllib's tie: every element set
#	or unset is in the files when the command returns. A second array
#	tied to the same database afterwards finds what the first left.
#
#	Usage: TCLLIBPATH=build/tcl tclsh examples/tied_array.tcl FOLDER

package require tie
package require morvo::store::sdbm::tie
# The library writes the trace "in me" twice to stderr as it loads, without
# a newline: end that line.
puts stderr ""

if {[llength $argv] != 1} {
    puts stderr "usage: tclsh tied_array.tcl FOLDER"
    exit 2
}
set folder [lindex $argv 0]
file mkdir $folder
set db [file join $folder colors]
file delete -force $db.dir $db.pag $db.lock $db.journal

array set colors {}                     ;# tie wants an array that exists
tie::tie colors morvosdbm $db
set colors(apple) red
array set colors {sky blue grass green leaf green}
array unset colors g*                   ;# grass leaves the database too
unset colors(sky)
puts "first array:  [lsort [array names colors]]"
tie::untie colors                       ;# the database stays as it is

# As another process would, later: a new array tied to the same files.
array set again {}
tie::tie again morvosdbm $db
puts "second array: [lsort [array names again]]"
foreach name [lsort [array names again]] {
    puts "  again($name) = $again($name)"
}
tie::untie again
