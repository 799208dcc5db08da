# Package index of morvo::store, the base class Storage of the stores.
package ifneeded morvo::store 1.1 [list source [file join $dir store.tcl]]
