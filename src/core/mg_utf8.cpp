// UTF-8 sequences; see mg_utf8.h.
#include "core/mg_utf8.h"

namespace {

bool IsContinuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

}  // namespace

size_t Utf8Sequence(const char* text, bool* valid) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char lead = p[0];
    *valid = true;
    if (lead < 0x80) return 1;
    // The length the lead byte announces and the range of the byte after it,
    // narrower than a continuation's where the shortest forms, the
    // surrogates and the end of the code space are excluded.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        // A continuation byte without a lead, a lead of an overlong two-byte
        // form (C0, C1) or of no code point at all (F5 to FF).
        *valid = false;
        return 1;
    }
    if (p[1] < low || p[1] > high) {
        *valid = false;
        return 1;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!IsContinuation(p[i])) {
            *valid = false;
            return i;
        }
    }
    return length;
}

const char* AppendUtf8Character(std::string* out, const char* text) {
    bool valid = false;
    const size_t length = Utf8Sequence(text, &valid);
    if (valid)
        out->append(text, length);
    else
        out->append(kUtf8ReplacementCharacter);
    return text + length;
}
