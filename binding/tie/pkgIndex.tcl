# Package index of morvo::store::sdbm::tie, the data source type morvosdbm
# of tcllib's tie package.
package ifneeded morvo::store::sdbm::tie 1.1 [list source [file join $dir tie.tcl]]
