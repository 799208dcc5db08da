// stores.h --
//
//	One small interface over every store the benchmark compares: this
//	engine's C API and the peers from their Debian -dev packages. Each
//	store lives in a folder of its own, so that its size on disk is the sum
//	of the files in that folder.
#ifndef MORVO_BENCH_STORES_H
#define MORVO_BENCH_STORES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct StoreInfo {
    const char *name;  // short name used in tables and file names
    const char *mode;  // how it is opened, in words
};

class Store {
  public:
    virtual ~Store() = default;
    virtual StoreInfo info() const = 0;
    // Opens the database in folder DIR: a new empty one when FRESH, else the
    // one already there. EXPECTED is the number of pairs it will hold, for
    // stores that size their hash table or map up front. false on failure.
    virtual bool open(const std::string &dir, bool fresh, int64_t expected) = 0;
    virtual void close() = 0;
    // Stores KEY with VALUE, replacing an existing value. false on failure.
    virtual bool put(const char *key, size_t key_size, const char *value, size_t value_size) = 0;
    // Copies the value of KEY into OUT (room for 1024 bytes); its size, or
    // -1 when the key is absent.
    virtual int get(const char *key, size_t key_size, char *out) = 0;
    // Visits every key once; returns the number visited.
    virtual int64_t scan() = 0;
};

// GNU gdbm (kept apart: its header clashes with sdbm.h).
std::unique_ptr<Store> make_gdbm_store();

// Every store, this engine first.
std::vector<std::unique_ptr<Store>> make_stores();

// This engine alone (the benchmarks that look inside it).
std::unique_ptr<Store> make_engine_store();

#endif
