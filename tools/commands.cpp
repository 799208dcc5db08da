/*
 * commands.cpp --
 *
 *	The subcommands that go through the engine's public interface: get,
 *	set, delete, keys, dump, load and compact; and the reports of check and
 *	stats, whose survey reads the files directly (survey.cpp).
 *
 *	Commands that only read open the database with O_RDONLY and without
 *	O_CREAT, so a missing database is an error and no file is created.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dbfiles.h"
#include "dump_format.h"
#include "hash.h"
#include "journal_file.h"
#include "lock_file.h"
#include "os_io.h"
#include "survey.h"
#include "pair.h"
#include "progress.h"
#include "sdbm.h"
#include "text.h"
#ifdef MORVOSDBM_WITH_REDIS
#include "redis_hash.h"
#include "tcl_utf8.h"
#endif

namespace tool {

namespace {

// Objects keep their keys in the order they were given, so the output
// reads in the order the fields are documented.
using json = nlohmann::ordered_json;

template <typename... Args> void complain(fmt::format_string<Args...> format, Args &&...args) {
    fmt::print(stderr, "morvosdbm: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

// What errno ERR means, said for this tool's users: a read-only open
// meets an unfinished commit only a writer can complete; the engine
// refuses a lock file or journal it must not write through; a database
// this tool writes is reached through a symbolic link (open_db).
const char *reason(int err) {
    if (err == EUCLEAN)
        return "an unfinished commit waits in its journal; the next program that opens the database for writing "
               "completes it";
    if (err == EPERM)
        return "its lock file (.lock) or journal (.journal) is a symbolic link, or not a regular file of the owner "
               "of its .pag file; nothing is written through it (remove it)";
    if (err == ELOOP)
        return "its .pag or .dir file is a symbolic link, through which this tool writes no database (give the "
               "path of the files themselves)";
    return std::strerror(err);
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Opens the database NAME, or says why not. A name that ends in .dir or
// .pag is probably a file name given for the database's name. A database
// opened for writing is never reached through a symbolic link at NAME.pag
// or NAME.dir: run by root on a database in another user's folder, the
// tool would otherwise create, cut or write whatever file that user
// points the link at.
DBM *open_db(const std::string &name, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY)
        flags |= O_NOFOLLOW;
    DBM *db = dbm_open(name.c_str(), flags, 0644);
    if (db != nullptr)
        return db;
    int saved = errno;
    std::string hint;
    std::string_view n = name;
    if (n.size() > 4 && (n.ends_with(".pag") || n.ends_with(".dir")))
        hint = fmt::format(" (a database is named without its .dir or .pag: try '{}')", n.substr(0, n.size() - 4));
    complain("cannot open database '{}': {}{}", name, reason(saved), hint);
    return nullptr;
}

struct Closer {
    DBM *db;
    ~Closer() {
        if (db != nullptr)
            dbm_close(db);
    }
};

datum as_datum(std::string_view s) {
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

// Writes BYTES to standard output; false when that fails (finish_output
// reports it).
bool put(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size())
        return true;
    return false;
}

int finish_output(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain("cannot write the output: {}", reason(errno));
        return exit_write;
    }
    return status;
}

// Prints VALUE indented by two spaces, with a newline. Its strings come
// from escape(), which returns valid UTF-8, so nothing is ever replaced;
// the replacing handler only keeps a fault there from aborting the tool.
void print_json(const json &value) {
    std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
    text.push_back('\n');
    put(text);
}

// Stored bytes as output: by the convention unless RAW, and escaped unless
// RAW output goes to a file or a pipe.
std::string shown(std::string_view item, bool raw) {
    std::string_view visible = from_stored(item, raw);
    if (raw && isatty(STDOUT_FILENO) != 1)
        return std::string(visible);
    return escape(visible);
}

// Stored bytes in a message: always escaped, quoted. By the convention a
// closing zero byte is left out; an item that lacks one was not written by
// the convention and is shown whole, so that the message names its bytes.
std::string described(std::string_view item, bool raw) {
    bool terminated = !item.empty() && item.back() == '\0';
    return escape(terminated ? from_stored(item, raw) : item);
}

std::string quoted(std::string_view item, bool raw) { return fmt::format("'{}'", described(item, raw)); }

// Checks a key given on the command line before the engine sees it. By
// the convention the empty string is the key of one zero byte, as the Tcl
// class stores it; a raw key needs at least one byte.
bool key_usable(std::string_view key, bool raw) {
    if (raw && key.empty()) {
        complain("an empty key: with --raw a key holds at least one byte");
        return false;
    }
    return true;
}

// After a lookup found nothing, without an error or with the engine's
// EBADMSG (BAD): says whether the page the key's lookup reads is malformed,
// and which one. True (with the message given) when it is, or when BAD and
// the page cannot be named: the key may well be there.
// The words for the malformed page of NAME where KEY would stand: page P
// when FILES (open on NAME, or not) can name it.
std::string malformed_key_page(DbFiles &files, bool opened, const std::string &name, std::string_view key) {
    if (!opened)
        return fmt::format("the page of '{}' where the key would stand is malformed (morvosdbm check tells more)",
                           name);
    return fmt::format("page {} of '{}', where the key would stand, is malformed (morvosdbm check tells more)",
                       files.leaf_page(key_hash(key.data(), key.size())), name);
}

bool key_page_malformed(const std::string &name, std::string_view key, bool bad) {
    DbFiles files;
    unsigned char page[PAGE_SIZE];
    if (!files.open(name)) {
        if (bad)
            complain("{}", malformed_key_page(files, false, name, key));
        return bad;
    }
    int64_t p = files.leaf_page(key_hash(key.data(), key.size()));
    if (files.read_page(p, page) < 0) {
        int err = errno;
        complain("page {} of '{}', where the key would stand, cannot be read: {}", p, name, reason(err));
        return true;
    }
    if (bad || !page_is_valid(page)) {
        complain("{}", malformed_key_page(files, true, name, key));
        return true;
    }
    return false;
}

// Why the store of KEY into DB (the database NAME) failed with ERR, in
// words. EFBIG is the engine's split limit only when the engine says so;
// otherwise a write passed the largest file the system allows. A malformed
// page is named as get names it.
std::string store_failure(DBM *db, const std::string &name, std::string_view key, int err) {
    if (err == EFBIG && dbm_split_limited(db))
        return "its page cannot be split further";
    if (err == EBADMSG) {
        DbFiles files;
        bool opened = files.open(name);
        return malformed_key_page(files, opened, name, key);
    }
    return reason(err);
}

/*
 * The pairs a lookup finds, in the order of the engine's key scan. The scan
 * also returns copies that no lookup reaches (an interrupted split leaves
 * them behind); a scanned copy is reachable when the directory walk for its
 * key leads to the page the scan is reading and the copy is the key's first
 * on that page. The walk is made on the tool's own copy of the directory
 * (dbfiles.h): a lookup through a second handle would read directory blocks
 * again for every key, since a handle caches only one. The value is the one
 * beside the key on the scanned page, which is what a lookup returns.
 *
 * Unlike the bare scan, a malformed or unreadable page does not end the
 * walk: it is reported and the scan goes on after it.
 */
