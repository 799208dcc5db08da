// writers.cpp --
//
//	The writers of writers.h: this engine, LMDB, tkrzw and SQLite, each
//	shared between processes the way its documentation says.
#include "writers.h"

#include <fcntl.h>

#include <lmdb.h>
#include <sqlite3.h>
#include <tkrzw_dbm_hash.h>

#include "peer_puts.h"
#include "sdbm.h"

namespace {

// ---- this engine: every process opens the files and calls dbm_store;
// whatever keeps writers apart is the engine's own doing ----
class EngineWriter : public Writer {
  public:
    bool open(const std::string &dir) override {
        db_ = dbm_open((dir + "/db").c_str(), O_RDWR, 0644);
        return db_ != nullptr;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        datum key = {const_cast<char *>(k), static_cast<int32_t>(kn)};
        datum value = {const_cast<char *>(v), static_cast<int32_t>(vn)};
        return dbm_store(db_, key, value, DBM_REPLACE) == 0;
    }
    void close() override {
        if (db_ != nullptr)
            dbm_close(db_);
        db_ = nullptr;
    }

  private:
    DBM *db_ = nullptr;
};

// ---- LMDB: one environment per process; its lock file's mutex lets one
// write transaction at a time run. One transaction per put, MDB_NOSYNC as
// in the single-process benchmark ----
class LmdbWriter : public Writer {
  public:
    bool open(const std::string &dir) override {
        if (mdb_env_create(&env_) != 0)
            return false;
        MDB_txn *txn;
        return mdb_env_set_mapsize(env_, size_t{1} << 30) == 0 &&
               mdb_env_open(env_, (dir + "/data.mdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) == 0 &&
               mdb_txn_begin(env_, nullptr, 0, &txn) == 0 && mdb_dbi_open(txn, nullptr, 0, &dbi_) == 0 &&
               mdb_txn_commit(txn) == 0;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        return lmdb_put_own_txn(env_, dbi_, k, kn, v, vn);
    }
    void close() override {
        if (env_ != nullptr)
            mdb_env_close(env_);
        env_ = nullptr;
    }

  private:
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
};

// ---- tkrzw: a writable HashDBM holds an exclusive lock on its file for
// as long as it is open, and has no mode in which processes share one
// open file; so each put opens (waiting for the lock), sets and closes ----
class TkrzwWriter : public Writer {
  public:
    bool open(const std::string &dir) override {
        path_ = dir + "/db.tkh";
        return true;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        tkrzw::HashDBM db;
        if (!db.Open(path_, true, tkrzw::File::OPEN_NO_CREATE).IsOK())
            return false;
        bool stored = db.Set(std::string_view(k, kn), std::string_view(v, vn)).IsOK();
        return db.Close().IsOK() && stored;
    }
    void close() override {}

  private:
    std::string path_;
};

// ---- SQLite: WAL, a connection per process, a busy timeout so that a
// writer waits for the write lock instead of failing; autocommit,
// synchronous=OFF as in the single-process benchmark ----
class SqliteWriter : public Writer {
  public:
    bool open(const std::string &dir) override {
        if (sqlite3_open((dir + "/db.sqlite").c_str(), &db_) != SQLITE_OK)
            return false;
        sqlite3_busy_timeout(db_, 30000);
        return sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &put_, nullptr) ==
                   SQLITE_OK;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        return sqlite_put(put_, k, kn, v, vn);
    }
    void close() override {
        sqlite3_finalize(put_);
        put_ = nullptr;
        if (db_ != nullptr)
            sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr;
};

} // namespace

std::unique_ptr<Writer> make_writer(const std::string &name) {
    if (name == "ours (mapped)" || name == "ours (pread)")
        return std::make_unique<EngineWriter>();
    if (name == "lmdb")
        return std::make_unique<LmdbWriter>();
    if (name == "tkrzw-hashdbm")
        return std::make_unique<TkrzwWriter>();
    if (name == "sqlite-wal")
        return std::make_unique<SqliteWriter>();
    return nullptr;
}

const char *writer_locking(const std::string &name) {
    if (name == "ours (mapped)" || name == "ours (pread)")
        return "dbm_store from every process; the engine's own locking";
    if (name == "lmdb")
        return "one env per process, one write txn per put (lock-file mutex), MDB_NOSYNC";
    if (name == "tkrzw-hashdbm")
        return "open (waits for the file lock), set, close per put: no shared-writer mode";
    if (name == "sqlite-wal")
        return "WAL, busy_timeout 30 s, autocommit, synchronous=OFF";
    return "";
}
