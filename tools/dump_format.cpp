/*
 * dump_format.cpp --
 *
 *	Writing and strict reading of db_dump's text format.
 *
 *	db_load accepts some text it should not: an odd number of hex digits,
 *	a stray backslash, a key with no value line before DATA=END. Here each
 *	of these is an error naming its line, so that a damaged dump is never
 *	loaded as if it were whole.
 */
#include "dump_format.h"

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "sdbm.h"
#include "text.h"

namespace tool {

std::string dump_header(DumpForm form) {
    return fmt::format("VERSION=3\nformat={}\ntype=hash\nHEADER=END\n",
                       form == DumpForm::print ? "print" : "bytevalue");
}

std::string dump_line(std::string_view bytes, DumpForm form) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = " ";
    out.reserve(2 + 3 * bytes.size());
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (form == DumpForm::print && c == '\\') {
            out += "\\\\";
        } else if (form == DumpForm::print && c >= 0x20 && c < 0x7F) {
            out.push_back(ch);
        } else {
            if (form == DumpForm::print)
                out.push_back('\\');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    out.push_back('\n');
    return out;
}

bool DumpReader::next_line() {
    line_.clear();
    int c;
    bool any = false;
    while ((c = std::getc(in_)) != EOF) {
        any = true;
        bytes_++;
        if (c == '\n')
            break;
        // Room for the longest line and a CR after it; a longer one is no
        // line of a dump, and reading it whole could take any memory.
        if (line_.size() > max_line_size) {
            stopped_ = true;
            return fail(line_no_ + 1, fmt::format("longer than {} bytes, the longest line a dump holds",
                                                  max_line_size));
        }
        line_.push_back(static_cast<char>(c));
    }
    if (std::ferror(in_)) {
        read_failed_ = stopped_ = true;
        error_ = fmt::format("cannot read the dump: {}", std::strerror(errno));
        return false;
    }
    if (!any)
        return false;
    line_no_++;
    // No line of a dump holds a CR (print form escapes it), so a CR at its
    // end is a file converted to CR LF line ends, and is named as such.
    if (!line_.empty() && line_.back() == '\r') {
        stopped_ = true;
        return fail(line_no_, "the line ends in CR LF; a dump's lines end in LF alone");
    }
    return true;
}

bool DumpReader::fail(int64_t line, std::string message) {
    error_ = fmt::format("line {}: {}", line, message);
    return false;
}

// The header keywords db_dump writes. Those that describe how Berkeley DB
// lays out its own files mean nothing here and are skipped; the others are
// checked below.
static const std::set<std::string, std::less<>> layout_keywords = {
    "bt_minkey", "chksum",  "database",  "db_lorder", "db_pagesize", "extentsize",
    "h_ffactor", "h_nelem", "re_len",    "re_pad",    "recnum",      "renumber",
    "subdatabase", "encryption", "heap_regionsize", "heapsize",
};

bool DumpReader::read_header() {
    bool seen_version = false, seen_format = false;
    for (;;) {
        if (!next_line()) {
            if (stopped_)
                return false;
            return fail(line_no_ + 1, line_no_ == 0 ? "missing header: the input is empty"
                                                    : "missing HEADER=END");
        }
        std::string_view line = line_;
        if (!seen_version && !line.starts_with("VERSION="))
            return fail(line_no_, "missing header: a dump starts with VERSION=3");
        if (line == "HEADER=END")
            break;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return fail(line_no_, fmt::format("expected keyword=value in the header, got '{}'",
                                              escape(line.substr(0, 40))));
        std::string_view word = line.substr(0, eq), value = line.substr(eq + 1);
        if (word == "VERSION") {
            if (value != "3")
                return fail(line_no_, fmt::format("unsupported VERSION={} (only 3 is read)", escape(value)));
            seen_version = true;
        } else if (word == "format") {
            if (value == "bytevalue")
                form_ = DumpForm::bytevalue;
            else if (value == "print")
                form_ = DumpForm::print;
            else
                return fail(line_no_, fmt::format("unknown format={}", escape(value)));
            seen_format = true;
        } else if (word == "type") {
            // A btree's pairs load as well as a hash's; record numbers do not.
            if (value != "hash" && value != "btree")
                return fail(line_no_, fmt::format("type={} has no keys to load (hash or btree)", escape(value)));
        } else if (word == "keys") {
            if (value != "1")
                return fail(line_no_, "keys=0: the dump holds no keys");
        } else if (word == "duplicates" || word == "dupsort") {
            if (value != "0")
                return fail(line_no_, fmt::format("{}={}: a database holds one value per key", word, escape(value)));
        } else if (!layout_keywords.contains(word)) {
            return fail(line_no_, fmt::format("unknown header keyword '{}'", escape(word)));
        }
    }
    if (!seen_format)
        return fail(line_no_, "the header has no format= line");
    return true;
}

static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static std::string shown_byte(unsigned char c) {
    return c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("byte 0x{:02x}", c);
}

bool DumpReader::decode(std::string_view text, std::string &out) {
    out.clear();
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Columns count from 1 and include the leading space.
    if (form_ == DumpForm::bytevalue) {
        if (text.size() % 2 != 0)
            return fail(line_no_, fmt::format("odd number of hex digits ({})", text.size()));
        for (size_t i = 0; i < text.size(); i += 2) {
            int hi = hex_value(at(i)), lo = hex_value(at(i + 1));
            if (hi < 0 || lo < 0) {
                size_t bad = hi < 0 ? i : i + 1;
                return fail(line_no_, fmt::format("{} at column {} is not a hex digit", shown_byte(at(bad)), bad + 2));
            }
            out.push_back(static_cast<char>(hi << 4 | lo));
        }
        return true;
    }
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = at(i);
        if (c == '\\') {
            if (i + 1 < text.size() && at(i + 1) == '\\') {
                out.push_back('\\');
                i++;
                continue;
            }
            int hi = i + 1 < text.size() ? hex_value(at(i + 1)) : -1;
            int lo = i + 2 < text.size() ? hex_value(at(i + 2)) : -1;
            if (hi < 0 || lo < 0)
                return fail(line_no_, fmt::format("bad escape at column {}: a backslash is followed by "
                                                  "two hex digits or a backslash", i + 2));
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            return fail(line_no_, fmt::format("{} at column {} must be escaped in print form", shown_byte(c), i + 2));
        }
    }
    return true;
}

