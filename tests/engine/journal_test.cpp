// The journal of a commit as the engine writes and reads it: a failed
// write leaves no record head without its image; a block the format cannot
// reach, or something other than a regular file in the journal's place,
// is never applied and hangs nothing; an open that completes a journal
// after its lock file was made anew shows readers an odd count while it
// writes; a page that fails to spill leaves the transaction as it was;
// and a commit that fails leaves no journal behind.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "checksum.h"
#include "in_child.h"
#include "journal.h"
#include "os_io.h"
#include "sdbm.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Page 0 of a database holding PAIRS, as the engine wrote it.
std::string page_holding(const TempDir &dir, const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::string name = dir.db("model");
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    for (const auto &[k, v] : pairs)
        dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE);
    dbm_close(db);
    return read_file(name + ".pag").substr(0, PAGE_SIZE);
}

const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// The database NAME holding {a}, with a committed journal (change count 7)
// whose page 0 holds {a, b}, as a commit killed while it wrote leaves it,
// and a lock file whose count names it.
void leave_pending_journal(const TempDir &dir, const std::string &name) {
    std::string page = page_holding(dir, {{"a", "1"}, {"b", "2"}});
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_store(db, as_datum(std::string("a")), as_datum(std::string("1")), DBM_REPLACE), 0);
    JournalWriter journal;
    ASSERT_EQ(journal_start(&journal, (name + ".journal").c_str(), db->pag_fd, db->dir_fd, false, PAGE_SIZE, -1), 0);
    ASSERT_GE(journal_add(&journal, JOURNAL_PAGE, 0, bytes_of(page), PAGE_SIZE), 0);
    ASSERT_EQ(journal_commit(&journal, 7), 0);
    journal_writer_close(&journal);
    dbm_close(db);
    write_file(name + ".lock", std::string("\x07\0\0\0", 4));
}

JournalSummary summary_of(const std::string &path) {
    JournalSummary summary{};
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(journal_inspect(fd, &summary), 0);
    close(fd);
    return summary;
}

