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
#	unsetv, from its variable trace); so that those too land whole, an
#	execution trace on array (there while a data source object of this
#	type exists) notes, before array set VAR LIST and array unset VAR
#	PATTERN, the storage object of each such data source the array is
#	tied to; the first write or removal the running command makes in one
#	begins a transaction on it, and the end of the command commits it
#	(rolls it back when the command fails), through the extension's
#	helper commands ::morvo::store::sdbm::Begin, Commit and Rollback.
#	The transaction begins with the first change, not before the
#	command: a later enter trace on array may fail the command, which
#	then never runs and gets no leave trace, and a transaction begun for
#	it would take in the writes of the commands after it.
#
#	A write or removal that fails leaves no trace in tie: the next one of
#	the same element reaches the database again (ReleaseTieLock; and
#	TieTraceEnter where a limit or interp cancel -unwind stopped it).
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
    # Data source object -> {storage object, normalised database path}.
    variable sources
    array set sources {}
    # Data source object -> the sync mode it asked for.
    variable modes
    array set modes {}
    # The name of the command array while the execution traces are on it,
    # else empty.
    variable arrayCmd {}
    # The array set and array unset commands entered on tied arrays,
    # innermost last: {frame depth of the trace, command, STORE or DELETE,
    # storage objects and paths begun, storage objects and paths the
    # array is tied to, source text of the command's frame}. The frame
    # depth less two is the array command's own frame (the trace's call
    # is the one between); the bracket is live while that frame holds the
    # same source text.
    variable brackets {}
    # Storage object -> {message, error code} of a removal that failed
    # inside a bracket (Tcl drops the errors of unset traces).
    variable unsetFailures
    array set unsetFailures {}
}

# ::morvo::store::sdbm::tie::datasource --
#
#	The class command of the type: makes a data source object on the
#	database PATH (the files PATH.dir and PATH.pag, created if missing).
#	NAME is the object's command name; tie passes %AUTO% for a name of
#	our choosing, an unqualified name is made in the caller's namespace.
#	The option -syncmode MODE (off, commit or always; default off) asks
#	for the storage object's sync mode: data source objects that share
#	one get the strongest any of them asks for.
# Results:
#	The fully qualified name of the object command.
# Side effects:
#	Opens the database unless another data source object has it open.

proc ::morvo::store::sdbm::tie::datasource {name path args} {
    variable count
    variable making
    set mode [SyncModeOption $args]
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
    variable sources
    variable modes
    set sources($name) [list $store $path]
    set modes($name) $mode
    ApplySyncMode $store
    TraceArray
    return $name
}

# SyncModeOption --
#
#	The sync mode that the options OPTIONS of datasource ask for (off
#	without -syncmode); an error for another option or an unknown mode,
#	with the error codes of Tcl's own lookups.

proc ::morvo::store::sdbm::tie::SyncModeOption {options} {
    if {[llength $options] % 2} {
        return -code error -level 2 -errorcode {TCL WRONGARGS} \
            "wrong # args: should be\
                 \"[namespace current]::datasource name path ?-syncmode mode?\""
    }
    set mode off
    foreach {option value} $options {
        if {$option ne "-syncmode"} {
            return -code error -level 2 \
                -errorcode [list TCL LOOKUP INDEX option $option] \
                "bad option \"$option\": must be -syncmode"
        }
        if {$value ni {off commit always}} {
            return -code error -level 2 \
                -errorcode [list TCL LOOKUP INDEX mode $value] \
                "bad mode \"$value\": must be off, commit, or always"
        }
        set mode $value
    }
    return $mode
}

# ApplySyncMode --
#
#	Gives the storage object STORE the strongest sync mode that the data
#	source objects using it ask for.

