// The token rule of W3C lines, shared by "#Fields: " headers and data lines.
// Internal to the log reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The bytes of code 32 or less of a line (its separators and the NUL that
// ends it), found 64 at a time: tokens are a dozen bytes or so, and a search
// byte by byte paid a mispredicted branch at the end of each. Reads no byte
// at or past `readable`, which must lie past the line's terminating NUL.
class W3CSeparators {
public:
    W3CSeparators(const char* line, const char* readable) : m_readable(readable) { Load(line); }

    // The first byte at or after `p` of code 32 or less; `p` must lie before
    // the line's terminating NUL and never before an earlier call's `p`.
    char* Next(char* p) {
        for (;;) {
            const size_t offset = size_t(p - m_base);
            if (offset < kBlock) {
                const uint64_t bits = m_mask >> offset;
                if (bits != 0) return p + __builtin_ctzll(bits);
                p += kBlock - offset;
            }
            Load(p);
        }
    }

private:
    static constexpr size_t kBlock = 64;

    // The mask of the block at `at`; bytes at or past `readable` count as
    // separators, though the NUL before them is always found first.
    void Load(const char* at) {
        m_base = at;
        const ptrdiff_t available = m_readable - at;
        const size_t count = available >= ptrdiff_t(kBlock) ? kBlock
                             : available > 0                 ? size_t(available)
                                                             : 0;
        uint64_t mask = count < kBlock ? ~uint64_t(0) << count : 0;
        size_t i = 0;
#if defined(__SSE2__)
        if (count == kBlock) {
            const __m128i limit = _mm_set1_epi8(32);
            for (; i < kBlock; i += 16) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
                const __m128i atMost32 = _mm_cmpeq_epi8(_mm_min_epu8(bytes, limit), bytes);
                mask |= uint64_t(uint32_t(_mm_movemask_epi8(atMost32))) << i;
            }
        }
#endif
        for (; i < count; ++i)
            if (static_cast<unsigned char>(at[i]) <= 32) mask |= uint64_t(1) << i;
        m_mask = mask;
    }

    const char* m_base = nullptr;
    uint64_t m_mask = 0;
    const char* m_readable;
};

// Reads the token at `cursor` and moves the cursor to the next one. A token
// that starts with '"' runs to the next '"' (its value is the text between;
// scanning resumes two characters after the closing quote, past its
// separator) or, with no closing quote, to the end of the line (scanning
// resumes there, never beyond). Any other token runs to the first byte of
// code 32 or less. The value is NUL-terminated in place. Then bytes of code
// 1 to 32 are skipped. False, nothing read, at the end of the line.
//
// The line must end in two NULs (GetLogLine guarantees it), so the jump past
// a closing quote at the end of the line stays inside it. `separators` is
// the line's, and serves every token of it in turn.
inline bool NextW3CToken(char*& cursor, char*& value, int32_t& length, W3CSeparators& separators) {
    char* p = cursor;
    if (*p == '\0') return false;
    if (*p == '"') {
        value = p + 1;
        char* close = strchrnul(value, '"');
        length = int32_t(close - value);
        if (*close == '"') {
            *close = '\0';
            p = close + 2;
        } else {
            p = close;
        }
    } else {
        value = p;
        p = separators.Next(p);
        length = int32_t(p - value);
        if (*p != '\0') *p++ = '\0';
    }
    // Bytes 1..32; a NUL (-1 here) and bytes of 128 and above stop it.
    while (static_cast<unsigned char>(*p - 1) < 32) ++p;
    cursor = p;
    return true;
}
