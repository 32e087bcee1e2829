// UTF-8 well-formedness for texts that leave the server in a format that
// demands it. Log values are bytes as the log had them: a JSON document
// that copies an ill-formed sequence is refused by strict parsers, so its
// writers replace every ill-formed sequence by U+FFFD.
//
// Replacement follows the "maximal subpart" practice of the Unicode
// standard: one U+FFFD for the longest start of a well-formed sequence that
// the text has at that point (or for one byte when it has none), so
// "a\xF1\x80\x80\xE1\x80\xC2b" reads "a" U+FFFD U+FFFD U+FFFD "b". Overlong
// forms, surrogates (U+D800 to U+DFFF), code points past U+10FFFF, sequences
// cut short and stray continuation bytes are all ill-formed.
#pragma once

#include <cstddef>
#include <string>

// U+FFFD in UTF-8.
constexpr const char kUtf8ReplacementCharacter[] = "\xEF\xBF\xBD";

// The bytes of `text` (NUL-terminated, not at its end) that its first
// character takes: 1 to 4 with *valid set for a well-formed character; for
// an ill-formed sequence its maximal subpart (1 to 3 bytes, which one U+FFFD
// replaces) with *valid clear. The NUL is never part of a sequence, so a
// sequence cut short by the end of the text is ill-formed. Any thread.
size_t Utf8Sequence(const char* text, bool* valid);
// Appends the first character of `text` to *out, or U+FFFD for its
// ill-formed start, and returns where the next character begins.
const char* AppendUtf8Character(std::string* out, const char* text);
