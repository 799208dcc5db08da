// Lookups that search the page where it lies, and the summary of pages a
// handle keeps: the same answers as reading the whole page, whatever other
// handles and processes change meanwhile.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dbm_internal.h"
#include "hash.h"
#include "in_child.h"
#include "os_io.h"
#include "page_summary.h"
#include "pair.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// page_search against page_is_valid and page_get_value, on valid pages and
// on pages with a few index bytes changed: the same answer for every key,
// and every offset it gives inside the page.
TEST(PageSearch, AgreesWithValidationAndGetOnDamagedPages) {
    std::mt19937 gen(20240601);
    for (int round = 0; round < 3000; round++) {
        unsigned char page[PAGE_SIZE] = {};
        std::vector<std::string> keys;
        int pairs = static_cast<int>(gen() % 12);
        for (int j = 0; j < pairs; j++) {
            std::string k = "k" + std::to_string(gen() % 1000);
            std::string v(gen() % 70, static_cast<char>('a' + j));
            if (!page_fits(page, static_cast<int>(k.size() + v.size())))
                break;
            page_put_pair(page, as_datum(k), as_datum(v));
            keys.push_back(k);
        }
        keys.push_back("absent");
        // Most rounds damage the index: a byte of the count or of an
        // offset, so that some pages fail after the key looked for.
        int damage = static_cast<int>(gen() % 3);
        int index_bytes = 2 * (entry(page, 0) + 1);
        for (int d = 0; d < damage; d++)
            page[gen() % static_cast<unsigned>(index_bytes + 2)] = static_cast<unsigned char>(gen());
        bool valid = page_is_valid(page);
        for (const std::string &k : keys) {
            int at = -1, size = -1;
            PageIndex index;
            PageSearch got = page_search(page, k.data(), static_cast<int>(k.size()), &at, &size, &index);
            SCOPED_TRACE("round " + std::to_string(round) + " key " + k);
            if (!valid) {
                ASSERT_EQ(got, PageSearch::malformed);
                continue;
            }
            datum want = page_get_value(page, as_datum(k));
            ASSERT_EQ(got == PageSearch::found, want.dptr != nullptr);
            if (want.dptr != nullptr) {
                ASSERT_EQ(reinterpret_cast<unsigned char *>(want.dptr), page + at);
                ASSERT_EQ(want.dsize, size);
            }
            ASSERT_EQ(index.pairs, entry(page, 0) / 2);
            for (int j = 0; j < index.pairs; j++) {
                ASSERT_EQ(index.key_at[j], entry(page, 2 * j + 1));
                ASSERT_EQ(index.value_at[j], entry(page, 2 * j + 2));
            }
        }
    }
}

// Every slot lies within one cache line, whatever address the allocator
// gives, as the type's alignment promises the compiler.
TEST(PageSummary, SlotsStartOnACacheLine) {
    for (uint32_t limit : {64u, 1024u, 1u << 16}) {
        dbm_page_summary *summary = summary_new(limit);
        ASSERT_NE(summary, nullptr);
        for (int64_t pages : {1, 100, 5000, 70000}) {
            ASSERT_TRUE(summary_fit(summary, pages));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(summary->slots) % alignof(SummarySlot), 0u)
                << limit << " slots at most, " << pages << " pages";
        }
        summary_free(summary);
    }
}

// A slot of one generation is not current again when the generations
// wrap round: the summary then starts on fresh slots, on a cache line.
TEST(PageSummary, WrappedGenerationsBringNoOldSlotBack) {
    unsigned char page[PAGE_SIZE] = {};
    std::string k = "key", v = "value";
    page_put_pair(page, as_datum(k), as_datum(v));
    PageIndex index;
    ASSERT_NE(page_search(page, nullptr, 0, nullptr, nullptr, &index), PageSearch::malformed);
    dbm_page_summary *summary = summary_new(64);
    ASSERT_NE(summary, nullptr);
    ASSERT_TRUE(summary_fit(summary, 64));
    summary_put(summary, 5, page, index);
    ASSERT_NE(summary_find(summary, 5), nullptr);
    uint32_t first = summary->generation;
    do {
        summary_clear(summary);
        ASSERT_EQ(summary_find(summary, 5), nullptr) << "generation " << summary->generation;
    } while (summary->generation != first);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(summary->slots) % alignof(SummarySlot), 0u);
    summary_put(summary, 5, page, index);
    EXPECT_NE(summary_find(summary, 5), nullptr);
    summary_free(summary);
}

