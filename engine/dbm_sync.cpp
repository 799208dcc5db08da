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

int dbm_sync(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!share_in_its_process(db))
        return -1;
    int saved = errno;
    if (share_checkpoint(db) < 0 || os_sync_folder_of(db->journal_name) < 0)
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
