// writers_gdbm.cpp --
//
//	GNU gdbm as one of several writer processes. A handle opened with
//	GDBM_WRITER holds an exclusive lock on the file until it is closed, and
//	an open that finds the lock taken fails at once with
//	GDBM_CANT_BE_WRITER; so a writer that shares the file opens it for each
//	put and retries the open until the lock is free.
#include "writers.h"

#include <sched.h>

#include <gdbm.h>

namespace {

class GdbmWriter : public Writer {
  public:
    bool open(const std::string &dir) override {
        path_ = dir + "/db.gdbm";
        return true;
    }
    bool put(const char *k, size_t kn, const char *v, size_t vn) override {
        GDBM_FILE db;
        while ((db = gdbm_open(path_.c_str(), 0, GDBM_WRITER, 0644, nullptr)) == nullptr) {
            if (gdbm_errno != GDBM_CANT_BE_WRITER)
                return false;
            sched_yield();
        }
        datum key = {const_cast<char *>(k), static_cast<int>(kn)};
        datum value = {const_cast<char *>(v), static_cast<int>(vn)};
        bool stored = gdbm_store(db, key, value, GDBM_REPLACE) == 0;
        // The pair is acknowledged only once the close has written it out.
        return gdbm_close(db) == 0 && stored;
    }
    void close() override {}

  private:
    std::string path_;
};

} // namespace

std::unique_ptr<Writer> make_gdbm_writer() {
    return std::make_unique<GdbmWriter>();
}
