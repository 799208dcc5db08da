// stores.cpp --
//
//	The adapters of stores.h. Each peer is opened in the mode the table
//	names; the settings beyond the library defaults are the ones its
//	documentation asks for when the number of pairs is known (hash table
//	size, map size).
#include "stores.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <db.h>
#include <kchashdb.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <tkrzw_dbm_hash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "peer_puts.h"
#include "sdbm.h"

namespace {

// ---- this engine: the C API, write-through, reads mapped or by pread ----
class EngineStore : public Store {
  public:
    explicit EngineStore(EngineReads reads) : reads_(reads) {}
    StoreInfo info() const override {
        if (reads_ == EngineReads::MAPPED)
            return {"ours (mapped)", "C API, write-through, reads mapped", reads_, true};
        return {"ours (pread)", "C API, write-through, MORVOSDBM_MMAP=0", reads_, true};
    }
    bool open(const std::string &dir, bool fresh, int64_t) override {
        // Without O_TRUNC an existing database keeps its pairs; O_CREAT stays on either way, so a
        // missing one is created rather than refused.
        int flags = O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0);
        // The way of reading is fixed at dbm_open through the environment, so the variable has to
        // be set before the open and matters to this handle no further.
        use_engine_reads(reads_);
        db_ = dbm_open((dir + "/db").c_str(), flags, 0644);
        // Back to the default whether or not the open worked, so that a later dbm_open elsewhere
        // in the process does not inherit the pread setting.
        use_engine_reads(EngineReads::MAPPED);
        return db_ != nullptr;
    }
    void close() override {
        if (db_ != nullptr)
            dbm_close(db_);
        db_ = nullptr;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        datum key = {const_cast<char *>(k), static_cast<int32_t>(kn)};
        datum value = {const_cast<char *>(v), static_cast<int32_t>(vn)};
        return dbm_store(db_, key, value, DBM_REPLACE) == 0;
    }
    int get(const char *k, size_t kn, char *out) override {
        datum key = {const_cast<char *>(k), static_cast<int32_t>(kn)};
        datum value = dbm_fetch(db_, key);
        // A null dptr marks the absent key; -1 keeps it apart from a stored value of size 0.
        if (value.dptr == nullptr)
            return -1;
        memcpy(out, value.dptr, static_cast<size_t>(value.dsize));
        return value.dsize;
    }
    int64_t scan() override {
        int64_t n = 0;
        // The position of the walk lives in the database handle, not in k, so nothing else may
        // start a scan on db_ before this one ends.
        for (datum k = dbm_firstkey(db_); k.dptr != nullptr; k = dbm_nextkey(db_))
            n++;
        return n;
    }
    bool begin() override { return dbm_begin(db_) == 0; }
    bool commit() override { return dbm_commit(db_) == 0; }
    bool set_transaction_memory(int64_t bytes) override { return dbm_set_transaction_memory(db_, bytes) == 0; }

  private:
    EngineReads reads_;
    DBM *db_ = nullptr;
};

