# Targets of the script binding: the demo and the installation of the Tcl
# packages and the man page.
PREFIX ?= /usr/local
TCLSH ?= tclsh

.PHONY: demo install

# Builds everything, then runs the demo on a database in $(BUILD)/demo.
# A second run shows that the pairs persisted.
demo: build
	TCLLIBPATH=$(CURDIR)/$(BUILD)/tcl $(TCLSH) examples/demo.tcl $(BUILD)/demo

# The packages go to $(PREFIX)/lib/tcltk (on the auto_path of Debian's
# tclsh for PREFIX=/usr/local), the man page to $(PREFIX)/share/man/mann.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