class PairWalk {
  public:
    bool open(const std::string &name) {
        name_ = name;
        scan_.db = open_db(name, O_RDONLY);
        if (scan_.db == nullptr)
            return false;
        // Writers in other processes wait until the walk is done, so that
        // the copy is of one moment of the database.
        if (dbm_hold(scan_.db) < 0) {
            complain("cannot lock database '{}': {}", name, reason(errno));
            return false;
        }
        if (!files_.open(name)) {
            complain("cannot read database '{}': {}", name, files_.error());
            return false;
        }
        return true;
    }

    // Calls FN for each reachable pair until it returns false; the key and
    // value it gets stay valid only during the call. STREAMING: FN writes
    // to standard output. Returns false when pages had to be skipped.
    bool run(const char *label, bool streaming,
             const std::function<bool(std::string_view, std::string_view)> &fn) {
        DBM *scan = scan_.db;
        int64_t pag_size = files_.pag_size();
        Progress progress(label, files_.page_count(), streaming);
        bool whole = true;
        // errno is cleared before each step, to tell a malformed page from
        // one that could not be read.
        for (datum k = (errno = 0, dbm_firstkey(scan));; k = (errno = 0, dbm_nextkey(scan))) {
            if (k.dptr == nullptr) {
                // The end of the page file, or a page that could not be read
                // or is malformed: then go on with the next one.
                if (int64_t{scan->scan_page} * PAGE_SIZE >= pag_size || scan->scan_page == INT32_MAX)
                    break;
                complain("page {} of '{}' {}; its pairs are skipped (morvosdbm check tells more)",
                         scan->scan_page, name_,
                         errno == EBADMSG || errno == 0 ? std::string("is malformed")
                                                        : fmt::format("cannot be read: {}", reason(errno)));
                whole = false;
                continue;
            }
            progress.update(scan->scan_page);
            int index = 2 * scan->scan_key - 1;
            if (files_.leaf_page(key_hash(k.dptr, static_cast<size_t>(k.dsize))) != scan->scan_page ||
                page_find_key(scan->page_buf, entry(scan->page_buf, 0), k.dptr, k.dsize) != index) {
                skipped_++;
                continue;
            }
            datum value = page_get_value(scan->page_buf, k);
            if (!fn(std::string_view(k.dptr, static_cast<size_t>(k.dsize)),
                    std::string_view(value.dptr, static_cast<size_t>(value.dsize))))
                break;
        }
        // The walks for reachability read the directory as 0 where it
        // could not be read, so some pairs may have been taken for copies.
        if (files_.dir_read_failed()) {
            complain("cannot read database '{}': {}", name_, files_.error());
            whole = false;
        }
        return whole;
    }

    int64_t skipped() const { return skipped_; }

  private:
    std::string name_;
    Closer scan_{nullptr};
    DbFiles files_;
    int64_t skipped_ = 0;
};

} // namespace

