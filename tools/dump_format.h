/*
 * dump_format.h --
 *
 *	The interchange text format of Berkeley DB's db_dump and db_load, in
 *	which the tool dumps and loads databases:
 *
 *	    VERSION=3
 *	    format=bytevalue            (or format=print)
 *	    type=hash
 *	    HEADER=END
 *	     <key>                      one line per key and one per value,
 *	     <value>                    each starting with one space
 *	    DATA=END
 *
 *	In bytevalue form every byte is two hex digits; in print form
 *	printable ASCII stands for itself, a backslash is written as two and
 *	any other byte as a backslash and two hex digits. The reader is strict:
 *	every defect is reported with its line number, and the dump's own text
 *	in a message is escaped (text.h).
 */
#ifndef MORVOSDBM_DUMP_FORMAT_H
#define MORVOSDBM_DUMP_FORMAT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sdbm.h"

namespace tool {

enum class DumpForm { bytevalue, print };

/* The header lines, up to and including HEADER=END. */
std::string dump_header(DumpForm form);

/* One data line: a space, BYTES encoded in FORM, a newline. */
std::string dump_line(std::string_view bytes, DumpForm form);

/* The line that closes the data. */
inline constexpr std::string_view dump_trailer = "DATA=END\n";

/* The longest line of a dump, its newline not counted: a space and an item
 * of PAIR_MAX bytes in print form, each byte escaped. */
inline constexpr size_t max_line_size = 1 + 3 * size_t{PAIR_MAX};

/*
 * Reads one dump from a stream, pair by pair, so that a large dump needs
 * no more memory than its longest line; a line longer than any a dump
 * holds is an error.
 */
class DumpReader {
  public:
    explicit DumpReader(FILE *in) : in_(in) {}

    /* Reads the header. False on a defect or a read error (see error()). */
    bool read_header();

    enum Result { pair, end, failed };

    /*
     * The next pair into KEY and VALUE; end after DATA=END (and nothing
     * after it); failed on a defect or a read error. KEY_LINE is the line
     * of the key, for messages about the pair.
     */
    Result next(std::string &key, std::string &value, int64_t &key_line);

    /* What went wrong, starting with "line N: " for defects of the text. */
    const std::string &error() const { return error_; }

    /* True when the failure was the stream's, not the text's. */
    bool read_failed() const { return read_failed_; }

    /* Bytes consumed so far, for progress reports. */
    int64_t bytes_read() const { return bytes_; }

    DumpForm form() const { return form_; }

  private:
    // The next line without its newline into line_; false at the end of
    // the input, and (with stopped_ set and the error given) on a read
    // error or a line that cannot be read as a line of a dump.
    bool next_line();
    bool fail(int64_t line, std::string message);
    bool decode(std::string_view text, std::string &out);

    FILE *in_;
    std::string line_;
    int64_t line_no_ = 0;
    int64_t bytes_ = 0;
    DumpForm form_ = DumpForm::bytevalue;
    std::string error_;
    bool read_failed_ = false;
    bool stopped_ = false;
};

} // namespace tool

#endif
