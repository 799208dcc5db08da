# Package index of the Morvo object system: loads its shared library.
package ifneeded Morvo 1.2 \
    [list load [file join [file normalize $dir] libmorvo1.1[info sharedlibextension]] Morvo]
