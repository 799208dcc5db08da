/*
 * stored_text.cpp --
 *
 *	Stored values into the string form of the Tcl that reads them (see
 *	stored_text.h). The bytes are scanned once; only a value that holds a
 *	sequence of the other Tcl's form, or bytes that are no UTF-8, is
 *	copied, so the usual value costs one pass and no allocation beyond
 *	Tcl_NewStringObj.
 */

#include "stored_text.h"

#include <stdint.h>

namespace {

/* What starts at a position of a stored value. */
enum class Seq {
    Plain,    /* a character both Tcl versions hold in these bytes */
    FourByte, /* the UTF-8 of a character beyond U+FFFF (Tcl 9's form) */
    Pair,     /* the surrogate pair of such a character (8.6's form) */
    Invalid   /* a byte that starts no character */
};

bool
IsContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

/* The surrogate (U+D800 to U+DFFF) whose three bytes start at p, or 0. */
uint32_t
SurrogateAt(const unsigned char *p, const unsigned char *end)
{
    if (end - p < 3 || p[0] != 0xED || p[1] < 0xA0 || !IsContinuation(p[1])
        || !IsContinuation(p[2])) {
        return 0;
    }
    return 0xD000 | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
}

/*
 * Classify --
 *	What starts at p (before end). *sizePtr is set to its number of bytes
 *	(1 for an invalid byte) and, for FourByte and Pair, *charPtr to the
 *	character.
 */
Seq
Classify(const unsigned char *p, const unsigned char *end, int *sizePtr,
         uint32_t *charPtr)
{
    unsigned char b = p[0];
    Tcl_Size left = end - p;
    *sizePtr = 1;
    if (b < 0x80) {
        return Seq::Plain;
    }
    if (left >= 2 && IsContinuation(p[1])
        && ((b >= 0xC2 && b <= 0xDF) || (b == 0xC0 && p[1] == 0x80))) {
        *sizePtr = 2; /* C0 80 is Tcl's U+0000 */
        return Seq::Plain;
    }
    if (b >= 0xE0 && b <= 0xEF && left >= 3 && IsContinuation(p[1])
        && IsContinuation(p[2])) {
        if (b == 0xE0 && p[1] < 0xA0) {
            return Seq::Invalid; /* overlong */
        }
        uint32_t high = SurrogateAt(p, end);
        uint32_t low = high >= 0xD800 && high <= 0xDBFF ? SurrogateAt(p + 3, end) : 0;
        if (low >= 0xDC00) {
            *sizePtr = 6;
            *charPtr = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
            return Seq::Pair;
        }
        /* A lone surrogate is what both hold for "\uD800". */
        *sizePtr = 3;
        return Seq::Plain;
    }
    if (b >= 0xF0 && b <= 0xF4 && left >= 4 && IsContinuation(p[1])
        && IsContinuation(p[2]) && IsContinuation(p[3])
        && !(b == 0xF0 && p[1] < 0x90) && !(b == 0xF4 && p[1] > 0x8F)) {
        *sizePtr = 4;
        *charPtr = (uint32_t{b & 0x07u} << 18) | (uint32_t{p[1] & 0x3Fu} << 12)
            | (uint32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
        return Seq::FourByte;
    }
    return Seq::Invalid;
}

/* The form of the other Tcl, which this one reads differently. */
#if TCL_MAJOR_VERSION < 9
constexpr Seq otherForm = Seq::FourByte;
#else
constexpr Seq otherForm = Seq::Pair;
#endif

#if TCL_MAJOR_VERSION < 9
/* The three bytes of the UTF-8 form of u (U+0800 to U+FFFF). */
void
AppendThreeBytes(Tcl_DString *ds, uint32_t u)
{
    char out[3] = {static_cast<char>(0xE0 | (u >> 12)),
                   static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (u & 0x3F))};
    Tcl_DStringAppend(ds, out, 3);
}
#endif

/* Character c (beyond U+FFFF) in this Tcl's form. */
void
AppendWide(Tcl_DString *ds, uint32_t c)
{
#if TCL_MAJOR_VERSION < 9
    AppendThreeBytes(ds, 0xD800 + ((c - 0x10000) >> 10));
    AppendThreeBytes(ds, 0xDC00 + ((c - 0x10000) & 0x3FF));
#else
    char out[4] = {static_cast<char>(0xF0 | (c >> 18)),
                   static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                   static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (c & 0x3F))};
    Tcl_DStringAppend(ds, out, 4);
#endif
}

/* The character this Tcl reads byte b as where it starts no character
 * (8.6: the byte's value; Tcl 9: mostly, but cp1252 for 80 to 9F). */
void
AppendInvalid(Tcl_DString *ds, unsigned char b)
{
    /* Alone, so that Tcl reads this byte and no more. */
    char lone[2] = {static_cast<char>(b), '\0'};
    Tcl_UniChar ch = 0;
    Tcl_UtfToUniChar(lone, &ch);
    char out[TCL_UTF_MAX];
    Tcl_DStringAppend(ds, out, Tcl_UniCharToUtf(ch, out));
}

} // namespace

Tcl_Obj *
StoredValueObj(const char *bytes, Tcl_Size length)
{
    const auto *start = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = start + length;
    const unsigned char *p = start;
    int size;
    uint32_t c;
    for (Seq s; p < end; p += size) {
        s = Classify(p, end, &size, &c);
        if (s == otherForm || s == Seq::Invalid) {
            break;
        }
    }
    if (p == end) {
        return Tcl_NewStringObj(bytes, length);
    }
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    Tcl_DStringAppend(&ds, bytes, p - start);
    for (; p < end; p += size) {
        Seq s = Classify(p, end, &size, &c);
        if (s == otherForm) {
            AppendWide(&ds, c);
        } else if (s == Seq::Invalid) {
            AppendInvalid(&ds, *p);
        } else {
            Tcl_DStringAppend(&ds, reinterpret_cast<const char *>(p), size);
        }
    }
    Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return obj;
}
