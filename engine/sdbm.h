/*
 * sdbm.h --
 *
 *	Public interface of the database engine: a persistent key/value store
 *	using dynamic hashing over 1024-byte pages with a bitmap directory.
 *	A database named N is the pair of files N.dir (directory bitmap) and
 *	N.pag (pages). Every change is written to the files before the call
 *	that made it returns; nothing is buffered.
 *
 *	The interface follows the shape of ndbm and has C linkage, so that C and
 *	C++ programs can both use it.
 *
 *	Failure and absence: every operation that fails sets errno, and one
 *	that succeeds, finds no key or reaches the end of a scan leaves errno
 *	as the caller had it. A caller that sets errno to 0 before dbm_fetch,
 *	dbm_firstkey, dbm_nextkey or dbm_delete therefore tells absence (or
 *	the end of the scan: errno still 0) from failure (errno set). The
 *	values are:
 *	  EINVAL   a bad argument (a null handle, a key without bytes, a pair
 *	           over PAIR_MAX);
 *	  EPERM    a store or delete on a read-only handle;
 *	  EBADMSG  a malformed page: its index is not well formed, or a pair
 *	           on it holds more than PAIR_MAX bytes, which no store makes;
 *	  EFBIG    a store that splitting cannot make room for: SPLTMAX splits
 *	           did not part the pairs, or the page lies at the deepest level
 *	           of the directory (dbm_split_limited then gives 1); a write
 *	           past the largest file the system allows (RLIMIT_FSIZE, the
 *	           file system's limit) fails with EFBIG too, which
 *	           dbm_split_limited tells apart;
 *	  otherwise what the failed system call left (EIO, ENOSPC, ...), or EIO
 *	  for a write that wrote nothing or a lock file cut shorter than its
 *	  change count.
 */
#ifndef MORVO_SDBM_H
#define MORVO_SDBM_H

/* The open flags (O_RDWR, O_CREAT, ...) dbm_open takes come with the
 * header, so that a program needs nothing else to call it. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PAGE_SIZE = 1024,      /* bytes per page of the page file */
    DIR_BLOCK_SIZE = 4096, /* bytes per directory block */
    PAIR_MAX = 1008,       /* largest key size + value size accepted */
    SPLTMAX = 10           /* most page splits tried for one store */
};

/* Store modes for dbm_store. Any mode other than DBM_REPLACE inserts. */
enum { DBM_INSERT = 0, DBM_REPLACE = 1 };

/*
 * A key or a value: a pointer to bytes and their count. The null datum
 * (dptr null, dsize 0) means "no item". A datum returned by the engine points
 * into the handle's page buffer and is valid only until the next call on the
 * same handle. (A lookup through a mapping copies only the value there, at
 * its start; the page stays in the mapping.)
 */
typedef struct {
    char *dptr;    /* first byte, may be null */
    int32_t dsize; /* number of bytes */
} datum;

/*
 * The database handle. Reads go through read-only shared mappings of both
 * files where they can be made (each lookup then copies its page from the
 * mapping), and through pread otherwise; writes are always pwrite calls.
 * Without a mapping one page and one directory block are cached; both
 * always equal what this handle last read or wrote, or are marked as
 * absent (-1).
 */
