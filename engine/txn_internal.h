/*
 * txn_internal.h --
 *
 *	What the rest of the engine asks of an open transaction (dbm_txn.cpp):
 *	its pages and directory blocks come before the files', and its writes
 *	go to them instead of the files.
 */
#ifndef MORVO_TXN_INTERNAL_H
#define MORVO_TXN_INTERNAL_H

#include <stdint.h>

#include "sdbm.h"

/*
 * When page P is one the transaction changed: copies it into page_buf,
 * sets *GOT to PAGE_SIZE (or -1 on failure, errno set) and returns true.
 * False otherwise.
 */
bool txn_read_page(DBM *db, int32_t p, int64_t *got);

/* Keeps PAGE as page P of the transaction; 0, or -1 with errno set. */
int txn_write_page(DBM *db, const unsigned char *page, int32_t p);

/* Block B of the directory as the transaction changed it, or null. */
const unsigned char *txn_dir_block(const DBM *db, int32_t b);

/* Sets directory bit D in the transaction; 0, or -1 with errno set. */
int txn_set_dir_bit(DBM *db, int64_t d);

/* Directory bits and bytes of N.pag as the transaction sees them. */
int64_t txn_dir_bits(const DBM *db);
int64_t txn_pag_end(const DBM *db);

/* The lowest page at or after FROM that the transaction changed, or -1. */
int64_t txn_next_page(const DBM *db, int32_t from);

/* Ends DB's transaction with nothing changed; for dbm_close. */
void txn_discard(DBM *db);

#endif /* MORVO_TXN_INTERNAL_H */
