// durable_stores.cpp --
//
//	The adapters of durable_stores.h. Each create fills its database by
//	the store's fastest path (one transaction where it has them) and syncs
//	it; each open then sets the durable mode the row names, and nothing
//	beyond it.
#include "durable_stores.h"

#include <fcntl.h>
#include <string.h>

#include <kchashdb.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "peer_puts.h"
#include "sdbm.h"

namespace {

// ---- this engine: the C API in one of its sync modes ----
class EngineDurable : public DurableStore {
  public:
    explicit EngineDurable(int sync_mode) : sync_mode_(sync_mode) {}
    const char *name() const override {
        // Any mode other than the two tested, not just DBM_SYNC_OFF, gets the "off" label; mode()
        // falls through the same way.
        return sync_mode_ == DBM_SYNC_COMMIT ? "ours (commit)"
               : sync_mode_ == DBM_SYNC_ALWAYS ? "ours (always)"
                                               : "ours (off)";
    }
    const char *mode() const override {
        return sync_mode_ == DBM_SYNC_COMMIT   ? "DBM_SYNC_COMMIT, dbm_begin · dbm_store · dbm_commit"
               : sync_mode_ == DBM_SYNC_ALWAYS ? "DBM_SYNC_ALWAYS, dbm_store alone"
                                               : "DBM_SYNC_OFF (not durable: what the syncs cost)";
    }
    // Loads the first count keys of the insert order in one transaction. O_TRUNC discards whatever
    // an earlier run left, and count must not exceed the length of that order, since order[j] is
    // not range-checked here.
    bool create(const std::string &dir, const Workload &w, int64_t count) override {
        db_ = dbm_open((dir + "/db").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (db_ == nullptr || dbm_begin(db_) != 0)
            return false;
        const auto &order = w.insert_order();
        for (int64_t j = 0; j < count; j++)
            if (!put(w.key(order[j]), KEY_SIZE, w.value(order[j], 0), VALUE_SIZE))
                return false;
        // create never applies sync_mode_, so the explicit dbm_sync after the commit is what syncs
        // the loaded data whichever row this is.
        bool ok = dbm_commit(db_) == 0 && dbm_sync(db_) == 0;
        close();
        return ok;
    }
    bool open(const std::string &dir) override {
        db_ = dbm_open((dir + "/db").c_str(), O_RDWR, 0644);
        // The mode is set on the fresh handle before any put, so every change made after open runs
        // under the row's mode.
        return db_ != nullptr && dbm_set_sync(db_, sync_mode_) == 0;
    }
    void close() override {
        if (db_ != nullptr)
            dbm_close(db_);
        // Clearing the handle makes a second close harmless and lets the object be opened again.
        db_ = nullptr;
    }
    bool begin() override { return dbm_begin(db_) == 0; }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        // datum holds a non-const pointer and a 32-bit length, hence the casts; a size must fit in
        // int32_t.
        datum key = {const_cast<char *>(k), static_cast<int32_t>(kn)};
        datum value = {const_cast<char *>(v), static_cast<int32_t>(vn)};
        return dbm_store(db_, key, value, DBM_REPLACE) == 0;
    }
    bool commit() override { return dbm_commit(db_) == 0; }

