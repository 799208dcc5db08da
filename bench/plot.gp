# Plots of the benchmark results. Usage:
#   gnuplot -e "results='bench/results'" bench/plot.gp
if (!exists("results")) results = 'bench/results'
set terminal pngcairo size 1100,520 font "sans,10"
set datafile separator "\t"
set key autotitle columnhead

# Every store, every phase, at the largest N.
set output results.'/engines.png'
set title "µs per operation at the largest N (log scale; lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y
set ylabel "µs / op"
set xtics nomirror rotate by -20
set grid ytics
set key top left Left reverse box opaque
plot results.'/bars.tsv' using 2:xtic(1) title 'insert', '' using 3 title 'fetch', \
     '' using 4 title 'fetch missing', '' using 5 title 'scan (per key)', '' using 6 title 'replace 10%'
# The same at N = 1e7, when those rows were made one process per store.
if (system("test -s ".results."/large_bars.tsv && echo 1") eq "1") {
    set output results.'/engines-1e7.png'
    set title "µs per operation at N = 1e7 (log scale; lower is better)"
    plot results.'/large_bars.tsv' using 2:xtic(1) title 'insert', '' using 3 title 'fetch', \
         '' using 4 title 'fetch missing', '' using 5 title 'scan (per key)', '' using 6 title 'replace 10%'
}
unset logscale y
unset style
set style data linespoints
set xtics norotate

# This engine as N grows, in both ways of reading, beside its system calls
# per operation.
set output results.'/scale.png'
set multiplot layout 1,2
set logscale x
set format x "10^{%L}"
set xlabel "N (pairs)"
set key top left Left reverse box opaque
set title "this engine: µs per operation"
set ylabel "µs / op"
set yrange [0:*]
plot results.'/scale.tsv' using 1:2 title 'insert, mapped' lw 2 pt 7, \
     '' using 1:3 title 'fetch, mapped' lw 2 pt 5, \
     '' using 1:4 title 'insert, pread' lw 2 pt 6 dt 2, \
     '' using 1:5 title 'fetch, pread' lw 2 pt 4 dt 2
set title "system calls per operation (counted at the I/O seam)"
set ylabel "calls / op"
plot results.'/scale.tsv' using 1:6 title 'per insert, mapped' lw 2 pt 7, \
     '' using 1:7 title 'per fetch, mapped' lw 2 pt 5, \
     '' using 1:8 title 'per insert, pread' lw 2 pt 6 dt 2, \
     '' using 1:9 title 'per fetch, pread' lw 2 pt 4 dt 2, \
     '' using 1:10 title 'directory block reads per fetch, pread' lw 2 pt 9 dt 2
unset multiplot

# The Tcl level at its largest N, when it ran.
if (system("test -s ".results."/tcl_bars.tsv && echo 1") eq "1") {
    set output results.'/tcl.png'
    set title "Tcl level: µs per call at the largest N (log scale; lower is better)"
    unset logscale x
    set format x "%g"
    unset xlabel
    set style data histograms
    set style histogram clustered gap 1
    set style fill solid 0.85 border -1
    set logscale y
    set yrange [*:*]
    set ylabel "µs / call"
    plot results.'/tcl_bars.tsv' using 2:xtic(1) title 's set k v', '' using 3 title 's set k', \
         '' using 4 title 's exists k', '' using 5 title 's unset k', '' using 6 title 's names (per key)'
}
