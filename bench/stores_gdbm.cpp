// stores_gdbm.cpp --
//
//	GNU gdbm behind the Store interface. In a file of its own because
//	gdbm.h declares its own datum, which this engine's sdbm.h does too.
#include "stores.h"

#include <stdlib.h>
#include <string.h>

#include <gdbm.h>

namespace {

// ---- GNU gdbm: library defaults (its own bucket cache, no GDBM_SYNC) ----
class GdbmStore : public Store {
  public:
    StoreInfo info() const override { return {"gdbm", "defaults, no GDBM_SYNC"}; }
    bool open(const std::string &dir, bool fresh, int64_t) override {
        db_ = gdbm_open((dir + "/db.gdbm").c_str(), 0, fresh ? GDBM_NEWDB : GDBM_WRITER, 0644,
                        nullptr);
        return db_ != nullptr;
    }
    void close() override {
        if (db_ != nullptr)
            gdbm_close(db_);
        db_ = nullptr;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        datum key = {const_cast<char *>(k), static_cast<int>(kn)};
        datum value = {const_cast<char *>(v), static_cast<int>(vn)};
        return gdbm_store(db_, key, value, GDBM_REPLACE) == 0;
    }
    int get(const char *k, size_t kn, char *out) override {
        datum key = {const_cast<char *>(k), static_cast<int>(kn)};
        datum value = gdbm_fetch(db_, key);
        if (value.dptr == nullptr)
            return -1;
        memcpy(out, value.dptr, static_cast<size_t>(value.dsize));
        free(value.dptr);
        return value.dsize;
    }
    int64_t scan() override {
        int64_t n = 0;
        datum k = gdbm_firstkey(db_);
        while (k.dptr != nullptr) {
            n++;
            datum next = gdbm_nextkey(db_, k);
            free(k.dptr);
            k = next;
        }
        return n;
    }

  private:
    
    GDBM_FILE db_ = nullptr;
};

} // namespace

std::unique_ptr<Store> make_gdbm_store() {
    return std::make_unique<GdbmStore>();
}