DumpReader::Result DumpReader::next(std::string &key, std::string &value, int64_t &key_line) {
    // The key line.
    if (!next_line()) {
        if (!stopped_)
            fail(line_no_ + 1, "missing DATA=END: the dump is cut short");
        return failed;
    }
    if (line_ == "DATA=END") {
        if (next_line()) {
            fail(line_no_, "text after DATA=END (a dump holds one database)");
            return failed;
        }
        return stopped_ ? failed : end;
    }
    if (line_.empty() || line_[0] != ' ') {
        fail(line_no_, "expected a data line starting with a space, or DATA=END");
        return failed;
    }
    key_line = line_no_;
    if (!decode(std::string_view(line_).substr(1), key))
        return failed;
    if (key.empty()) {
        fail(line_no_, "empty key (a key holds at least one byte)");
        return failed;
    }
    // The value line.
    if (!next_line()) {
        if (!stopped_)
            fail(line_no_ + 1, fmt::format("the key on line {} has no value: the dump is cut short", key_line));
        return failed;
    }
    if (line_ == "DATA=END") {
        fail(line_no_, fmt::format("the key on line {} has no value", key_line));
        return failed;
    }
    if (line_.empty() || line_[0] != ' ') {
        fail(line_no_, "expected a value line starting with a space");
        return failed;
    }
    if (!decode(std::string_view(line_).substr(1), value))
        return failed;
    int64_t need = static_cast<int64_t>(key.size() + value.size());
    if (need > PAIR_MAX) {
        fail(line_no_, fmt::format("the pair of line {} holds {} bytes, over the limit of {}",
                                   key_line, need, int{PAIR_MAX}));
        return failed;
    }
    return pair;
}

} // namespace tool
