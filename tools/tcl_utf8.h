/*
 * tcl_utf8.h --
 *
 *	Between the text a database holds and the standard UTF-8 that
 *	Storage=Redis keeps on a server, converted as the two Tcl classes
 *	convert it, so that a pair copied by morvosdbm copy reads back through
 *	Storage=Redis as Storage=Sdbm wrote it, and back.
 *
 *	A database holds Tcl's own form of a string: U+0000 as C0 80, and a
 *	character beyond U+FFFF as a surrogate pair (ED A0-AF xx ED B0-BF xx)
 *	under Tcl 8.6 or as its four bytes under Tcl 9. Standard UTF-8 has
 *	U+0000 as a zero byte and every character beyond U+FFFF as its four
 *	bytes. A byte that starts no character (a database not written by Tcl)
 *	is the character Tcl reads it as: the byte's own value under 8.6, and
 *	under Tcl 9 the same except 80 to 9F, which it reads as cp1252.
 */
#ifndef MORVOSDBM_TCL_UTF8_H
#define MORVOSDBM_TCL_UTF8_H

#include <string>
#include <string_view>

namespace tool {

/* Which Tcl reads the database: its form of characters beyond U+FFFF and
 * its reading of stray bytes 80 to 9F. */
enum class TclForm { tcl86, tcl9 };

/* Stored text (an item less its closing zero byte) as standard UTF-8, as
 * Storage=Redis sends the string Storage=Sdbm reads from it. */
std::string tcl_to_utf8(std::string_view text, TclForm form);

/* Standard UTF-8 (or any bytes) from a server as Tcl's form of the string
 * Storage=Redis reads from them, which Storage=Sdbm would store (without
 * the closing zero byte). */
std::string utf8_to_tcl(std::string_view bytes, TclForm form);

} // namespace tool

#endif
