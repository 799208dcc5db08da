# Reliability: the fuzz harnesses, coverage and long stress runs beside the
# CTest suite (whose fault-injection and crash-round tests run in every
# `make test`).
#   make fuzz       every harness at once for FUZZ_SECONDS (default 600),
#                   the FUZZ_JOBS cores (default all) shared out between them
#   make stress     STRESS_ROUNDS crash rounds (default 300), every read and write
#                   fault kind at every call position, and power cuts with
#                   POWER_CUT_TRIALS crash states per cut point (default 24) over
#                   POWER_CUT_SEEDS workloads (default 4), and a commit whose
#                   journal is written in several pieces
#   make coverage   line and branch coverage of engine/ and binding/
#   make fuzz-coverage  the coverage of engine/ that the fuzz harnesses reach
#                   by themselves: their seeds and what make fuzz found,
#                   replayed on JOBS cores by a build with clang's source
#                   coverage
FUZZ_BUILD ?= build-fuzz
COVERAGE_BUILD ?= build-coverage
FUZZ_COVERAGE_BUILD ?= build-fuzz-coverage
FUZZ_HARNESSES := fuzz_db fuzz_page fuzz_ops
FUZZ_TEST_SECONDS ?= 15
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)
STRESS_ROUNDS ?= 300
STRESS_SEED ?= $(shell date +%s)
POWER_CUT_TRIALS ?= 24
POWER_CUT_SEEDS ?= 4

EXTRA_TEST_TARGETS += test-fuzz

.PHONY: fuzz-build test-fuzz fuzz stress coverage fuzz-coverage

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DMORVO_FUZZ=ON -DMORVO_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_HARNESSES)

