// durable_stores.h --
//
//	The stores of the durable benchmark, each opened so that what it
//	acknowledges survives a power cut (by its own documentation): this
//	engine in DBM_SYNC_COMMIT and DBM_SYNC_ALWAYS, SQLite with
//	synchronous=FULL (WAL and rollback journal), LMDB with its default
//	sync, Kyoto Cabinet's HashDB with OAUTOSYNC. Each store lives in a
//	folder of its own.
#ifndef MORVO_BENCH_DURABLE_STORES_H
#define MORVO_BENCH_DURABLE_STORES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "workload.h"

class DurableStore {
  public:
    virtual ~DurableStore() = default;
    // Short name used in tables and on the command line of a counted run.
    virtual const char *name() const = 0;
    // How it is opened and what makes a change durable, in words.
    virtual const char *mode() const = 0;
    // Makes a new database in DIR holding the first COUNT keys of W's
    // insert order (version 0), by the store's fast path, and leaves it
    // synced and closed. false on failure.
    virtual bool create(const std::string &dir, const Workload &w, int64_t count) = 0;
    // Opens the database create left, in the durable mode of the row.
    virtual bool open(const std::string &dir) = 0;
    virtual void close() = 0;
    // The puts between begin and commit are one durable change; a put
    // outside them is a durable change of its own.
    virtual bool begin() = 0;
    virtual bool put(const char *key, size_t key_size, const char *value, size_t value_size) = 0;
    virtual bool commit() = 0;
};

// The durable commit rows: this engine in DBM_SYNC_COMMIT, SQLite WAL and
// DELETE journals with synchronous=FULL, LMDB with its default sync; and
// this engine in DBM_SYNC_OFF as the measure of what the syncs cost.
std::vector<std::unique_ptr<DurableStore>> make_commit_stores();

// The rows of one durable change per put, outside any transaction: this
// engine in DBM_SYNC_ALWAYS, Kyoto Cabinet with OAUTOSYNC (alone and with
// OAUTOTRAN), SQLite synchronous=FULL in autocommit (both journals), LMDB
// one synced write transaction per put.
std::vector<std::unique_ptr<DurableStore>> make_always_stores();

#endif
