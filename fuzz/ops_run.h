// The operation fuzzer's decoder and checker, shared by the libFuzzer
// harness fuzz_ops and by the regression test that replays its inputs.
#ifndef MORVO_FUZZ_OPS_RUN_H
#define MORVO_FUZZ_OPS_RUN_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/*
 * Decodes DATA as a sequence of operations and runs them on a new database
 * BASE (BASE.dir and BASE.pag are removed first), checking each result
 * against a model of what the database must hold, and the files after each
 * reopen and at the end. Returns an empty string, or the first mismatch
 * with the operation that showed it.
 *
 * Input: operations of one opcode byte (low four bits the operation, high
 * four its options) followed by their own bytes:
 *   0-2  store (option bit 0: replace, else insert): key, value size
 *   3    store, replace: key, value size
 *   4-5  fetch: key
 *   6-7  delete: key
 *   8    firstkey
 *   9-10 nextkey, 1 to 4 steps
 *   11   close every handle, check the files, reopen (bit 0: read mode;
 *        bits 1-3, modulo 3: the sync mode, DBM_SYNC_OFF, _COMMIT or
 *        _ALWAYS)
 *   12   open a second handle (bit 0: read-only, bit 1: read mode, bit 2:
 *        DBM_SYNC_ALWAYS), or close it when open
 *   13   operate through the other handle
 *   14   fail a coming system call: count, entry, how (once or from then
 *        on, which errno, a short write); a search for data (lseek)
 *        fails once at most
 *   15   fail no further call
 * A key is a byte choosing one of 16 fixed keys, a member (next byte) of
 * one of 8 families whose hashes share 0 to 20 low bits, or raw bytes (a
 * length byte, then the bytes). The read mode sets MORVOSDBM_MMAP to 0 or
 * 1 before the open.
 */
std::string run_ops(const uint8_t *data, size_t size, const std::string &base);

#endif