typedef struct DBM {
    int dir_fd;                        /* directory file N.dir */
    int pag_fd;                        /* page file N.pag */
    int read_only;                     /* opened with O_RDONLY */
    const unsigned char *dir_map;      /* N.dir mapped, or null: pread */
    int64_t dir_map_len;               /* address space dir_map holds */
    const unsigned char *pag_map;      /* N.pag mapped, or null: pread */
    int64_t pag_map_len;               /* address space pag_map holds */
    int64_t pag_size;                  /* bytes of N.pag known to exist */
    int64_t dir_bits;                  /* directory bits that exist */
    uint64_t writes_seen;              /* writes of this process known */
    int lock_fd;                       /* N.lock, or -1: unprotected */
    int lock_lost;                     /* N.lock given up mid-life: to be opened again */
    int lock_mapped;                   /* the count is read through a mapping */
    int journal_left;                  /* its last commit left its journal to complete */
    const unsigned char *lock_map;     /* N.lock mapped, or null: pread */
    uint32_t seq_seen;                 /* change count the caches match */
    uint32_t seq_stale;                /* odd count a killed writer left, or 0 */
    int held;                          /* dbm_hold holds the database */
    int alone;                         /* the running change found no other handle open */
    int alone_skips;                   /* changes left before looking for that again */
    int split_limited;                 /* last store: no split made room */
    uint32_t forks_at_open;            /* forks the opening process came from */
    int64_t cur_bit;                   /* trie node of the last lookup */
    int32_t hash_mask;                 /* 2^depth - 1 of that node */
    int32_t scan_page;                 /* page the key scan is reading */
    int scan_key;                      /* keys of page_buf the scan returned */
    int32_t page_no;                   /* page held in page_buf, -1 for none */
    unsigned char page_buf[PAGE_SIZE]; /* the cached page */
    int32_t dir_block_no;              /* block held in dir_buf, -1 for none */
    unsigned char dir_buf[DIR_BLOCK_SIZE]; /* the cached directory block */
    struct dbm_transaction *txn;       /* the open transaction, or null */
    int64_t txn_memory;                /* bytes of pages a transaction keeps */
    uint32_t seq_pending;              /* odd count of an unfinished commit, or 0 */
    char *journal_name;                /* NAME.journal */
    int32_t fetched_page;              /* page a lookup searched but page_buf lacks, or -1 */
    struct dbm_page_summary *summary;  /* what lookups learnt of pages, or null */
    int64_t summary_memory;            /* most bytes the summary may take */
    struct dbm_dir_cache *dir_cache;   /* directory blocks kept by pread, or null */
    int sync_mode;                     /* DBM_SYNC_OFF, DBM_SYNC_COMMIT or DBM_SYNC_ALWAYS */
    int unsynced;                      /* this handle wrote in place since its last sync */
    int synced_once;                   /* a sync of this handle reached the folder too */
    uint32_t seq_synced;               /* change count its last sync left (with synced_once) */
    int journal_kept;                  /* the journal whose name its last durable commit had on
                                          the disk, held open so that no other file takes its
                                          number; or -1 */
    int64_t kept_commits_end;          /* where the last commit in journal_kept ends, when it
                                          holds this handle's commits in place unsynced; or 0 */
    uint32_t kept_commits_crc;         /* the journal's CRC-32C up to there */
    uint64_t kept_commits_records;     /* records before there */
    int looked_for_kept;               /* a write looked for commits kept in place (seq_looked) */
    uint32_t seq_looked;               /* change count under which it found none left */
} DBM;

/*
 * dbm_open --
 *	Opens (with O_CREAT in flags, creates) the database NAME: the files
 *	NAME.dir and NAME.pag, opened with flags and, when created, mode.
 *	O_WRONLY is taken as O_RDWR; O_RDONLY gives a read-only handle.
 *	O_TRUNC (with O_RDWR) removes NAME.journal too: a commit left there
 *	belongs to what the files held, and is not completed into them.
 *	Both files are mapped for reading unless the environment variable
 *	MORVOSDBM_MMAP is "0" at this call or they lie on tmpfs or an overlay
 *	(where reading a hole of a full file system through a mapping raises
 *	SIGBUS); a file that cannot be mapped is read with pread instead. The
 *	third file NAME.lock lets handles in any process take turns: a store
 *	or delete holds its lock, and a lookup or scan step that meets a
 *	concurrent change reads again. Where it is missing it is made with
 *	the permission bits and the owner of NAME.pag (always readable and
 *	writable by that owner), whatever MODE and the umask say, whole under
 *	a temporary name NAME.lock.XXXXXX and then linked to its own; a
 *	process that cannot give it that owner (neither root nor the owner)
 *	makes none. Where NAME.lock cannot be opened or made, or the file
 *	system refuses locks, the handle works unprotected (a passing failure
 *	there, such as EIO or EMFILE, fails the open instead); since no change
 *	count then tells it of a commit left in NAME.journal, it looks there
 *	before each lookup, store and dbm_begin and completes a whole one
 *	before a store, a delete or dbm_begin, and before a lookup when its
 *	own commit left it; a lookup that finds another's fails with EUCLEAN
 *	(as a read-only handle's calls do), since writing the journal's
 *	blocks while a protected handle commits could put older blocks back
 *	over newer ones. Such a journal left, a handle with NAME.lock
 *	completes it at its open or its next dbm_begin whatever the count (an
 *	open for reading fails with EUCLEAN). A handle that cannot release a
 *	lock on NAME.lock later closes it and opens it again at its next
 *	call, which fails when that cannot be done. NAME.lock and
 *	the journal NAME.journal are never opened through a symbolic link,
 *	and one that is not a regular file of NAME.pag's owner is refused:
 *	the folder may belong to a user whose links or files a program
 *	running as root must not write through. The open takes no
 *	lock that a holder (dbm_hold) could keep it waiting for.
 *	Every file is opened close-on-exec, so a program the process starts
 *	keeps none of them, nor their locks. A handle belongs to the process
 *	that opened it: in a child made by fork() every call on it but
 *	dbm_close fails with ESTALE (its files and locks are the parent's);
 *	a child opens handles of its own.
 * Results:
 *	A new handle, or NULL with errno set: EINVAL for a null or empty name,
 *	ENOMEM when memory runs out, EPERM for a NAME.lock or NAME.journal
 *	refused as above, otherwise what the failed open, fstat, lock or read
 *	left.
 */