TEST(Journal, AFailedWriteLeavesNoHeadWithoutItsImage) {
    TempDir dir;
    std::string path = dir.db() + ".journal";
    int pag = open((dir.db() + ".pag").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(pag, 0);
    std::string page(PAGE_SIZE, '\0');
    JournalWriter journal;
    ASSERT_EQ(journal_start(&journal, path.c_str(), pag, pag, false, 0, -1), 0);
    uint64_t added = 0;
    {
        // The first write of the journal (its first full buffer) fails.
        SysCallSpy spy;
        bool failed = false;
        spy.fail_if = [&](long, const SysCall &c) {
            if (c.kind != SysCall::Pwrite || failed)
                return 0;
            failed = true;
            return ENOSPC;
        };
        for (int i = 0; i < 2000; i++)
            if (journal_add(&journal, JOURNAL_PAGE, static_cast<uint32_t>(i), bytes_of(page), PAGE_SIZE) >= 0)
                added++;
        EXPECT_TRUE(failed);
    }
    EXPECT_EQ(added, 1999u) << "one add meets the failed write";
    ASSERT_EQ(journal_commit(&journal, 3), 0);
    journal_writer_close(&journal);
    close(pag);
    JournalSummary s = summary_of(path);
    EXPECT_TRUE(s.committed);
    EXPECT_EQ(s.pages, added);
}

TEST(Journal, ABlockTheFormatCannotReachIsNeverWritten) {
    struct Case {
        const char *what;
        JournalKind kind;
        uint32_t number;
        uint32_t length;
    } cases[] = {
        {"a page past page INT32_MAX", JOURNAL_PAGE, 0xFFFFFFF0u, PAGE_SIZE},
        {"a directory block past the deepest bit", JOURNAL_DIR_BLOCK, 0x10000u, DIR_BLOCK_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        leave_pending_journal(dir, name);
        if (HasFatalFailure())
            return;
        // Rewrite the journal with the unreachable block before page 0.
        int pag = open((name + ".pag").c_str(), O_RDONLY);
        std::string page = read_file(name + ".pag");
        std::string block(c.length, '\xff');
        JournalWriter journal;
        ASSERT_EQ(journal_start(&journal, (name + ".journal").c_str(), pag, pag, false, PAGE_SIZE, -1), 0);
        ASSERT_GE(journal_add(&journal, c.kind, c.number, bytes_of(block), c.length), 0);
        ASSERT_EQ(journal_commit(&journal, 7), 0);
        journal_writer_close(&journal);
        close(pag);
        EXPECT_FALSE(summary_of(name + ".journal").committed);
        int64_t pag_size = file_size(name + ".pag"), dir_size = file_size(name + ".dir");
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        dbm_close(db);
        EXPECT_EQ(file_size(name + ".pag"), pag_size);
        EXPECT_EQ(file_size(name + ".dir"), dir_size);
    }
}

TEST(Journal, AFifoInItsPlaceHangsNothing) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    dbm_close(db);
    ASSERT_EQ(unlink((name + ".lock").c_str()), 0); // the opens then look for a journal
    ASSERT_EQ(mkfifo((name + ".journal").c_str(), 0644), 0);
    pid_t child = start_child([&] {
        alarm(10);
        DBM *ro = dbm_open(name.c_str(), O_RDONLY, 0);
        DBM *rw = dbm_open(name.c_str(), O_RDWR, 0);
        if (ro == nullptr || rw == nullptr)
            _exit(2);
        std::string k = "k";
        if (dbm_begin(rw) < 0 || dbm_store(rw, as_datum(k), as_datum(k), DBM_REPLACE) < 0)
            _exit(3);
        errno = 0;
        if (dbm_commit(rw) == 0 || errno != EPERM)
            _exit(4); // a commit refuses to journal into a FIFO
        _exit(0);
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(wait_for_child(child, 20, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A lock file made anew while a whole commit waits in the journal starts
// with the commit's odd count: every handle opened from then on sees the
// commit as unfinished, so none writes before it is completed, even one
// that did not make the lock file (whose store would otherwise be
// overwritten by the completion).
TEST(Journal, ALockFileMadeAnewShowsTheUnfinishedCommit) {
    TempDir dir;
    std::string name = dir.db();
    leave_pending_journal(dir, name);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(unlink((name + ".lock").c_str()), 0);
    DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0); // makes the lock file
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(read_file(name + ".lock").substr(0, 4), std::string("\x07\0\0\0", 4));
    errno = 0;
    EXPECT_EQ(dbm_fetch(reader, as_datum(std::string("a"))).dptr, nullptr);
    EXPECT_EQ(errno, EUCLEAN);
    DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(writer, nullptr);
    std::string c = "c";
    ASSERT_EQ(dbm_store(writer, as_datum(c), as_datum(c), DBM_REPLACE), 0);
    for (std::string k : {"a", "b", "c"}) {
        EXPECT_NE(dbm_fetch(writer, as_datum(k)).dptr, nullptr) << k;
        EXPECT_NE(dbm_fetch(reader, as_datum(k)).dptr, nullptr) << k;
    }
    dbm_close(writer);
    dbm_close(reader);
}

// A journal whose bytes are not those its checksum was made from is never
// applied: one wrong byte of a page image, or of the stored checksum,
// leaves the files as they were before the commit.
TEST(Journal, OneWrongByteKeepsTheJournalFromBeingApplied) {
    struct Damage {
        const char *what;
        int64_t at; // from the journal's start; negative: from its end
    };
    // Page 0's image follows the header and its record's head; the top of
    // the page holds key a, value 1, key b, value 2 from its end down.
    const int64_t image = JOURNAL_HEADER_SIZE + JOURNAL_HEAD_SIZE;
    const Damage damages[] = {
        {"b's value in the page image", image + PAGE_SIZE - 4},
        {"the index of the page image", image + 1},
        {"the stored checksum", -1},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        TempDir dir;
        std::string name = dir.db();
        leave_pending_journal(dir, name);
        if (HasFatalFailure())
            return;
        std::string pag_before = read_file(name + ".pag");
        std::string journal = read_file(name + ".journal");
        size_t at = static_cast<size_t>(d.at >= 0 ? d.at : static_cast<int64_t>(journal.size()) + d.at);
        ASSERT_LT(at, journal.size());
        journal[at] = static_cast<char>(journal[at] ^ 0x01);
        write_file(name + ".journal", journal);
        EXPECT_FALSE(summary_of(name + ".journal").committed);

        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr) << strerror(errno);
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(std::string("a")))), "1");
        EXPECT_EQ(dbm_fetch(db, as_datum(std::string("b"))).dptr, nullptr) << "the damaged journal was applied";
        dbm_close(db);
        EXPECT_TRUE(read_file(name + ".pag") == pag_before) << "the page file changed";
    }
}

void put_le(std::string *out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out->push_back(static_cast<char>(value >> (8 * i)));
}

// A journal of the one-commit format an older engine wrote (a 32-byte
// header of version 1, no state word), left by a commit killed while it
// wrote in place, is completed by the next open, as it was before.
TEST(Journal, AJournalOfTheOneCommitFormatIsStillCompleted) {
    TempDir dir;
    std::string name = dir.db();
    std::string page = page_holding(dir, {{"a", "1"}, {"b", "2"}});
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_store(db, as_datum(std::string("a")), as_datum(std::string("1")), DBM_REPLACE), 0);
    dbm_close(db);
    std::string journal = "MORVOJNL";
    put_le(&journal, 1, 4);          // version
    put_le(&journal, PAGE_SIZE, 4);
    put_le(&journal, 4096, 4);       // directory block size
    put_le(&journal, 0, 4);          // salt
    put_le(&journal, PAGE_SIZE, 8);  // size of N.pag at the begin
    put_le(&journal, JOURNAL_PAGE, 4);
    put_le(&journal, 0, 4);
    put_le(&journal, PAGE_SIZE, 4);
    put_le(&journal, 0, 4);
    journal += page;
    put_le(&journal, JOURNAL_COMMIT, 4);
    put_le(&journal, 7, 4);          // change count
    put_le(&journal, 16, 4);
    put_le(&journal, 0, 4);
    put_le(&journal, 1, 8);          // records before it
    put_le(&journal, 0, 4);
    put_le(&journal, crc32c_extend(0, bytes_of(journal), journal.size()), 4);
    write_file(name + ".journal", journal);
    write_file(name + ".lock", std::string("\x07\0\0\0", 4));
    EXPECT_TRUE(summary_of(name + ".journal").committed);

    db = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr) << strerror(errno);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(std::string("b")))), "2") << "the old journal's commit was lost";
    dbm_close(db);
    EXPECT_FALSE(std::filesystem::exists(name + ".journal"));
}

