/*
 * tcl_utf8.cpp --
 *
 *	Tcl's string form to standard UTF-8 and back (tcl_utf8.h). Both
 *	directions walk the bytes once and copy every well-formed character
 *	as it is, except U+0000 and the characters beyond U+FFFF.
 */
#include "tcl_utf8.h"

#include <cstdint>

namespace tool {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

/* What Tcl 9 reads the bytes 80 to 9F as; the five that cp1252 leaves
 * undefined stay themselves. */
constexpr uint16_t cp1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

/* The character a Tcl reads a byte that starts no character as. */
uint32_t stray_byte(unsigned char b, TclForm form) {
    if (form == TclForm::tcl9 && b >= 0x80 && b <= 0x9F)
        return cp1252_high[b - 0x80];
    return b;
}

/* The surrogate whose three bytes start at P (before END), or 0. */
uint32_t surrogate_at(const unsigned char *p, const unsigned char *end) {
    if (end - p < 3 || p[0] != 0xED || p[1] < 0xA0 || !continuation(p[1]) || !continuation(p[2]))
        return 0;
    return 0xD000 | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
}

enum class Seq { plain, zero, pair, four, stray };

/*
 * What starts at P: its byte count into SIZE and, for a pair or four
 * bytes, the character into C. ZERO is C0 80, Tcl's U+0000.
 */
Seq classify(const unsigned char *p, const unsigned char *end, int &size, uint32_t &c) {
    unsigned char b = p[0];
    auto left = end - p;
    size = 1;
    if (b < 0x80)
        return Seq::plain;
    if (left >= 2 && b == 0xC0 && p[1] == 0x80) {
        size = 2;
        return Seq::zero;
    }
    if (left >= 2 && b >= 0xC2 && b <= 0xDF && continuation(p[1])) {
        size = 2;
        return Seq::plain;
    }
    if (left >= 3 && b >= 0xE0 && b <= 0xEF && continuation(p[1]) && continuation(p[2])) {
        if (b == 0xE0 && p[1] < 0xA0)
            return Seq::stray; // overlong
        uint32_t high = surrogate_at(p, end);
        uint32_t low = high >= 0xD800 && high <= 0xDBFF ? surrogate_at(p + 3, end) : 0;
        if (low >= 0xDC00) {
            size = 6;
            c = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
            return Seq::pair;
        }
        size = 3; // a lone surrogate both Tcl versions hold as it is
        return Seq::plain;
    }
    if (left >= 4 && b >= 0xF0 && b <= 0xF4 && continuation(p[1]) && continuation(p[2]) && continuation(p[3]) &&
        !(b == 0xF0 && p[1] < 0x90) && !(b == 0xF4 && p[1] > 0x8F)) {
        size = 4;
        c = (uint32_t{b & 0x07u} << 18) | (uint32_t{p[1] & 0x3Fu} << 12) | (uint32_t{p[2] & 0x3Fu} << 6) |
            (p[3] & 0x3Fu);
        return Seq::four;
    }
    return Seq::stray;
}

} // namespace

std::string tcl_to_utf8(std::string_view text, TclForm form) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    std::string out;
    out.reserve(text.size());
    int size;
    uint32_t c = 0;
    for (; p < end; p += size) {
        switch (classify(p, end, size, c)) {
        case Seq::zero:
            out.push_back('\0');
            break;
        case Seq::pair:
        case Seq::four:
            append_utf8(out, c);
            break;
        case Seq::stray:
            append_utf8(out, stray_byte(*p, form));
            break;
        case Seq::plain:
            out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(size));
            break;
        }
    }
    return out;
}

std::string utf8_to_tcl(std::string_view bytes, TclForm form) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const unsigned char *end = p + bytes.size();
    std::string out;
    out.reserve(bytes.size());
    int size;
    uint32_t c = 0;
    for (; p < end; p += size) {
        if (*p == 0) {
            size = 1;
            out.append("\xC0\x80", 2);
            continue;
        }
        switch (classify(p, end, size, c)) {
        case Seq::four:
            if (form == TclForm::tcl86) {
                append_utf8(out, 0xD800 + ((c - 0x10000) >> 10));
                append_utf8(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                append_utf8(out, c);
            }
            break;
        case Seq::stray:
            append_utf8(out, stray_byte(*p, form));
            break;
        case Seq::zero:
        case Seq::pair:
        case Seq::plain:
            // C0 80 and a surrogate pair read as what they stand for, which
            // Tcl holds in these same bytes.
            out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(size));
            break;
        }
    }
    return out;
}

} // namespace tool