  private:
    int sync_mode_;
    DBM *db_ = nullptr;
};

// ---- SQLite: WITHOUT ROWID table, synchronous=FULL, WAL or DELETE ----
class SqliteDurable : public DurableStore {
  public:
    explicit SqliteDurable(bool wal) : wal_(wal) {}
    const char *name() const override { return wal_ ? "sqlite-wal (full)" : "sqlite-delete (full)"; }
    const char *mode() const override {
        return wal_ ? "journal_mode=WAL, synchronous=FULL" : "journal_mode=DELETE, synchronous=FULL";
    }
    bool create(const std::string &dir, const Workload &w, int64_t count) override {
        if (!open(dir) ||
            sqlite3_exec(db_, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr,
                         nullptr) != SQLITE_OK ||
            !prepare() || !begin())
            return false;
        const auto &order = w.insert_order();
        for (int64_t j = 0; j < count; j++)
            if (!put(w.key(order[j]), KEY_SIZE, w.value(order[j], 0), VALUE_SIZE))
                return false;
        bool ok = commit();
        close();
        return ok;
    }
    bool open(const std::string &dir) override {
        if (sqlite3_open((dir + "/db.sqlite").c_str(), &db_) != SQLITE_OK)
            return false;
        // SQLite keeps WAL mode in the database file, but synchronous belongs to the connection,
        // so it has to be set again at each open.
        const char *setup = wal_ ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                 : "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;";
        return sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) == SQLITE_OK && prepare_if_table();
    }
    void close() override {
        // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still
        // unfinalized. Finalizing a null statement does nothing, so this also works when none was
        // prepared.
        sqlite3_finalize(put_);
        put_ = nullptr;
        if (db_ != nullptr)
            sqlite3_close(db_);
        db_ = nullptr;
    }
    // A plain BEGIN is deferred: SQLite takes the write lock at the first put. Without it, each
    // put runs in autocommit and is a transaction of its own.
    bool begin() override { return sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override { return sqlite_put(put_, k, kn, v, vn); }
    bool commit() override { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }

  private:
    bool prepare() {
        // Compiled once per connection and reused by each put. OR REPLACE overwrites an existing
        // key instead of failing on the primary key.
        return sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &put_, nullptr) ==
               SQLITE_OK;
    }
    // The table exists once create has run; before, create prepares after
    // making it.
    bool prepare_if_table() {
        sqlite3_stmt *probe;
        if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE name = 'kv'", -1, &probe, nullptr) !=
            SQLITE_OK)
            return false;
        bool table = sqlite3_step(probe) == SQLITE_ROW;
        sqlite3_finalize(probe);
        // With no kv table (create's first open) this succeeds and leaves put_ null for create to
        // prepare; with the table there (a later open) put_ is ready on return.
        return !table || prepare();
    }
    bool wal_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr;
};

// ---- LMDB: default flags (a commit syncs), one write transaction per
// begin, or per put outside one ----
class LmdbDurable : public DurableStore {
  public:
    const char *name() const override { return "lmdb (sync)"; }
    const char *mode() const override { return "default flags: mdb_txn_commit syncs"; }
    bool create(const std::string &dir, const Workload &w, int64_t count) override {
        if (!open(dir) || !begin())
            return false;
        const auto &order = w.insert_order();
        for (int64_t j = 0; j < count; j++)
            if (!put(w.key(order[j]), KEY_SIZE, w.value(order[j], 0), VALUE_SIZE))
                return false;
        bool ok = commit();
        close();
        return ok;
    }
    bool open(const std::string &dir) override {
        if (mdb_env_create(&env_) != 0)
            return false;
        // The map size caps the whole database: 1 << 30 is 1 GiB, past which puts fail with
        // MDB_MAP_FULL. MDB_NOSUBDIR makes the path the data file itself rather than a folder.
        if (mdb_env_set_mapsize(env_, size_t{1} << 30) != 0 ||
            mdb_env_open(env_, (dir + "/data.mdb").c_str(), MDB_NOSUBDIR, 0644) != 0) {
            // LMDB requires the environment to be closed even when opening it failed; nulling it
            // keeps close() from doing so again.
            mdb_env_close(env_);
            env_ = nullptr;
            return false;
        }
        MDB_txn *txn;
        // A null name selects the unnamed main database. The commit is needed though nothing was
        // stored: a handle opened in a transaction outlives it only if that transaction commits.
        return mdb_txn_begin(env_, nullptr, 0, &txn) == 0 && mdb_dbi_open(txn, nullptr, 0, &dbi_) == 0 &&
               mdb_txn_commit(txn) == 0;
    }
    void close() override {
        if (env_ == nullptr)
            return;
        // A transaction still open here is dropped, its puts with it; it has to end before the
        // environment is closed.
        if (write_ != nullptr)
            mdb_txn_abort(write_);
        write_ = nullptr;
        mdb_env_close(env_);
        env_ = nullptr;
    }
    bool begin() override { return mdb_txn_begin(env_, nullptr, 0, &write_) == 0; }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        // write_ tells the two cases apart. LMDB allows one write transaction at a time, so
        // starting another while write_ is open would block on itself.
        if (write_ == nullptr)
            return lmdb_put_own_txn(env_, dbi_, k, kn, v, vn);
        MDB_val key = {kn, const_cast<char *>(k)}, value = {vn, const_cast<char *>(v)};
        return mdb_put(write_, dbi_, &key, &value, 0) == 0;
    }
    bool commit() override {
        int rc = mdb_txn_commit(write_);
        // mdb_txn_commit frees the transaction even when it fails, so the pointer is cleared in
        // both cases; later puts then use their own transactions.
        write_ = nullptr;
        return rc == 0;
    }

  private:
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn *write_ = nullptr;
};