DBM *dbm_open(const char *name, int flags, mode_t mode);

/*
 * dbm_close --
 *	Closes both files and frees the handle. A null handle sets errno to
 *	EINVAL and does nothing else.
 */
void dbm_close(DBM *db);

/*
 * dbm_fetch --
 *	Looks up KEY, which may be a key this handle's scan just returned:
 *	its bytes (a key longer than PAIR_MAX is absent) are copied before
 *	any page is read.
 * Results:
 *	The value, pointing into the handle's page buffer; the null datum when
 *	the key is absent (errno untouched) or on failure: EINVAL for a null
 *	handle or a key with a null pointer or a size <= 0, EBADMSG when the
 *	key's page is malformed, ESTALE on a handle of the parent process,
 *	otherwise what the failed read left.
 */
datum dbm_fetch(DBM *db, datum key);

/*
 * dbm_store --
 *	Stores KEY with VALUE. DBM_INSERT stores only if KEY is absent;
 *	DBM_REPLACE replaces an existing pair. Full pages are split by the next
 *	hash bit, up to SPLTMAX times. A value of size 0 is legal.
 * Results:
 *	0 stored, 1 insert mode and the key is present (nothing changed), -1
 *	failure. On failure errno is EINVAL for bad arguments or a pair over
 *	PAIR_MAX, EPERM on a read-only handle, EBADMSG when the key's page is
 *	malformed, EFBIG when no split makes room (SPLTMAX splits, or the
 *	deepest level reached; see dbm_split_limited) or when a write would
 *	pass the largest file the system allows, EDEADLK when the store would wait for a hold
 *	that cannot end meanwhile (see dbm_hold), ESTALE on a handle of the
 *	parent process, otherwise what the failed I/O left. A
 *	failed store loses no pair that was in the files before it; a replace
 *	that fails keeps the old value. KEY and VALUE may be datums this
 *	handle just returned (a key of a scan, a value of a lookup): their
 *	bytes are copied before any page is read.
 */
int dbm_store(DBM *db, datum key, datum value, int mode);

/*
 * dbm_split_limited --
 *	Tells the two causes of EFBIG from dbm_store apart.
 * Results:
 *	1 when the last dbm_store on DB failed because no split made room
 *	for the pair (errno EFBIG, the engine's own limit); 0 after any other
 *	outcome of that store, among them an EFBIG that a system call gave
 *	(the file would grow past the largest the system allows), and for a
 *	null handle or one that has not stored yet. Every dbm_store on a
 *	handle sets it anew.
 */
int dbm_split_limited(DBM *db);

/*
 * dbm_delete --
 *	Removes KEY and its value. KEY may be a key this handle's scan just
 *	returned: its bytes (a key longer than PAIR_MAX is absent) are
 *	copied before any page is read.
 * Results:
 *	0 when the pair was removed; -1 when it was absent (errno untouched) or
 *	on failure (EINVAL for bad arguments, EPERM when read-only, EBADMSG
 *	when the key's page is malformed, EDEADLK and ESTALE as for dbm_store,
 *	otherwise what the failed I/O left).
 */
