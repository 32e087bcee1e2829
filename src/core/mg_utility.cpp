// Text helpers: URL encoding and form fields, comma lists, path separators,
// the wildcard matcher, string helpers, the secret-name rule and
// character-class tests.
#include "core/mg_utility.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// strchr also finds the terminating NUL of its string, so the NUL is ruled out first.
bool UrlKeeps(unsigned char c) {
    return isalnum(c) || (c != '\0' && strchr("$-_.!*'()", c) != nullptr);
}

// The form decoder's digit rule: upper-cased, a code up to '@' counts from
// '0', a later one from 'A' - 10. It accepts any character, as the browsers'
// own escapes are always well formed.
unsigned FormHexDigit(unsigned char c) {
    // For '7' (55) this gives 55 - 48 = 7; for 'f', upper-cased to 70, it gives 70 - 55 = 15.
    unsigned upper = unsigned(toupper(c));
    return upper <= 64 ? upper - 48 : upper - 55;
}

// Compares `length` bytes without regard to ASCII case; a NUL in either text
// ends the comparison as a mismatch unless both end there.
bool SameIgnoringCase(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (tolower(x) != tolower(y)) return false;
        if (x == '\0') return true;
    }
    return true;
}

// An empty string passes, so the tests below return true for it. The cast to unsigned char matters
// because isalnum and isdigit are undefined for negative character values.
bool AllOf(const std::string& s, bool (*keep)(unsigned char, char), char extra) {
    for (char c : s)
        if (!keep(static_cast<unsigned char>(c), extra)) return false;
    return true;
}

}  // namespace

// Returns the address of the terminator, so a caller can go on writing there. Room is checked
// before each character, so a long text is cut between characters; kUrlEncodeReserve has to cover
// three bytes and the NUL. "a b/" becomes "a+b%2F".
char* UrlEncode(const char* text, char* buffer, size_t size) {
    if (size == 0) return buffer;
    char* out = buffer;
    char* end = buffer + size;
    if (text != nullptr) {
        for (const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
             *in != '\0' && size_t(end - out) >= kUrlEncodeReserve; ++in) {
            if (UrlKeeps(*in)) {
                *out++ = char(*in);
            } else if (*in == ' ') {
                *out++ = '+';
            } else {
                *out++ = '%';
                *out++ = kHexUpper[*in >> 4];
                *out++ = kHexUpper[*in & 15];
            }
        }
    }
    *out = '\0';
    return out;
}

// The output is at most as long as the text, so a buffer of the text's length plus one is enough.
// A '%' without two hex digits after it is copied as it stands.
void UrlDecode(const char* text, char* buffer, bool lower) {
    char* out = buffer;
    if (text != nullptr) {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
        while (*in != '\0') {
            unsigned char c = *in++;
            if (c == '%') {
                // HexValue of the NUL is -1, so the look-ahead stops at the end.
                int high = HexValue(in[0]);
                int low = high < 0 ? -1 : HexValue(in[1]);
                if (low >= 0) {
                    c = static_cast<unsigned char>(high * 16 + low);
                    in += 2;
                }
            } else if (c == '+') {
                c = ' ';
            }
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            *out++ = char(c);
        }
    }
    *out = '\0';
}

// Finds the first field called `name`, in any case, and decodes its value into the buffer. A
// missing field gives null and leaves the buffer alone; an empty value gives null as well, with
// the buffer set to the empty string.
char* GetFormField(const char* data, const char* name, char* buffer, size_t size) {
    if (data == nullptr || data[0] == '\0' || name == nullptr || buffer == nullptr || size == 0)
        return nullptr;
    size_t nameLength = strlen(name);
    const char* value = nullptr;
    for (const char* at = data; at != nullptr;) {
        // `at` stands at the start of a field, so looking for "id" does not match inside "uid=5".
        if (SameIgnoringCase(at, name, nameLength) && at[nameLength] == '=') {
            value = at + nameLength + 1;
            break;
        }
        at = strchr(at, '&');
        if (at != nullptr) ++at;
    }
    if (value == nullptr) return nullptr;

    size_t stored = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(value);
    while (*in != '\0' && *in != '&') {
        if (stored == size - 1) {
            buffer[stored] = '\0';
            return buffer;
        }
        unsigned char c = *in++;
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && in[0] != '\0' && in[0] != '&' && in[1] != '\0' && in[1] != '&') {
            // Both digits lie inside this value, so decoding never reads past
            // the data's end or into the next field; a short escape stays as
            // it is.
            c = static_cast<unsigned char>((FormHexDigit(in[0]) << 4) + FormHexDigit(in[1]));
            in += 2;
            // An escaped carriage return is dropped, so the line break "%0D%0A" is stored as a
            // single newline.
            if (c == '\r') continue;
        }
        buffer[stored++] = char(c);
    }
    buffer[stored] = '\0';
    return stored > 0 ? buffer : nullptr;
}

bool CommaListContains(const char* list, const char* text) {
    if (list == nullptr || list[0] == '\0') return false;
    if (text == nullptr) text = "";
    for (const char* entry = list;;) {
        const char* comma = strchr(entry, ',');
        size_t length = comma != nullptr ? size_t(comma - entry) : strlen(entry);
        if (SameIgnoringCase(text, entry, length)) return true;
        if (comma == nullptr) return false;
        entry = comma + 1;
    }
}

// Works in place and the length stays the same. A single backslash becomes a slash unless a quote
// follows it, so a\b becomes a/b; the result is always 0.
int NormalizePathSeparators(char* path) {
    if (path == nullptr) return 0;
    for (char* at = path; *at != '\0'; ++at) {
        if (*at != '\\') continue;
        if (at[1] == '\\') {
            ++at;  // a doubled backslash stays, and its second half is skipped
        } else if (at[1] != '"') {
            *at = '/';
        }
    }
    return 0;
}

