// libFuzzer harness for a database made from fuzzed files. The input holds
// the two file sizes, the .dir and .pag contents and then a list of
// operations (fetch, insert, replace, delete, scan steps) that are run on
// the database the files make. The engine must not crash, leak, loop or
// hand out data outside its page buffer, whatever the files hold; a store
// that succeeded must be found again, unless the directory holds a set bit
// below a node that was never split: only a corrupt file has one, and a
// lookup then walks past the page a split has just filled (the engine
// trusts its directory and repairs nothing). Where every key lands on a
// page 0 that holds a pair no store could make, every lookup, store and
// delete must fail with EBADMSG.
//
// Input: u16 dir size, u16 pag size (both cut to what the input holds),
// the two files, then operations: an opcode byte, a key size byte and the
// key's bytes, a value size byte and the value's bytes (sizes from 250 up
// stand for 1000 to 1010, around PAIR_MAX).
//
// A pag size with its top bit set gives, in its low 15 bits, the size of a
// list of page recipes instead of the page file's bytes. Each recipe is a
// pair count byte and, for each pair, a key size byte, a value size (u16)
// and the bytes; its pairs are laid out as stores lay them, but with any
// sizes that keep the index well formed, so that pages holding pairs no
// store could make (a key and value over PAIR_MAX) are easy to reach.
// Raw page bytes reach such pages only by chance: the index rules leave
// no comparison for the fuzzer to follow towards them.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "sdbm.h"

namespace {

std::string folder; // made once per process, removed at exit
std::string base;   // the database name in it

// A broken promise of the engine: report where, and stop as a crash.
#define require(ok) check((ok), #ok, __LINE__)
void check(bool ok, const char *what, int line) {
    if (!ok) {
        fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, line, what);
        abort();
    }
}

bool in_page(const DBM *db, datum d) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(d.dptr);
    return d.dsize >= 0 && p >= db->page_buf && p + d.dsize <= db->page_buf + PAGE_SIZE;
}

void write_file(const std::string &path, const uint8_t *bytes, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    require(fd >= 0);
    require(n == 0 || write(fd, bytes, n) == static_cast<ssize_t>(n));
    close(fd);
}

struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    size_t left() const { return size - at; }
    unsigned byte() { return at < size ? data[at++] : 0; }
    std::string take(size_t n) {
        if (n > left())
            n = left();
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    }
};

// True when every set bit's parent node is set too, as splits leave it.
bool directory_is_a_tree(const std::string &dir) {
    auto bit = [&](size_t d) { return (static_cast<unsigned char>(dir[d / 8]) >> (d % 8)) & 1; };
    for (size_t d = 1; d < dir.size() * 8; d++)
        if (bit(d) && !bit((d - 1) / 2))
            return false;
    return true;
}

