# tie.tcl --
#
#	The package morvo::store::sdbm::tie: the data source type "morvosdbm"
#	of tcllib's tie package, so that a Tcl array kept by tie lives in a
#	database of Storage=Sdbm:
#
#	    array set colors {}
#	    tie::tie colors morvosdbm /path/colors
#	    set colors(apple) red        ;# in /path/colors.dir and .pag
#
#	A data source object is an ensemble command whose methods (the data
#	source protocol of tie: names size get set unset setv unsetv getv
#	destroy) call procedures of this namespace with the Storage=Sdbm
#	object and the path of its database. All data source objects on one
#	database share one Storage=Sdbm object, opened once: two handles would
#	each cache a page and overwrite each other's stores.
#
#	The elements are the live pairs: a key that the key scan returns but
#	no lookup finds (a copy an interrupted split left behind, whose key
#	was deleted since) is none, and a key scanned twice is one. A page
#	that cannot be read is an error of the method.
#
#	The methods set and unset, which change many pairs (tie -save calls
#	them), each run in one transaction of the storage object: their
#	changes land whole or not at all. tie writes and removes the elements
#	of array set and array unset through the array one by one (setv and
#	unsetv, from its variable trace), each landing on its own.
#
#	Error codes: MORVOSDBM OPEN|READ|STORE|DELETE PATH CAUSE, where CAUSE
#	is the error code of the Storage=Sdbm method that failed (a list such
#	as {POSIX ENOSPC {no space left on device}} or {MORVO STORAGE
#	CORRUPT}), and the message ends in the reason it stands for.

package require Tcl 8.6-
package require tie
package require morvo::store::sdbm 1.1

namespace eval ::morvo::store::sdbm::tie {
    # Numbers for the names of new data source and storage objects.
    variable count 0
    # Normalised database path -> {storage object, number of data source
    # objects using it}.
    variable stores
    array set stores {}
    # The data source objects made by each tie::tie call that is running,
    # one list per call, innermost last.
    variable making {}
}

# ::morvo::store::sdbm::tie::datasource --
#
#	The class command of the type: makes a data source object on the
#	database PATH (the files PATH.dir and PATH.pag, created if missing).
#	NAME is the object's command name; tie passes %AUTO% for a name of
#	our choosing, an unqualified name is made in the caller's namespace.
# Results:
#	The fully qualified name of the object command.
# Side effects:
#	Opens the database unless another data source object has it open.

proc ::morvo::store::sdbm::tie::datasource {name path} {
    variable count
    variable making
    if {$name eq "%AUTO%"} {
        set name [namespace current]::ds[incr count]
    } elseif {![string match ::* $name]} {
        set ns [uplevel 1 {namespace current}]
        set name [string trimright $ns :]::$name
    }
    # The name exactly: info commands would take it as a pattern.
    if {[namespace which -command $name] ne ""} {
        return -code error "command \"$name\" already exists"
    }
    set path [file normalize $path]
    set store [Acquire $path]
    set ns [namespace current]
    namespace ensemble create -command $name -map [dict create \
        names   [list ${ns}::Names $store $path] \
        size    [list ${ns}::Size $store $path] \
        get     [list ${ns}::Get $store $path] \
        set     [list ${ns}::Set $store $path] \
        unset   [list ${ns}::Unset $store $path] \
        setv    [list ${ns}::Setv $store $path] \
        unsetv  [list ${ns}::Unsetv $store $path] \
        getv    [list ${ns}::Getv $store $path] \
        destroy [list ${ns}::Destroy $name $path]]
    if {[llength $making]} {
        lset making end [linsert [lindex $making end] end $name]
    }
    return $name
}

# TieEnter, TieLeave --
#
#	Execution traces on tie::tie. A tie::tie that fails after it made its
#	data source object (the load of the array failed, or the save of it)
#	returns the error without destroying the object, which would keep the
#	database open until the process ends; TieLeave destroys it.

proc ::morvo::store::sdbm::tie::TieEnter {args} {
    variable making
    lappend making {}
}