int cmd_get(const std::string &name, const std::string &key_arg, bool raw) {
    if (!key_usable(key_arg, raw))
        return exit_usage;
    Closer db{open_db(name, O_RDONLY)};
    if (db.db == nullptr)
        return exit_read;
    std::string key = to_stored(key_arg, raw);
    errno = 0;
    datum value = dbm_fetch(db.db, as_datum(key));
    if (value.dptr == nullptr) {
        if (errno != 0 && errno != EBADMSG) {
            complain("cannot read '{}': {}", name, reason(errno));
            return exit_read;
        }
        if (key_page_malformed(name, key, errno == EBADMSG))
            return exit_read;
        complain("no key {} in '{}'", quoted(key, raw), name);
        return exit_no;
    }
    std::string_view bytes(value.dptr, static_cast<size_t>(value.dsize));
    std::string text = shown(bytes, raw);
    // Exact bytes get no newline of ours, so that they can be saved as they are.
    if (!(raw && isatty(STDOUT_FILENO) != 1))
        text.push_back('\n');
    put(text);
    return finish_output(exit_ok);
}

int cmd_set(const std::string &name, const std::string &key_arg, const std::string &value_arg, bool insert,
            bool raw) {
    if (!key_usable(key_arg, raw))
        return exit_usage;
    std::string key = to_stored(key_arg, raw), value = to_stored(value_arg, raw);
    if (key.size() + value.size() > PAIR_MAX) {
        complain("the pair holds {} bytes{}, over the limit of {}", key.size() + value.size(),
                 raw ? "" : " with the two closing zero bytes", int{PAIR_MAX});
        return exit_write;
    }
    Closer db{open_db(name, O_RDWR | O_CREAT)};
    if (db.db == nullptr)
        return exit_read;
    errno = 0;
    int done = dbm_store(db.db, as_datum(key), as_datum(value), insert ? DBM_INSERT : DBM_REPLACE);
    if (done == 1) {
        complain("key {} is already in '{}'", quoted(key, raw), name);
        return exit_no;
    }
    if (done < 0) {
        complain("cannot store the pair in '{}': {}", name, store_failure(db.db, name, key, errno));
        return exit_write;
    }
    return exit_ok;
}

int cmd_delete(const std::string &name, const std::string &key_arg, bool raw) {
    if (!key_usable(key_arg, raw))
        return exit_usage;
    Closer db{open_db(name, O_RDWR)};
    if (db.db == nullptr)
        return exit_read;
    std::string key = to_stored(key_arg, raw);
    errno = 0;
    if (dbm_delete(db.db, as_datum(key)) == 0)
        return exit_ok;
    if (errno != 0 && errno != EBADMSG) {
        complain("cannot delete from '{}': {}", name, reason(errno));
        return exit_write;
    }
    if (key_page_malformed(name, key, errno == EBADMSG))
        return exit_read;
    complain("no key {} in '{}'", quoted(key, raw), name);
    return exit_no;
}

int cmd_keys(const std::string &name, bool raw) {
    PairWalk walk;
    if (!walk.open(name))
        return exit_read;
    bool whole = walk.run("keys", true, [&](std::string_view key, std::string_view) {
        std::string line = shown(key, raw);
        line.push_back('\n');
        return put(line);
    });
    return finish_output(whole ? exit_ok : exit_read);
}

int cmd_dump(const std::string &name, bool print) {
    DumpForm form = print ? DumpForm::print : DumpForm::bytevalue;
    PairWalk walk;
    if (!walk.open(name))
        return exit_read;
    put(dump_header(form));
    bool whole = walk.run("dump", true, [&](std::string_view key, std::string_view value) {
        return put(dump_line(key, form)) && put(dump_line(value, form));
    });
    // A dump of a damaged database still ends properly, so that what could
    // be read can be loaded; the exit status says it is incomplete.
    put(dump_trailer);
    return finish_output(whole ? exit_ok : exit_read);
}

int cmd_load(const std::string &name, const std::string &file, bool insert, bool sync) {
    bool from_stdin = file.empty() || file == "-";
    FILE *in = from_stdin ? stdin : std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        complain("cannot open '{}': {}", file, reason(errno));
        return exit_read;
    }
    struct Input {
        FILE *f;
        bool owned;
        ~Input() {
            if (owned)
                std::fclose(f);
        }
    } input{in, !from_stdin};
    const std::string source = from_stdin ? std::string("standard input") : file;

    DumpReader reader(in);
    if (!reader.read_header()) {
        complain("{}: {}", source, reader.error());
        return reader.read_failed() ? exit_read : exit_input;
    }
    // A load that stops leaves no database where there was none: the
    // files its open made are removed again, unless the database is no
    // longer empty (another program stored into it meanwhile).
    bool new_db = !exists(name + ".dir") && !exists(name + ".pag");
    std::vector<std::string> made;
    for (const char *ext : {".dir", ".pag", ".lock", ".journal"})
        if (new_db && !exists(name + ext))
            made.push_back(name + ext);
    Closer db{open_db(name, O_RDWR | O_CREAT)};
    if (db.db == nullptr)
        return exit_read;
    auto stopped = [&](int status) {
        errno = 0;
        if (new_db && dbm_firstkey(db.db).dptr == nullptr && errno == 0) {
            dbm_close(db.db);
            db.db = nullptr;
            for (const std::string &path : made)
                ::unlink(path.c_str());
        }
        return status;
    };
    // The whole dump is one transaction: it lands whole or, when a line
    // is malformed or a pair cannot be stored, not at all. Committed
    // durably, it is whole or not there after a power cut too.
    if ((sync && dbm_set_sync(db.db, DBM_SYNC_COMMIT) < 0) || dbm_begin(db.db) < 0) {
        complain("cannot load into '{}': {}", name, reason(errno));
        return stopped(exit_write);
    }

    struct stat st;
    int64_t total = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    Progress progress("load", total);
    std::string key, value;
    int64_t key_line = 0;
    int64_t stored = 0;
    for (;;) {
        DumpReader::Result got = reader.next(key, value, key_line);
        if (got == DumpReader::end)
            break;
        if (got == DumpReader::failed) {
            dbm_abort(db.db);
            progress.finish();
            complain("{}: {}; nothing was loaded", source, reader.error());
            return stopped(reader.read_failed() ? exit_read : exit_input);
        }
        errno = 0;
        int result = dbm_store(db.db, as_datum(key), as_datum(value), insert ? DBM_INSERT : DBM_REPLACE);
        if (result == 0)
            stored++;
        if (result < 0) {
            int err = errno;
            std::string why = store_failure(db.db, name, key, err);
            dbm_abort(db.db);
            progress.finish();
            complain("{}: line {}: cannot store the pair in '{}': {}; nothing was loaded", source, key_line, name,
                     why);
            return stopped(exit_write);
        }
        progress.update(reader.bytes_read());
    }
    progress.finish();
    if (dbm_commit(db.db) < 0) {
        complain("cannot load into '{}': the commit failed: {}; nothing was loaded", name, reason(errno));
        return exit_write;
    }
    // A commit that stored nothing syncs nothing, but the database this
    // load may have made is to be on the disk too, names and all.
    if (sync && stored == 0 && dbm_sync(db.db) < 0) {
        complain("cannot load into '{}': the sync failed: {}", name, reason(errno));
        return exit_write;
    }
    return exit_ok;
}