// ---- LMDB: one write transaction per put (or the one begin opened),
// MDB_NOSYNC ----
class LmdbStore : public Store {
  public:
    StoreInfo info() const override {
        return {"lmdb", "one txn per put, MDB_NOSYNC", EngineReads::NOT_OURS, true};
    }
    bool open(const std::string &dir, bool fresh, int64_t expected) override {
        // With MDB_NOSUBDIR the path names the data file itself, and LMDB puts its lock file
        // beside it under the same name plus "-lock". A fresh database needs both gone; on a first
        // run there is nothing to remove, so the results are not checked.
        std::string path = dir + "/data.mdb";
        if (fresh) {
            std::remove(path.c_str());
            std::remove((path + "-lock").c_str());
        }
        if (mdb_env_create(&env_) != 0)
            return false;
        // The map size is the most the database can grow to, so it allows 512 bytes per expected
        // pair and never less than 1 GiB. 1,000,000 pairs would ask for 512,000,000 bytes and get
        // 1 GiB; 10,000,000 pairs get 5,120,000,000 bytes.
        size_t map = std::max<size_t>(size_t{1} << 30, static_cast<size_t>(expected) * 512);
        if (mdb_env_set_mapsize(env_, map) != 0 ||
            mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) != 0) {
            // LMDB wants the environment closed even after a failed open. Clearing env_ then makes
            // close() return at once instead of closing it again.
            mdb_env_close(env_);
            env_ = nullptr;
            return false;
        }
        // The database handle is opened in a write transaction of its own, since only its commit
        // makes dbi_ usable by the transactions that follow.
        MDB_txn *txn;
        if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi_) != 0 ||
            mdb_txn_commit(txn) != 0)
            return false;
        // The one read transaction is begun here and reset at once: it keeps its handle but holds
        // no snapshot until get or scan renews it. The comma expression only turns the void reset
        // into true.
        return mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_) == 0 && (mdb_txn_reset(read_), true);
    }
    void close() override {
        if (env_ == nullptr)
            return;
        // A transaction begun but not committed is dropped with its puts; it has to end before the
        // environment is closed.
        if (write_ != nullptr)
            mdb_txn_abort(write_);
        write_ = nullptr;
        // Between lookups read_ is only reset, which does not free it; the abort does.
        mdb_txn_abort(read_);
        mdb_env_close(env_);
        env_ = nullptr;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        // LMDB allows one writer at a time, so while begin's transaction is open a put must join
        // it: a second write transaction from the same thread would wait for the first forever.
        if (write_ == nullptr)
            return lmdb_put_own_txn(env_, dbi_, k, kn, v, vn);
        MDB_val key = {kn, const_cast<char *>(k)}, value = {vn, const_cast<char *>(v)};
        return mdb_put(write_, dbi_, &key, &value, 0) == 0;
    }
    // A non-null write_ is what sends the following puts into this transaction.
    bool begin() override { return lmdb_done(mdb_txn_begin(env_, nullptr, 0, &write_)); }
    bool commit() override {
        int rc = mdb_txn_commit(write_);
        // LMDB frees the transaction even when the commit fails, so the pointer is cleared before
        // the result is looked at; otherwise close() would abort a freed handle.
        write_ = nullptr;
        return lmdb_done(rc);
    }
    int get(const char *k, size_t kn, char *out) override {
        // A read transaction per lookup, reused through reset and renew.
        if (mdb_txn_renew(read_) != 0)
            return -1;
        // The renewed snapshot shows what was committed up to now, not the puts of a transaction
        // still open in write_.
        MDB_val key = {kn, const_cast<char *>(k)}, value;
        int rc = mdb_get(read_, dbi_, &key, &value);
        int size = -1;
        if (rc == 0) {
            // mv_data points into the map and is good only while the read transaction lasts, so
            // the copy comes before the reset.
            memcpy(out, value.mv_data, value.mv_size);
            size = static_cast<int>(value.mv_size);
        }
        // Letting go of the snapshot lets later writes reuse the pages it would have held.
        mdb_txn_reset(read_);
        return size;
    }
    int64_t scan() override {
        int64_t n = 0;
        MDB_cursor *cursor;
        // -1 can equal no number of keys, so a caller that compares the count with the size of its
        // workload sees the failure.
        if (mdb_txn_renew(read_) != 0 || mdb_cursor_open(read_, dbi_, &cursor) != 0)
            return -1;
        MDB_val key, value;
        // An empty database fails at MDB_FIRST and gives 0. Any nonzero code ends the loop, the
        // normal one being MDB_NOTFOUND after the last key.
        for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT))
            n++;
        // The cursor of a read-only transaction is not freed with the transaction, so each scan
        // closes its own.
        mdb_cursor_close(cursor);
        mdb_txn_reset(read_);
        return n;
    }

  private:
    // LMDB's own codes are negative; they are told as EIO.
    static bool lmdb_done(int rc) {
        // Positive codes are errno values already, so ENOSPC stays ENOSPC, while MDB_MAP_FULL
        // becomes EIO. The transaction rows print the reason with strerror(errno), which has no
        // text for LMDB's codes.
        if (rc != 0)
            errno = rc > 0 ? rc : EIO;
        return rc == 0;
    }
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn *read_ = nullptr;
    MDB_txn *write_ = nullptr; // the transaction begin opened, or null
};