proc ::morvo::store::sdbm::tie::TieLeave {command code result op} {
    variable making
    set made [lindex $making end]
    set making [lrange $making 0 end-1]
    if {$code != 0} {
        foreach ds $made {
            if {[namespace which -command $ds] ne ""} {
                $ds destroy
            }
        }
    }
}

# Acquire --
#
#	The storage object open on PATH, opened now if no data source object
#	uses it yet.
# Results:
#	The storage object's command; an error (code MORVOSDBM OPEN PATH
#	CAUSE) when the database cannot be opened.

proc ::morvo::store::sdbm::tie::Acquire {path} {
    variable stores
    variable count
    if {[info exists stores($path)]} {
        lassign $stores($path) store users
        set stores($path) [list $store [incr users]]
        return $store
    }
    set store [namespace current]::store[incr count]
    Storage=Sdbm create $store
    if {[catch {$store open $path} - opts]} {
        $store destroy
        if {![file isdirectory [file dirname $path]]} {
            set why "no such folder"
        } else {
            set why "its files cannot be created, read or written"
        }
        return -code error \
            -errorcode [list MORVOSDBM OPEN $path [dict get $opts -errorcode]] \
            "can't open morvosdbm database \"$path\": $why"
    }
    set stores($path) [list $store 1]
    return $store
}

# Destroy --
#
#	The method destroy: deletes the data source object NAME, and closes
#	the database of PATH when no other data source object uses it.

proc ::morvo::store::sdbm::tie::Destroy {name path} {
    variable stores
    lassign $stores($path) store users
    if {[incr users -1] == 0} {
        unset stores($path)
        $store close
        $store destroy
    } else {
        set stores($path) [list $store $users]
    }
    rename $name {}
    return
}

# Why --
#
#	The reason, in words, that the error code CAUSE of a storage object's
#	method stands for.

proc ::morvo::store::sdbm::tie::Why {cause} {
    switch -- [lrange $cause 0 2] {
        {MORVO STORAGE CORRUPT} {
            return "a page is malformed"
        }
        {MORVO STORAGE TOOLARGE} {
            return "too large (key and value together at most 1006 bytes\
                    of UTF-8)"
        }
        {MORVO STORAGE SPLITLIMIT} {
            return "its page cannot be split further"
        }
    }
    if {[lindex $cause 0] eq "POSIX"} {
        return [lindex $cause 2]
    }
    return "not written"
}

# ReadError --
#
#	The error of a read of the database of PATH that failed with the
#	error options OPTS of the storage object's method.

proc ::morvo::store::sdbm::tie::ReadError {path opts} {
    set cause [dict get $opts -errorcode]
    return -code error -level 2 -errorcode [list MORVOSDBM READ $path $cause] \
        "can't read morvosdbm database \"$path\": [Why $cause]"
}

# The method names: every live key once, in the order of the pages. The
# key scan returns a key twice after an interrupted split, and returns a
# copy whose key was deleted since, which no lookup finds.
proc ::morvo::store::sdbm::tie::Names {store path} {
    set live [dict create]
    try {
        foreach key [$store names] {
            if {![dict exists $live $key] && [$store exists $key]} {
                dict set live $key {}
            }
        }
    } on error {- opts} {
        ReadError $path $opts
    }
    return [dict keys $live]
}

proc ::morvo::store::sdbm::tie::Size {store path} {
    return [llength [Names $store $path]]
}

# The method get: the live pairs of the database as a dictionary.
proc ::morvo::store::sdbm::tie::Get {store path} {
    set pairs [dict create]
    set seen [dict create]
    try {
        foreach key [$store names] {
            if {[dict exists $seen $key]} {
                continue
            }
            dict set seen $key {}
            # A key no lookup finds (a stale copy) fails with the
            # no-such-variable error; any other is a failed read.
            if {[catch {$store set $key} value opts]} {
                if {[dict get $opts -errorcode] ne {MORVO STORAGE NOKEY}} {
                    error $value [dict get $opts -errorinfo] [dict get $opts -errorcode]
                }
                continue
            }
            dict set pairs $key $value
        }
    } on error {- opts} {
        ReadError $path $opts
    }
    return $pairs
}

