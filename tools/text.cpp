/*
 * text.cpp --
 *
 *	The Tcl item convention and the escaping of bytes for terminals.
 */
#include "text.h"

#include <fmt/format.h>

namespace tool {

std::string to_stored(std::string_view arg, bool raw) {
    std::string bytes(arg);
    if (!raw)
        bytes.push_back('\0');
    return bytes;
}

std::string_view from_stored(std::string_view item, bool raw) {
    if (raw || item.empty())
        return item;
    return item.substr(0, item.size() - 1);
}

// Characters that change how the text around them is shown without
// showing themselves: the bidirectional marks, embeddings, overrides and
// isolates (which can make a line read differently from its bytes), the
// zero-width spaces and joiners, the line and paragraph separators, and
// the byte order mark.
static bool reorders_or_hides(uint32_t cp) {
    static constexpr uint32_t ranges[][2] = {
        {0x061C, 0x061C}, // Arabic letter mark
        {0x200B, 0x200F}, // zero-width space, joiners, left-to-right and right-to-left marks
        {0x2028, 0x202E}, // line and paragraph separators, embeddings, overrides
        {0x2060, 0x2069}, // word joiner, invisible operators, isolates
        {0xFEFF, 0xFEFF}, // byte order mark
    };
    for (const auto &range : ranges)
        if (cp >= range[0] && cp <= range[1])
            return true;
    return false;
}

// The length of the well-formed UTF-8 sequence at the start of S that
// encodes a printable character of U+00A0 or above, or 0. Overlong forms
// (such as Tcl's C0 80 for U+0000), surrogates, C1 controls, code points
// past U+10FFFF and characters that reorder or hide text do not count.
static size_t printable_utf8(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    size_t len;
    uint32_t cp;
    unsigned char lead = b(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i) & 0x3Fu);
    }
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0 ||
        reorders_or_hides(cp))
        return 0;
    return len;
}

std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            out += "\\\\";
            i++;
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            i++;
        } else if (size_t len = c >= 0x80 ? printable_utf8(bytes.substr(i)) : 0; len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += fmt::format("\\x{:02x}", c);
            i++;
        }
    }
    return out;
}

std::string count_of(int64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

} // namespace tool
