# Short commands over the CMake build. `make test` installs what is missing,
# builds, and runs every test, then runs the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# Extra steps of `make test`, added by the files in mk/.
EXTRA_TEST_TARGETS :=

.PHONY: all deps build test test-fast test-asan clean

all: build

# Each file in mk/ adds the targets of one area (demo, install, bench, ...).
-include $(sort $(wildcard mk/*.mk))

deps:
	scripts/install-deps.sh build

# MORVO_TESTS=ON turns the tests back on in a folder `make demo` set up.
build: deps
	cmake -S . -B $(BUILD) -DMORVO_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The plain suite, the sanitizer suite, then the extra steps.
test: test-fast test-asan $(EXTRA_TEST_TARGETS)

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DMORVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
