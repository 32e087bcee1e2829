// Small stateless helpers shared by the whole server: date and time parsers
// for access-log and request texts, the local offset from UTC, IPv4 address
// and network texts, URL encoding and form fields, a comma-list test, path
// helpers, a wildcard matcher, string helpers and character-class tests.
//
// None of these functions keeps state or journals; all are safe to call from
// any thread. Text is byte text (UTF-8 where it matters) and all character
// tests use the C locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

// Room FormatIPv4Address needs: "255.255.255.255" plus the NUL.
constexpr size_t kIPv4TextSize = 16;
// UrlEncode copies a character only while at least this many bytes of the
// output remain, so one "%XX" escape and the NUL always fit.
constexpr size_t kUrlEncodeReserve = 4;

// ---------------------------------------------------------------------------
// Date and time
//
// The parsers read the fields as local *standard* time (daylight-saving flag
// 0, converted with mktime under the process TZ) and add `correction`
// seconds. Passing GetLocalUtcOffset() turns fields written in UTC into the
// true time value, in summer as in winter. Field values have no range test
// (mktime normalises them). Each returns 0 when a text is null or does not
// give the required number of fields.

// date "yyyy-mm-dd", time "hh:mm:ss".
time_t ParseW3CDateTime(const char* date, const char* time, int correction);
// "yyyy-mm-ddThh:mm:ssZ" or "yyyy-mm-ddThh:mm:ss+hh:mm" / "-hh:mm"; a zone
// offset is subtracted, so the same clock time at +02:00 is 7200 s earlier
// than at Z.
time_t ParseIso8601DateTime(const char* text, int correction);
// "[dd/mm/yyyy:hh:mm:ss" (the first character is skipped unread).
time_t ParseNumericClfDateTime(const char* text, int correction);
// "[dd/Mon/yyyy:hh:mm:ss +hhmm" (the first character is skipped unread). The
// month comes from the English name's leading letters; an unknown (or
// lower-case) name reads as January. The zone is subtracted.
time_t ParseClfDateTime(const char* text, int correction);

// Seconds east of UTC of local standard time now: the current time broken
// down as UTC and as local time, both converted back with mktime, local minus
// UTC. This is the correction the parsers above need for UTC fields.
int GetLocalUtcOffset();

// ---------------------------------------------------------------------------
// IPv4 addresses are 32-bit values in host order; the first dotted number is
// the most significant byte.

// Reads "a.b.c.d" (four "%u" numbers, no range test). Returns 0, or 1 with
// *address set to 0 for a null text or a text without four numbers.
int ParseIPv4Address(const char* text, uint32_t* address);
// Reads "a.b.c.d" with an optional "/bits". Returns 0 on success: without
// "/bits" the mask is all ones and the address unchanged; with 0..32 bits the
// mask has that many leading ones and the address is masked. Returns 1 on
// failure: a null text zeroes both; a text without four numbers zeroes the
// address and leaves the mask; a missing or too large bit count sets the mask
// to all ones and leaves the address unmasked.
int ParseIPv4Network(const char* text, uint32_t* address, uint32_t* mask);
// Writes "a.b.c.d" into `buffer`, which must hold kIPv4TextSize bytes.
// Returns `buffer`.
char* FormatIPv4Address(uint32_t address, char* buffer);

// The highest TCP port number.
constexpr unsigned kMaxPortNumber = 65535;
// Reads a port setting: decimal digits only, at most kMaxPortNumber (0 is
// read; whether it names a port is the caller's rule). False, with *port set
// to 0, for anything else: an empty text, a sign, other characters, or a
// number that names no port (never cut down to another one).
bool ParsePortNumber(const char* text, unsigned* port);

// ---------------------------------------------------------------------------
// URL and form texts