datum as_datum(const std::string &s) {
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

void put_le16(std::string &page, int i, int v) {
    page[static_cast<size_t>(2 * i)] = static_cast<char>(v & 0xFF);
    page[static_cast<size_t>(2 * i + 1)] = static_cast<char>((v >> 8) & 0xFF);
}

// The page file the recipes in RECIPES describe, one page per recipe.
// Sizes are cut to the gap between the index and the pairs already laid,
// so every offset stays within the page and above the index. *OVERSIZED
// tells whether page 0 holds a pair over PAIR_MAX.
std::string pages_from_recipes(Reader recipes, bool *oversized) {
    std::string pag;
    *oversized = false;
    while (recipes.left() > 0) {
        std::string page(PAGE_SIZE, '\0');
        int pairs = static_cast<int>(recipes.byte() % 64);
        int n = 0, top = PAGE_SIZE;
        for (int j = 0; j < pairs && recipes.left() > 0; j++) {
            size_t key_size = recipes.byte();
            size_t value_size = (recipes.byte() | recipes.byte() << 8) % PAGE_SIZE;
            int index_end = 2 * (n + 3); // with this pair's two entries
            if (top < index_end)
                break;
            size_t room = static_cast<size_t>(top - index_end);
            if (key_size > room)
                key_size = room;
            if (value_size > room - key_size)
                value_size = room - key_size;
            // The comparison shows the fuzzer the way to pairs no store
            // could make.
            if (key_size + value_size > PAIR_MAX && pag.empty())
                *oversized = true;
            std::string key = recipes.take(key_size), value = recipes.take(value_size);
            int key_at = top - static_cast<int>(key_size);
            int value_at = key_at - static_cast<int>(value_size);
            page.replace(static_cast<size_t>(key_at), key.size(), key);
            page.replace(static_cast<size_t>(value_at), value.size(), value);
            put_le16(page, n + 1, key_at);
            put_le16(page, n + 2, value_at);
            n += 2;
            top = value_at;
        }
        put_le16(page, 0, n);
        pag += page;
    }
    return pag;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(tmp) + "/morvo-fuzz-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    base = folder + "/db";
    atexit([] {
        unlink((base + ".dir").c_str());
        unlink((base + ".pag").c_str());
        unlink((base + ".lock").c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    size_t dir_size = in.byte() | in.byte() << 8;
    size_t pag_size = in.byte() | in.byte() << 8;
    bool recipes = (pag_size & 0x8000) != 0, oversized = false;
    std::string dir = in.take(dir_size), pag = in.take(pag_size & 0x7FFF);
    if (recipes)
        pag = pages_from_recipes(Reader{reinterpret_cast<const uint8_t *>(pag.data()), pag.size()}, &oversized);
    // Without a directory every key lands on page 0: when it holds a pair
    // no store could make, it is malformed, and every lookup, store and
    // delete must say so.
    bool malformed = oversized && dir.empty();
    write_file(base + ".dir", reinterpret_cast<const uint8_t *>(dir.data()), dir.size());
    write_file(base + ".pag", reinterpret_cast<const uint8_t *>(pag.data()), pag.size());

    bool tree = directory_is_a_tree(dir);
    DBM *db = dbm_open(base.c_str(), O_RDWR, 0);
    require(db != nullptr);
    int ops = 0;
    while (in.left() >= 3 && ops++ < 64) {
        unsigned op = in.byte() % 6;
        std::string key = in.take(in.byte() % 40);
        size_t value_size = in.byte();
        if (value_size >= 250)
            value_size = 1000 + (value_size - 250) * 2; // around PAIR_MAX
        std::string value = in.take(value_size);
        switch (op) {
        case 0: {
            errno = 0;
            datum v = dbm_fetch(db, as_datum(key));
            require(v.dptr == nullptr || in_page(db, v));
            require(!malformed || key.empty() || (v.dptr == nullptr && errno == EBADMSG));
            break;
        }
        case 1:
        case 2: {
            errno = 0;
            int r = dbm_store(db, as_datum(key), as_datum(value), op == 1 ? DBM_INSERT : DBM_REPLACE);
            require(r >= -1 && r <= 1);
            require(!malformed || key.empty() || key.size() + value.size() > PAIR_MAX ||
                    (r == -1 && errno == EBADMSG));
            if (r == 0) {
                datum v = dbm_fetch(db, as_datum(key));
                require(v.dptr == nullptr || in_page(db, v));
                require(v.dptr != nullptr || !tree);
            }
            break;
        }
        case 3:
            errno = 0;
            require(dbm_delete(db, as_datum(key)) == -1 || !malformed);
            require(!malformed || key.empty() || errno == EBADMSG);
            break;
        default: {
            // A bounded scan: the first key, then some more.
            datum k = op == 4 ? dbm_firstkey(db) : dbm_nextkey(db);
            for (int steps = 0; k.dptr != nullptr && steps < 16; steps++) {
                require(in_page(db, k));
                k = dbm_nextkey(db);
            }
            break;
        }
        }
    }
    dbm_close(db);
    return 0;
}
