# Package index of the Morvo object system: loads its shared library, the
# one built for the Tcl that asks (a folder may hold both).
if {[package vsatisfies [package provide Tcl] 9.0-]} {
    package ifneeded Morvo 1.2 \
        [list load [file join [file normalize $dir] libtcl9morvo1.1[info sharedlibextension]] Morvo]
} else {
    package ifneeded Morvo 1.2 \
        [list load [file join [file normalize $dir] libmorvo1.1[info sharedlibextension]] Morvo]
}