const char* GetLastPathComponent(const char* path) {
    if (path == nullptr) return nullptr;
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// "/a/b" gives "/a", "/a" gives "/" and a name without a slash gives ".".
std::string GetParentDirectory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Compares text only and asks nothing of the file system. The directory itself does not count as
// below, nor does a rest with a "." or ".." component.
bool PathLiesBelow(const char* directory, const char* path) {
    if (directory == nullptr || path == nullptr) return false;
    const size_t length = strlen(directory);
    if (length == 0 || strncmp(path, directory, length) != 0) return false;
    const char* rest = path + length;
    // A directory without a final slash needs one next in the path, so "/srv/a" does not take in
    // "/srv/ab". The increment steps over that slash and happens only in this case.
    if (directory[length - 1] != '/' && *rest++ != '/') return false;
    if (*rest == '\0') return false;
    for (;;) {
        const char* end = strchr(rest, '/');
        const size_t part = end != nullptr ? size_t(end - rest) : strlen(rest);
        if (rest[0] == '.' && (part == 1 || (part == 2 && rest[1] == '.'))) return false;
        if (end == nullptr) return true;
        rest = end + 1;
    }
}

// Matches without recursion: a mismatch returns to the last star alone, since an earlier star need
// not give way once a later one is reached. For "*ab" and "aab" the first 'a' matches, 'b' fails
// at the second 'a', the search resumes there and then both end together.
bool WildcardMatch(const char* pattern, const char* text, bool caseSensitive) {
    if (pattern == nullptr) return text == nullptr || text[0] == '\0';
    if (text == nullptr) {
        while (*pattern == '*') ++pattern;
        return *pattern == '\0';
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    // The last star: the pattern after its run, and the text position at which
    // the next attempt starts (one byte after the previous attempt's start).
    const unsigned char* starPattern = nullptr;
    const unsigned char* starText = nullptr;
    bool starPending = false;

    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return true;
            if (*t == '\0') return false;
            starPattern = p;
            starPending = true;
            continue;
        }
        if (*t == '\0') return *p == '\0';
        if (*p == '\0') {
            // Text left over: retry from the last star, one byte further on.
            if (starPattern == nullptr) return false;
            p = starPattern;
            t = starText;
            starPending = true;
            continue;
        }

        bool escaped = *p == '\\';
        if (escaped && p[1] == '\0') return false;  // a pending escape never matches
        unsigned char pc = escaped ? p[1] : p[0];
        const unsigned char* pNext = p + (escaped ? 2 : 1);
        bool any = !escaped && pc == '?';
        bool match = pc == *t || any || (!caseSensitive && tolower(pc) == tolower(*t));
        if (match) {
            p = pNext;
            ++t;
            if (starPending) {
                starPending = false;
                starText = t;
            }
            if (any)
                while ((*t & 0xC0) == 0x80) ++t;  // the rest of one UTF-8 character
            continue;
        }
        // While pending, nothing after the star has matched yet, so the star simply takes in one
        // more byte.
        if (starPending) {
            ++t;
            continue;
        }
        if (starPattern == nullptr) return false;
        p = starPattern;
        t = starText;
        starPending = true;
    }
}

void StringToLower(std::string& s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
}

std::string StringReplaceAll(const std::string& source, const std::string& search,
                             const std::string& replacement) {
    // An empty search text is found at every position without moving `from`, so the loop would not
    // end.
    if (search.empty()) return source;
    std::string result;
    result.reserve(source.size() * 2 + 1);
    size_t from = 0;
    // The search goes on behind each match and never looks at inserted text, so replacing "a" by
    // "aa" ends. Matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    for (size_t at; (at = source.find(search, from)) != std::string::npos;
         from = at + search.size()) {
        result.append(source, from, at - from);
        result.append(replacement);
    }
    result.append(source, from, std::string::npos);
    return result;
}

bool IsSecretName(const char* name) {
    if (!name) return false;
    for (const char* word : {"password", "passphrase", "secret"})
        if (strcasestr(name, word)) return true;
    size_t n = strlen(name);
    // "key" counts only as the whole name or after an underscore, so "api_key" is secret and
    // "monkey" is not. The length test keeps name + n - 4 inside the string.
    return strcasecmp(name, "key") == 0 || (n > 4 && strcasecmp(name + n - 4, "_key") == 0);
}

const char* ValueForJournal(const char* name, const char* value) {
    // Tested before the value is looked at, so a secret name gives the mask even when its value is
    // null.
    if (IsSecretName(name)) return kSecretValueMask;
    return value ? value : "";
}

bool IsAllDigits(const std::string& s) {
    return AllOf(s, [](unsigned char c, char) { return isdigit(c) != 0; }, 0);
}

bool IsAlnumUnderscoreOr(const std::string& s, char extra) {
    return AllOf(
        s,
        [](unsigned char c, char x) { return isalnum(c) || c == '_' || c == (unsigned char)x; },
        extra);
}

bool IsConfigPathList(const std::string& s) {
    return AllOf(
        s,
        [](unsigned char c, char) {
            // A slash is not in the set, so a text with a directory part fails, while
            // "main.cfg,site-2.cfg" passes.
            return isalnum(c) || c == '_' || c == '-' || c == '.' || c == ',';
        },
        0);
}

bool IsIdentifierList(const std::string& s) {
    return AllOf(
        s, [](unsigned char c, char) { return isalnum(c) || c == '_' || c == ','; }, 0);
}
