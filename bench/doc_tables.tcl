# doc_tables.tcl --
#
#	Writes the tables of doc/performance.md that come from the TSV files
#	of a benchmark run, so that no figure there is copied by hand: each
#	table stands between a line
#	    <!-- table NAME from FILE.tsv: written by bench/doc_tables.tcl -->
#	and a line <!-- end of table NAME -->, and is replaced by what the
#	procedure table_NAME makes of FILE.tsv. Everything else on the page
#	is kept as it is.
#
#	Usage: tclsh bench/doc_tables.tcl RESULTS_DIR PAGE ?OUT?
#	(OUT defaults to PAGE; "-" writes to standard output.)

if {[llength $argv] < 2 || [llength $argv] > 3} {
    puts stderr "usage: tclsh doc_tables.tcl RESULTS_DIR PAGE ?OUT?"
    exit 2
}
lassign $argv results page out
if {$out eq ""} {
    set out $page
}

# The rows of a TSV file, each a dict from the names of its header line.
proc readTsv {path} {
    set f [open $path]
    set lines [split [string trimright [read $f] \n] \n]
    close $f
    set header [split [lindex $lines 0] \t]
    set rows {}
    foreach line [lrange $lines 1 end] {
        set row {}
        foreach name $header value [split $line \t] {
            dict set row $name $value
        }
        lappend rows $row
    }
    return $rows
}

# Lookups: µs per hit / miss, a row per N, a column per store; the fastest
# persistent store's figure of each N in bold.
proc table_lookups {rows} {
    set stores {
        {ours (mapped)} {ours (mapped)} {ours (pread)} {ours (pread)}
        tkrzw-hashdbm tkrzw kyoto-hashdb {Kyoto Cabinet} lmdb LMDB
        bdb-hash {Berkeley DB (hash)} std::unordered_map `std::unordered_map`
    }
    set lines [list "| N | [join [dict values $stores] { | }] |" \
                   "|[string repeat ---| [expr {[dict size $stores] + 1}]]"]
    set ns {}
    foreach row $rows {
        if {[dict get $row n] ni $ns} {
            lappend ns [dict get $row n]
        }
    }
    foreach n $ns {
        set best [dict create hit_us {} miss_us {}]
        foreach row $rows {
            if {[dict get $row n] != $n || [dict get $row store] eq "std::unordered_map"} {
                continue
            }
            foreach what {hit_us miss_us} {
                set b [dict get $best $what]
                if {$b eq "" || [dict get $row $what] < $b} {
                    dict set best $what [dict get $row $what]
                }
            }
        }
        set cells {}
        foreach store [dict keys $stores] {
            set cell ""
            foreach row $rows {
                if {[dict get $row n] == $n && [dict get $row store] eq $store} {
                    set hit [dict get $row hit_us]
                    set miss [dict get $row miss_us]
                    set hitBest [expr {$store ne "std::unordered_map" && $hit == [dict get $best hit_us]}]
                    set missBest [expr {$store ne "std::unordered_map" && $miss == [dict get $best miss_us]}]
                    # (No expr around the figures: it would drop their zeros.)
                    if {$hitBest && $missBest} {
                        set cell "**$hit / $miss**"
                    } else {
                        set cell [if {$hitBest} {string cat **$hit**} {set hit}]
                        append cell " / " [if {$missBest} {string cat **$miss**} {set miss}]
                    }
                }
            }
            lappend cells $cell
        }
        lappend lines "| [format %.0e $n] | [join $cells { | }] |"
    }
    return [string map {e+0 e} $lines]
}

# Durable commits: median / mean (p90) µs per commit and syncs per commit
# (the mean where the file has it), a row
# per store and mode, a column per commit size (puts_per_commit 0: a put
# outside any transaction).
proc table_sync {rows} {
    set names {
        {ours (commit)} {ours (`DBM_SYNC_COMMIT`; alone: `DBM_SYNC_ALWAYS`)}
        {sqlite-wal (full)} {SQLite WAL, FULL}
        {sqlite-delete (full)} {SQLite DELETE, FULL}
        {lmdb (sync)} {LMDB, default sync}
        {kyoto (autosync)} {Kyoto, OAUTOSYNC}
        {kyoto (autosync+autotran)} {Kyoto, OAUTOSYNC + OAUTOTRAN}
        {ours (off)} {ours, `DBM_SYNC_OFF` (not durable)}
    }
    set cells {}
    foreach row $rows {
        set store [dict get $row store]
        if {$store eq "ours (always)"} {
            set store "ours (commit)"
        }
        set syncs [dict get $row syncs_per_commit]
        set syncs [if {$syncs == 0} {string cat 0} {format %.2f $syncs}]
        set time [format %.0f [dict get $row median_us]]
        if {[dict exists $row mean_us]} {
            append time [format " / %.0f" [dict get $row mean_us]]
        }
        dict set cells $store [dict get $row puts_per_commit] [format "%s (%.0f), %s" \
            $time [dict get $row p90_us] $syncs]
    }
    set lines [list "| store | 1 put | 100 puts | put alone |" "|---|---|---|---|"]
    dict for {store name} $names {
        set line "| $name |"
        foreach size {1 100 0} {
            set cell [expr {[dict exists $cells $store $size] ? " [dict get $cells $store $size] " : " "}]
            append line $cell |
        }
        lappend lines $line
    }
    return $lines
}

set f [open $page]
set text [read $f]
close $f
set outLines {}
set skipping 0
foreach line [split $text \n] {
    if {[regexp {^<!-- table (\w+) from (\S+): written by bench/doc_tables.tcl -->$} $line -> name file]} {
        lappend outLines $line {*}[table_$name [readTsv [file join $results $file]]]
        set skipping $name
        continue
    }
    if {$skipping ne "0"} {
        if {$line eq "<!-- end of table $skipping -->"} {
            set skipping 0
            lappend outLines $line
        }
        continue
    }
    lappend outLines $line
}
if {$skipping ne "0"} {
    puts stderr "doc_tables: $page: no end of table $skipping"
    exit 1
}
set result [join $outLines \n]
if {$out eq "-"} {
    puts -nonewline $result
} else {
    set f [open $out w]
    puts -nonewline $f $result
    close $f
}
