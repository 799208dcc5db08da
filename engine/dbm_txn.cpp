/*
 * dbm_txn.cpp --
 *
 *	Transactions: dbm_begin, dbm_commit, dbm_abort. (Not built yet: every
 *	call fails with ENOSYS.)
 */
#include <errno.h>

#include "sdbm.h"

int dbm_begin(DBM *db) {
    errno = db == nullptr ? EINVAL : ENOSYS;
    return -1;
}

int dbm_commit(DBM *db) {
    errno = db == nullptr ? EINVAL : ENOSYS;
    return -1;
}

int dbm_abort(DBM *db) {
    errno = db == nullptr ? EINVAL : ENOSYS;
    return -1;
}

int dbm_in_transaction(DBM *db) { return db != nullptr && db->txn != nullptr; }

int dbm_set_transaction_memory(DBM *db, int64_t bytes) {
    if (db == nullptr || bytes < 0) {
        errno = EINVAL;
        return -1;
    }
    db->txn_memory = bytes;
    return 0;
}