// ---- Berkeley DB: DB_HASH, no environment, no transactions ----
class BdbStore : public Store {
  public:
    StoreInfo info() const override { return {"bdb-hash", "DB_HASH, no env/txn, h_nelem=N"}; }
    bool open(const std::string &dir, bool fresh, int64_t expected) override {
        std::string path = dir + "/db.bdb";
        if (fresh)
            std::remove(path.c_str());
        if (db_create(&db_, nullptr, 0) != 0)
            return false;
        // The expected number of keys shapes the hash table when the file is created, so it is
        // given before the open and only for a new database.
        if (fresh)
            db_->set_h_nelem(db_, static_cast<u_int32_t>(expected));
        if (db_->open(db_, nullptr, path.c_str(), nullptr, DB_HASH, DB_CREATE, 0644) != 0) {
            // A Berkeley DB handle must be closed even when its open failed; nulling it keeps
            // close() from doing so twice.
            db_->close(db_, 0);
            db_ = nullptr;
            return false;
        }
        return true;
    }
    void close() override {
        if (db_ != nullptr)
            db_->close(db_, 0);
        db_ = nullptr;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        DBT key = dbt(k, kn), value = dbt(v, vn);
        return db_->put(db_, nullptr, &key, &value, 0) == 0;
    }
    int get(const char *k, size_t kn, char *out) override {
        DBT key = dbt(k, kn), value = dbt(out, 0);
        // DB_DBT_USERMEM makes the library write straight into OUT, with ulen as the room there. A
        // value over 1024 bytes is not copied: the call fails and the result is -1, as for an
        // absent key.
        value.ulen = 1024;
        value.flags = DB_DBT_USERMEM;
        if (db_->get(db_, nullptr, &key, &value, 0) != 0)
            return -1;
        return static_cast<int>(value.size);
    }
    int64_t scan() override {
        DBC *cursor;
        if (db_->cursor(db_, nullptr, &cursor, 0) != 0)
            return -1;
        int64_t n = 0;
        DBT key = dbt(nullptr, 0), value = dbt(nullptr, 0);
        // DB_NEXT on a cursor not yet placed starts at the first pair. Key and value carry no
        // flags, so the library returns them in its own memory and there is nothing to free here.
        while (cursor->get(cursor, &key, &value, DB_NEXT) == 0)
            n++;
        cursor->close(cursor);
        return n;
    }

  private:
    static DBT dbt(const char *p, size_t n) {
        DBT d;
        // Berkeley DB requires the fields a caller does not use to be zero, so the whole structure
        // is cleared before data and size are set.
        memset(&d, 0, sizeof d);
        d.data = const_cast<char *>(p);
        d.size = static_cast<u_int32_t>(n);
        return d;
    }
    DB *db_ = nullptr;
};

// ---- Kyoto Cabinet: HashDB, no transactions, buckets = 2N ----
class KyotoStore : public Store {
  public:
    StoreInfo info() const override {
        return {"kyoto-hashdb", "HashDB, no txn, buckets=2N", EngineReads::NOT_OURS, true};
    }
    bool open(const std::string &dir, bool fresh, int64_t expected) override {
        db_ = std::make_unique<kyotocabinet::HashDB>();
        // Tuning counts only before the open. Two buckets per expected pair keep the chains short,
        // with a floor of 1024: 100 pairs get 1024 buckets, 100,000 get 200,000.
        db_->tune_buckets(std::max<int64_t>(expected * 2, 1024));
        uint32_t mode = kyotocabinet::HashDB::OWRITER | kyotocabinet::HashDB::OCREATE;
        if (fresh)
            mode |= kyotocabinet::HashDB::OTRUNCATE;
        return db_->open(dir + "/db.kch", mode);
    }
    void close() override {
        if (db_)
            db_->close();
        db_.reset();
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        return db_->set(k, kn, v, vn);
    }
    int get(const char *k, size_t kn, char *out) override {
        // Kyoto Cabinet copies at most 1024 bytes and returns -1 for a missing key, which is
        // already the convention of get.
        return static_cast<int>(db_->get(k, kn, out, 1024));
    }
    // A transaction whose end is not synced to the device (hard = false),
    // as the other stores here do not sync.
    bool begin() override { return kyoto_done(db_->begin_transaction(false)); }
    // true commits the transaction; false would roll its puts back.
    bool commit() override { return kyoto_done(db_->end_transaction(true)); }
    int64_t scan() override {
        // Owned here, so the cursor is gone before close() can destroy the database it points
        // into.
        std::unique_ptr<kyotocabinet::DB::Cursor> cursor(db_->cursor());
        int64_t n = 0;
        cursor->jump();
        size_t size;
        // The true argument moves the cursor on after each read, so the loop has no step of its
        // own. Each key comes in an array allocated for the caller, which is why it is deleted.
        while (char *key = cursor->get_key(&size, true)) {
            delete[] key;
            n++;
        }
        return n;
    }