proc ::morvo::store::sdbm::tie::ApplySyncMode {store} {
    variable sources
    variable modes
    set order {off commit always}
    set strongest 0
    foreach ds [::tcl::array::names sources] {
        if {[lindex $sources($ds) 0] eq $store} {
            set rank [lsearch -exact $order $modes($ds)]
            set strongest [expr {max($strongest, $rank)}]
        }
    }
    $store syncmode [lindex $order $strongest]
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
    variable sources
    variable modes
    lassign $stores($path) store users
    set stores($path) [list $store [incr users -1]]
    unset -nocomplain sources($name) modes($name)
    rename $name {}
    if {$users > 0} {
        ApplySyncMode $store
    }
    # A storage object in the transaction of a running array set or array
    # unset (the tie ended inside it) closes when that ends.
    CloseUnused
    return
}

# CloseUnused --
#
#	Closes the storage objects that no data source object uses any more
#	and no running array set or array unset holds in its transaction,
#	and removes the traces on array once no data source object and no
#	such command is left.

proc ::morvo::store::sdbm::tie::CloseUnused {} {
    variable stores
    variable sources
    variable brackets
    DropStale
    set held {}
    foreach bracket $brackets {
        foreach {store -} [lindex $bracket 3] {
            dict set held $store {}
        }
    }
    # Not array: a script may have renamed it (its traces follow it).
    foreach path [::tcl::array::names stores] {
        lassign $stores($path) store users
        if {$users == 0 && ![dict exists $held $store]} {
            unset stores($path)
            $store close
            $store destroy
        }
    }
    if {![::tcl::array::size sources] && ![llength $brackets]} {
        UntraceArray
    }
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
                Remove $store $path $key
            }
        }
    }
    return
}

# TransactionError --
#
#	The error of a transaction of the database of PATH that could not
#	begin or commit, with the error code CAUSE of the storage object's
#	method; WHAT is STORE or DELETE.

proc ::morvo::store::sdbm::tie::TransactionError {what path cause} {
    set doing [expr {$what eq "STORE" ? "store in" : "remove from"}]
    return -code error -level 2 -errorcode [list MORVOSDBM $what $path $cause] \
        "can't $doing morvosdbm database \"$path\": [Why $cause]"
}

# The method setv, called by tie's write trace: its error becomes the
# error of the set that changed the array.
proc ::morvo::store::sdbm::tie::Setv {store path key value} {
    try {
        BeginLive $store
        try {
            $store set $key $value
        } on error {- opts} {
            set cause [dict get $opts -errorcode]
            throw [list MORVOSDBM STORE $path $cause] \
                [StoreError $path $key $cause]
        }
    } on error {message opts} {
        ReleaseTieLock
        return -code error -errorcode [dict get $opts -errorcode] $message
    }
    return
}

# The method unsetv, called by tie's unset trace. Tcl drops the errors of
# unset traces: inside a running array unset (or array set) its failure is
# kept, and fails that command at its end.
proc ::morvo::store::sdbm::tie::Unsetv {store path key} {
    if {[catch {BeginLive $store; Remove $store $path $key} message opts]} {
        NoteUnsetFailure $store $message [dict get $opts -errorcode]
        ReleaseTieLock
        return -code error -errorcode [dict get $opts -errorcode] $message
    }
    return
}

# ReleaseTieLock --
#
#	Called by setv and unsetv when they fail. tie's variable trace
#	(::tie::Trace MID) locks the element, ::tie::lock(MID,INDEX), while it
#	hands a change to the data sources, and when one fails it returns
#	the error without unlocking: every later write or unset of the element
#	would then be skipped, with no call of the data source and no error.
#	This unlocks it when the method's caller is that trace.

proc ::morvo::store::sdbm::tie::ReleaseTieLock {} {
    # Two levels up: the caller of the method (the ensemble adds no frame);
    # ::info, as ::tie has an info of its own.
    if {[catch {uplevel 2 {::info level 0}} call]
            || [lindex $call 0] ne "::tie::Trace" || [llength $call] != 5} {
        return
    }
    lassign $call - mid - index
    unset -nocomplain ::tie::lock($mid,$index)
}

