/*
 * text.h --
 *
 *	How the tool turns command-line strings into stored bytes and stored
 *	bytes into output. By default it follows the convention of the Tcl
 *	class Storage=Sdbm, whose keys and values end in one zero byte: a zero
 *	byte is appended to what is stored and the last byte is dropped from
 *	what is read. With --raw the exact bytes are used.
 */
#ifndef MORVOSDBM_TEXT_H
#define MORVOSDBM_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tool {

/* The bytes to store for a command-line argument. */
std::string to_stored(std::string_view arg, bool raw);

/* The part of a stored key or value that is shown: all but the last byte
 * (nothing for an empty item) by the convention, everything with RAW. */
std::string_view from_stored(std::string_view item, bool raw);

/*
 * BYTES made safe for a terminal: printable ASCII and well-formed UTF-8
 * characters from U+00A0 up stay as they are (but not those that reorder
 * or hide text, such as U+202E), a backslash becomes two, and every other
 * byte becomes \xNN (two lowercase hex digits).
 */
std::string escape(std::string_view bytes);

/* "1 page", "2 pages": N followed by ONE or MANY. */
std::string count_of(int64_t n, std::string_view one, std::string_view many);

} // namespace tool

#endif
