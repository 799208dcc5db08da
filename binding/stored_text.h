/*
 * stored_text.h --
 *
 *	How the bytes of a stored value become a string of the Tcl that reads
 *	them. Tcl 8.6 and Tcl 9 hold a character beyond U+FFFF differently, so
 *	a database written by one holds such characters in a form the other
 *	does not use: 8.6 holds a surrogate pair (ED A0-AF xx ED B0-BF xx, as
 *	its UTF-8 channels make it), Tcl 9 the four bytes of UTF-8. A value is
 *	read into the form of the Tcl that reads it: 8.6 string commands do not
 *	cope with four-byte sequences (string toupper crashes 8.6.13), and Tcl
 *	9's strict encodings refuse to write a surrogate pair, or bytes that
 *	are not UTF-8, to a channel.
 */
#ifndef MORVOSDBM_STORED_TEXT_H
#define MORVOSDBM_STORED_TEXT_H

#include <tcl.h>

#include "tcl_compat.h"

/*
 * StoredValueObj --
 *	The value of the length bytes at bytes (the stored item less its
 *	terminator) as a new string object. Under 8.6 every four-byte UTF-8
 *	sequence becomes the surrogate pair of its character; under Tcl 9
 *	every surrogate pair becomes the four bytes of its character. A byte
 *	that starts no character (a value not written by Tcl) becomes the
 *	UTF-8 of the character that Tcl reads it as: U+00E9 for E9 under both,
 *	U+0097 for 97 under 8.6 and U+2014 under Tcl 9, which reads 80 to 9F
 *	as cp1252. Everything else is taken as it is: other UTF-8, Tcl's C0 80
 *	for U+0000, and a surrogate that is not part of a pair.
 */
Tcl_Obj *StoredValueObj(const char *bytes, Tcl_Size length);

#endif /* MORVOSDBM_STORED_TEXT_H */