# TieTraceEnter --
#
#	The enter trace on tie's variable trace, ::tie::Trace MID VAR INDEX
#	OP (there while the traces on array are). A lock of the element,
#	::tie::lock(MID,INDEX), held by no running ::tie::Trace of it is
#	stale: the trace that took it was stopped before it could unlock, by
#	a limit of the interpreter or interp cancel -unwind, which stop
#	ReleaseTieLock too. Left, it would make ::tie::Trace skip this
#	change, and every later one of the element, without a word.

proc ::morvo::store::sdbm::tie::TieTraceEnter {command op} {
    if {[llength $command] != 5} {
        return
    }
    lassign $command - mid - index
    if {![info exists ::tie::lock($mid,$index)]} {
        return
    }
    # The trace being entered has no frame yet: any running one of the
    # element is a caller, and its lock is the guard against its own
    # data sources writing the element back.
    for {set level [info level]} {[incr level -1] > 0} {} {
        set call [info level $level]
        if {[lindex $call 0] eq "::tie::Trace" && [llength $call] == 5
                && [lindex $call 1] eq $mid && [lindex $call 3] eq $index} {
            return
        }
    }
    unset ::tie::lock($mid,$index)
}

# Remove --
#
#	Removes KEY from the database of PATH. A key the database does not
#	hold (its store had failed) is already gone: only a delete that fails
#	is an error.

