// Tokenizing a W3C data line into the log source's LogEntry: column values
// with their conversions, then time, status, category, search term and
// counters.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/mg_utility.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_w3c_time.h"
#include "ingest/mg_w3c_token.h"
#include "logdb/mg_profile_context.h"

namespace {

// The status of a line that the authentication filter drops.
constexpr int32_t kProxyAuthenticationStatus = 407;
constexpr const char kAuthRedirectAction[] = "TCP_AUTH_REDIRECT";
// Failed requests (and lines without a status) from this status on.
constexpr int32_t kFirstErrorStatus = 400;
// A search term's buffer always has room for the replacement character.
constexpr size_t kMinimumTermBuffer = sizeof(kReplacementCharacter);
// Counter positions: every entry is one request; a cache hit's cache bytes
// are its server bytes.
constexpr uint32_t kRequestsCounter = 0;
constexpr uint32_t kServerBytesCounter = 4;
constexpr uint32_t kCacheBytesCounter = 5;

constexpr uint32_t kConversionFlags = LFF_EXTRACT_FROM_LIST | LFF_CANONIZE | LFF_ENCODED_SPACES |
                                      LFF_EXTRACT_USER_ONLY | LFF_CONVERT_EXCEPTION_ID |
                                      LFF_CONVERT_FILTER_RESULT;
constexpr uint32_t kTimeModeFlags = LFF_DATE_AND_TIME | LFF_GMTIME | LFF_LOCALTIME | LFF_TIMESTAMP;

// The parsed entry's arrays and the named columns, for one line.
struct EntryView {
    char** values;
    int32_t* lengths;
    int32_t columnCount;

    // The value of a named column; null when the database has no such column
    // or the line none.
    char* Value(int32_t column) const {
        return column >= 0 && column < columnCount ? values[column] : nullptr;
    }
    bool Has(int32_t column) const { return column >= 0 && column < columnCount; }
    void Set(int32_t column, char* value, int32_t length) {
        values[column] = value;
        lengths[column] = length;
    }
};

// Whether the `length` bytes at `value` hold the literal `text`. Most values
// are shorter than the words looked for, and strstr paid a call and a scan
// for the first letter on every line.
template <size_t N>
inline bool Contains(const char* value, int32_t length, const char (&text)[N]) {
    constexpr size_t kLength = N - 1;
    if (size_t(length) < kLength) return false;
    const char* const last = value + (size_t(length) - kLength);
    for (const char* p = value; p <= last; ++p) {
        p = static_cast<const char*>(memchr(p, text[0], size_t(last - p) + 1));
        if (p == nullptr) return false;
        if (memcmp(p + 1, text + 1, kLength - 1) == 0) return true;
    }
    return false;
}

inline bool IsDash(const char* value, int32_t length) {
    return length == 1 && value[0] == '-';
}

// Whether the value of `length` bytes is exactly the literal `text`.
template <size_t N>
inline bool Equals(const char* value, int32_t length, const char (&text)[N]) {
    return length == int32_t(N - 1) && memcmp(value, text, N - 1) == 0;
}

// Lower case and '/' for '\\', in place. Sixteen bytes at a time where they
// can: byte by byte, a host or path of mixed case mispredicted a branch
// per letter.
inline void Canonize(char* p, char* end) {
#if defined(__SSE2__)
    // 'A'..'Z' moved to the bottom of the signed range, where one compare
    // finds them.
    const __m128i shift = _mm_set1_epi8(char(0x80 - 'A'));
    const __m128i pastZ = _mm_set1_epi8(char(0x80 + 26));
    const __m128i caseBit = _mm_set1_epi8('a' - 'A');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i toSlash = _mm_set1_epi8('\\' ^ '/');
    for (; end - p >= 16; p += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(bytes, shift), pastZ);
        bytes = _mm_or_si128(bytes, _mm_and_si128(upper, caseBit));
        bytes = _mm_xor_si128(bytes, _mm_and_si128(_mm_cmpeq_epi8(bytes, backslash), toSlash));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
    }
#endif
    for (; p < end; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = char(*p - 'A' + 'a');
        else if (*p == '\\')
            *p = '/';
    }
}