// The lock file's count as a reader of N.lock would see it, read at every
// write to another file.
std::string lock_path;
std::vector<uint32_t> counts_seen;

ssize_t noting_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    int lock = open(lock_path.c_str(), O_RDONLY);
    unsigned char bytes[4] = {};
    if (lock >= 0 && pread(lock, bytes, 4, 0) == 4)
        counts_seen.push_back(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24);
    if (lock >= 0)
        close(lock);
    return os_real_calls.pwrite(fd, buf, count, offset);
}

TEST(Journal, CompletedWithANewLockFileUnderAnOddCount) {
    TempDir dir;
    std::string name = dir.db();
    leave_pending_journal(dir, name);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(unlink((name + ".lock").c_str()), 0);
    lock_path = name + ".lock";
    counts_seen.clear();
    os_calls.pwrite = noting_pwrite;
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    os_calls = os_real_calls;
    ASSERT_NE(db, nullptr);
    EXPECT_NE(dbm_fetch(db, as_datum(std::string("b"))).dptr, nullptr) << "the commit was completed";
    dbm_close(db);
    EXPECT_FALSE(std::filesystem::exists(name + ".journal"));
    // The page's write saw the count odd (before it was made even again).
    bool odd_seen = false;
    for (uint32_t c : counts_seen)
        odd_seen = odd_seen || c % 2 != 0;
    EXPECT_TRUE(odd_seen) << "a reader opening meanwhile would read the page half done";
    uint32_t last = 0;
    int fd = open(lock_path.c_str(), O_RDONLY);
    unsigned char bytes[4] = {};
    ASSERT_EQ(pread(fd, bytes, 4, 0), 4);
    close(fd);
    last = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    EXPECT_EQ(last % 2, 0u) << "even once completed";
}