# InTransaction --
#
#	Runs SCRIPT in the caller's frame in one transaction of STORE, so
#	that its changes land whole or not at all. The script's errors (codes
#	MORVOSDBM ...) pass unchanged; a transaction that cannot begin or
#	commit fails with the code MORVOSDBM WHAT PATH CAUSE (WHAT is STORE or
#	DELETE) and a message naming the database and the reason.

proc ::morvo::store::sdbm::tie::InTransaction {store path what script} {
    try {
        uplevel 1 [list $store transaction $script]
    } on error {message opts} {
        set cause [dict get $opts -errorcode]
        if {[lindex $cause 0] eq "MORVOSDBM"} {
            return -code error -errorcode $cause $message
        }
        set doing [expr {$what eq "STORE" ? "store in" : "remove from"}]
        return -code error -errorcode [list MORVOSDBM $what $path $cause] \
            "can't $doing morvosdbm database \"$path\": [Why $cause]"
    }
    return
}

# The method set: stores every pair of PAIRS (later pairs of one key win,
# as in array set), in one transaction: a pair that cannot be stored
# fails the set, and none of the pairs is stored.
proc ::morvo::store::sdbm::tie::Set {store path pairs} {
    if {![dict size $pairs]} {
        return
    }
    InTransaction $store $path STORE {
        dict for {key value} $pairs {
            if {[catch {$store set $key $value} - opts]} {
                set cause [dict get $opts -errorcode]
                # An error (not return, which would commit) rolls back.
                throw [list MORVOSDBM STORE $path $cause] \
                    [StoreError $path $key $cause]
            }
        }
    }
    return
}

# The method unset: removes every key that matches PATTERN as in string
# match, the matching of array unset and array names, in one transaction:
# all of them, or none when one cannot be removed.
proc ::morvo::store::sdbm::tie::Unset {store path {pattern *}} {
    InTransaction $store $path DELETE {
        foreach key [Names $store $path] {
            if {[string match $pattern $key]} {
                Unsetv $store $path $key
            }
        }
    }
    return
}

# The method setv, called by tie's write trace: its error becomes the
# error of the set that changed the array.
proc ::morvo::store::sdbm::tie::Setv {store path key value} {
    if {[catch {$store set $key $value} - opts]} {
        set cause [dict get $opts -errorcode]
        return -code error -errorcode [list MORVOSDBM STORE $path $cause] \
            [StoreError $path $key $cause]
    }
    return
}

# The method unsetv. A key the database does not hold (its store had
# failed) is already gone: only a delete that fails is an error.
proc ::morvo::store::sdbm::tie::Unsetv {store path key} {
    try {
        $store unset $key
    } trap {MORVO STORAGE NOKEY} {} {
        # The key was not there.
    } trap {MORVO STORAGE CORRUPT} {- opts} {
        ReadError $path $opts
    } on error {- opts} {
        set cause [dict get $opts -errorcode]
        return -code error -errorcode [list MORVOSDBM DELETE $path $cause] \
            "can't remove \"[Shorten $key]\" from morvosdbm database\
             \"$path\": [Why $cause]"
    }
    return
}

proc ::morvo::store::sdbm::tie::Getv {store path key} {
    try {
        return [$store set $key]
    } trap POSIX {- opts} {
        ReadError $path $opts
    } trap {MORVO STORAGE CORRUPT} {- opts} {
        ReadError $path $opts
    }
}

# The message of a pair that was not stored for the reason the error code
# CAUSE gives; the store's own message names neither the key nor the
# database.
proc ::morvo::store::sdbm::tie::StoreError {path key cause} {
    return "can't store \"[Shorten $key]\" in morvosdbm database \"$path\":\
            [Why $cause]"
}

# Keys of a kilobyte in an error message help nobody.
proc ::morvo::store::sdbm::tie::Shorten {key} {
    if {[string length $key] > 60} {
        return "[string range $key 0 56]..."
    }
    return $key
}

::tie::register ::morvo::store::sdbm::tie::datasource as morvosdbm
trace add execution ::tie::tie enter ::morvo::store::sdbm::tie::TieEnter
trace add execution ::tie::tie leave ::morvo::store::sdbm::tie::TieLeave

package provide morvo::store::sdbm::tie 1.1
