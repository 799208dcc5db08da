// stores.h --
//
//	One small interface over every store the benchmark compares: this
//	engine's C API and the peers from their Debian -dev packages. Each
//	store lives in a folder of its own, so that its size on disk is the sum
//	of the files in that folder.
#ifndef MORVO_BENCH_STORES_H
#define MORVO_BENCH_STORES_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How this engine reads: through its mappings of the two files, or by
// pread alone (MORVOSDBM_MMAP=0 at dbm_open). Peers are NOT_OURS.
enum class EngineReads { NOT_OURS, MAPPED, PREAD };

struct StoreInfo {
    const char *name;  // short name used in tables
    const char *mode;  // how it is opened, in words
    EngineReads reads = EngineReads::NOT_OURS;
    bool transactions = false; // begin and commit group puts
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

    // Transactions, for the stores that have them: the puts between begin
    // and commit are one change. false on failure, with errno set (ENOSYS
    // where the store has none).
    virtual bool begin() {
        errno = ENOSYS;
        return false;
    }
    virtual bool commit() {
        errno = ENOSYS;
        return false;
    }
    // Bytes of changed pages a transaction keeps in memory (this engine
    // alone); false with errno set where it cannot be set.
    virtual bool set_transaction_memory(int64_t) {
        errno = ENOSYS;
        return false;
    }
};

// Every store, this engine first (both ways of reading).
std::vector<std::unique_ptr<Store>> make_stores();

// This engine alone (the benchmarks that look inside it).
std::unique_ptr<Store> make_engine_store(EngineReads reads);

// The stores of the transaction rows: this engine (both ways of reading),
// LMDB and Kyoto Cabinet with their transactions, tkrzw, and a
// std::unordered_map in memory as the ceiling.
std::vector<std::unique_ptr<Store>> make_transaction_stores();

// Sets MORVOSDBM_MMAP for the dbm_open calls that follow: unset for
// MAPPED (the default), "0" for PREAD.
void use_engine_reads(EngineReads reads);

#endif
