/*
 * journal_file.cpp --
 *
 *	Reads NAME.journal and NAME.lock's change count to tell what the
 *	journal is (see journal_file.h). The engine completes a journal whose
 *	commit record names the odd change count the lock file still shows,
 *	or any committed one where there is no lock file.
 */
#include "journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "journal.h"

namespace tool {

namespace {

// The lock file's change count: true with *COUNT set, false when there is
// no lock file or it cannot be read whole.
bool lock_file_count(const std::string &name, uint32_t *count) {
    int fd = ::open((name + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char bytes[4];
    bool whole = ::pread(fd, bytes, 4, 0) == 4;
    ::close(fd);
    if (whole)
        *count = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return whole;
}

std::string held(const JournalState &j) {
    return fmt::format("{} bytes: {} page {}, {} directory {}", j.bytes, j.pages, j.pages == 1 ? "image" : "images",
                       j.dir_blocks, j.dir_blocks == 1 ? "block" : "blocks");
}

} // namespace

JournalState inspect_journal(const std::string &name) {
    JournalState j{"none", ""};
    const std::string path = name + ".journal";
    // Not waiting for a writer, should a FIFO stand in its place.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) {
            j = {"unreadable", fmt::format("{}: cannot be read: {}", path, std::strerror(errno))};
            j.problem = true;
        }
        return j;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd);
        j.state = "foreign";
        j.message = fmt::format("{}: not a regular file; the engine ignores it", path);
        return j;
    }
    JournalSummary summary;
    int inspected = journal_inspect(fd, &summary);
    int err = errno;
    ::close(fd);
    if (inspected < 0) {
        j = {"unreadable", fmt::format("{}: cannot be read: {}", path, std::strerror(err))};
        j.problem = true;
        return j;
    }
    j.bytes = summary.size;
    j.pages = summary.pages;
    j.dir_blocks = summary.dir_blocks;
    uint32_t count = 0;
    bool has_count = lock_file_count(name, &count);
    if (summary.size == 0 || summary.spent) {
        // What a durable commit leaves, so that the next one makes no new
        // name in the folder: no transaction cut short.
        j.state = "empty";
        j.message = fmt::format("{}: {}, as a durable commit keeps it for the next (or a transaction at work "
                                "has written nothing into it yet); the engine ignores it",
                                path, summary.spent ? "spent (its commits are in place and synced)" : "empty");
    } else if (summary.foreign) {
        j.state = "foreign";
        j.message = fmt::format("{}: not a journal of this format ({} bytes); the engine ignores it", path,
                                summary.size);
    } else if (summary.in_place && !summary.committed) {
        // Durable commits whose writes in place this boot's page cache
        // holds, not yet synced: after a power cut the next boot's first
        // open replays them.
        j.state = "in place";
        j.message = fmt::format("{}: {} durable commit{} kept, marked in place ({}); written in this boot, they "
                                "are replayed only by an open after a reboot; the engine ignores it until then",
                                path, summary.commits, summary.commits == 1 ? "" : "s", held(j));
    } else if (!summary.committed) {
        j.state = "incomplete";
        j.message = fmt::format("{}: a transaction at work, or one cut short before its commit ({}); the "
                                "engine ignores it",
                                path, held(j));
    } else if (!has_count || count == summary.count) {
        j.state = "unfinished";
        j.problem = true;
        j.message = fmt::format("{}: {} ({}); the files may hold part of it until the next program that opens "
                                "the database for writing completes it",
                                path,
                                summary.in_place ? "durable commits marked in place in another boot, whose writes "
                                                   "a power cut may have lost"
                                                 : "an unfinished commit (pending)",
                                held(j));
    } else {
        j.state = "stale";
        j.message = fmt::format("{}: a commit completed since ({}); the engine ignores it", path, held(j));
    }
    return j;
}

} // namespace tool
