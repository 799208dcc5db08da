# Package index of morvo::store::sdbm: loads the extension, whose entry
# point requires Morvo and morvo::store and creates the class Storage=Sdbm.
package ifneeded morvo::store::sdbm 1.1 \
    [list load [file join [file normalize $dir] libmorvosdbm1.1[info sharedlibextension]] Morvosdbm]
