/*
 * dbm_sync.cpp --
 *
 *	Durability: dbm_sync, dbm_set_sync, and what a durable commit asks of
 *	the files before it writes its journal. Nothing is synced unless
 *	asked: the default mode keeps every write in the page cache, where a
 *	kill cannot lose it but a power cut can.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "dbm_internal.h"
#include "os_io.h"

bool base_may_be_unsynced(const DBM *db, uint32_t count_before) {
    // Without a lock file no count tells of other handles' writes.
    return !db->synced_once || db->unsynced || db->lock_fd < 0 || count_before != db->seq_synced;
}

int sync_both_files(DBM *db) {
    return os_sync_data(db->pag_fd) < 0 || os_sync_data(db->dir_fd) < 0 ? -1 : 0;
}

void note_synced(DBM *db) {
    db->unsynced = 0;
    db->synced_once = 1;
    db->seq_synced = db->seq_seen;
}

// Syncs N.journal when there is one: a journal cut to nothing by a
// durable commit must stay cut, or a power cut could bring back a commit
// that later writes in place have overtaken. So one that cannot be opened
// or looked at fails the sync. 0 or -1.
static int sync_journal_file(const DBM *db) {
    int fd = os_open(db->journal_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP ? 0 : -1; // none, or none of ours (a link)
    struct stat st;
    int result = os_file_status(fd, &st);
    if (result == 0 && S_ISREG(st.st_mode))
        result = os_sync_data(fd);
    int saved = errno;
    os_close(fd);
    errno = saved;
    return result;
}

int dbm_sync(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!share_in_its_process(db))
        return -1;
    int saved = errno;
    if (sync_both_files(db) < 0 || sync_journal_file(db) < 0 ||
        os_sync_folder_of(db->journal_name) < 0)
        return -1;
    note_synced(db);
    errno = saved;
    return 0;
}

int dbm_set_sync(DBM *db, int mode) {
    if (db == nullptr ||
        (mode != DBM_SYNC_OFF && mode != DBM_SYNC_COMMIT && mode != DBM_SYNC_ALWAYS)) {
        errno = EINVAL;
        return -1;
    }
    db->sync_mode = mode;
    return 0;
}
