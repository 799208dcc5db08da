# The Tcl 9 leg: the Tcl packages built from the same sources against a
# Tcl 9, in a folder of their own, and the Tcl suites (the tests labelled
# "tcl") run with its tclsh9.0.
#   make test-tcl9 TCL9_PREFIX=DIR   the Tcl 9 installed under DIR (its
#                                    lib/tclConfig.sh, include/,
#                                    lib/libtclstub.a, bin/tclsh9.0)
#   make test-tcl9 TCL9_SRC=ARCHIVE  a Tcl 9 source archive, first built
#                                    once into $(TCL9_BUILD)/tcl9
# Only what those suites need is built there (the target tcl_suites).
# `make test` runs this leg when either is set, and says that it skipped
# it otherwise. `make install` also installs the Tcl 9 build once its
# folder exists. `make bench-tcl9` (with either set) runs the Tcl level of
# the benchmark under Tcl 9 into $(BENCH_RESULTS)/tcl9.md, beside the 8.6
# figures of tcl.md there (`make bench-tcl` makes them); a later `make
# bench-readme` puts it into the results' README.
TCL9_BUILD ?= build-tcl9
TCL9_SRC ?=
TCL9_PREFIX ?=

# The prefix in use: the one given, else the one built from TCL9_SRC.
TCL9_USED_PREFIX := $(if $(strip $(TCL9_PREFIX)),$(abspath $(TCL9_PREFIX)),$(if $(strip $(TCL9_SRC)),$(abspath $(TCL9_BUILD)/tcl9)))

EXTRA_TEST_TARGETS += test-tcl9

.PHONY: test-tcl9 tcl9-build bench-tcl9

ifeq ($(TCL9_USED_PREFIX),)
test-tcl9 tcl9-build bench-tcl9:
	@echo "test-tcl9: SKIPPED, the Tcl 9 leg did not run: set TCL9_PREFIX=DIR (a Tcl 9 installed under DIR) or TCL9_SRC=ARCHIVE (a Tcl 9 source archive: ../shared/tcl9/tcl9.0b2-src.tar.gz where that is, else one downloaded from the Tcl project's release page)"
else
tcl9-build: deps
ifeq ($(strip $(TCL9_PREFIX)),)
	scripts/build-tcl.sh $(TCL9_SRC) $(TCL9_USED_PREFIX) $(JOBS)
endif
	cmake -S . -B $(TCL9_BUILD) -DMORVO_TCL_PREFIX=$(TCL9_USED_PREFIX) -DMORVO_TESTS=ON -DMORVO_BENCH=ON \
	  -DMORVO_COMPANION_BUILD=$(abspath $(BUILD)) $(CMAKE_FLAGS)
	cmake --build $(TCL9_BUILD) -j $(JOBS) --target tcl_suites

test-tcl9: tcl9-build
	ctest --test-dir $(TCL9_BUILD) --output-on-failure -j $(JOBS) -L '^tcl$$'

bench-tcl9: tcl9-build
	mkdir -p $(BENCH_RESULTS)
	TCLLIBPATH=$(TCL9_BUILD)/tcl $(TCL9_USED_PREFIX)/bin/tclsh9.0 bench/tcl_bench.tcl -out $(BENCH_RESULTS) \
	  -work $(TCL9_BUILD)/bench-work -sparse $(BENCH_BUILD)/bench-work/sparse/db \
	  -floor $(TCL9_BUILD)/bench/libbenchfloor.so -noseekdata $(TCL9_BUILD)/bench/libno_seek_data.so $(BENCH_TCL_FLAGS)
endif
