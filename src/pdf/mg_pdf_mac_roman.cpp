/*
 * Converts UTF-8 text to Mac OS Roman one character at a time. Utf8ToMacRoman decodes a sequence
 * to its code point and MacRomanFromCodePoint finds the byte, first among single cases and then in
 * four tables, with -1 for no counterpart. Utf8SequenceLength tells how many bytes a character
 * takes. ASCII is not translated here: Utf8ToMacRoman answers -1 for it, so a caller has to deal
 * with it beforehand.
 */
#include "pdf/mg_pdf_mac_roman.h"

#include <initializer_list>

namespace {

// Where char is signed, the cast keeps bytes from 0x80 up at 128 to 255 instead of turning them
// into huge unsigned values.
inline unsigned Byte(const char* p, int i) { return static_cast<unsigned char>(p[i]); }
inline bool IsContinuation(unsigned b) { return (b & 0xC0) == 0x80; }

// The bytes of four blocks of code points; 0 marks a code point that Mac
// OS Roman lacks.
constexpr uint32_t kLatin1First = 0x00A0;  // to U+00FF
constexpr unsigned char kLatin1[] = {
    0xCA, 0xC1, 0xA2, 0xA3, 0,    0xB4, 0,    0xA4, 0xAC, 0xA9, 0xBB, 0xC7,
    0xC2, 0,    0xA8, 0xF8, 0xA1, 0xB1, 0,    0,    0xAB, 0xB5, 0xA6, 0xE1,
    0xFC, 0,    0xBC, 0xC8, 0,    0,    0,    0xC0, 0xCB, 0xE7, 0xE5, 0xCC,
    0x80, 0x81, 0xAE, 0x82, 0xE9, 0x83, 0xE6, 0xE8, 0xED, 0xEA, 0xEB, 0xEC,
    0,    0x84, 0xF1, 0xEE, 0xEF, 0xCD, 0x85, 0,    0xAF, 0xF4, 0xF2, 0xF3,
    0x86, 0,    0,    0xA7, 0x88, 0x87, 0x89, 0x8B, 0x8A, 0x8C, 0xBE, 0x8D,
    0x8F, 0x8E, 0x90, 0x91, 0x93, 0x92, 0x94, 0x95, 0,    0x96, 0x98, 0x97,
    0x99, 0x9B, 0x9A, 0xD6, 0xBF, 0x9D, 0x9C, 0x9E, 0x9F, 0,    0,    0xD8,
};
constexpr uint32_t kModifiersFirst = 0x02C6;  // to U+02DD
constexpr unsigned char kModifiers[] = {
    0xF6, 0xFF, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
    0,    0,    0, 0, 0, 0, 0xF9, 0xFA, 0xFB, 0xFE, 0xF7, 0xFD,
};
constexpr uint32_t kPunctuationFirst = 0x2013;  // to U+2044
constexpr unsigned char kPunctuation[] = {
    0xD0, 0xD1, 0, 0,    0,    0xD4, 0xD5, 0xE2, 0, 0xD2, 0xD3, 0xE3,
    0,    0xA0, 0xE0, 0xA5, 0, 0,    0,    0xC9, 0, 0,    0,    0,
    0,    0,    0,    0,    0,    0xE4, 0,    0,    0, 0,    0,    0,
    0,    0,    0xDC, 0xDD, 0,    0,    0,    0,    0, 0,    0,    0,
    0,    0xDA,
};
constexpr uint32_t kMathFirst = 0x2202;  // to U+2265
constexpr unsigned char kMath[] = {
    0xB6, 0, 0, 0, 0xC6, 0, 0, 0, 0, 0, 0, 0,    0, 0xB8, 0, 0xB7, 0, 0, 0, 0,
    0,    0, 0, 0, 0xC3, 0, 0, 0, 0xB0, 0, 0, 0,    0, 0,    0, 0,    0, 0, 0, 0,
    0,    0xBA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0,    0, 0,    0, 0, 0, 0,
    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC5, 0,    0, 0,    0, 0,    0, 0, 0, 0,
    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0,    0, 0xAD, 0, 0, 0, 0,
    0,    0xB2, 0xB3,
};

template <size_t N>
int FromBlock(const unsigned char (&block)[N], uint32_t first, uint32_t codePoint) {
    // The lower bound is tested first because the unsigned subtraction would wrap below it. N
    // comes from the array itself, so the upper bound follows the table's length.
    if (codePoint < first || codePoint - first >= N) return -2;  // not this block
    unsigned char b = block[codePoint - first];
    return b ? b : -1;
}

}  // namespace

// A malformed sequence counts as one byte, so a caller still moves forward. The terminating zero
// is not a continuation byte, so a sequence cut off by the end of the string is not read past it.
int Utf8SequenceLength(const char* p) {
    unsigned lead = Byte(p, 0);
    int length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    for (int i = 1; i < length; ++i)
        if (!IsContinuation(Byte(p, i))) return 1;
    return length;
}

// Counts bytes, not characters: a two-byte letter adds 2.
size_t Utf8StringLength(const char* text) {
    size_t n = 0;
    while (text[n]) n += Utf8SequenceLength(text + n);
    return n;
}

int MacRomanFromCodePoint(uint32_t codePoint) {
    switch (codePoint) {
        case 0x0131: return 0xF5;
        case 0x0152: return 0xCE;
        case 0x0153: return 0xCF;
        case 0x0178: return 0xD9;
        case 0x0192: return 0xC4;
        case 0x03A9: return 0xBD;
        case 0x03C0: return 0xB9;
        case 0x20AC: return kMacRomanEuro;
        case 0x2122: return 0xAA;
        case 0x25CA: return 0xD7;
        case 0xF8FF: return 0xF0;
        case 0xFB01: return 0xDE;
        case 0xFB02: return 0xDF;
        default: break;
    }
    // The blocks do not overlap, so at most one answer differs from -2. A -1 from the matching
    // block is final.
    for (int b : {FromBlock(kLatin1, kLatin1First, codePoint),
                  FromBlock(kModifiers, kModifiersFirst, codePoint),
                  FromBlock(kPunctuation, kPunctuationFirst, codePoint),
                  FromBlock(kMath, kMathFirst, codePoint)})
        if (b != -2) return b;
    return -1;
}

int Utf8ToMacRoman(const char* p, size_t remaining) {
    unsigned lead = Byte(p, 0);
    // Unlike in Utf8SequenceLength, a byte that starts no longer sequence gives 0 here and is
    // refused on the next line, before anything behind it is read.
    int length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length < 2 || static_cast<size_t>(length) > remaining) return -1;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For 0xC3 0xA9 the lead gives 3, and 3 * 64 + 0x29 is U+00E9.
    uint32_t codePoint = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        unsigned b = Byte(p, i);
        if (!IsContinuation(b)) return -1;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    return MacRomanFromCodePoint(codePoint);
}
