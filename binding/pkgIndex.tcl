# Package index of morvo::store::sdbm: loads the extension built for the
# Tcl that asks (a folder may hold both), whose entry point requires Morvo
# and morvo::store and creates the class Storage=Sdbm.
if {[package vsatisfies [package provide Tcl] 9.0-]} {
    package ifneeded morvo::store::sdbm 1.1 \
        [list load [file join [file normalize $dir] libtcl9morvosdbm1.1[info sharedlibextension]] Morvosdbm]
} else {
    package ifneeded morvo::store::sdbm 1.1 \
        [list load [file join [file normalize $dir] libmorvosdbm1.1[info sharedlibextension]] Morvosdbm]
}
