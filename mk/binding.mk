# Targets of the script binding: the demo and the installation of the Tcl
# packages and the man page.
PREFIX ?= /usr/local
TCLSH ?= tclsh

# What the demo builds: the Tcl packages (the engine comes with the sdbm
# one; the script packages need no build), Storage=Redis (morvoredis, on
# hiredis, which the demo's package list installs), so that every package
# whose index the build folder holds loads, and the command-line tool.
DEMO_TARGETS := morvo morvosdbm morvoredis morvosdbm_tool

.PHONY: demo demo-build install

# Builds what the demo needs, then runs it on a database in $(BUILD)/demo.
# A second run shows that the pairs persisted.
demo: demo-build
	TCLLIBPATH=$(CURDIR)/$(BUILD)/tcl $(TCLSH) examples/demo.tcl $(BUILD)/demo

# Only the demo's packages, and only its targets. A new build folder is
# configured without the tests (no GoogleTest needed); one that exists
# keeps its settings, so a demo after `make test` leaves its tests in place,
# and is configured again, so that it finds what the demo's package list
# installed since (hiredis, without which it has no target morvoredis).
demo-build:
	scripts/install-deps.sh demo
	cmake -S . -B $(BUILD) $$(test -f $(BUILD)/CMakeCache.txt || echo -DMORVO_TESTS=OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

# The packages go to $(PREFIX)/lib/tcltk (on the auto_path of Debian's
# tclsh for PREFIX=/usr/local), the man page to $(PREFIX)/share/man/mann.
# A Tcl 9 build ($(TCL9_BUILD), mk/tcl9.mk) puts its libraries into the
# same package folders, whose indexes load the one for the Tcl that asks.
# The C library goes to $(PREFIX)/lib, whose cache ld.so reads: ldconfig
# brings libmorvosdbm.so.1 into it (as root, for a real install).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	@if [ "$$(id -u)" = 0 ] && [ -z "$(DESTDIR)" ] && command -v ldconfig > /dev/null; then ldconfig; fi
	@if [ -f $(TCL9_BUILD)/CMakeCache.txt ]; then \
	  echo "install: the Tcl 9 build in $(TCL9_BUILD)"; \
	  cmake --build $(TCL9_BUILD) -j $(JOBS) --target morvo morvosdbm && \
	  cmake --install $(TCL9_BUILD) --prefix $(PREFIX) --component tcl; \
	fi
