# The tie package (morvo::store::sdbm::tie): `make bench-tie` times element
# writes and reads of a tied array against `s set` and a plain array, and
# writes bench/results/tie.md. TIE_BENCH_FLAGS passes options to the script
# (e.g. "-sizes 10000 -repeats 3").
TIE_BENCH_FLAGS ?=

.PHONY: bench-tie

bench-tie: build
	TCLLIBPATH=$(CURDIR)/$(BUILD)/tcl $(TCLSH) bench/tie_bench.tcl -work $(BUILD)/tie-bench \
	  -out $(BENCH_RESULTS) $(TIE_BENCH_FLAGS)