// Applies the log field's conversions to one value, in their fixed order.
// Sets *allowed when the value becomes "Allowed".
template <bool kRoamlet>
void ConvertValue(uint32_t flags, char*& value, int32_t& length, bool* allowed) {
    if (flags & LFF_EXTRACT_FROM_LIST) {
        if (char* semicolon = static_cast<char*>(memchr(value, ';', size_t(length)))) {
            *semicolon = '\0';
            length = int32_t(semicolon - value);
        }
    }
    if ((flags & LFF_CANONIZE) && length > 0) Canonize(value, value + length);
    if (flags & LFF_ENCODED_SPACES) {
        char* out = static_cast<char*>(memchr(value, '%', size_t(length)));
        if (out != nullptr) {
            const char* end = value + length;
            for (const char* in = out; in < end;) {
                if (in[0] == '%' && end - in >= 3 && in[1] == '2' && in[2] == '0') {
                    *out++ = ' ';
                    in += 3;
                } else {
                    *out++ = *in++;
                }
            }
            *out = '\0';
            length = int32_t(out - value);
        }
    }
    if (flags & LFF_EXTRACT_USER_ONLY) {
        if (char* slash = static_cast<char*>(memrchr(value, '/', size_t(length)))) {
            if (slash + 1 < value + length) {
                length = int32_t(value + length - (slash + 1));
                value = slash + 1;
            }
        }
    }
    if (flags & LFF_CONVERT_EXCEPTION_ID) {
        if (IsDash(value, length)) {
            value = const_cast<char*>(kAllowedValue);
            length = int32_t(sizeof(kAllowedValue) - 1);
            *allowed = true;
        }
    } else if (!kRoamlet && (flags & LFF_CONVERT_FILTER_RESULT)) {
        if (Equals(value, length, "OBSERVED") || Equals(value, length, "PROXIED")) {
            value = const_cast<char*>(kAllowedValue);
            length = int32_t(sizeof(kAllowedValue) - 1);
            *allowed = true;
        }
    }
}

// The entry time by the header's time mode; 0 when it cannot be read.
int64_t EntryTime(const LogLineContext* c, const EntryView& view) {
    const NamedFieldIndexes& named = c->database->named;
    const char* dateTime = view.Value(named.column[NC_DATE_TIME]);
    const uint32_t mode = c->timeMode & kTimeModeFlags;
    if (mode & LFF_DATE_AND_TIME)
        return W3CDateTimeToUtc(dateTime, view.Value(named.column[NC_TIME]));
    if (mode & LFF_GMTIME) return NumericClfDateTimeToUtc(dateTime);
    if (mode & LFF_LOCALTIME) return ClfDateTimeToUtc(dateTime);
    if ((mode & LFF_TIMESTAMP) && dateTime != nullptr) {
        int64_t time;
        if (__builtin_add_overflow(ParseDecimal(dateTime), int64_t(c->utcOffset), &time)) return 0;
        return time;
    }
    return 0;
}

// True when the bytes are structurally valid UTF-8: each lead byte 0xC0..0xF7
// followed by the continuation bytes 0x80..0xBF it announces.
bool IsStructurallyValidUtf8(const unsigned char* text, size_t length) {
    for (size_t i = 0; i < length;) {
        const unsigned char lead = text[i++];
        if (lead < 0x80) continue;
        size_t more;
        if (lead >= 0xC0 && lead <= 0xDF)
            more = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            more = 2;
        else if (lead >= 0xF0 && lead <= 0xF7)
            more = 3;
        else
            return false;
        if (length - i < more) return false;
        for (; more > 0; --more, ++i)
            if (text[i] < 0x80 || text[i] > 0xBF) return false;
    }
    return true;
}

