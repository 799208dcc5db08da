# Benchmarks. `make bench` installs the peer stores and gnuplot, builds with
# MORVO_BENCH=ON in its own folder, runs the engine level (and the Tcl level
# when the binding is built), and writes bench/results/: tables in
# markdown, the data as TSV, plots as PNG. It also runs the multi-writer
# benchmark (several processes writing one database; BENCH_MW_FLAGS passes
# options, e.g. "--keys 5000"), and the lookups alone (hit and miss beside
# the peers, N = 1e4 to 1e7: lookup.md). BENCH_FLAGS=--large adds N = 1e7
# to the engine level, run store after store; `make bench-large-rows` makes
# the same 1e7 rows with one process per store, BENCH_JOBS at a time, into
# large.md beside the other tables. BENCH_TCL_FLAGS passes options to the Tcl level
# (e.g. "-sizes 10000 -repeats 1"). `make bench-tcl` reruns the Tcl level
# alone against the engine level already in the results; `make
# bench-fullfs` reruns the full-disk table alone.
# `make bench-redis` times Storage=Redis on loopback (a redis-server of its
# own) beside Storage=Sdbm and sqlite3 into redis.md (BENCH_REDIS_FLAGS,
# e.g. "-sizes 10000 -repeats 1"); `make bench` runs it too.
# `make bench-txn` reruns the transaction rows alone (txn.md) at
# N = 1e5 and 1e6 (BENCH_TXN_FLAGS passes options, e.g. "--sizes 1e5").
# `make bench-sync` times durable commits and puts (this engine's
# DBM_SYNC_COMMIT and DBM_SYNC_ALWAYS beside SQLite, LMDB and Kyoto
# Cabinet in their durable settings, with the syncs per commit counted by
# strace), then compares the default mode with the engine before the sync
# modes (BENCH_SYNC_BEFORE, built from git into the bench folder), into
# sync.md; both pinned by taskset to BENCH_SYNC_CPUS. `make bench` runs
# it too.
# `make test` runs the benchmark once in smoke mode (tiny N, one repeat),
# which checks only that it builds and runs.
BENCH_BUILD ?= build-bench
BENCH_RESULTS ?= bench/results
BENCH_FLAGS ?=
BENCH_TCL_FLAGS ?=
BENCH_FULLFS_FLAGS ?=
BENCH_MW_FLAGS ?=
BENCH_REDIS_FLAGS ?=
BENCH_TXN_FLAGS ?=
BENCH_JOBS ?= 3
BENCH_SYNC_CPUS ?= 1-3
BENCH_SYNC_BEFORE ?= 98990cf
BENCH_SYNC_FLAGS ?=
BENCH_SYNC_ROUNDS ?= 3

.PHONY: bench-redis bench-redis-run bench-sync bench-sync-run
.PHONY: bench bench-build bench-tcl bench-tcl-run bench-fullfs bench-fullfs-run bench-multi-writer bench-txn bench-large-rows bench-readme test-bench-smoke

bench-build:
	scripts/install-deps.sh build bench
	cmake -S . -B $(BENCH_BUILD) -DMORVO_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	mkdir -p $(BENCH_RESULTS)
	cut -d' ' -f1-3 /proc/loadavg > $(BENCH_RESULTS)/load-at-start
	rm -rf $(BENCH_RESULTS)/large $(BENCH_RESULTS)/large.md $(BENCH_RESULTS)/large*.tsv
	$(BENCH_BUILD)/bench/engine_bench --out $(BENCH_RESULTS) --work $(BENCH_BUILD)/bench-work $(BENCH_FLAGS)
	$(BENCH_BUILD)/bench/lookup_bench --large --out $(BENCH_RESULTS) --work $(BENCH_BUILD)/lookup-work
	$(BENCH_BUILD)/bench/multi_writer_bench --out $(BENCH_RESULTS) --work $(BENCH_BUILD)/bench-work $(BENCH_MW_FLAGS)
	$(MAKE) --no-print-directory bench-fullfs-run
	$(MAKE) --no-print-directory bench-redis-run
	$(MAKE) --no-print-directory bench-sync-run
	$(MAKE) --no-print-directory bench-tcl-run

# The full-disk table alone: every store on a full ext4 and btrfs (as root;
# elsewhere the table says it was skipped). BENCH_FULLFS_FLAGS passes
# options (e.g. "--fs ext4,btrfs,xfs --size 300").
bench-fullfs: bench-build
	$(MAKE) --no-print-directory bench-fullfs-run
	$(MAKE) --no-print-directory bench-readme

bench-fullfs-run:
	$(BENCH_BUILD)/bench/fullfs_bench --out $(BENCH_RESULTS) --work $(BENCH_BUILD)/fullfs-work $(BENCH_FULLFS_FLAGS)

# Durable commits and the default mode against the engine before the
# sync modes, into sync.md.
bench-sync: bench-build
	$(MAKE) --no-print-directory bench-sync-run
	$(MAKE) --no-print-directory bench-readme