proc ::morvo::store::sdbm::tie::Remove {store path key} {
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

# NoteUnsetFailure --
#
#	Keeps the error MESSAGE (error code CODE) of a removal from the
#	database of STORE for the end of the innermost running array set or
#	array unset that holds STORE in its transaction, if any, unless one
#	is kept already.

proc ::morvo::store::sdbm::tie::NoteUnsetFailure {store message code} {
    variable brackets
    variable unsetFailures
    if {[info exists unsetFailures($store)]} {
        return
    }
    foreach bracket $brackets {
        if {[dict exists [lindex $bracket 4] $store] && [Live $bracket]} {
            set unsetFailures($store) [list $message $code]
            return
        }
    }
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

# TraceArray, UntraceArray, ArrayRenamed --
#
#	The execution traces on array, added with the first data source object
#	of the interpreter and removed with the last (CloseUnused). They
#	follow array when it is renamed; deleted, it takes them along. The
#	enter trace on ::tie::Trace (TieTraceEnter) comes and goes with them.

proc ::morvo::store::sdbm::tie::TraceArray {} {
    variable arrayCmd
    if {$arrayCmd ne "" || [namespace which -command ::array] eq ""} {
        return
    }
    set ns [namespace current]
    trace add execution ::array enter ${ns}::ArrayEnter
    trace add execution ::array leave ${ns}::ArrayLeave
    trace add command ::array rename ${ns}::ArrayRenamed
    trace add execution ::tie::Trace enter ${ns}::TieTraceEnter
    set arrayCmd ::array
}

proc ::morvo::store::sdbm::tie::UntraceArray {} {
    variable arrayCmd
    if {$arrayCmd eq ""} {
        return
    }
    set ns [namespace current]
    trace remove execution $arrayCmd enter ${ns}::ArrayEnter
    trace remove execution $arrayCmd leave ${ns}::ArrayLeave
    trace remove command $arrayCmd rename ${ns}::ArrayRenamed
    catch {trace remove execution ::tie::Trace enter ${ns}::TieTraceEnter}
    set arrayCmd {}
}

proc ::morvo::store::sdbm::tie::ArrayRenamed {old new op} {
    variable arrayCmd
    if {$new eq ""} {
        set arrayCmd {}
    } else {
        set arrayCmd [uplevel 1 [list namespace which -command $new]]
    }
}

# ArrayEnter --
#
#	The enter trace on array. For array set VAR LIST and array unset VAR
#	PATTERN on a variable of the caller's frame that tie ties to data
#	source objects of this type, begins a transaction on the storage
#	object of each (once for data sources that share one); ArrayLeave
#	ends them. A transaction that cannot begin fails the command, which
#	then does not run, with code MORVOSDBM STORE|DELETE PATH CAUSE.

proc ::morvo::store::sdbm::tie::ArrayEnter {command op} {
    variable brackets
    set depth [info frame]
    # Commands of this depth or deeper have ended: one whose leave trace
    # never came (a later enter trace failed it) holds its transaction.
    if {[llength $brackets] && [lindex $brackets end 0] >= $depth} {
        Unwind $depth
        CloseUnused
    }
    # The unique prefixes of the array subcommands set and unset.
    switch -- [lindex $command 1] {
        set - se {
            set what STORE
        }
        unset - unse - uns - un - u {
            set what DELETE
        }
        default {
            return
        }
    }
    # Without a pattern, array unset unsets the variable, and that ends
    # the tie without a change to the database.
    if {[llength $command] != 4} {
        return
    }
    set stores [TiedStores [lindex $command 2]]
    if {![dict size $stores]} {
        return
    }
    lappend brackets [list $depth $command $what {} $stores \
        [FrameText [expr {$depth - 2}]]]
    return
}

# FrameText --
#
#	The source text of the command at frame LEVEL, empty when there is
#	no such frame or it has none.

proc ::morvo::store::sdbm::tie::FrameText {level} {
    # The caller's own frame counts too: info frame in here is one deeper.
    if {$level < 1 || $level >= [info frame]} {
        return {}
    }
    set frame [info frame $level]
    if {![dict exists $frame cmd]} {
        return {}
    }
    return [dict get $frame cmd]
}

# Live --
#
#	Whether the command of BRACKET is running: its frame is on the stack
#	and holds the command it held at the enter trace. A bracket whose
#	command never ran (a later enter trace failed it) is not live.

proc ::morvo::store::sdbm::tie::Live {bracket} {
    lassign $bracket depth - - - - text
    return [expr {$text ne "" && [FrameText [expr {$depth - 2}]] eq $text}]
}

# BeginLive --
#
#	Before a write or removal on STORE: begins a transaction on STORE for
#	each live bracket that holds STORE among its tied storage objects and
#	has not begun one yet, the outermost first, so that an outer command's
#	transaction takes in the inner one's, after dropping the brackets
#	that are not live any more (DropStale). Outside any live bracket the
#	change is written at once. A transaction that cannot begin fails
#	the change with code MORVOSDBM STORE|DELETE PATH CAUSE.

proc ::morvo::store::sdbm::tie::BeginLive {store} {
    variable brackets
    # A bracket that began and whose command then never ran (an enter
    # trace that wrote the array and then failed the command) is rolled
    # back first: the change now is not its command's.
    DropStale
    set i -1
    foreach bracket $brackets {
        incr i
        lassign $bracket - - what begun stores
        if {![dict exists $stores $store] || [dict exists $begun $store]
                || ![Live $bracket]} {
            continue
        }
        set path [dict get $stores $store]
        if {[catch {::morvo::store::sdbm::Begin $store -command} - opts]} {
            TransactionError $what $path [dict get $opts -errorcode]
        }
        lset brackets $i 3 [linsert $begun end $store $path]
    }
}

# DropStale --
#
#	Removes the brackets whose command is not running any more, rolling
#	back what they began (a command whose leave trace never came).

proc ::morvo::store::sdbm::tie::DropStale {} {
    variable brackets
    variable unsetFailures
    set kept {}
    foreach bracket $brackets {
        if {[Live $bracket]} {
            lappend kept $bracket
            continue
        }
        lassign $bracket - - - begun stores
        RollBack $begun
        foreach store [dict keys $stores] {
            unset -nocomplain unsetFailures($store)
        }
    }
    set brackets $kept
}

# TiedStores --
#
#	The storage objects and paths, as a dictionary, of the data source
#	objects of this type that tie ties the variable VAR of the frame of
#	the array command to (tie's variable trace ::tie::Trace MID on it,
#	the ties $::tie::mgr(MID), each $::tie::tie(TID) = {MID dso}).

proc ::morvo::store::sdbm::tie::TiedStores {var} {
    variable sources
    set stores [dict create]
    # Two levels up: the frame of the array command, past the trace proc
    # that calls this one. An element name is no array.
    if {[string match *) $var] && [string match *(* $var]} {
        return $stores
    }
    if {[catch {uplevel 2 [list ::trace info variable $var]} traces]} {
        return $stores
    }
    foreach trace $traces {
        set cmd [lindex $trace 1]
        if {[llength $cmd] != 2 || [lindex $cmd 0] ne "::tie::Trace"} {
            continue
        }
        set mid [lindex $cmd 1]
        if {![info exists ::tie::mgr($mid)]} {
            continue
        }
        foreach tid $::tie::mgr($mid) {
            set dso [lindex $::tie::tie($tid) 1]
            if {[info exists sources($dso)]} {
                dict set stores {*}$sources($dso)
            }
        }
    }
    return $stores
}

# ArrayLeave --
#
#	The leave trace on array: ends the transactions ArrayEnter began for
#	this command. A command that failed rolls them back and keeps its
#	error. One that did not commits them in turn; a removal that failed
#	inside it (kept by Unsetv) rolls them all back instead and fails the
#	command with that removal's error, and a commit that fails rolls back
#	those not committed yet and fails the command with code MORVOSDBM
#	STORE|DELETE PATH CAUSE.

proc ::morvo::store::sdbm::tie::ArrayLeave {command code result op} {
    variable brackets
    try {
        set depth [info frame]
        if {[llength $brackets] && [lindex $brackets end 0] > $depth} {
            Unwind [expr {$depth + 1}]
        }
        if {![llength $brackets]} {
            return
        }
        lassign [lindex $brackets end] top topCommand what begun stores
        # A command whose enter came before the traces were added has none.
        if {$top != $depth || $topCommand ne $command} {
            return
        }
        set brackets [lrange $brackets 0 end-1]
        EndBracket $what $begun $stores [expr {$code == 1}]
    } finally {
        CloseUnused
    }
}

# EndBracket --
#
#	Ends the transactions of BEGUN (storage objects and paths): rolls them
#	back with FAILED, otherwise commits them as ArrayLeave says.

proc ::morvo::store::sdbm::tie::EndBracket {what begun stores failed} {
    variable unsetFailures
    set failure {}
    # A removal whose transaction could not begin is kept too.
    foreach store [dict keys $stores] {
        if {[info exists unsetFailures($store)]} {
            if {![llength $failure]} {
                set failure $unsetFailures($store)
            }
            unset unsetFailures($store)
        }
    }
    if {$failed || [llength $failure]} {
        RollBack $begun
        if {[llength $failure]} {
            lassign $failure message errorcode
            return -code error -errorcode $errorcode $message
        }
        return
    }
    set left $begun
    foreach {store path} $begun {
        set left [lrange $left 2 end]
        if {[catch {::morvo::store::sdbm::Commit $store} - opts]} {
            RollBack $left
            TransactionError $what $path [dict get $opts -errorcode]
        }
    }
}

# RollBack --
#
#	Rolls back the transactions of BEGUN (storage objects and paths),
#	the last begun first. A failure to leaves the transaction around
#	them doomed, which its commit reports.

proc ::morvo::store::sdbm::tie::RollBack {begun} {
    foreach {path store} [lreverse $begun] {
        catch {::morvo::store::sdbm::Rollback $store}
    }
}

# Unwind --
#
#	Rolls back the transactions of the brackets of depth DEPTH or more:
#	commands that ended without their leave trace.

proc ::morvo::store::sdbm::tie::Unwind {depth} {
    variable brackets
    variable unsetFailures
    while {[llength $brackets] && [lindex $brackets end 0] >= $depth} {
        lassign [lindex $brackets end] - - - begun stores
        set brackets [lrange $brackets 0 end-1]
        RollBack $begun
        foreach store [dict keys $stores] {
            unset -nocomplain unsetFailures($store)
        }
    }
}

::tie::register ::morvo::store::sdbm::tie::datasource as morvosdbm
trace add execution ::tie::tie enter ::morvo::store::sdbm::tie::TieEnter
trace add execution ::tie::tie leave ::morvo::store::sdbm::tie::TieLeave

package provide morvo::store::sdbm::tie 1.1