// Decodes the search term [term, end) of the query into an owned text and
// makes it the entry's search_term value. Without memory the entry goes on
// without a term.
template <bool kRoamlet>
void StoreSearchTerm(LogEntry* entry, EntryView& view, int32_t column, char* term, char* end) {
    const size_t length = size_t(end - term);
    size_t size = length + 1;
    if (!kRoamlet && size < kMinimumTermBuffer) size = kMinimumTermBuffer;
    char* text = static_cast<char*>(malloc(size));
    if (text == nullptr) return;
    // The query stays whole (it is stored too): its '&' is cut only while
    // the term is decoded.
    const char saved = *end;
    *end = '\0';
    UrlDecode(term, text, true);
    *end = saved;
    size_t decoded = strlen(text);
    if (!kRoamlet && !IsStructurallyValidUtf8(reinterpret_cast<unsigned char*>(text), decoded)) {
        memcpy(text, kReplacementCharacter, sizeof(kReplacementCharacter));
        decoded = sizeof(kReplacementCharacter) - 1;
    }
    entry->searchTerm = text;
    view.Set(column, text, int32_t(decoded));
}

// The search term of a search engine's request, if any.
template <bool kRoamlet>
void DeriveSearchTerm(const ProfileContext* db, LogEntry* entry, EntryView& view) {
    const NamedFieldIndexes& named = db->named;
    const int32_t termColumn = named.column[NC_SEARCH_TERM];
    if (!view.Has(termColumn)) return;
    const int32_t categoryColumn = named.column[NC_SC_FILTER_CATEGORY];
    const char* category = view.Value(categoryColumn);
    const char* host = view.Value(named.column[NC_CS_HOST]);
    char* query = view.Value(named.column[NC_CS_URI_QUERY]);
    if (category == nullptr || host == nullptr || query == nullptr) return;
    if (kRoamlet ? strcmp(category, kSearchEngineCategory) != 0
                 : !Contains(category, view.lengths[categoryColumn], kSearchEngineCategory))
        return;
    for (uint32_t e = 0; e < db->searchEngineCount; ++e) {
        const SearchEngineRule& rule = db->searchEngines[e];
        if (strstr(host, rule.host) == nullptr) continue;
        if (!kRoamlet) {
            for (uint32_t x = 0; x < rule.excludedCount; ++x)
                if (strstr(host, rule.excludedHosts[x]) != nullptr) return;
        }
        char* key = strstr(query, rule.match[0]);
        if (key == nullptr) key = strstr(query, rule.match[1]);
        if (key == nullptr) continue;
        char* term = key + rule.matchLength;
        char* end = strchrnul(term, '&');
        if (end != term) StoreSearchTerm<kRoamlet>(entry, view, termColumn, term, end);
        return;
    }
}