int dbm_delete(DBM *db, datum key);

/*
 * dbm_firstkey, dbm_nextkey --
 *	Scan the keys: page by page in increasing page number, and within a
 *	page in storage order. The scan position lives in the handle and is
 *	shared with lookups, which change the cached page. While other
 *	handles write, a key that is present and untouched for the whole of
 *	the scan is returned at least once; one that a concurrent split moves
 *	to a later page may be returned twice.
 * Results:
 *	A key pointing into the handle's page buffer, or the null datum at the
 *	end of the keys (errno untouched) or on failure: EINVAL for a null
 *	handle, EBADMSG for a malformed page, ESTALE on a handle of the parent
 *	process, otherwise what the failed read left. After a failure the next
 *	dbm_nextkey goes on with the page after the one that failed.
 */
datum dbm_firstkey(DBM *db);
datum dbm_nextkey(DBM *db);

/*
 * dbm_hold, dbm_release --
 *	Hold the database still: dbm_hold takes a shared lock of NAME.lock,
 *	so that stores and deletes through every other handle, in any
 *	process, wait until dbm_release (or dbm_close). Several handles may
 *	hold at once; opens and lookups of every handle go on. For a
 *	consistent copy or check of a database that others write.
 *	The holder's own stores and deletes go on while it holds alone. Where
 *	another handle holds too, they fail at once with EDEADLK (the two
 *	holders would wait for each other for ever): release, or wait for the
 *	other holder and try again. A store or delete through another handle
 *	of the thread that holds fails with EDEADLK too, instead of waiting
 *	for a release that cannot come; one through a handle of another
 *	thread waits, as in another process. An unprotected handle (no lock
 *	file) holds nothing.
 * Results:
 *	dbm_hold: 0, or -1 with errno set (EINVAL for a null handle, ESTALE
 *	for a handle of the parent process, ENOMEM, what the failed lock
 *	left).
 */
int dbm_hold(DBM *db);
void dbm_release(DBM *db);

/*
 * dbm_begin, dbm_commit, dbm_abort --
 *	Group changes into one: between dbm_begin and dbm_commit the stores
 *	and deletes of DB go to pages held in memory, and its lookups and
 *	scans see them; every other handle, in this process or another, sees
 *	the database as it was before dbm_begin until dbm_commit returns. A
 *	page changed many times is written once, at the commit. dbm_commit
 *	first writes every changed page and directory block to the journal
 *	NAME.journal, closed by a checksummed commit record, and then into
 *	the two files, and removes the journal: a process killed at any
 *	moment leaves the database as before the transaction or as after it,
 *	never between, and the next handle to write (or to meet the unfinished
 *	commit) completes it from the journal before anything is read. Once
 *	dbm_commit has returned 0 the transaction survives a kill.
 *	dbm_abort, a failed dbm_commit and dbm_close end the transaction with
 *	nothing changed.
 *
 *	A transaction holds the database's exclusive lock from dbm_begin to
 *	its end: stores and deletes through other handles wait for it (those
 *	of the same thread fail at once with EDEADLK), while their lookups and
 *	scans go on. A failed store or delete inside a transaction leaves it
 *	open, with the changes made before it; the caller may go on, commit
 *	or abort.
 *
 *	Pages changed by the transaction are held in memory up to
 *	dbm_set_transaction_memory bytes (64 MiB unless set); past that,
 *	further changed pages are written to the journal as they change and
 *	read back from it, each one a write like a store outside a
 *	transaction.
 * Results:
 *	0, or -1 with errno set. dbm_begin: EINVAL for a null handle, EPERM
 *	on a read-only handle, EBUSY when DB is in a transaction already,
 *	EDEADLK as for dbm_store, ESTALE on a handle of the parent process,
 *	otherwise what the failed lock or read left. dbm_commit: EINVAL when
 *	DB is in no transaction; on any other failure (ENOSPC, EIO, ...,
 *	what the journal's writes met, EPERM when NAME.journal is a symbolic
 *	link or an old one there is not a regular file of NAME.pag's owner:
 *	nothing is written through it) the transaction is rolled back: the
 *	database is as before dbm_begin. Should writing the files in place
 *	fail after the commit record is in the journal, the transaction is
 *	committed all the same: dbm_commit returns 0 and the journal stays
 *	until a handle completes it. dbm_abort: EINVAL when DB is in no
 *	transaction.
 */