TEST(PageSearch, MalformedAfterTheKeyIsStillMalformed) {
    unsigned char page[PAGE_SIZE] = {};
    std::string a = "first", b = "second", v = "value";
    page_put_pair(page, as_datum(a), as_datum(v));
    page_put_pair(page, as_datum(b), as_datum(v));
    set_entry(page, 4, 2000); // the second value lies beyond the page
    int at, size;
    EXPECT_EQ(page_search(page, a.data(), static_cast<int>(a.size()), &at, &size, nullptr),
              PageSearch::malformed);
}

class LookupTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string name = dir.db();

    DBM *open_rw() { return dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644); }

    static std::string fetch(DBM *db, const std::string &k) {
        errno = 0;
        datum v = dbm_fetch(db, as_datum(k));
        EXPECT_EQ(errno, 0) << k;
        return v.dptr == nullptr ? "<absent>" : as_string(v);
    }
    static void store(DBM *db, const std::string &k, const std::string &v) {
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0) << k;
    }
    static void remove(DBM *db, const std::string &k) { ASSERT_EQ(dbm_delete(db, as_datum(k)), 0) << k; }
};

// Keys of four bytes with values of eight, all on page 0: replacing the
// last pair by another of the same sizes leaves the page's index as it was.
const std::vector<std::string> page_keys = {"k000", "k001", "k002", "k003"};

// A change made to page 0 by someone other than the reader, after the
// reader's lookups summarized it.
struct StaleCase {
    const char *what;
    void (*change)(DBM *writer);
    std::map<std::string, std::string> after; // keys whose answer changes
};