// URL-encodes `text` into `buffer` of `size` bytes: letters, digits and
// "$-_.!*'()" stay, a blank becomes "+", any other byte "%XX" (upper-case
// hex). Copying stops at the end of the text or when fewer than
// kUrlEncodeReserve bytes remain, so a text that does not fit is cut between
// whole encodings. Always NUL-terminates when size > 0 (a null text gives the
// empty text). Returns a pointer to the NUL written (or `buffer` when size is
// 0).
char* UrlEncode(const char* text, char* buffer, size_t size);
// Decodes "%XX" (either case) and "+" of `text` into `buffer`, which must hold
// strlen(text) + 1 bytes. A "%" not followed by two hex digits is copied as it
// is. With `lower`, every resulting "A".."Z" becomes lower case. A null text
// gives the empty text.
void UrlDecode(const char* text, char* buffer, bool lower);
// Finds `name` (case-insensitive, followed by "=") at the start of `data` or
// right after an "&", and copies its value up to the next "&" or the end into
// `buffer` of `size` bytes: "+" becomes a blank, "%XX" one byte, a decoded
// CR is dropped; at most size - 1 bytes are kept and the text is always
// NUL-terminated. A "%" without two following characters in the value is
// copied as it is (never read past the value's end). Returns `buffer` when a
// byte was stored or the buffer filled, else null (missing field, empty
// value, null or empty data, size 0).
char* GetFormField(const char* data, const char* name, char* buffer, size_t size);
// The same into a fixed field: the bound is the field's own size.
template <size_t N>
char* GetFormField(const char* data, const char* name, char (&field)[N]) {
    return GetFormField(data, name, field, N);
}

// Copies `text` into a fixed-size text field, the bound taken from the field
// itself so that no call can name a size the field does not have. Text that
// does not fit with its terminator is refused whole (a cut user name or
// session id could name someone else): the field is left empty and the
// result is false, for the caller to journal.
template <size_t N>
bool CopyIntoField(char (&field)[N], std::string_view text) {
    static_assert(N > 0, "a field holds at least its terminator");
    if (text.size() >= N) {
        field[0] = '\0';
        return false;
    }
    memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// True when `text` begins, case-insensitively, with one of the comma-separated
// entries of `list` (an empty entry matches any text). False for a null or
// empty list.
bool CommaListContains(const char* list, const char* text);

// ---------------------------------------------------------------------------
// Paths

// In place, every backslash becomes "/", except a backslash before a double
// quote and a doubled backslash (the pair is kept and skipped). A null path is
// left alone. Returns 0.
int NormalizePathSeparators(char* path);
// Pointer into `path` after its last "/" (the empty text at its end for a path
// ending in "/"), the whole path when it has no "/", null for null.
const char* GetLastPathComponent(const char* path);
inline char* GetLastPathComponent(char* path) {
    return const_cast<char*>(GetLastPathComponent(static_cast<const char*>(path)));
}
// The directory part of `path` without its last "/": "/" for a name at the
// root, "." when the path has no "/".
std::string GetParentDirectory(const std::string& path);
// True when `path` names an entry below `directory`: it begins with the
// directory as whole components ("/logs2/x" does not lie below "/logs"; a
// directory may end in "/"), something follows, and no component after the
// directory is "." or "..", so the path cannot lead back out of it. A name
// taken from a peer or a file must pass this before it is opened, renamed
// or has the directory's length cut off its front. False for null.
bool PathLiesBelow(const char* directory, const char* path);

// ---------------------------------------------------------------------------
// Matching and strings

// "*" matches any run of bytes, "?" one UTF-8 character, a backslash makes the
// next pattern character literal (a pattern ending in a lone backslash never
// matches). Without `caseSensitive` bytes are compared after tolower. A null
// pattern matches a null or empty text; a null text matches an empty or
// all-"*" pattern.
bool WildcardMatch(const char* pattern, const char* text, bool caseSensitive);

// Applies tolower to every byte of `s`.
void StringToLower(std::string& s);
// A copy of `source` with every non-overlapping occurrence of `search`, found
// left to right, replaced by `replacement`. An empty `search` gives an
// unchanged copy.
std::string StringReplaceAll(const std::string& source, const std::string& search,
                             const std::string& replacement);

// ---------------------------------------------------------------------------
// Secrets in the journal

// What the journal shows in place of a secret's value.
constexpr const char* kSecretValueMask = "********";
// True for the names of secrets (settings nodes, start-up options): a name
// that holds "password", "passphrase" or "secret" in any case, or that is
// "key" or ends in "_key".
bool IsSecretName(const char* name);
// The value as the journal may show it: kSecretValueMask when name names a
// secret, else the value ("" for null).
const char* ValueForJournal(const char* name, const char* value);

// Character-class tests for request parameters (ASCII letters and digits;
// an empty string passes every test).
bool IsAllDigits(const std::string& s);
bool IsAlnumUnderscoreOr(const std::string& s, char extra);
// Letters, digits, "_", "-", "." and ",".
bool IsConfigPathList(const std::string& s);
// Letters, digits, "_" and ",".
bool IsIdentifierList(const std::string& s);