// ---- Kyoto Cabinet: HashDB, OAUTOSYNC (each change synced), with or
// without OAUTOTRAN (each change in a transaction of its own) ----
class KyotoDurable : public DurableStore {
  public:
    explicit KyotoDurable(bool autotran) : autotran_(autotran) {}
    const char *name() const override { return autotran_ ? "kyoto (autosync+autotran)" : "kyoto (autosync)"; }
    const char *mode() const override {
        return autotran_ ? "HashDB, OAUTOSYNC + OAUTOTRAN" : "HashDB, OAUTOSYNC (no transaction: not atomic)";
    }
    bool create(const std::string &dir, const Workload &w, int64_t count) override {
        db_ = std::make_unique<kyotocabinet::HashDB>();
        // Has to precede open, as the bucket count is fixed when the file is created. Two buckets
        // per key of the whole workload, not of count, and at least 1024: 100 keys give 1024,
        // 10000 give 20000.
        db_->tune_buckets(std::max<int64_t>(w.size() * 2, 1024));
        using kyotocabinet::HashDB;
        // Opened without OAUTOSYNC, so the load does not sync at each put; the single
        // synchronize(true) at the end does it for all of them.
        if (!db_->open(dir + "/db.kch", HashDB::OWRITER | HashDB::OCREATE | HashDB::OTRUNCATE))
            return false;
        const auto &order = w.insert_order();
        for (int64_t j = 0; j < count; j++)
            if (!put(w.key(order[j]), KEY_SIZE, w.value(order[j], 0), VALUE_SIZE))
                return false;
        bool ok = db_->synchronize(true);
        close();
        return ok;
    }
    bool open(const std::string &dir) override {
        db_ = std::make_unique<kyotocabinet::HashDB>();
        using kyotocabinet::HashDB;
        // The bucket tuning is not repeated, since an existing file keeps the count it was created
        // with.
        uint32_t mode = HashDB::OWRITER | HashDB::OAUTOSYNC | (autotran_ ? HashDB::OAUTOTRAN : 0);
        return db_->open(dir + "/db.kch", mode);
    }
    void close() override {
        if (db_)
            db_->close();
        db_.reset();
    }
    // A hard transaction: its end is synced.
    bool begin() override { return db_->begin_transaction(true); }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override { return db_->set(k, kn, v, vn); }
    // Here true means commit rather than roll back, unlike in begin, where it asks for physical
    // syncing.
    bool commit() override { return db_->end_transaction(true); }

  private:
    bool autotran_;
    std::unique_ptr<kyotocabinet::HashDB> db_;
};

} // namespace

// Building an adapter touches no file; a caller runs create, then open, before any put. The flag
// given to SqliteDurable picks WAL (true) or the DELETE journal (false).
std::vector<std::unique_ptr<DurableStore>> make_commit_stores() {
    std::vector<std::unique_ptr<DurableStore>> stores;
    stores.push_back(std::make_unique<EngineDurable>(DBM_SYNC_COMMIT));
    stores.push_back(std::make_unique<SqliteDurable>(true));
    stores.push_back(std::make_unique<SqliteDurable>(false));
    stores.push_back(std::make_unique<LmdbDurable>());
    stores.push_back(std::make_unique<EngineDurable>(DBM_SYNC_OFF));
    return stores;
}

// The SQLite and LMDB adapters are the same as in the commit rows, under the same names; what
// makes each put durable alone is that the caller issues no begin.
std::vector<std::unique_ptr<DurableStore>> make_always_stores() {
    std::vector<std::unique_ptr<DurableStore>> stores;
    stores.push_back(std::make_unique<EngineDurable>(DBM_SYNC_ALWAYS));
    stores.push_back(std::make_unique<KyotoDurable>(false));
    stores.push_back(std::make_unique<KyotoDurable>(true));
    stores.push_back(std::make_unique<SqliteDurable>(true));
    stores.push_back(std::make_unique<SqliteDurable>(false));
    stores.push_back(std::make_unique<LmdbDurable>());
    return stores;
}