# New inputs go to $(FUZZ_BUILD)/corpus/<harness>; the seeds in fuzz/corpus
# stay as they are. Crashes, leaks and timeouts are written to
# $(FUZZ_BUILD)/artifacts and fail the target.
define run-fuzzers
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@for h in $(FUZZ_HARNESSES); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$h; \
	  echo "fuzz: $$h for $(1) s"; \
	  $(FUZZ_BUILD)/fuzz/$$h -max_total_time=$(1) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$h- $(FUZZ_BUILD)/corpus/$$h fuzz/corpus/$$h \
	    2> $(FUZZ_BUILD)/$$h.log || { tail -40 $(FUZZ_BUILD)/$$h.log; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' $(FUZZ_BUILD)/$$h.log; \
	done
endef

test-fuzz: fuzz-build
	$(call run-fuzzers,$(FUZZ_TEST_SECONDS))

# Each harness runs libFuzzer's fork mode with its share of the cores; the
# last status line of each log gives its executions.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@forks=$$(( $(FUZZ_JOBS) / $(words $(FUZZ_HARNESSES)) )); [ $$forks -ge 1 ] || forks=1; \
	pids=; \
	for h in $(FUZZ_HARNESSES); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$h; \
	  echo "fuzz: $$h for $(FUZZ_SECONDS) s on $$forks cores"; \
	  $(FUZZ_BUILD)/fuzz/$$h -fork=$$forks -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$h- $(FUZZ_BUILD)/corpus/$$h fuzz/corpus/$$h \
	    > $(FUZZ_BUILD)/$$h.log 2>&1 & pids="$$pids $$!"; \
	done; \
	failed=0; set -- $(FUZZ_HARNESSES); \
	for pid in $$pids; do \
	  if ! wait $$pid; then failed=1; echo "fuzz: $$1 failed:"; tail -40 $(FUZZ_BUILD)/$$1.log; fi; \
	  echo "$$1: $$(grep -E '^#[0-9]+' $(FUZZ_BUILD)/$$1.log | tail -1)"; shift; \
	done; \
	exit $$failed

stress: build
	MORVO_CRASH_ROUNDS=$(STRESS_ROUNDS) MORVO_CRASH_SEED=$(STRESS_SEED) \
	  $(BUILD)/tests/reliability/crash_tests
	MORVO_FAULT_EVERY_KIND=1 ctest --test-dir $(BUILD) -R FaultAtEveryCall -j $(JOBS) -V \
	  -O $(BUILD)/fault-stress.log > /dev/null
	@grep -h 'fault positions tried' $(BUILD)/fault-stress.log | \
	  awk '{ n += $$5 } END { print "fault positions tried in all:", n }'
	@grep -E 'tests passed|tests failed' $(BUILD)/fault-stress.log
	MORVO_POWER_CUT_TRIALS=$(POWER_CUT_TRIALS) MORVO_POWER_CUT_SEEDS=$(POWER_CUT_SEEDS) \
	  MORVO_POWER_CUT_SEED=$(STRESS_SEED) $(BUILD)/tests/reliability/power_cut_tests \
	  --gtest_filter='PowerCut.*:PowerCutLarge.*'

coverage: deps
	scripts/install-deps.sh coverage
	cmake -S . -B $(COVERAGE_BUILD) -DMORVO_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(COVERAGE_BUILD) -j $(JOBS)
	find $(COVERAGE_BUILD) -name '*.gcda' -delete
	ctest --test-dir $(COVERAGE_BUILD) -j $(JOBS) --output-on-failure
	gcovr -r . $(COVERAGE_BUILD) -f 'engine/' -f 'binding/' --exclude-unreachable-branches \
	  --txt $(COVERAGE_BUILD)/coverage.txt --html-details $(COVERAGE_BUILD)/coverage.html --print-summary
	gcovr -r . $(COVERAGE_BUILD) -f 'engine/' -f 'binding/' --exclude-unreachable-branches --branches \
	  --txt $(COVERAGE_BUILD)/branches.txt
	@cat $(COVERAGE_BUILD)/coverage.txt $(COVERAGE_BUILD)/branches.txt
	@echo "HTML report: $(COVERAGE_BUILD)/coverage.html"

fuzz-coverage: deps
	scripts/install-deps.sh coverage
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_COVERAGE_BUILD) -DMORVO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_C_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
	  "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate $(CMAKE_FLAGS)
	cmake --build $(FUZZ_COVERAGE_BUILD) -j $(JOBS) --target $(FUZZ_HARNESSES)
	rm -f $(FUZZ_COVERAGE_BUILD)/*.profraw
	@for h in $(FUZZ_HARNESSES); do \
	  dirs=fuzz/corpus/$$h; [ -d $(FUZZ_BUILD)/corpus/$$h ] && dirs="$$dirs $(FUZZ_BUILD)/corpus/$$h"; \
	  find -H $$dirs -type f -print0 > $(FUZZ_COVERAGE_BUILD)/$$h.inputs; \
	  LLVM_PROFILE_FILE=$(FUZZ_COVERAGE_BUILD)/$$h-%4m.profraw \
	    xargs -0 -r -n 200 -P $(JOBS) -a $(FUZZ_COVERAGE_BUILD)/$$h.inputs $(FUZZ_COVERAGE_BUILD)/fuzz/$$h \
	    > $(FUZZ_COVERAGE_BUILD)/$$h.log 2>&1 || \
	    { grep -v '^Running:' $(FUZZ_COVERAGE_BUILD)/$$h.log | tail -20; exit 1; }; \
	  echo "$$h: $$(tr -cd '\0' < $(FUZZ_COVERAGE_BUILD)/$$h.inputs | wc -c) inputs replayed"; \
	done
	llvm-profdata merge -o $(FUZZ_COVERAGE_BUILD)/fuzz.profdata $(FUZZ_COVERAGE_BUILD)/*.profraw
	llvm-cov report -instr-profile=$(FUZZ_COVERAGE_BUILD)/fuzz.profdata -show-branch-summary \
	  $(FUZZ_COVERAGE_BUILD)/fuzz/$(firstword $(FUZZ_HARNESSES)) \
	  $(foreach h,$(wordlist 2,$(words $(FUZZ_HARNESSES)),$(FUZZ_HARNESSES)),-object $(FUZZ_COVERAGE_BUILD)/fuzz/$(h)) \
	  engine/ \
	  | tee $(FUZZ_COVERAGE_BUILD)/coverage.txt
