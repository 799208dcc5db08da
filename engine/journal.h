/*
 * journal.h --
 *
 *	The journal N.journal, which makes a commit all or nothing. A commit
 *	writes there every page and directory block its transaction changed,
 *	then a commit record, and only then the blocks into N.pag and N.dir.
 *	A journal without a whole commit record was cut short by a kill or a
 *	failure before the database was touched, and is ignored; one with it
 *	may have been cut short while the blocks were being written, and
 *	writing them all again completes the commit.
 *
 *	A durable commit syncs the journal alone: its writes in place are not
 *	synced, and the journal keeps it, the next durable commit appending
 *	its own after it, until a checkpoint (the files synced, the journal
 *	marked spent). A kill loses nothing the page cache holds; a power cut
 *	may, so commits marked in place are replayed only by a handle of
 *	another boot than the one that wrote them.
 *
 *	Layout, every number little-endian:
 *	  header, 64 bytes: "MORVOJNL", u32 version (2; 0 once spent), u32
 *	    page size (1024), u32 directory block size (4096), u32 salt (one
 *	    more than that of the journal written before in the same file, or
 *	    0), u64 size of N.pag when the first transaction began; at 32 the
 *	    u32 state (1 pending: the writes in place of the last commit may
 *	    be unfinished; 2 in place: they are done, in the page cache of
 *	    the boot named next), u32 0, 16 bytes boot id of the writer's boot
 *	    (zeros when unknown: no boot has it), 8 bytes 0;
 *	  one commit after another, each of:
 *	    records, each a 16-byte head (u32 kind: 1 page, 2 directory
 *	      block; u32 block number; u32 length of the image: 1024 or 4096;
 *	      u32 0) and the image; a block may come more than once, and the
 *	      last image counts;
 *	    the commit record, 32 bytes: head (kind 3, u32 change count of
 *	      the commit, length 16, 0), u64 number of records before it in
 *	      the journal, u32 0, u32 CRC-32C of every byte of the journal
 *	      before this field but the CRC fields of the commit records
 *	      before it (a CRC taken over its own value comes to a constant,
 *	      which would cut the chain from the salt), the header's state
 *	      word taken as 0.
 *	A stale record of an older journal past the end never chains: the
 *	salt differs. A journal of version 1 (the format before: a 32-byte
 *	header without the state and boot id, one commit) is still read and
 *	completed.
 */
#ifndef MORVO_JOURNAL_H
#define MORVO_JOURNAL_H

#include <stdint.h>

constexpr int64_t JOURNAL_HEADER_SIZE = 64;
constexpr int64_t JOURNAL_HEAD_SIZE = 16;
constexpr int64_t JOURNAL_COMMIT_SIZE = 32;

enum JournalKind : uint32_t { JOURNAL_PAGE = 1, JOURNAL_DIR_BLOCK = 2, JOURNAL_COMMIT = 3 };

enum JournalState : uint32_t { JOURNAL_PENDING = 1, JOURNAL_IN_PLACE = 2 };

// Past this size a durable commit checkpoints rather than append.
constexpr int64_t JOURNAL_CHECKPOINT_SIZE = int64_t{4} << 20;

/* Where a journal's last commit ends, to append the next there. */
struct JournalPosition {
    int64_t end;
    uint32_t crc;
    uint64_t records;
};

/* A journal being written: records are gathered in a buffer and written
 * in large pieces. */
struct JournalWriter {
    int fd;              /* -1 until the file is made */
    int64_t size;        /* bytes written or gathered */
    int64_t flushed;     /* bytes in the file */
    uint32_t crc;        /* CRC-32C of every byte so far but CRC fields */
    uint64_t records;    /* records so far */
    unsigned char *buffer;
    int64_t buffered;
    bool made;           /* journal_start gave the name a new file */
    bool pag_owner;      /* the file is the page file owner's */
    bool resumed;        /* appending after commits already there */
    int64_t resumed_at;  /* where the appended records begin */
};

/* A writer with no file yet. */
void journal_writer_init(JournalWriter *journal);