int dbm_begin(DBM *db);
int dbm_commit(DBM *db);
int dbm_abort(DBM *db);

/*
 * Sync modes for dbm_set_sync.
 */
#define DBM_SYNC_OFF 0    /* nothing synced: a kill loses nothing, a power cut may */
#define DBM_SYNC_COMMIT 1 /* every dbm_commit that returns 0 survives a power cut */
#define DBM_SYNC_ALWAYS 2 /* every store and delete too, each a commit of its own */

/*
 * dbm_sync --
 *	Makes every change acknowledged so far through DB, in any mode, and
 *	the names of the files (a database just made, a journal made or
 *	removed) reach the disk: they survive a power cut or a crash of the
 *	operating system once it returns 0. It syncs N.pag, N.dir, N.journal
 *	when there is one, and the folder. Changes of an open transaction are
 *	not acknowledged: they wait for dbm_commit. In DBM_SYNC_OFF a later
 *	store may split a page and so, until the next dbm_sync, put pairs
 *	synced here at risk again (see doc/durability.md).
 * Results:
 *	0, or -1 with errno set: EINVAL for a null handle, ESTALE on a handle
 *	of the parent process, otherwise what the failed sync left (EIO: the
 *	disk refused the bytes; they are not to be trusted there).
 */
int dbm_sync(DBM *db);

/*
 * dbm_set_sync --
 *	Chooses how DB makes its changes durable, from its next call on:
 *	DBM_SYNC_OFF (the default) syncs nothing, so a kill -9 loses nothing
 *	acknowledged but a power cut may lose any pair written since the last
 *	dbm_sync, older ones among them, and may leave a commit half applied;
 *	DBM_SYNC_COMMIT makes each dbm_commit durable before it returns 0
 *	(the journal is synced before anything is written in place, the files
 *	after, and the journal is then cut to nothing and kept for the next
 *	commit rather than removed); DBM_SYNC_ALWAYS does the same for every
 *	store and delete outside a transaction, each one a commit of its own.
 *	Stores outside a transaction in DBM_SYNC_COMMIT are as in
 *	DBM_SYNC_OFF. A sync that fails before the journal is on the disk
 *	fails the commit (or the store): -1, nothing changed. One that fails
 *	after it leaves the journal to complete the commit, which returns 0.
 * Results:
 *	0, or -1 with errno EINVAL for a null handle or an unknown mode.
 */
int dbm_set_sync(DBM *db, int mode);

/* 1 when DB is in a transaction, 0 otherwise (also for a null handle). */
int dbm_in_transaction(DBM *db);

/*
 * dbm_set_transaction_memory --
 *	Sets how many bytes of changed pages a transaction of DB keeps in
 *	memory before it writes them to the journal (0: none); it takes
 *	effect at the next dbm_begin. 0, or -1 with errno EINVAL for a null
 *	handle or a negative size.
 */
int dbm_set_transaction_memory(DBM *db, int64_t bytes);

/*
 * dbm_set_summary_memory --
 *	Sets how many bytes DB may spend on its summary of the pages its
 *	lookups read: 64 bytes per page of the page file, address space
 *	whose memory the system gives in pieces of 64 slots as pages are
 *	first looked up (a piece with no page looked up costs none), up to
 *	this limit (512 MiB unless set; 0 turns the
 *	summary off). With a summary a lookup of an absent key reads one
 *	64-byte record instead of the page, and one of a present key compares
 *	one key. The summary is dropped whenever another handle may have
 *	changed the files. It takes effect at the next lookup and drops what
 *	was summarized. 0, or -1 with errno EINVAL for a null handle or a
 *	negative size.
 */
int dbm_set_summary_memory(DBM *db, int64_t bytes);

/*
 * A handle that cannot write (opened read-only) and meets the unfinished
 * commit of a killed process, which only a writer can complete, fails its
 * calls with errno EUCLEAN until a writer has completed it.
 */

#ifdef __cplusplus
}
#endif

#endif /* MORVO_SDBM_H */
