# Package index of morvo::store::redis: loads the extension built for the
# Tcl that asks (a folder may hold both), whose entry point requires Morvo
# and morvo::store and creates the class Storage=Redis.
if {[package vsatisfies [package provide Tcl] 9.0-]} {
    package ifneeded morvo::store::redis 1.1 \
        [list load [file join [file normalize $dir] libtcl9morvoredis1.1[info sharedlibextension]] Morvoredis]
} else {
    package ifneeded morvo::store::redis 1.1 \
        [list load [file join [file normalize $dir] libmorvoredis1.1[info sharedlibextension]] Morvoredis]
}