/*
 * Makes the journal PATH anew (an old one is cut to nothing, unless it is
 * the file REUSE, a spent journal this handle kept, or -1; over an old
 * one of the page file's owner, cut or not, the salt is one more than its
 * header's) with the permission bits of the page file PAG_FD (and, where
 * it may, its owner), and gathers its header, its state pending. An old
 * journal holding commits is checkpointed first: PAG_FD and DIR_FD
 * synced, unless FILES_SYNCED says they are. 0, or -1 with errno set:
 * EPERM when PATH is a symbolic link, or an old file there is not a
 * regular file with no other name (nothing is written through it). An
 * old regular file of another owner than PAG_FD's is removed, not cut,
 * and the journal made anew.
 */
int journal_start(JournalWriter *journal, const char *path, int pag_fd, int dir_fd, bool files_synced,
                  int64_t pag_size, int reuse);

/*
 * Appends to the journal FD (the writer takes it) after its last commit,
 * which ends at AT. The caller marks it pending before the commit record.
 * 0 or -1 (ENOMEM).
 */
int journal_resume(JournalWriter *journal, int fd, const JournalPosition &at);

/*
 * True when the header of the journal FD is of this version and not spent:
 * the commits a handle kept there are still there to append to (another
 * handle's checkpoint may have spent them).
 */
bool journal_holds_commits(int fd);

/* Where the journal's records end now (after journal_commit: its commit). */
JournalPosition journal_position(const JournalWriter *journal);

/* Writes the header's state word of the journal FD (no sync). 0 or -1. */
int journal_set_state(int fd, JournalState state);

/*
 * Marks the journal FD spent once its commits are in place and synced:
 * its header's version becomes 0, so that it holds no commit, without a
 * change of its size (a sync of a file whose size changed costs a sync of
 * the file system's own journal too). 0 or -1.
 */
int journal_spend(int fd);

/*
 * Adds the image of LENGTH bytes of block NUMBER. Returns the offset of
 * the image in the journal, or -1 with errno set.
 */
int64_t journal_add(JournalWriter *journal, JournalKind kind, uint32_t number,
                    const unsigned char *image, uint32_t length);

/* Reads LENGTH bytes at AT, gathered or written; 0 or -1. */
int journal_read(const JournalWriter *journal, int64_t at, unsigned char *out, uint32_t length);

/* Adds the commit record for change count COUNT and writes out all. 0 or -1. */
int journal_commit(JournalWriter *journal, uint32_t count);

/* Closes the file (it stays) and frees the buffer; the writer has no file then. */
void journal_writer_close(JournalWriter *journal);

/* What a journal left in place holds. */
struct JournalSummary {
    bool committed;      /* holds whole commits someone must write in place again:
                            pending, or in place in another boot */
    bool in_place;       /* holds whole commits, marked in place */
    bool other_boot;     /* written in another boot than this (or no boot id known) */
    bool spent;          /* a journal whose commits are in place and synced (version 0) */
    bool foreign;        /* not a journal of this format */
    uint32_t state;      /* the header's state word */
    uint32_t commits;    /* whole commits, one after another */
    uint32_t count;      /* the last commit's change count (when commits) */
    uint64_t pages;      /* page images before the last commit record (or the cut) */
    uint64_t dir_blocks; /* directory block images */
    int64_t commit_end;  /* where the last whole commit ends */
    int64_t size;        /* bytes of the file */
    int64_t pag_size_before; /* size of N.pag when its first transaction began */
};

/* Reads the journal FD whole and says what it holds; 0, or -1 when a read fails. */
int journal_inspect(int fd, JournalSummary *summary);

/*
 * As journal_inspect, but a journal whose commits are in place, written in
 * this boot, is read no further than its header (commits is then 1, "at
 * least one"): for the engine's look for a commit to complete, made at
 * every begin.
 */
int journal_look(int fd, JournalSummary *summary);

/*
 * Writes every image of the whole commits of the journal FD, which
 * journal_inspect found committed (INSPECTED), into PAG_FD and DIR_FD, in
 * the journal's order (what follows the last commit record is not):
 * one more read of it, not two. 0, or -1 with errno set (EBADMSG when
 * INSPECTED is no whole committed journal, or the journal changed since).
 */
int journal_apply(int fd, const JournalSummary &inspected, int pag_fd, int dir_fd);

#endif /* MORVO_JOURNAL_H */
