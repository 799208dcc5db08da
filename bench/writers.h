// writers.h --
//
//	One process's writing handle on a database that other processes write
//	at the same time, for the multi-writer benchmark. Each store is used
//	with its own normal multi-process locking; the database is created and
//	checked afterwards through the Store adapters of stores.h.
#ifndef MORVO_BENCH_WRITERS_H
#define MORVO_BENCH_WRITERS_H

#include <cstddef>
#include <memory>
#include <string>

class Writer {
  public:
    virtual ~Writer() = default;
    // Opens the database the Store of the same name made in folder DIR.
    virtual bool open(const std::string &dir) = 0;
    // Stores KEY with VALUE, replacing; true once the store acknowledged it.
    virtual bool put(const char *key, size_t key_size, const char *value, size_t value_size) = 0;
    virtual void close() = 0;
};

// The writer for the store named NAME in stores.h; null when there is none.
std::unique_ptr<Writer> make_writer(const std::string &name);

// How the writer of NAME shares the database, in words.
const char *writer_locking(const std::string &name);

#endif