// The keys a scan of DB returns; a failed step is reported.
std::set<std::string> scanned_keys(DBM *db) {
    std::set<std::string> keys;
    errno = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        keys.insert(as_string(k));
    EXPECT_EQ(errno, 0) << "a scan step failed: " << strerror(errno);
    return keys;
}

// A store inside a transaction whose pages go to the journal at once
// (transaction memory 0) meets a failure as the new page's image goes
// there: the journal cannot be made, or its buffer cannot be written out.
// The transaction then reads, scans and commits as if that store had not
// been made: no entry for the page is left without its image (which every
// later read of the page would look for at offset -1, and the commit
// would fail to write in place, leaving its journal).
TEST(Journal, APageThatFailsToSpillLeavesTheTransactionAsItWas) {
    struct Case {
        const char *what;
        bool replaces_first; // fill the journal's buffer with rewrites of page 0
        SysCall::Kind failing;
    } cases[] = {
        {"the journal cannot be made", false, SysCall::Open},
        {"the journal's buffer cannot be written out", true, SysCall::Pwrite},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        std::set<std::string> keys;
        std::string value(80, 'v');
        for (int i = 0; i < 10; i++) { // 10 x 86 bytes: page 0 nearly full
            std::string k = "pair-" + std::to_string(i);
            ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(value), DBM_INSERT), 0);
            keys.insert(k);
        }
        ASSERT_EQ(dbm_set_transaction_memory(db, 0), 0);
        ASSERT_EQ(dbm_begin(db), 0);
        std::string replaced = "pair-0", last_value = value;
        {
            SysCallSpy spy;
            spy.fail_if = [&](long, const SysCall &call) {
                bool journal_call = call.kind == SysCall::Open ||
                                    (call.kind == SysCall::Pwrite && call.fd != db->pag_fd && call.fd != db->dir_fd);
                return call.kind == c.failing && journal_call ? ENOSPC : 0;
            };
            if (c.replaces_first) {
                // Rewrites of page 0 until the buffer is full and its write
                // fails: those that fit stay.
                int stored = 0;
                for (; stored < 5000; stored++) {
                    std::string v(80, static_cast<char>('a' + stored % 26));
                    if (dbm_store(db, as_datum(replaced), as_datum(v), DBM_REPLACE) < 0)
                        break;
                    last_value = v;
                }
                ASSERT_LT(stored, 5000) << "the journal's buffer never filled";
                ASSERT_GT(stored, 0);
            }
            // A pair page 0 has no room for: the split's new page is the
            // first write of the store, and fails.
            std::string big = "big", big_value(400, 'B');
            errno = 0;
            EXPECT_EQ(dbm_store(db, as_datum(big), as_datum(big_value), DBM_INSERT), -1);
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(std::string("pair-1")))), value);
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(replaced))), last_value);
        EXPECT_EQ(scanned_keys(db), keys);
        std::string after = "after";
        EXPECT_EQ(dbm_store(db, as_datum(after), as_datum(after), DBM_INSERT), 0);
        keys.insert(after);
        EXPECT_EQ(dbm_commit(db), 0);
        EXPECT_FALSE(std::filesystem::exists(name + ".journal")) << "the commit was not written in place";
        dbm_close(db);
        db = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(scanned_keys(db), keys);
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(replaced))), last_value);
        dbm_close(db);
    }
}

// A commit that fails as its journal is made (whichever status read
// around the journal's open fails) leaves no journal file behind.
TEST(Journal, ACommitThatFailsAsItsJournalIsMadeLeavesNone) {
    bool failed_once = false;
    for (int failing = 1; failing <= 4; failing++) {
        SCOPED_TRACE("status read " + std::to_string(failing) + " of the commit fails");
        TempDir dir;
        std::string name = dir.db();
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        std::string k = "k", v = "v";
        ASSERT_EQ(dbm_begin(db), 0);
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
        int result;
        {
            SysCallSpy spy;
            int fstats = 0;
            spy.fail_if = [&](long, const SysCall &call) {
                return call.kind == SysCall::Fstat && ++fstats == failing ? EIO : 0;
            };
            result = dbm_commit(db);
        }
        if (result < 0) {
            failed_once = true;
            EXPECT_FALSE(std::filesystem::exists(name + ".journal"));
            EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
        }
        dbm_close(db);
    }
    EXPECT_TRUE(failed_once);
}

} // namespace