  private:
    // Kyoto Cabinet answers with a bool and keeps its error in the database object, so errno is
    // given a value here for callers that print it.
    static bool kyoto_done(bool ok) {
        if (!ok)
            errno = EIO;
        return ok;
    }
    std::unique_ptr<kyotocabinet::HashDB> db_;
};

// ---- tkrzw: HashDBM (memory-mapped file by default), buckets = 2N ----
class TkrzwStore : public Store {
  public:
    // Transactions stay at their default of false, so the transaction rows run this store per op
    // alone and never reach the inherited begin and commit.
    StoreInfo info() const override { return {"tkrzw-hashdbm", "HashDBM defaults, buckets=2N"}; }
    bool open(const std::string &dir, bool fresh, int64_t expected) override {
        db_ = std::make_unique<tkrzw::HashDBM>();
        tkrzw::HashDBM::TuningParameters params;
        params.num_buckets = std::max<int64_t>(expected * 2, 1024);
        auto options = fresh ? tkrzw::File::OPEN_TRUNCATE : tkrzw::File::OPEN_DEFAULT;
        return db_->OpenAdvanced(dir + "/db.tkh", true, options, params).IsOK();
    }
    void close() override {
        if (db_)
            db_->Close();
        db_.reset();
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        return db_->Set(std::string_view(k, kn), std::string_view(v, vn)).IsOK();
    }
    int get(const char *k, size_t kn, char *out) override {
        // value_ is a member so that its buffer is reused from one lookup to the next instead of
        // being allocated each time.
        if (!db_->Get(std::string_view(k, kn), &value_).IsOK())
            return -1;
        memcpy(out, value_.data(), value_.size());
        return static_cast<int>(value_.size());
    }
    int64_t scan() override {
        auto iter = db_->MakeIterator();
        int64_t n = 0;
        iter->First();
        std::string key;
        // Get reads without moving, so Next is needed to advance; Get fails once the iterator is
        // past the last record, or at once in an empty database.
        while (iter->Get(&key).IsOK()) {
            n++;
            iter->Next();
        }
        return n;
    }

  private:
    std::unique_ptr<tkrzw::HashDBM> db_;
    std::string value_;
};

