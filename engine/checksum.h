/*
 * checksum.h --
 *
 *	CRC-32C (Castagnoli), the checksum of the journal's records: with the
 *	processor's instruction where it has one, by table otherwise. Both
 *	give the same values.
 */
#ifndef MORVO_CHECKSUM_H
#define MORVO_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

/* Goes on with the checksum CRC (0 to start) over SIZE bytes at DATA. */
uint32_t crc32c_extend(uint32_t crc, const void *data, size_t size);

#endif /* MORVO_CHECKSUM_H */
