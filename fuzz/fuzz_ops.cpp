// libFuzzer harness for whole operation sequences: the input is decoded by
// run_ops (ops_run.h) into stores, fetches, deletes, scan steps, reopens,
// a second handle and injected faults, and every answer of the engine is
// compared with a model of what the database must hold. A mismatch aborts
// with the operation that showed it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ops_run.h"

namespace {

std::string folder; // made once per process, removed at exit
std::string base;   // the database name in it

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Not tmpfs: there the engine never maps its files, and the mapped
    // read path is half of what is fuzzed. The page cache keeps the files
    // in memory anyway.
    const char *tmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
    std::string pattern = std::string(tmp) + "/morvo-fuzz-ops-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("fuzz_ops: mkdtemp");
        abort();
    }
    folder = pattern;
    base = folder + "/db";
    atexit([] {
        unlink((base + ".dir").c_str());
        unlink((base + ".pag").c_str());
        unlink((base + ".lock").c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string failure = run_ops(data, size, base);
    if (!failure.empty()) {
        fprintf(stderr, "fuzz_ops: %s\n", failure.c_str());
        abort();
    }
    return 0;
}
