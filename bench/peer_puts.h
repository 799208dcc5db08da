// peer_puts.h --
//
//	The puts of the peers as the single-process and the multi-writer
//	benchmarks both make them: LMDB's in a write transaction of its own,
//	SQLite's through one prepared INSERT OR REPLACE.
#ifndef MORVO_BENCH_PEER_PUTS_H
#define MORVO_BENCH_PEER_PUTS_H

#include <cstddef>

#include <lmdb.h>
#include <sqlite3.h>

// Stores KEY with VALUE in DBI of ENV in a write transaction of its own;
// true once it is committed.
inline bool lmdb_put_own_txn(MDB_env *env, MDB_dbi dbi, const char *k, size_t kn, const char *v, size_t vn) {
    MDB_txn *txn;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0)
        return false;
    MDB_val key = {kn, const_cast<char *>(k)}, value = {vn, const_cast<char *>(v)};
    if (mdb_put(txn, dbi, &key, &value, 0) != 0) {
        mdb_txn_abort(txn);
        return false;
    }
    return mdb_txn_commit(txn) == 0;
}

// Runs PUT, a prepared "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", for
// KEY and VALUE; true once it is done.
inline bool sqlite_put(sqlite3_stmt *put, const char *k, size_t kn, const char *v, size_t vn) {
    sqlite3_bind_blob(put, 1, k, static_cast<int>(kn), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, v, static_cast<int>(vn), SQLITE_STATIC);
    int rc = sqlite3_step(put);
    sqlite3_reset(put);
    return rc == SQLITE_DONE;
}

#endif