void same_layout_other_key(DBM *w) {
    ASSERT_EQ(dbm_delete(w, as_datum(page_keys[3])), 0);
    std::string k = "x003", v = "vvvvvvvv";
    ASSERT_EQ(dbm_store(w, as_datum(k), as_datum(v), DBM_REPLACE), 0);
}
void same_layout_other_value(DBM *w) {
    std::string k = page_keys[1], v = "VVVVVVVV";
    ASSERT_EQ(dbm_store(w, as_datum(k), as_datum(v), DBM_REPLACE), 0);
}
void new_key_on_page(DBM *w) {
    std::string k = "new1", v = "12345";
    ASSERT_EQ(dbm_store(w, as_datum(k), as_datum(v), DBM_REPLACE), 0);
}
void key_deleted(DBM *w) { ASSERT_EQ(dbm_delete(w, as_datum(page_keys[0])), 0); }
void page_split(DBM *w) {
    // Enough pairs to split page 0: keys move to page 1.
    for (int i = 0; i < 40; i++) {
        std::string k = "split" + std::to_string(i), v(40, 's');
        ASSERT_EQ(dbm_store(w, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    }
}

const StaleCase stale_cases[] = {
    {"same layout, another key", same_layout_other_key, {{"k003", "<absent>"}, {"x003", "vvvvvvvv"}}},
    {"same layout, another value", same_layout_other_value, {{"k001", "VVVVVVVV"}}},
    {"a new key on the page", new_key_on_page, {{"new1", "12345"}}},
    {"a key deleted", key_deleted, {{"k000", "<absent>"}}},
    {"the page split", page_split, {{"split0", std::string(40, 's')}, {"split39", std::string(40, 's')}}},
};

// Fills page 0 and makes READER summarize it: a lookup of every key and
// of keys that are absent.
void fill_and_summarize(DBM *writer, DBM *reader, std::map<std::string, std::string> &model) {
    for (const std::string &k : page_keys) {
        model[k] = "v" + k.substr(1) + "xxxx";
        ASSERT_EQ(dbm_store(writer, as_datum(k), as_datum(model[k]), DBM_REPLACE), 0);
    }
    for (int pass = 0; pass < 2; pass++)
        for (std::string k : {"k000", "k001", "k002", "k003", "x003", "new1", "split0", "nope"}) {
            datum v = dbm_fetch(reader, as_datum(k));
            ASSERT_EQ(v.dptr == nullptr, model.count(k) == 0) << k;
        }
}

// Looks up first the keys whose answer the change made different (a lookup
// of another key could read the page and so mend a stale summary), then
// every key of MODEL.
void check_answers(DBM *db, const std::map<std::string, std::string> &model, const StaleCase &c) {
    std::map<std::string, std::string> want = model;
    for (const auto &[k, v] : c.after)
        want[k] = v;
    auto check = [&](const std::string &k) {
        errno = 0;
        datum got = dbm_fetch(db, as_datum(k));
        EXPECT_EQ(errno, 0) << k;
        EXPECT_EQ(got.dptr == nullptr ? "<absent>" : as_string(got), want[k]) << k;
    };
    for (const auto &changed : c.after)
        check(changed.first);
    for (const auto &pair : want)
        check(pair.first);
}

TEST_F(LookupTest, StaleSummaryNeverAnswersAfterAnotherHandlesChange) {
    for (const StaleCase &c : stale_cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(name + ".pag");
        std::filesystem::remove(name + ".dir");
        DBM *reader = open_rw();
        DBM *writer = open_rw();
        ASSERT_NE(reader, nullptr);
        ASSERT_NE(writer, nullptr);
        std::map<std::string, std::string> model;
        fill_and_summarize(writer, reader, model);
        c.change(writer);
        check_answers(reader, model, c);
        dbm_close(writer);
        dbm_close(reader);
    }
}

TEST_F(LookupTest, StaleSummaryNeverAnswersAfterAnotherProcesssChange) {
    for (const StaleCase &c : stale_cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(name + ".pag");
        std::filesystem::remove(name + ".dir");
        DBM *reader = open_rw();
        ASSERT_NE(reader, nullptr);
        std::map<std::string, std::string> model;
        fill_and_summarize(reader, reader, model);
        ChildOutcome child = run_in_child(
            [&]() -> std::string {
                DBM *w = open_rw();
                if (w == nullptr)
                    return "open failed";
                c.change(w);
                dbm_close(w);
                return ::testing::Test::HasFailure() ? "the change failed" : "";
            },
            10);
        ASSERT_TRUE(child.finished);
        ASSERT_EQ(child.failure, "");
        check_answers(reader, model, c);
        dbm_close(reader);
    }
}

// A handle of another process that could not open the lock file deletes
// without a new change count: the reader's slot of the page stays, and
// only the page's own index shows it stale. A deleted pair's index entries
// stay in the page's bytes beyond the count, so that for the last pair
// only the count tells. (Mapped reads: they search the page in place.)
int open_without_lock_file(const char *path, int flags, mode_t mode) {
    size_t n = strlen(path);
    if (n >= 5 && strcmp(path + n - 5, ".lock") == 0) {
        errno = EACCES;
        return -1;
    }
    return os_real_calls.open(path, flags, mode);
}

TEST_F(LookupTest, KeysAnUnprotectedProcessDeletedAreNotFoundThroughTheSlot) {
    ReadMode mode(true);
    struct Deletion {
        const char *what;
        std::vector<std::string> keys;
    };
    const Deletion deletions[] = {
        {"the first key", {"k000"}},
        {"the last key", {"k003"}},
        {"every key", page_keys},
    };
    for (const Deletion &d : deletions) {
        SCOPED_TRACE(d.what);
        std::filesystem::remove(name + ".pag");
        std::filesystem::remove(name + ".dir");
        DBM *reader = open_rw();
        ASSERT_NE(reader, nullptr);
        ASSERT_GE(reader->lock_fd, 0);
        std::map<std::string, std::string> model;
        fill_and_summarize(reader, reader, model);
        ASSERT_NE(summary_find(reader->summary, 0), nullptr) << "page 0 is not summarized";
        ChildOutcome child = run_in_child(
            [&]() -> std::string {
                os_calls.open = open_without_lock_file;
                DBM *w = open_rw();
                if (w == nullptr)
                    return "open failed";
                if (w->lock_fd >= 0)
                    return "the writer has its lock file";
                for (const std::string &k : d.keys)
                    if (dbm_delete(w, as_datum(k)) != 0)
                        return "the delete of " + k + " failed";
                dbm_close(w);
                return "";
            },
            10);
        ASSERT_TRUE(child.finished);
        ASSERT_EQ(child.failure, "");
        for (const std::string &k : d.keys)
            model.erase(k);
        for (const std::string &k : page_keys)
            EXPECT_EQ(fetch(reader, k), model.count(k) ? model[k] : "<absent>") << k;
        dbm_close(reader);
    }
}

TEST_F(LookupTest, OwnChangesKeepTheSummaryTrue) {
    for (const StaleCase &c : stale_cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(name + ".pag");
        std::filesystem::remove(name + ".dir");
        DBM *db = open_rw();
        ASSERT_NE(db, nullptr);
        std::map<std::string, std::string> model;
        fill_and_summarize(db, db, model);
        c.change(db);
        check_answers(db, model, c);
        dbm_close(db);
    }
}

TEST_F(LookupTest, InsideATransactionItsOwnChangesComeFirst) {
    DBM *db = open_rw();
    ASSERT_NE(db, nullptr);
    std::map<std::string, std::string> model;
    fill_and_summarize(db, db, model);
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        ASSERT_EQ(dbm_begin(db), 0);
        store(db, "new1", "in txn");
        remove(db, "k002");
        EXPECT_EQ(fetch(db, "new1"), "in txn");
        EXPECT_EQ(fetch(db, "k002"), "<absent>");
        EXPECT_EQ(fetch(db, "k001"), model["k001"]);
        ASSERT_EQ(commit ? dbm_commit(db) : dbm_abort(db), 0);
        EXPECT_EQ(fetch(db, "new1"), commit ? "in txn" : "<absent>");
        EXPECT_EQ(fetch(db, "k002"), commit ? "<absent>" : model["k002"]);
    }
    dbm_close(db);
}

// A summary far smaller than the file (slots shared by many pages) and two
// handles writing in turn: every answer is the model's.
TEST_F(LookupTest, SmallSummaryUnderTwoWritersAnswersLikeTheModel) {
    DBM *a = open_rw();
    DBM *b = open_rw();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(dbm_set_summary_memory(a, 64 * 64), 0);
    std::map<std::string, std::string> model;
    std::mt19937 gen(7);
    for (int i = 0; i < 6000; i++) {
        std::string k = "key" + std::to_string(gen() % 3000);
        DBM *db = gen() % 8 == 0 ? b : a;
        switch (gen() % 4) {
        case 0: {
            std::string v(gen() % 90, static_cast<char>('a' + i % 26));
            ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
            model[k] = v;
            break;
        }
        case 1:
            if (model.erase(k) != 0) {
                ASSERT_EQ(dbm_delete(db, as_datum(k)), 0);
            }
            break;
        default: {
            auto it = model.find(k);
            ASSERT_EQ(fetch(db, k), it == model.end() ? "<absent>" : it->second) << "step " << i;
        }
        }
    }
    for (const auto &[k, v] : model)
        ASSERT_EQ(fetch(a, k), v);
    dbm_close(b);
    dbm_close(a);
}

// By pread, a miss on a page the summary knows reads nothing; without a
// summary it reads the page.
TEST_F(LookupTest, PreadMissOnASummarizedPageReadsNoPage) {
    ReadMode by_pread(false);
    for (int64_t memory : {int64_t{128} << 20, int64_t{0}}) {
        SCOPED_TRACE(memory);
        std::filesystem::remove(name + ".pag");
        std::filesystem::remove(name + ".dir");
        DBM *db = open_rw();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_summary_memory(db, memory), 0);
        // Several pages, each of fewer pairs than a slot holds, so that a
        // lookup on one takes another out of page_buf.
        for (int i = 0; i < 60; i++)
            store(db, "key" + std::to_string(i), std::string(100, 'v'));
        ASSERT_GT(db->hash_mask, 0);
        for (int i = 0; i < 60; i++)
            ASSERT_NE(fetch(db, "key" + std::to_string(i)), "<absent>");
        size_t preads = 0;
        {
            SysCallSpy spy;
            for (int i = 0; i < 60; i++)
                ASSERT_EQ(fetch(db, "gone" + std::to_string(i)), "<absent>");
            for (const SysCall &call : spy.calls)
                preads += call.kind == SysCall::Pread && call.fd == db->pag_fd;
        }
        if (memory == 0)
            EXPECT_GT(preads, 0u);
        else
            EXPECT_EQ(preads, 0u);
        dbm_close(db);
    }
}

} // namespace
