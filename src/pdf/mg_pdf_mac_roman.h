// UTF-8 text as the PDF writer sees it. Type1 fonts are written with
// /MacRomanEncoding, so text bound for them is converted from UTF-8 to Mac
// OS Roman one character at a time; the same conversion decides the width
// of a character in the font metrics. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// The length (1 to 4) of the UTF-8 sequence that starts at `p`: a NUL or a
// byte below 0x80 gives 1; a lead byte 110xxxxx, 1110xxxx or 11110xxx gives
// 2, 3 or 4 when that many bytes 10xxxxxx follow it. Anything else (a stray
// continuation byte, 0xF8 to 0xFF, a sequence cut short) gives 1, so that
// malformed text is consumed one byte at a time. Reads at most 3 bytes after
// `p`, stopping at the first byte that does not continue the sequence (a
// terminating NUL never does).
int Utf8SequenceLength(const char* p);

// The length in bytes of the NUL-terminated `text`, stepping from sequence
// to sequence.
size_t Utf8StringLength(const char* text);

// The Mac OS Roman byte (0x80 to 0xFF) of the multi-byte UTF-8 sequence at
// `p`, of which `remaining` bytes may be read; -1 when there is none, which
// writers show as "?". With 4 or more bytes remaining a 2-, 3- or 4-byte
// sequence is decoded, with 3 a 2- or 3-byte one, with 2 only a 2-byte one,
// with 1 nothing. Code points below 0x80 (overlong forms) have no byte.
int Utf8ToMacRoman(const char* p, size_t remaining);

// The Mac OS Roman byte of a Unicode code point (the published table, with
// the euro sign at 0xDB and U+F8FF at 0xF0), or -1 for the code points
// outside it and for those below 0x80.
int MacRomanFromCodePoint(uint32_t codePoint);

// The euro sign's byte.
constexpr int kMacRomanEuro = 0xDB;