int cmd_compact(const std::string &src, const std::string &dst, bool force, bool sync) {
    struct stat a, b;
    for (const char *ext : {".pag", ".dir"}) {
        if (::stat((src + ext).c_str(), &a) == 0 && ::stat((dst + ext).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino) {
            complain("'{}' and '{}' are the same database", src, dst);
            return exit_usage;
        }
    }
    PairWalk walk;
    if (!walk.open(src))
        return exit_read;
    if (!force && (exists(dst + ".pag") || exists(dst + ".dir"))) {
        complain("'{}' exists; --force overwrites it", dst);
        return exit_exists;
    }
    Closer out{open_db(dst, O_RDWR | O_CREAT | O_TRUNC)};
    if (out.db == nullptr)
        return exit_read;
    // The copy is one transaction: each page of it is written once.
    if (dbm_begin(out.db) < 0) {
        complain("cannot write '{}': {}", dst, reason(errno));
        return exit_write;
    }
    int64_t copied = 0;
    bool failed = false;
    bool whole = walk.run("compact", false, [&](std::string_view key, std::string_view value) {
        errno = 0;
        if (dbm_store(out.db, as_datum(key), as_datum(value), DBM_REPLACE) != 0) {
            complain("cannot store into '{}': {}", dst, store_failure(out.db, dst, key, errno));
            failed = true;
            return false;
        }
        copied++;
        return true;
    });
    if (!failed && dbm_commit(out.db) < 0) {
        complain("cannot write '{}': the commit failed: {}", dst, reason(errno));
        failed = true;
    }
    // The copy is reported made only once its files and their names are
    // on the disk; one whose bytes the disk refused is not trusted there.
    if (!failed && sync && dbm_sync(out.db) < 0) {
        complain("cannot write '{}': the sync failed: {}", dst, reason(errno));
        failed = true;
    }
    if (failed) {
        // What was written of the destination is no database anyone asked
        // for, and on a full disk it holds the space the user needs back.
        // A journal there is this commit's (opening DST cut removed any
        // other), left by writes in place that failed.
        dbm_close(out.db);
        out.db = nullptr;
        for (const char *ext : {".pag", ".dir", ".journal"})
            if (::unlink((dst + ext).c_str()) < 0 && errno != ENOENT)
                complain("cannot remove the partial '{}{}': {}", dst, ext, reason(errno));
        return exit_write;
    }
    auto sizes = [](const std::string &name) {
        struct stat d{}, p{};
        ::stat((name + ".dir").c_str(), &d);
        ::stat((name + ".pag").c_str(), &p);
        return fmt::format("{} bytes ({} in .dir, {} in .pag; {} on disk)", d.st_size + p.st_size, d.st_size,
                           p.st_size, (int64_t{d.st_blocks} + p.st_blocks) * 512);
    };
    fmt::print("before: {}\nafter:  {}\n{} copied, {} dropped\n", sizes(src), sizes(dst),
               count_of(copied, "pair", "pairs"), count_of(walk.skipped(), "unreachable copy", "unreachable copies"));
    return finish_output(whole ? exit_ok : exit_read);
}

#ifdef MORVOSDBM_WITH_REDIS
namespace {

// A stored item as the bytes of the hash: by the convention its closing
// zero byte is dropped and Tcl's text becomes standard UTF-8.
std::string item_to_hash(std::string_view item, bool raw, TclForm form) {
    return raw ? std::string(item) : tcl_to_utf8(from_stored(item, false), form);
}

// Bytes of the hash as a stored item: Tcl's text with its closing zero byte.
std::string hash_to_item(std::string_view bytes, bool raw, TclForm form) {
    if (raw)
        return std::string(bytes);
    std::string item = utf8_to_tcl(bytes, form);
    item.push_back('\0');
    return item;
}

int copy_to_hash(const std::string &src, const HashAddress &to, bool force, bool raw, TclForm form) {
    PairWalk walk;
    if (!walk.open(src))
        return exit_read;
    HashWriter writer;
    if (!writer.open(to, force)) {
        complain("{}", writer.error());
        return writer.exists() ? exit_exists : exit_read;
    }
    int64_t copied = 0;
    bool failed = false;
    bool whole = walk.run("copy", false, [&](std::string_view key, std::string_view value) {
        if (!writer.add(item_to_hash(key, raw, form), item_to_hash(value, raw, form))) {
            failed = true;
            return false;
        }
        copied++;
        return true;
    });
    if (!failed && !whole) {
        // A copy without the pairs of the pages skipped is not the
        // database: the hash stays as it was.
        writer.abort();
        complain("'{}' was not read whole; {} was left as it was", src, describe_hash(to));
        return exit_read;
    }
    if (failed || !writer.commit()) {
        complain("{}", writer.error());
        writer.abort();
        return writer.exists() ? exit_exists : exit_write;
    }
    fmt::print("{} copied into {}\n", count_of(copied, "pair", "pairs"), describe_hash(to));
    return finish_output(exit_ok);
}

// A name beside DST that no file holds: the copy into a new database is
// built there and moved into place once committed.
// A DST whose last part is too long for that and the engine's longest
// suffix (".journal") in one file name gets a short name in its folder.
std::string temporary_name(const std::string &dst) {
    std::random_device entropy;
    size_t slash = dst.rfind('/');
    size_t base = slash == std::string::npos ? dst.size() : dst.size() - slash - 1;
    for (;;) {
        uint64_t token = uint64_t{entropy()} << 32 ^ entropy();
        std::string tail = fmt::format(".morvosdbm-copy.{}.{:016x}", ::getpid(), token);
        std::string name = base + tail.size() + std::strlen(".journal") <= NAME_MAX
                               ? dst + tail
                               : dst.substr(0, slash == std::string::npos ? 0 : slash + 1) + tail;
        if (!exists(name + ".pag") && !exists(name + ".dir") && !exists(name + ".lock"))
            return name;
    }
}

// Moves the committed database TMP to DST, which must not exist: its
// .dir is linked to DST.dir, which fails when DST.dir exists (another copy
// or program made DST meanwhile), so that of two copies one takes DST
// whole and the other gets EEXIST. Then .pag follows, by rename.
int install_database(const std::string &tmp, const std::string &dst) {
    if (exists(dst + ".pag"))
        return EEXIST;
    if (::link((tmp + ".dir").c_str(), (dst + ".dir").c_str()) < 0)
        return errno;
    if (::rename((tmp + ".pag").c_str(), (dst + ".pag").c_str()) < 0) {
        int err = errno;
        ::unlink((dst + ".dir").c_str());
        return err;
    }
    for (const char *ext : {".dir", ".lock"})
        ::unlink((tmp + ext).c_str());
    return 0;
}

// Completes a commit of the closed database TMP that its journal still
// holds (the commit returned 0 but its writes in place failed): the
// journal goes by TMP's name, and no open of the database under the name
// it is moved to would find it. 0, or the errno of the failure.
int complete_left_commit(const std::string &tmp) {
    if (!exists(tmp + ".journal"))
        return 0;
    DBM *db = dbm_open(tmp.c_str(), O_RDWR | O_NOFOLLOW, 0644);
    if (db == nullptr)
        return errno;
    dbm_close(db);
    return exists(tmp + ".journal") ? EIO : 0;
}

int copy_from_hash(const HashAddress &from, const std::string &dst, bool force, bool raw, TclForm form, bool sync) {
    HashReader reader;
    if (!reader.open(from)) {
        complain("{}", reader.error());
        return exit_read;
    }
    bool existed = exists(dst + ".pag") || exists(dst + ".dir");
    if (!force && existed) {
        complain("'{}' exists; --force overwrites it", dst);
        return exit_exists;
    }
    // An existing destination (--force) gets the hash's pairs in place of
    // its own in one transaction: a copy that fails or is killed leaves
    // it as it was. A new one is built under a temporary name and moved
    // into place when whole, so that no other copy or program sees a part
    // of it, and a failed copy removes only files it made.
    std::string target = existed ? dst : temporary_name(dst);
    Closer out{open_db(target, O_RDWR | O_CREAT)};
    if (out.db == nullptr)
        return exit_read;
    auto remove_partial = [&] {
        dbm_abort(out.db);
        dbm_close(out.db);
        out.db = nullptr;
        if (existed)
            return;
        // A journal is there when the commit's writes in place failed.
        for (const char *ext : {".pag", ".dir", ".lock", ".journal"})
            if (::unlink((target + ext).c_str()) < 0 && errno != ENOENT)
                complain("cannot remove the partial '{}{}': {}", target, ext, std::strerror(errno));
    };
    // Over an existing database the commit is durable, so that a power
    // cut leaves it whole or as it was, never part of the hash's pairs.
    if ((sync && existed && dbm_set_sync(out.db, DBM_SYNC_COMMIT) < 0) || dbm_begin(out.db) < 0) {
        complain("cannot write '{}': {}", dst, reason(errno));
        remove_partial();
        return exit_write;
    }
    if (existed) {
        std::vector<std::string> old_keys;
        errno = 0;
        for (datum k = dbm_firstkey(out.db); k.dptr != nullptr; k = dbm_nextkey(out.db))
            old_keys.emplace_back(k.dptr, static_cast<size_t>(k.dsize));
        int err = errno;
        for (const std::string &k : old_keys) {
            errno = 0;
            if (err == 0 && dbm_delete(out.db, as_datum(k)) < 0 && errno != 0)
                err = errno;
        }
        if (err != 0) {
            complain("cannot replace the pairs of '{}': {}", dst, reason(err));
            remove_partial();
            return exit_write;
        }
    }
    // The keys made from fields that are not in the form this conversion
    // gives (so that two fields may give one key), with their field: the
    // scan may give a field twice, but two fields one key fail the copy.
    // A field in that form is the only one to give its key.
    std::map<std::string, std::string> unusual;
    Progress progress("copy", reader.size());
    std::vector<std::pair<std::string, std::string>> batch;
    int64_t seen = 0;
    for (bool done = false; !done;) {
        if (!reader.next(batch, done)) {
            progress.finish();
            complain("{}", reader.error());
            remove_partial();
            return exit_read;
        }
        for (const auto &[field, value] : batch) {
            std::string key = hash_to_item(field, raw, form), item = hash_to_item(value, raw, form);
            std::string why;
            bool usual = raw || item_to_hash(key, raw, form) == field;
            errno = 0;
            int stored = 0;
            if (key.empty())
                why = "with --raw a key holds at least one byte";
            else if (key.size() + item.size() > PAIR_MAX)
                why = fmt::format("it holds {} bytes, over the limit of {}", key.size() + item.size(), int{PAIR_MAX});
            else if ((stored = dbm_store(out.db, as_datum(key), as_datum(item), DBM_INSERT)) < 0)
                why = store_failure(out.db, dst, key, errno);
            if (why.empty() && !raw) {
                auto other = unusual.find(key);
                bool apart = other == unusual.end() ? (usual || stored == 0) : other->second == field;
                if (!apart) {
                    std::string first = other != unusual.end() ? other->second : item_to_hash(key, raw, form);
                    why = fmt::format("the fields '{}' and '{}' both become this key", escape(first), escape(field));
                } else if (!usual) {
                    unusual.emplace(key, field);
                }
            }
            // A field the scan gives again has the value it has now.
            if (why.empty() && stored == 1 && dbm_store(out.db, as_datum(key), as_datum(item), DBM_REPLACE) < 0)
                why = store_failure(out.db, dst, key, errno);
            if (!why.empty()) {
                progress.finish();
                complain("cannot store the pair of key {} into '{}': {}", quoted(key, raw), dst, why);
                remove_partial();
                return exit_write;
            }
        }
        seen += static_cast<int64_t>(batch.size());
        progress.update(seen);
    }
    progress.finish();
    int64_t pairs = 0;
    for (datum k = dbm_firstkey(out.db); k.dptr != nullptr; k = dbm_nextkey(out.db))
        pairs++;
    if (dbm_commit(out.db) < 0) {
        complain("cannot write '{}': the commit failed: {}", dst, reason(errno));
        remove_partial();
        return exit_write;
    }
    // The pairs reach the disk before the copy is reported done, and a
    // new database before it takes DST's name, so that no power cut
    // leaves DST naming files the disk does not hold whole.
    if (sync && dbm_sync(out.db) < 0) {
        int err = errno;
        remove_partial();
        if (existed)
            complain("cannot write '{}': the sync failed: {}; the hash's pairs are stored, but a power cut may "
                     "lose the names in its folder",
                     dst, reason(err));
        else
            complain("cannot write '{}': the sync failed: {}", dst, reason(err));
        return exit_write;
    }
    if (!existed) {
        dbm_close(out.db);
        out.db = nullptr;
        if (int err = complete_left_commit(target); err != 0) {
            for (const char *ext : {".pag", ".dir", ".lock", ".journal"})
                ::unlink((target + ext).c_str());
            complain("cannot write '{}': the commit could not be written into its files: {}", dst, reason(err));
            return exit_write;
        }
        if (int err = install_database(target, dst); err != 0) {
            for (const char *ext : {".pag", ".dir", ".lock"})
                ::unlink((target + ext).c_str());
            if (err == EEXIST) {
                complain("'{}' was made during the copy; --force overwrites it", dst);
                return exit_exists;
            }
            complain("cannot move the copy into '{}': {}", dst, reason(err));
            return exit_write;
        }
        // The names: DST's new ones and the temporary ones gone (one
        // folder holds both).
        if (sync && os_sync_folder_of(dst.c_str()) < 0) {
            complain("cannot sync the folder of '{}': {}; the copy is in place, but a power cut may lose it", dst,
                     reason(errno));
            return exit_write;
        }
    }
    fmt::print("{} copied from {}\n", count_of(pairs, "pair", "pairs"), describe_hash(from));
    return finish_output(exit_ok);
}

} // namespace
#endif

int cmd_copy(const std::string &src, const std::string &dst, bool force, bool raw, bool tcl9, bool sync) {
#ifdef MORVOSDBM_WITH_REDIS
    // A connection the server drops is a failed write (EPIPE) that the
    // copy reports and cleans up after, not a signal that ends it silently.
    ::signal(SIGPIPE, SIG_IGN);
    bool from_hash = names_redis_hash(src), to_hash = names_redis_hash(dst);
    if (from_hash == to_hash) {
        complain("{}", from_hash ? "copy takes one database and one Redis hash, not two hashes"
                                 : "copy takes one database and one Redis hash (redis:// or unix://); "
                                   "'morvosdbm compact' copies a database into a new one");
        return exit_usage;
    }
    HashAddress address;
    std::string why;
    // The URL may hold a password: it is never repeated.
    if (!parse_hash_url(from_hash ? src : dst, address, why)) {
        complain("the Redis URL of {} is malformed: {}", from_hash ? "SRC" : "DST", why);
        return exit_usage;
    }
    TclForm form = tcl9 ? TclForm::tcl9 : TclForm::tcl86;
    // Into Redis the server's own settings (appendfsync) say when a write
    // is on its disk; nothing of the tool's is to be synced.
    return from_hash ? copy_from_hash(address, dst, force, raw, form, sync)
                     : copy_to_hash(src, address, force, raw, form);
#else
    (void)src, (void)dst, (void)force, (void)raw, (void)tcl9, (void)sync;
    complain("this morvosdbm was built without hiredis: copy to and from Redis is not in it");
    return exit_usage;
#endif
}

namespace {

void print_check_text(const std::string &name, const Survey &s, const LockFileState &lock,
                      const JournalState &journal) {
    for (const Problem &problem : s.problems)
        fmt::print("{}\n", problem.message);
    if (int64_t unlisted = s.problem_count - static_cast<int64_t>(s.problems.size()); unlisted > 0)
        fmt::print("... and {} more {} not listed\n", unlisted, unlisted == 1 ? "problem" : "problems");
    std::string pages = count_of(s.pages, "page", "pages");
    if (s.problem_count == 0)
        fmt::print("{}: clean: {} on {}, {} set\n", name, count_of(s.pairs, "pair", "pairs"), pages,
                   count_of(s.bits_set, "directory bit", "directory bits"));
    else
        fmt::print("{}: {}: {}, {}, {} twice on a page; {} reachable on {}\n", name,
                   count_of(s.problem_count, "problem", "problems"),
                   count_of(s.malformed, "malformed page", "malformed pages"),
                   count_of(s.unreachable, "unreachable copy", "unreachable copies"),
                   count_of(s.shadowed, "key", "keys"), count_of(s.pairs, "pair", "pairs"), pages);
    // Until an unfinished commit is completed the copies may be its own.
    if (s.unreachable + s.shadowed > 0 && !journal.problem)
        fmt::print("{}: 'morvosdbm compact' copies the reachable pairs into a new database without the copies\n",
                   name);
    if (std::string_view(lock.state) == "missing" && !lock.unprotected)
        fmt::print("{}\n", lock.message);
    if (!journal.problem && !journal.message.empty())
        fmt::print("{}\n", journal.message);
}

json lock_file_json(const LockFileState &lock) {
    return {{"state", lock.state}, {"message", lock.message.empty() ? json(nullptr) : json(lock.message)}};
}

json journal_json(const JournalState &journal) {
    return {{"state", journal.state},
            {"bytes", journal.bytes},
            {"page_images", journal.pages},
            {"directory_block_images", journal.dir_blocks},
            {"message", journal.message.empty() ? json(nullptr) : json(journal.message)}};
}

// Every problem has a kind, a page and a key (null where they do not
// apply), so that a script can read them without looking at the kind;
// the directory's kinds add their bit, an unreachable copy the page its
// lookup reads.
void print_check_json(const std::string &name, const Survey &s, bool raw, const LockFileState &lock,
                      const JournalState &journal) {
    json problems = json::array();
    for (const Problem &problem : s.problems) {
        json item = {{"kind", problem.kind},
                     {"page", problem.page >= 0 ? json(problem.page) : json(nullptr)},
                     {"key", problem.has_key ? json(described(problem.key, raw)) : json(nullptr)}};
        if (problem.bit >= 0)
            item["bit"] = problem.bit;
        if (problem.lookup_page >= 0) {
            item["lookup_page"] = problem.lookup_page;
            item["lookup_page_holds_key"] = problem.lookup_page_holds_key;
        }
        item["message"] = problem.message;
        problems.push_back(std::move(item));
    }
    print_json({{"database", escape(name)},
                {"clean", s.problem_count == 0},
                {"problems", problems},
                {"lock_file", lock_file_json(lock)},
                {"journal", journal_json(journal)},
                {"summary",
                 {{"problems", s.problem_count},
                  {"problems_not_listed", s.problem_count - static_cast<int64_t>(s.problems.size())},
                  {"malformed_pages", s.malformed},
                  {"unreachable_copies", s.unreachable},
                  {"keys_twice", s.shadowed},
                  {"pairs", s.pairs},
                  {"pages", s.pages},
                  {"directory_bits", s.bits_set}}}});
}

} // namespace

int cmd_check(const std::string &name, bool json, bool raw) {
    Survey s;
    std::string error;
    LockFileState lock = inspect_lock_file(name); // before the survey's open makes a missing one
    if (!survey_database(name, [raw](std::string_view key) { return quoted(key, raw); }, s, error)) {
        complain("cannot check '{}': {}", name, error);
        return exit_read;
    }
    inspect_lock_file_again(name, lock);
    // Handles that cannot take the lock work unprotected: a problem.
    if (lock.unprotected)
        add_problem(s, {.kind = "lock_file", .message = lock.message});
    // After the survey: its open does not complete a commit (it only
    // reads), so what the journal was before is what it is now.
    JournalState journal = inspect_journal(name);
    if (journal.problem)
        add_problem(s, {.kind = "journal", .message = journal.message});
    json ? print_check_json(name, s, raw, lock, journal) : print_check_text(name, s, lock, journal);
    return finish_output(s.problem_count == 0 ? exit_ok : exit_no);
}

namespace {

std::string bar(int64_t count, int64_t most) {
    constexpr int width = 40;
    int64_t n = most > 0 ? (count * width + most - 1) / most : 0;
    return std::string(static_cast<size_t>(n), '#');
}

void print_stats_text(const std::string &name, const Survey &s, bool raw, const LockFileState &lock,
                      const JournalState &journal) {
    fmt::print("database      {}\n", name);
    fmt::print("pairs         {}", s.pairs);
    if (s.unreachable + s.shadowed > 0)
        fmt::print(" (and {})", count_of(s.unreachable + s.shadowed, "unreachable copy", "unreachable copies"));
    fmt::print("\npages         {}: {} used, {} empty, {} holes, {} malformed\n", s.pages, s.used, s.empty, s.holes,
               s.malformed);
    fmt::print("files         {}.dir {} bytes ({} on disk), {}.pag {} bytes ({} on disk)\n", name, s.dir_size,
               s.dir_allocated, name, s.pag_size, s.pag_allocated);
    fmt::print("lock file     {}\n", lock.message.empty() ? name + ".lock: usable" : lock.message);
    fmt::print("journal       {}\n", journal.message.empty() ? "none" : journal.message);
    fmt::print("directory     {} bits set, {} leaves\n", s.bits_set, s.leaves);
    if (s.largest_page >= 0)
        fmt::print("largest pair  {} bytes (key {}, value {}) on page {}: key {}\n", s.largest_key + s.largest_value,
                   s.largest_key, s.largest_value, s.largest_page, quoted(s.largest_key_bytes, raw));
    int64_t most = *std::max_element(s.fill.begin(), s.fill.end());
    fmt::print("page fill     (pages on disk by bytes used)\n");
    for (size_t i = 0; i < s.fill.size(); i++)
        fmt::print("  {:3}-{:3}%  {:8}  {}\n", i * 10, i * 10 + 10, s.fill[i], bar(s.fill[i], most));
    most = *std::max_element(s.depth.begin(), s.depth.end());
    fmt::print("leaf depth    (directory leaves by depth)\n");
    for (size_t k = 0; k < s.depth.size(); k++)
        if (s.depth[k] > 0)
            fmt::print("  {:9}  {:8}  {}\n", k, s.depth[k], bar(s.depth[k], most));
}

void print_stats_json(const std::string &name, const Survey &s, bool raw, const LockFileState &lock,
                      const JournalState &journal) {
    json fill = json::array(), depth = json::array();
    for (size_t i = 0; i < s.fill.size(); i++)
        fill.push_back({{"from", i * 10}, {"to", i * 10 + 10}, {"pages", s.fill[i]}});
    for (size_t k = 0; k < s.depth.size(); k++)
        if (s.depth[k] > 0)
            depth.push_back({{"depth", k}, {"leaves", s.depth[k]}});
    json largest = nullptr;
    if (s.largest_page >= 0)
        largest = {{"bytes", s.largest_key + s.largest_value},
                   {"key_bytes", s.largest_key},
                   {"value_bytes", s.largest_value},
                   {"page", s.largest_page},
                   {"key", described(s.largest_key_bytes, raw)}};
    print_json({{"database", escape(name)},
                {"pairs", s.pairs},
                {"unreachable_copies", s.unreachable + s.shadowed},
                {"pages",
                 {{"total", s.pages}, {"used", s.used}, {"empty", s.empty}, {"holes", s.holes},
                  {"malformed", s.malformed}}},
                {"files",
                 {{"dir_bytes", s.dir_size},
                  {"pag_bytes", s.pag_size},
                  {"dir_on_disk", s.dir_allocated},
                  {"pag_on_disk", s.pag_allocated}}},
                {"lock_file", lock_file_json(lock)},
                {"journal", journal_json(journal)},
                {"directory", {{"bits_set", s.bits_set}, {"leaves", s.leaves}}},
                {"fill", fill},
                {"depth", depth},
                {"largest_pair", largest}});
}

} // namespace

int cmd_stats(const std::string &name, bool json, bool raw) {
    Survey s;
    std::string error;
    LockFileState lock = inspect_lock_file(name); // before the survey's open makes a missing one
    if (!survey_database(name, [raw](std::string_view key) { return quoted(key, raw); }, s, error)) {
        complain("cannot read '{}': {}", name, error);
        return exit_read;
    }
    inspect_lock_file_again(name, lock);
    JournalState journal = inspect_journal(name);
    json ? print_stats_json(name, s, raw, lock, journal) : print_stats_text(name, s, raw, lock, journal);
    return finish_output(exit_ok);
}

} // namespace tool
