/*
 * journal.cpp --
 *
 *	Writing the journal of a commit, and reading one left behind by a
 *	commit that did not finish (see journal.h for the layout).
 */
#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "checksum.h"
#include "os_io.h"
#include "sdbm.h"

namespace {

constexpr char MAGIC[8] = {'M', 'O', 'R', 'V', 'O', 'J', 'N', 'L'};
constexpr uint32_t VERSION = 2;

// The format before it: one commit, a 32-byte header without a state.
constexpr uint32_t ONE_COMMIT_VERSION = 1;
constexpr int64_t ONE_COMMIT_HEADER_SIZE = 32;

// Where the header keeps its state word and the boot id of its writer.
constexpr int64_t STATE_AT = 32;
constexpr int64_t BOOT_AT = 40;

// The version a spent journal's header is given: no commit is left in it.
constexpr uint32_t SPENT_VERSION = 0;

// Directory blocks that hold the bits a lookup reaches (2^31 of them).
constexpr uint32_t DIR_BLOCKS_REACHED = (uint32_t{1} << 31) / 8 / DIR_BLOCK_SIZE;

// Records are gathered and written in pieces of this size.
constexpr int64_t BUFFER_SIZE = int64_t{1} << 20;

void put32(unsigned char *at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put64(unsigned char *at, uint64_t value) {
    for (int i = 0; i < 8; i++)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t get32(const unsigned char *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint64_t get64(const unsigned char *at) {
    return static_cast<uint64_t>(get32(at)) | static_cast<uint64_t>(get32(at + 4)) << 32;
}

uint32_t image_length(uint32_t kind) {
    return kind == JOURNAL_PAGE ? PAGE_SIZE : kind == JOURNAL_DIR_BLOCK ? DIR_BLOCK_SIZE : 0;
}

int flush(JournalWriter *journal) {
    if (journal->buffered == 0)
        return 0;
    if (os_write_at(journal->fd, journal->buffer, static_cast<size_t>(journal->buffered),
                    journal->flushed) < 0)
        return -1;
    journal->flushed += journal->buffered;
    journal->buffered = 0;
    return 0;
}

// Gathers BYTES into the journal, checksummed.
int gather(JournalWriter *journal, const unsigned char *bytes, int64_t count) {
    if (journal->buffered + count > BUFFER_SIZE && flush(journal) < 0)
        return -1;
    memcpy(journal->buffer + journal->buffered, bytes, static_cast<size_t>(count));
    journal->buffered += count;
    journal->size += count;
    journal->crc = crc32c_extend(journal->crc, bytes, static_cast<size_t>(count));
    return 0;
}

// Reads a journal from the start in large pieces.
struct Reader {
    int fd;
    unsigned char *buffer;
    int64_t file_at; // offset of buffer[0]
    int64_t held;    // bytes in buffer
    int64_t used;    // bytes of buffer consumed
    uint32_t crc;
    bool failed;     // a read failed (errno set)
};

// Copies the next COUNT bytes into OUT and checksums them; false at the
// end of the file or on a failed read.
bool take(Reader *reader, unsigned char *out, int64_t count) {
    while (count > 0) {
        if (reader->used == reader->held) {
            reader->file_at += reader->held;
            reader->used = 0;
            int64_t got = os_read_at(reader->fd, reader->buffer, BUFFER_SIZE, reader->file_at);
            reader->held = got < 0 ? 0 : got;
            if (got <= 0) {
                reader->failed = got < 0;
                return false;
            }
        }
        int64_t piece = reader->held - reader->used < count ? reader->held - reader->used : count;
        memcpy(out, reader->buffer + reader->used, static_cast<size_t>(piece));
        reader->crc = crc32c_extend(reader->crc, out, static_cast<size_t>(piece));
        reader->used += piece;
        out += piece;
        count -= piece;
    }
    return true;
}

// Walks the journal FD, filling SUMMARY, and hands every image before
// LIMIT (the end of the last whole commit, or -1 for no limit) to VISIT
// (when not null) as it goes. The commits follow one another, each
// closed by its commit record; the walk ends at the first record that
// does not read whole or chain. 0, or -1 when a read or VISIT fails.
//
// With QUICK, a journal whose header says its commits are in place, written
// in this boot, is not read past its header: nothing is to be done with it
// (the page cache holds the writes), and reading and checksumming all its
// commits at every begin would cost more than the sync a commit saves.
// Its summary then says in place, at least one commit, none to complete.
int walk(int fd, JournalSummary *summary, int64_t limit,
         int (*visit)(void *context, uint32_t kind, uint32_t number, const unsigned char *image),
         void *context, bool quick = false) {
    *summary = {};
    int64_t size = os_file_size(fd);
    if (size < 0)
        return -1;
    summary->size = size;
    // The header alone first: a spent journal, which a durable writer
    // looks at before every transaction, keeps the size of the largest
    // one written into it, and is read no further.
    unsigned char header[JOURNAL_HEADER_SIZE];
    int64_t got = os_read_at(fd, header, JOURNAL_HEADER_SIZE, 0);
    if (got < 0)
        return -1;
    if (got < JOURNAL_HEADER_SIZE) {
        summary->foreign = size > 0;
        return 0;
    }
    if (memcmp(header, MAGIC, sizeof MAGIC) == 0 && get32(header + 8) == SPENT_VERSION) {
        summary->spent = true;
        return 0;
    }
    // A journal of the one-commit format before this one (a 32-byte
    // header, no state: its commit is to be completed) is still read, so
    // that a commit a kill cut short before an upgrade is completed after.
    uint32_t version = get32(header + 8);
    if (memcmp(header, MAGIC, sizeof MAGIC) != 0 || (version != VERSION && version != ONE_COMMIT_VERSION) ||
        get32(header + 12) != PAGE_SIZE || get32(header + 16) != DIR_BLOCK_SIZE) {
        summary->foreign = true;
        return 0;
    }
    int64_t header_size = version == VERSION ? JOURNAL_HEADER_SIZE : ONE_COMMIT_HEADER_SIZE;
    summary->pag_size_before = static_cast<int64_t>(get64(header + 24));
    if (version == VERSION) {
        summary->state = get32(header + STATE_AT);
        unsigned char boot[OS_BOOT_ID_SIZE];
        summary->other_boot = os_boot_id(boot) < 0 || memcmp(boot, header + BOOT_AT, OS_BOOT_ID_SIZE) != 0;
        if (quick && summary->state == JOURNAL_IN_PLACE && !summary->other_boot) {
            summary->in_place = true;
            summary->commits = 1;
            return 0;
        }
        // The state word changes after the records are written: the
        // checksum takes it as 0.
        put32(header + STATE_AT, 0);
    } else {
        summary->state = JOURNAL_PENDING;
    }
    unsigned char *buffer = static_cast<unsigned char *>(malloc(BUFFER_SIZE));
    if (buffer == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    Reader reader = {fd, buffer, header_size, 0, 0, crc32c_extend(0, header, static_cast<size_t>(header_size)),
                     false};
    int result = 0;
    unsigned char head[JOURNAL_HEAD_SIZE];
    unsigned char image[DIR_BLOCK_SIZE];
    uint64_t pages = 0, dir_blocks = 0;
    for (;;) {
        if (limit >= 0 && reader.file_at + reader.used >= limit)
            break;
        if (!take(&reader, head, JOURNAL_HEAD_SIZE))
            break;
        uint32_t kind = get32(head);
        uint32_t number = get32(head + 4);
        uint32_t length = get32(head + 8);
        if (kind == JOURNAL_COMMIT) {
            unsigned char tail[16];
            if (length != 16 || !take(&reader, tail, 12))
                break;
            uint32_t expected = reader.crc;
            unsigned char stored[4];
            if (!take(&reader, stored, 4))
                break;
            reader.crc = expected; // the chain leaves the CRC field out
            if (get32(stored) != expected || get64(tail) != pages + dir_blocks)
                break;
            summary->commits++;
            summary->count = number;
            summary->commit_end = reader.file_at + reader.used;
            summary->pages = pages;
            summary->dir_blocks = dir_blocks;
            if (version != VERSION)
                break; // one commit, what follows it is stale
            continue;
        }
        // A block the format cannot reach ends the journal: applying it
        // would write far outside the files.
        bool reachable = kind == JOURNAL_PAGE ? number <= INT32_MAX : number < DIR_BLOCKS_REACHED;
        if (length == 0 || length != image_length(kind) || !reachable || !take(&reader, image, length))
            break;
        if (kind == JOURNAL_PAGE)
            pages++;
        else
            dir_blocks++;
        if (visit != nullptr && visit(context, kind, number, image) < 0) {
            result = -1;
            break;
        }
    }
    if (summary->commits == 0) {
        summary->pages = pages;
        summary->dir_blocks = dir_blocks;
    }
    // Commits in place need no one in the boot that wrote them: the
    // page cache holds their writes. After a reboot it may not.
    summary->in_place = summary->commits > 0 && summary->state == JOURNAL_IN_PLACE;
    summary->committed = summary->commits > 0 && (!summary->in_place || summary->other_boot);
    if (reader.failed)
        result = -1;
    int saved = errno;
    free(buffer);
    errno = saved;
    return result;
}

struct Targets {
    int pag_fd;
    int dir_fd;
};

int write_image(void *context, uint32_t kind, uint32_t number, const unsigned char *image) {
    const Targets *targets = static_cast<const Targets *>(context);
    if (kind == JOURNAL_PAGE)
        return os_write_at(targets->pag_fd, image, PAGE_SIZE, int64_t{number} * PAGE_SIZE);
    return os_write_at(targets->dir_fd, image, DIR_BLOCK_SIZE, int64_t{number} * DIR_BLOCK_SIZE);
}

// Opens PATH as an empty journal into JOURNAL->fd: made new, or an old
// one cut to nothing. The name is never followed as a symbolic link, and
// an old file is cut only when it is a regular file of the owner of the
// page file PAG with no other name: the folder may belong to someone the
// opener (root, often) must not write for, who could otherwise point the
// name at any file and have it truncated and handed over. A regular file
// of another owner with no other name is removed and the journal made
// anew, nothing written into it: it is what a user who may write the
// database but could not give the journal to its owner (a member of its
// group) left when killed in a transaction, which would otherwise stop
// every later transaction. 0, or -1 with errno set: EPERM for a file that
// is refused, or that the folder does not let the opener remove (a sticky
// folder: cut instead, it could not be removed after the commit either,
// and every open would fail on it).
//
// A file that is REUSE (the journal a durable commit of this handle spent
// and kept) is not cut: the new journal is written over it from the
// start. Over an old file, cut or not, *SALT becomes one more than the
// salt of the header there, so that no record left past the new one's end
// reads as part of it.
//
// A journal found holding commits (its header is of this version, not
// spent) may hold commits in place whose writes no sync covered yet: the
// page and directory files PAG_FD and DIR_FD are synced before it is
// written over, cut or removed (a checkpoint), unless FILES_SYNCED.
int open_journal_anew(JournalWriter *journal, const char *path, const struct stat &pag, int pag_fd,
                      int dir_fd, bool files_synced, int reuse, uint32_t *salt) {
    *salt = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        journal->fd = os_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        journal->made = journal->fd >= 0;
        if (journal->fd >= 0 || errno != EEXIST)
            return journal->fd >= 0 ? 0 : -1;
        // Without waiting for a writer, should a FIFO stand there.
        journal->fd = os_open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
        if (journal->fd < 0 && errno == ENOENT)
            continue; // removed meanwhile: make it
        if (journal->fd < 0) {
            if (errno == ELOOP || errno == EISDIR)
                errno = EPERM;
            return -1;
        }
        struct stat old;
        if (os_file_status(journal->fd, &old) < 0)
            return -1;
        // A second name would be a hard link someone made to another file.
        if (!S_ISREG(old.st_mode) || old.st_nlink != 1) {
            errno = EPERM;
            return -1;
        }
        // The salt goes on from the old header's also when the file is
        // cut: a cut not yet on the disk when the new journal's first
        // sectors are would leave the old records after them, and with
        // the old header again a new record the same as an old one would
        // chain the old commit record to the new journal.
        bool is_kept = os_same_file(journal->fd, reuse);
        unsigned char header[JOURNAL_HEADER_SIZE];
        bool read = os_read_at(journal->fd, header, JOURNAL_HEADER_SIZE, 0) == JOURNAL_HEADER_SIZE;
        bool live = read && memcmp(header, MAGIC, sizeof MAGIC) == 0 && get32(header + 8) == VERSION;
        if (live && !files_synced && (os_sync_data(pag_fd) < 0 || os_sync_data(dir_fd) < 0))
            return -1;
        // Nor is the cut on the disk before a sync: until then a power cut
        // may keep the old journal, whose commits the next boot would
        // replay over what is written after it. It is marked spent, on the
        // disk, first. (A commit that syncs the files first syncs its own
        // journal too before it writes in place.)
        if (live && !files_synced && (is_kept || old.st_uid == pag.st_uid) &&
            (journal_spend(journal->fd) < 0 || os_sync_data(journal->fd) < 0))
            return -1;
        if (read && (is_kept || old.st_uid == pag.st_uid))
            *salt = get32(header + 20) + 1;
        if (is_kept)
            return 0;
        if (old.st_uid == pag.st_uid)
            return os_truncate(journal->fd, 0);
        *salt = 0;
        os_close(journal->fd);
        journal->fd = -1;
        if (os_unlink(path) < 0 && errno != ENOENT) {
            errno = EPERM;
            return -1;
        }
    }
    errno = EEXIST; // the name is taken again each time
    return -1;
}

} // namespace

void journal_writer_init(JournalWriter *journal) {
    *journal = {-1, 0, 0, 0, 0, nullptr, 0, false, false, false, 0};
}

int journal_start(JournalWriter *journal, const char *path, int pag_fd, int dir_fd, bool files_synced,
                  int64_t pag_size, int reuse) {
    journal_writer_init(journal);
    journal->buffer = static_cast<unsigned char *>(malloc(BUFFER_SIZE));
    if (journal->buffer == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    struct stat pag;
    uint32_t salt = 0;
    if (os_file_status(pag_fd, &pag) < 0 || open_journal_anew(journal, path, pag, pag_fd, dir_fd, files_synced, reuse, &salt) < 0) {
        journal_writer_close(journal);
        return -1;
    }
    // Anyone who may write the database must be able to complete the
    // commit: the journal gets the page file's bits and, where it may,
    // its owner and group. Where the owner cannot be given (a member of
    // the database's group, not root), the group may: the maker's own
    // group would keep the owner from reading it.
    int saved = errno;
    // A file found in place is cut only when it is the owner's already.
    bool given = os_set_owner(journal->fd, pag.st_uid, pag.st_gid) == 0;
    journal->pag_owner = given || !journal->made;
    if (!given)
        os_set_owner(journal->fd, static_cast<uid_t>(-1), pag.st_gid);
    os_set_mode(journal->fd, (pag.st_mode & 0666) | 0600);
    errno = saved;
    unsigned char header[JOURNAL_HEADER_SIZE] = {};
    memcpy(header, MAGIC, sizeof MAGIC);
    put32(header + 8, VERSION);
    put32(header + 12, PAGE_SIZE);
    put32(header + 16, DIR_BLOCK_SIZE);
    put32(header + 20, salt);
    put64(header + 24, static_cast<uint64_t>(pag_size));
    // No boot id known: zeros, which no boot has, so that every handle
    // takes the commits for ones of another boot.
    os_boot_id(header + BOOT_AT);
    // Checksummed with the state word 0, written with it pending.
    if (gather(journal, header, JOURNAL_HEADER_SIZE) < 0) {
        journal_writer_close(journal);
        return -1;
    }
    put32(journal->buffer + STATE_AT, JOURNAL_PENDING);
    return 0;
}

int journal_resume(JournalWriter *journal, int fd, const JournalPosition &at) {
    journal_writer_init(journal);
    journal->buffer = static_cast<unsigned char *>(malloc(BUFFER_SIZE));
    if (journal->buffer == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    journal->fd = fd;
    journal->size = journal->flushed = at.end;
    journal->crc = at.crc;
    journal->records = at.records;
    journal->pag_owner = true;
    journal->resumed = true;
    journal->resumed_at = at.end;
    return 0;
}

bool journal_holds_commits(int fd) {
    unsigned char header[JOURNAL_HEADER_SIZE];
    int saved = errno;
    bool holds = os_read_at(fd, header, JOURNAL_HEADER_SIZE, 0) == JOURNAL_HEADER_SIZE &&
                 memcmp(header, MAGIC, sizeof MAGIC) == 0 && get32(header + 8) == VERSION;
    errno = saved;
    return holds;
}

JournalPosition journal_position(const JournalWriter *journal) {
    return {journal->size, journal->crc, journal->records};
}

int journal_set_state(int fd, JournalState state) {
    unsigned char word[4];
    put32(word, state);
    return os_write_at(fd, word, sizeof word, STATE_AT);
}

int64_t journal_add(JournalWriter *journal, JournalKind kind, uint32_t number,
                    const unsigned char *image, uint32_t length) {
    unsigned char head[JOURNAL_HEAD_SIZE] = {};
    put32(head, kind);
    put32(head + 4, number);
    put32(head + 8, length);
    // The head and its image go into the buffer together, or neither: a
    // failed write must not leave a head without its image, after which
    // no record would read.
    if (journal->buffered + JOURNAL_HEAD_SIZE + length > BUFFER_SIZE && flush(journal) < 0)
        return -1;
    if (gather(journal, head, JOURNAL_HEAD_SIZE) < 0)
        return -1;
    int64_t at = journal->size;
    if (gather(journal, image, length) < 0)
        return -1;
    journal->records++;
    return at;
}

int journal_read(const JournalWriter *journal, int64_t at, unsigned char *out, uint32_t length) {
    if (at >= journal->flushed) {
        memcpy(out, journal->buffer + (at - journal->flushed), length);
        return 0;
    }
    int64_t got = os_read_at(journal->fd, out, length, at);
    if (got == static_cast<int64_t>(length))
        return 0;
    if (got >= 0)
        errno = EIO; // the journal lost bytes this handle wrote
    return -1;
}

int journal_commit(JournalWriter *journal, uint32_t count) {
    unsigned char record[JOURNAL_COMMIT_SIZE] = {};
    put32(record, JOURNAL_COMMIT);
    put32(record + 4, count);
    put32(record + 8, 16);
    put64(record + 16, journal->records);
    if (gather(journal, record, JOURNAL_COMMIT_SIZE - 4) < 0)
        return -1;
    // The chain goes on without the CRC field: a CRC extended over its
    // own value comes to the same constant whatever came before, so the
    // next commit's checksum would no longer cover the header's salt, and
    // a stale commit of an older journal in the same file would chain.
    unsigned char crc[4];
    put32(crc, journal->crc);
    uint32_t chained = journal->crc;
    if (gather(journal, crc, 4) < 0)
        return -1;
    journal->crc = chained;
    return flush(journal);
}

void journal_writer_close(JournalWriter *journal) {
    int saved = errno;
    if (journal->fd >= 0)
        os_close(journal->fd);
    free(journal->buffer);
    journal_writer_init(journal);
    errno = saved;
}

int journal_spend(int fd) {
    unsigned char version[4];
    put32(version, SPENT_VERSION);
    return os_write_at(fd, version, sizeof version, 8);
}

int journal_inspect(int fd, JournalSummary *summary) {
    return walk(fd, summary, -1, nullptr, nullptr);
}

int journal_look(int fd, JournalSummary *summary) {
    return walk(fd, summary, -1, nullptr, nullptr, true);
}

int journal_apply(int fd, const JournalSummary &inspected, int pag_fd, int dir_fd) {
    if (!inspected.committed) {
        errno = EBADMSG;
        return -1;
    }
    Targets targets = {pag_fd, dir_fd};
    JournalSummary summary;
    if (walk(fd, &summary, inspected.commit_end, write_image, &targets) < 0)
        return -1;
    // The journal read now is the one inspected, or it changed under the
    // lock, which nothing that follows this protocol does.
    if (!summary.committed || summary.commit_end != inspected.commit_end) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}