template <bool kRoamlet>
int Tokenize(LogLineContext* c) {
    const ProfileContext* db = c->database;
    const FieldLayout& layout = db->layout;
    const NamedFieldIndexes& named = db->named;
    LogEntry* entry = c->entry;

    // 1. A fresh entry.
    ResetLogEntry(entry, LogEntrySize(layout));
    entry->lineStart = c->currentLine;
    EntryView view{LogEntryValues(entry, layout), LogEntryLengths(entry, layout),
                   int32_t(layout.columnCount)};

    // 2. Column values.
    bool allowed = false;
    const int32_t columns = c->columnCount;
    char* cursor = c->currentLine;
    int32_t tokens = 0;
    char* value;
    int32_t length;
    W3CSeparators separators(cursor, c->currentLineEnd + 1);
    while (NextW3CToken(cursor, value, length, separators)) {
        if (tokens == columns) return TR_BAD_LINE;  // more tokens than columns
        const LogColumn& column = c->columns[tokens++];
        const LogFieldRow* definition = column.definition;
        if (definition == nullptr) continue;
        const uint32_t flags = definition->flags;
        if (IsDash(value, length) && !(flags & LFF_CONVERT_EXCEPTION_ID)) continue;
        if (flags & kConversionFlags) ConvertValue<kRoamlet>(flags, value, length, &allowed);
        *column.value = value;
        *column.length = length;
    }
    // 3. Exactly one token per column.
    if (tokens == 0 || tokens != columns) return TR_BAD_LINE;
    entry->lineEnd = cursor;

    // 4, 5. Status and the authentication filter.
    const int32_t actionColumn = named.column[NC_S_ACTION];
    const char* action = view.Value(actionColumn);
    if (!kRoamlet) {
        const char* status = view.Value(named.column[NC_SC_STATUS]);
        if (status == nullptr) {
            entry->status = -1;
        } else {
            const int64_t number = ParseDecimal(status);
            entry->status = number < INT32_MIN   ? INT32_MIN
                            : number > INT32_MAX ? INT32_MAX
                                                 : int32_t(number);
        }
        if (db->filterAuthRequests) {
            const char* streaming = view.Value(named.column[NC_X_RS_STREAMING_CONTENT]);
            if (entry->status == kProxyAuthenticationStatus ||
                (action != nullptr &&
                 Equals(action, view.lengths[actionColumn], kAuthRedirectAction)) ||
                (streaming != nullptr && strcasecmp(streaming, "no") == 0)) {
                ++c->filteredLines;
                return TR_FILTERED;
            }
        }
    }

    // 6. Time, no earlier than 2000.
    const int64_t time = EntryTime(c, view);
    if (time < kEarliestEntryTime) return TR_BAD_LINE;
    entry->time = time;
    c->lastEntryTime = time;

    // 7. Category.
    const int32_t categoryColumn = named.column[NC_SC_FILTER_CATEGORY];
    if (view.Has(categoryColumn)) {
        const int32_t deniedColumn = named.column[NC_DENIED_CATEGORY];
        if (!allowed && view.Value(deniedColumn) != nullptr)
            view.Set(categoryColumn, view.values[deniedColumn], view.lengths[deniedColumn]);
        char* category = view.values[categoryColumn];
        if (!kRoamlet && db->validCategoryFilter && category != nullptr) {
            view.lengths[categoryColumn] = int32_t(StripUnlicensedCategories(category));
            // The denied category may be the same text.
            if (view.Value(deniedColumn) == category)
                view.lengths[deniedColumn] = view.lengths[categoryColumn];
        }
        if (category == nullptr || Equals(category, view.lengths[categoryColumn], "none")) {
            const int32_t schemeColumn = named.column[NC_CS_URI_SCHEME];
            char* scheme = view.Value(schemeColumn);
            if (scheme != nullptr && scheme[0] == 'f') {
                view.Set(categoryColumn, scheme, view.lengths[schemeColumn]);
            } else if (!kRoamlet && (entry->status < 0 || entry->status >= kFirstErrorStatus)) {
                view.Set(categoryColumn, const_cast<char*>(kNetworkErrorsCategory),
                         int32_t(sizeof(kNetworkErrorsCategory) - 1));
            }
        }
    }

    // 8. Search term.
    if (db->searchEngineCount > 0) DeriveSearchTerm<kRoamlet>(db, entry, view);

    // 9. Counters.
    int64_t* counters = LogEntryCounters(entry, layout);
    const int32_t firstCounterColumn =
        int32_t(layout.firstCounterField) - int32_t(layout.firstInternalField);
    for (uint32_t i = 0; i < layout.counterCount; ++i) {
        const char* text = view.values[firstCounterColumn + int32_t(i)];
        counters[i] = text != nullptr ? ParseDecimal(text) : 0;
    }
    counters[kRequestsCounter] = 1;
    if (!kRoamlet && layout.counterCount > kCacheBytesCounter && action != nullptr &&
        Contains(action, view.lengths[actionColumn], "HIT"))
        counters[kCacheBytesCounter] = counters[kServerBytesCounter];

    // 10.
    if (c->firstEntryTime == 0) c->firstEntryTime = time;
    return TR_ENTRY;
}

}  // namespace

int TokenizeLogLine(LogLineContext* context) {
    return Tokenize<false>(context);
}

int TokenizeRoamletLogLine(LogLineContext* context) {
    return Tokenize<true>(context);
}

size_t StripUnlicensedCategories(char* text) {
    static const char kWord[] = "unlicensed";
    constexpr size_t kWordLength = sizeof(kWord) - 1;
    char* out = text;
    const char* in = text;
    while (*in != '\0') {
        if ((*in == 'u' || *in == 'U') && strncasecmp(in, kWord, kWordLength) == 0) {
            in += kWordLength;
            if (*in != '\0') ++in;  // its separator
            continue;
        }
        *out++ = *in++;
    }
    if (out > text && out[-1] == ';') --out;
    *out = '\0';
    return size_t(out - text);
}