// ---- SQLite: WITHOUT ROWID table, WAL, synchronous=OFF, autocommit ----
class SqliteStore : public Store {
  public:
    StoreInfo info() const override { return {"sqlite-wal", "autocommit, WAL, synchronous=OFF"}; }
    bool open(const std::string &dir, bool fresh, int64_t) override {
        std::string path = dir + "/db.sqlite";
        // WAL mode keeps its log and the log's index in files with these suffixes; a leftover log
        // must not be met by a new database.
        if (fresh)
            for (const char *suffix : {"", "-wal", "-shm"})
                std::remove((path + suffix).c_str());
        // SQLite usually hands back a handle even when the open fails, so db_ is left set for
        // close() to release.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            return false;
        const char *setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                            "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;";
        // The order matters: a statement compiles only if its table exists, so the setup runs
        // before the three are prepared. The first failure stops the rest and leaves their
        // pointers null.
        return sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) == SQLITE_OK &&
               prepare("INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", &put_) &&
               prepare("SELECT v FROM kv WHERE k = ?", &get_) && prepare("SELECT k FROM kv", &scan_);
    }
    void close() override {
        // Statements go before the connection, because sqlite3_close refuses while one is alive.
        // Finalizing a null pointer does nothing, so this also serves after an open that stopped
        // halfway.
        for (sqlite3_stmt **s : {&put_, &get_, &scan_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        if (db_ != nullptr)
            sqlite3_close(db_);
        db_ = nullptr;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        return sqlite_put(put_, k, kn, v, vn);
    }
    int get(const char *k, size_t kn, char *out) override {
        // Parameters count from 1, columns from 0. SQLITE_STATIC means the key is not copied: it
        // must stay in place while the statement runs, and the next get binds a new one before
        // stepping.
        sqlite3_bind_blob(get_, 1, k, static_cast<int>(kn), SQLITE_STATIC);
        int size = -1;
        if (sqlite3_step(get_) == SQLITE_ROW) {
            size = sqlite3_column_bytes(get_, 0);
            // The blob belongs to the statement and is lost at its reset, so it is copied out
            // first.
            memcpy(out, sqlite3_column_blob(get_, 0), static_cast<size_t>(size));
        }
        // The reset readies the statement for the next key and ends its read, which would
        // otherwise hold back checkpoints of the log.
        sqlite3_reset(get_);
        return size;
    }
    int64_t scan() override {
        int64_t n = 0;
        while (sqlite3_step(scan_) == SQLITE_ROW) {
            (void)sqlite3_column_blob(scan_, 0);
            n++;
        }
        sqlite3_reset(scan_);
        return n;
    }

  private:
    bool prepare(const char *sql, sqlite3_stmt **stmt) {
        return sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK;
    }
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *scan_ = nullptr;
};

// ---- std::unordered_map: memory only, the ceiling of the rows ----
class MemoryStore : public Store {
  public:
    StoreInfo info() const override { return {"unordered_map", "std::unordered_map, memory only"}; }
    bool open(const std::string &, bool fresh, int64_t expected) override {
        if (fresh) {
            map_.clear();
            // Room for all expected pairs up front, so the inserts do not pay for rehashing, as
            // the hash stores above get their buckets in advance.
            map_.reserve(static_cast<size_t>(expected));
        }
        return true;
    }
    // The map is the whole database, so closing drops the pairs and gives their memory back.
    void close() override { map_ = {}; }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        map_.insert_or_assign(std::string(k, kn), std::string(v, vn));
        return true;
    }
    int get(const char *k, size_t kn, char *out) override {
        auto it = map_.find(std::string(k, kn));
        if (it == map_.end())
            return -1;
        memcpy(out, it->second.data(), it->second.size());
        return static_cast<int>(it->second.size());
    }
    int64_t scan() override {
        int64_t n = 0;
        // The pairs are walked one by one, as in the other stores; size() would give the count
        // without the visits that are being timed.
        for (auto it = map_.begin(); it != map_.end(); ++it)
            n++;
        return n;
    }

  private:
    std::unordered_map<std::string, std::string> map_;
};

} // namespace

// The environment belongs to the whole process, and handles already open keep the way of reading
// they were opened with. NOT_OURS takes the same branch as MAPPED.
void use_engine_reads(EngineReads reads) {
    if (reads == EngineReads::PREAD)
        setenv("MORVOSDBM_MMAP", "0", 1);
    else
        unsetenv("MORVOSDBM_MMAP");
}

std::unique_ptr<Store> make_engine_store(EngineReads reads) {
    return std::make_unique<EngineStore>(reads);
}

// The stores come back unopened. gdbm is not among them: it is made by make_gdbm_store in a file
// of its own, as its datum clashes with the one in sdbm.h.
std::vector<std::unique_ptr<Store>> make_stores() {
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(make_engine_store(EngineReads::MAPPED));
    stores.push_back(make_engine_store(EngineReads::PREAD));
    stores.push_back(std::make_unique<LmdbStore>());
    stores.push_back(std::make_unique<BdbStore>());
    stores.push_back(std::make_unique<KyotoStore>());
    stores.push_back(std::make_unique<TkrzwStore>());
    stores.push_back(std::make_unique<SqliteStore>());
    return stores;
}

// Each object is opened and closed again for every run of every row, so a store's close() must
// leave it ready for another open().
std::vector<std::unique_ptr<Store>> make_transaction_stores() {
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(make_engine_store(EngineReads::MAPPED));
    stores.push_back(make_engine_store(EngineReads::PREAD));
    stores.push_back(std::make_unique<LmdbStore>());
    stores.push_back(std::make_unique<KyotoStore>());
    stores.push_back(std::make_unique<TkrzwStore>());
    stores.push_back(std::make_unique<MemoryStore>());
    return stores;
}