bench-sync-run:
	mkdir -p $(BENCH_RESULTS) $(BENCH_BUILD)/sync-work
	taskset -c $(BENCH_SYNC_CPUS) $(BENCH_BUILD)/bench/sync_bench --out $(BENCH_RESULTS) \
	  --work $(BENCH_BUILD)/sync-work $(BENCH_SYNC_FLAGS)
	bench/sync_off.sh $(BENCH_BUILD)/bench/engine_bench $(BENCH_SYNC_BEFORE) $(abspath $(BENCH_BUILD))/sync-before \
	  $(BENCH_RESULTS)/sync_off.md $(BENCH_SYNC_ROUNDS) 1e5,1e6 $(JOBS) $(BENCH_SYNC_CPUS)
	cat $(BENCH_RESULTS)/sync_durable.md $(BENCH_RESULTS)/sync_off.md > $(BENCH_RESULTS)/sync.md

# The N = 1e7 rows, one process per store, after `make bench`.
bench-large-rows: bench-build
	bench/large_rows.sh $(BENCH_BUILD)/bench/engine_bench $(BENCH_RESULTS) $(BENCH_BUILD)/large-work $(BENCH_JOBS)
	gnuplot -e "results='$(BENCH_RESULTS)'" bench/plot.gp
	$(MAKE) --no-print-directory bench-readme

# The multi-writer benchmark alone, its results beside the others.
bench-multi-writer: bench-build
	$(BENCH_BUILD)/bench/multi_writer_bench --out $(BENCH_RESULTS) --work $(BENCH_BUILD)/bench-work $(BENCH_MW_FLAGS)

# Storage=Redis alone, its table beside the others.
bench-redis: bench-build
	$(MAKE) --no-print-directory bench-redis-run
	$(MAKE) --no-print-directory bench-readme

bench-redis-run:
	TCLLIBPATH=$(BENCH_BUILD)/tcl tclsh bench/redis_bench.tcl -server "$$(command -v redis-server)" \
	  -out $(BENCH_RESULTS) -work $(BENCH_BUILD)/bench-work $(BENCH_REDIS_FLAGS)

# The transaction rows alone, their table beside the others.
bench-txn: bench-build
	$(BENCH_BUILD)/bench/engine_bench --txn-only --out $(BENCH_RESULTS) --work $(BENCH_BUILD)/bench-work $(BENCH_TXN_FLAGS)
	$(MAKE) --no-print-directory bench-readme

# The Tcl level alone, against the engine level already in $(BENCH_RESULTS).
bench-tcl: bench-build
	$(MAKE) --no-print-directory bench-tcl-run

bench-tcl-run:
	TCLLIBPATH=$(BENCH_BUILD)/tcl tclsh bench/tcl_bench.tcl -out $(BENCH_RESULTS) \
	  -work $(BENCH_BUILD)/bench-work -sparse $(BENCH_BUILD)/bench-work/sparse/db \
	  -floor $(BENCH_BUILD)/bench/libbenchfloor.so -noseekdata $(BENCH_BUILD)/bench/libno_seek_data.so $(BENCH_TCL_FLAGS)
	gnuplot -e "results='$(BENCH_RESULTS)'" bench/plot.gp
	bench/machine.sh $(BENCH_BUILD) $(BENCH_RESULTS)/load-at-start > $(BENCH_RESULTS)/machine.md
	$(MAKE) --no-print-directory bench-readme

# All the tables in one file, and the tables of doc/performance.md written
# anew from the TSV files (bench/doc_tables.tcl).
bench-readme:
	cat $(BENCH_RESULTS)/machine.md $(BENCH_RESULTS)/engine.md $(wildcard $(BENCH_RESULTS)/txn.md) \
	  $(wildcard $(BENCH_RESULTS)/lookup.md) $(wildcard $(BENCH_RESULTS)/large.md) \
	  $(wildcard $(BENCH_RESULTS)/multi_writer.md) $(BENCH_RESULTS)/tcl.md $(wildcard $(BENCH_RESULTS)/tcl9.md) \
	  $(wildcard $(BENCH_RESULTS)/redis.md) $(wildcard $(BENCH_RESULTS)/sync.md) \
	  $(wildcard $(BENCH_RESULTS)/fullfs.md) > $(BENCH_RESULTS)/README.md
	@if [ "$(BENCH_RESULTS)" = bench/results ]; then \
	  tclsh bench/doc_tables.tcl bench/results doc/performance.md && \
	  echo "bench: results in bench/results/README.md, tables of doc/performance.md written"; \
	else \
	  echo "bench: results in $(BENCH_RESULTS)/README.md (doc/performance.md shows bench/results/ only)"; \
	fi

test-bench-smoke: deps
	cmake -S . -B $(BENCH_BUILD) -DMORVO_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	ctest --test-dir $(BENCH_BUILD) --output-on-failure -R '^bench\.'

EXTRA_TEST_TARGETS += test-bench-smoke
