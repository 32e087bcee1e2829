// Base64 with the standard alphabet and "=" padding, a MIME variant broken
// into CR LF separated lines, and a lenient decoder.
//
// Every function returns a newly malloc'ed, NUL-terminated result that the
// caller owns and releases with free(); null means only that the memory could
// not be allocated. All are reentrant and keep no state.
#pragma once

#include <cstddef>

// Characters per line of Base64EncodeMime (a multiple of 4, so breaks fall
// between groups and never before a pad character).
constexpr size_t kBase64MimeLineLength = 76;

// Standard Base64 of `count` bytes at `bytes`, no line breaks. A null pointer
// or a count of 0 gives the empty text.
char* Base64Encode(const void* bytes, size_t count);

// As Base64Encode, broken into lines of exactly kBase64MimeLineLength
// characters separated by "\r\n"; the last line holds the rest (1 to 76
// characters) and the text neither begins nor ends with a line break.
char* Base64EncodeMime(const void* bytes, size_t count);

// Decodes at most `count` characters of `text`. Decoding stops silently at the
// first "=" and at the first character outside the alphabet (so a blank, CR or
// LF ends it: a MIME text decodes only up to its first line break). A pending
// group of 2 or 3 characters gives 1 or 2 bytes; a single one gives nothing.
// The result may contain zero bytes: its byte count is stored in *length
// (when `length` is not null) and a NUL follows the last byte. A null text
// gives an empty result.
char* Base64Decode(const char* text, size_t count, size_t* length);
