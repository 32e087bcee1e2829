// The page-view step: the entry hook, the web and streaming rules, and their
// predicates and display texts.
#include "ingest/mg_page_view.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/mg_utility.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_page_view_fields.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_profile_context.h"

namespace {

// The comparisons below run on every entry, with short ASCII words: done in
// place, they cost less than the calls into the C library's locale-aware
// ones, which fold the same letters (bytes from 128 up are left alone in
// either).
inline char FoldCase(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
// Whether `a` and `b` agree, letters in either case, in their first `count`
// characters or up to the end (NUL) of both, whichever comes first.
inline bool EqualNoCase(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const char c = FoldCase(a[i]);
        if (c != FoldCase(b[i])) return false;
        if (c == '\0') break;
    }
    return true;
}
template <size_t N>
bool StartsWith(const char* text, const char (&prefix)[N]) {
    if (text == nullptr) return false;
    for (size_t i = 0; i < N - 1; ++i)
        if (text[i] != prefix[i]) return false;
    return true;
}
template <size_t N>
bool StartsWithNoCase(const char* text, const char (&prefix)[N]) {
    return text != nullptr && EqualNoCase(text, prefix, N - 1);
}
bool EqualsNoCase(const char* text, const char* word) {
    return text != nullptr && EqualNoCase(text, word, SIZE_MAX);
}

// Content types: a listed "video/..." or "audio/..." type stands for its
// whole family (any video or audio stream is a stream), so only the family's
// five characters are compared. A type of any other family stands for itself:
// "application/x-mpegurl" is a playlist, "application/json" beside it is not.
constexpr size_t kMediaFamilyLength = 5;
bool IsMediaFamilyType(const char* type) {
    return StartsWithNoCase(type, "video/") || StartsWithNoCase(type, "audio/");
}
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
inline const char* SkipBlanks(const char* text) {
    while (IsBlank(*text)) ++text;
    return text;
}
// The length of the media type that `text` begins with: up to its ";"
// parameters or its end, less the blanks before them.
size_t MediaTypeLength(const char* text) {
    size_t length = 0;
    while (text[length] != '\0' && text[length] != ';') ++length;
    while (length > 0 && IsBlank(text[length - 1])) --length;
    return length;
}

// 200 to 299, or 304 (not modified: the client had it).
bool IsSuccessful(int32_t status) {
    return (status >= 200 && status <= 299) || status == 304;
}

// An allowed request (or denied ones counted too).
bool PassesFilter(const ProfileContext* db, const char* filterResult) {
    return db->countDeniedPageViews || filterResult == nullptr ||
           StartsWith(filterResult, kAllowedValue);
}

// Hands an entry to the processor at once; it leaves every group behind.
int QueueNow(LogReaderContext* c, LogEntry* entry, bool video) {
    entry->clientGroup = nullptr;
    return c->pageViews != nullptr ? c->pageViews->queue(c, entry, video)
                                   : QueuePageViewEntry(c, entry, video);
}

// The group of the entry's client into entry->clientGroup (null when the
// client cannot be keyed). 0 or 2. An entry without a group is queued as it
// stands, merging with nothing: a client an address-keyed cache cannot key
// (an IPv6 address, a host name) still made its request, and dropping the
// entry lost it from every count without a word.
int FindEntryGroup(LogReaderContext* c, const PageViewFields& f, LogEntry* entry, bool* created) {
    const int32_t column = c->database->named.column[NC_C_IP];
    ClientGroup* group = nullptr;
    const int result =
        FindClientGroup(c->pageViews, f.Value(column), f.Length(column), created, &group);
    entry->clientGroup = group;
    return result;
}

// A newer page or play meets a pending entry that matched it: a match that
// is not itself a page view (an object or request seen before its page) is
// replaced by the entry, carrying its counters; otherwise the entry waits
// and the match, whose browse time the entry just closed, is queued.
int MergeIntoMatch(LogReaderContext* c, LogEntry* entry, LogEntry* match) {
    const ProfileContext* db = c->database;
    if (match != nullptr && !match->pageView) {
        LogEntry* copy = TakeLogEntry(entry, db);
        if (copy == nullptr) return RC_OUT_OF_MEMORY;
        ReplacePendingEntry(match, copy, db);
        return 0;
    }
    if (AppendPendingEntry(entry, db) == nullptr) return RC_OUT_OF_MEMORY;
    if (match == nullptr) return HoldPendingToCap(c, entry->clientGroup);
    LogEntry* next = nullptr;
    return UnlinkAndQueuePendingEntry(c, match, &next);
}

// Pages and plays: matched by `rule` in a group that already existed.
int HandlePageOrPlay(LogReaderContext* c, LogEntry* entry, bool created, PendingMatchRule rule) {
    LogEntry* match = nullptr;
    if (!created) {
        const int result = MatchPendingEntry(c, entry, rule, &match);
        if (result != 0) return result;
    }
    return MergeIntoMatch(c, entry, match);
}

// Other entries: merged into a match by `rule` in a group that already
// existed; otherwise a successful one waits and any other is queued.
int HandleFollower(LogReaderContext* c, LogEntry* entry, bool created, PendingMatchRule rule,
                   bool video) {
    if (!created) {
        LogEntry* match = nullptr;
        const int result = MatchPendingEntry(c, entry, rule, &match);
        if (result != 0) return result;
        if (match != nullptr) {
            AddLogEntryCounters(match, entry, c->database);
            return 0;
        }
    }
    if (!IsSuccessful(entry->status)) return QueueNow(c, entry, video);
    if (AppendPendingEntry(entry, c->database) == nullptr) return RC_OUT_OF_MEMORY;
    return HoldPendingToCap(c, entry->clientGroup);
}

// Display texts of x_cache_info and x_rs_streaming_content.
void RewriteStreamingTexts(const PageViewFields& f) {
    const NamedFieldIndexes& named = f.database->named;
    const int32_t cache = named.column[NC_X_CACHE_INFO];
    const char* cacheInfo = f.Value(cache);
    if (StartsWithNoCase(cacheInfo, "demand"))
        f.SetText(cache, kVideoOnDemand);
    else if (StartsWithNoCase(cacheInfo, "live"))
        f.SetText(cache, kLiveStream);
    else if (EqualsNoCase(cacheInfo, "TUNNEL"))
        f.SetText(cache, kPassThrough);

    struct ContentName {
        const char* value;
        const char* display;
        int32_t length;
    };
    static constexpr ContentName kContentNames[] = {
        {"windows_media", "Windows Media", 13},
        {"real_media", "Real Media", 10},
        {"quicktime", "QuickTime", 9},
        {"flash", kFlashContent, 5},
    };
    const int32_t content = named.column[NC_X_RS_STREAMING_CONTENT];
    const char* value = f.Value(content);
    for (const ContentName& name : kContentNames)
        if (EqualsNoCase(value, name.value)) {
            f.Set(content, name.display, name.length);
            break;
        }
}

// The stream name becomes the entry's filename. 0, or 2 without memory.
int SetStreamName(const PageViewFields& f, LogEntry* entry) {
    const NamedFieldIndexes& named = f.database->named;
    const int32_t filename = named.column[NC_FILENAME];
    if (!f.Has(filename)) return 0;
    char* name = nullptr;
    if (f.Value(named.column[NC_X_RS_STREAMING_CONTENT]) != nullptr &&
        strcmp(f.Value(named.column[NC_X_RS_STREAMING_CONTENT]), kFlashContent) == 0) {
        name = FormatFlashStreamName(f.Value(named.column[NC_X_STREAMING_RTMP_STREAM_NAME]),
                                     f.Value(named.column[NC_X_STREAMING_RTMP_APP_NAME]));
        if (name == nullptr) return RC_OUT_OF_MEMORY;
    } else if (const char* path = f.Value(named.column[NC_CS_URI_PATH])) {
        name = strdup(GetLastPathComponent(path));
        if (name == nullptr) return RC_OUT_OF_MEMORY;
    } else {
        return 0;
    }
    free(entry->streamName);
    entry->streamName = name;
    f.Set(filename, name, int32_t(strlen(name)));
    return 0;
}

// The host of the RTMP page URL becomes the entry's cs_host. 0, or 2
// without memory.
int SetPageHost(const PageViewFields& f, LogEntry* entry) {
    const NamedFieldIndexes& named = f.database->named;
    const char* url = f.Value(named.column[NC_X_STREAMING_RTMP_PAGE_URL]);
    if (url == nullptr) return 0;
    char* copy = strdup(url);
    if (copy == nullptr) return RC_OUT_OF_MEMORY;
    const char* host = ExtractRtmpPageHost(copy);
    if (host == nullptr) {
        free(copy);
        return 0;
    }
    memmove(copy, host, strlen(host) + 1);
    free(entry->pageHost);
    entry->pageHost = copy;
    f.Set(named.column[NC_CS_HOST], copy, int32_t(strlen(copy)));
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

int QueuePageViewEntry(LogReaderContext* context, LogEntry* entry, bool video) {
    const int result = LogEntryProcessor::QueueLogEntry(&context->queue, entry, video);
    if (result == 0) context->dataRead = 1;
    return result;
}

namespace {

int RouteEntry(LogReaderContext* context, LogEntry* entry) {
    const ProfileContext* db = context->database;
    if (db->databaseType != DBT_V9_2) return ProcessWebEntry(context, entry);
    const PageViewFields f(db, entry);
    const NamedFieldIndexes& named = db->named;
    // A file without a content type is a streaming server's access log.
    if (context->contentTypeAbsent) {
        f.Remove(named.column[NC_SC_FILTER_CATEGORY]);
        return ProcessStreamingEntry(context, entry);
    }
    const char* contentType = f.Value(named.column[NC_RS_CONTENT_TYPE]);
    if (contentType != nullptr && contentType[0] != '\0' &&
        IsStreamingContentType(db, contentType)) {
        f.SetText(named.column[NC_X_RS_STREAMING_CONTENT], kNonStreamingVideo);
        return ProcessStreamingEntry(context, entry);
    }
    return ProcessWebEntry(context, entry);
}

}  // namespace

int PageViewHook(LogReaderContext* context, LogEntry* entry) {
    const int result = RouteEntry(context, entry);
    // An entry left pending counts as data read too, so that the end of the
    // run flushes it.
    if (result == 0) context->dataRead = 1;
    return result;
}

// ---------------------------------------------------------------------------
// Web entries
// ---------------------------------------------------------------------------

int ProcessWebEntry(LogReaderContext* context, LogEntry* entry) {
    const ProfileContext* db = context->database;
    const NamedFieldIndexes& named = db->named;
    const PageViewFields f(db, entry);
    const char* scheme = f.Value(named.column[NC_CS_URI_SCHEME]);
    if (f.Value(named.column[NC_CS_HOST]) == nullptr || scheme == nullptr) return 0;
    if (db->validWebApplicationFilter) {
        for (int32_t column : {named.column[NC_X_VELMORA_APPLICATION_NAME],
                               named.column[NC_X_VELMORA_APPLICATION_OPERATION]}) {
            const char* value = f.Value(column);
            if (value != nullptr && !IsValidApplicationValue(value)) f.Remove(column);
        }
    }
    if (f.Value(named.column[NC_C_IP]) == nullptr) return QueueNow(context, entry, false);

    const bool successful = IsSuccessful(entry->status);
    const char* filterResult = f.Value(named.column[NC_SC_FILTER_RESULT]);
    if (entry->status == 200) {
        entry->pageView = IsHtmlContentType(db, entry);
        const char* category = f.Value(named.column[NC_SC_FILTER_CATEGORY]);
        if (entry->pageView && PassesFilter(db, filterResult) &&
            (category == nullptr || (strstr(category, kWebAdCategory) == nullptr &&
                                     strstr(category, kNonCategoryPrefix) == nullptr))) {
            f.SetCounter(kPageViewCounter, 1);
            f.SetCounter(kBrowseTimeCounter, db->defaultBrowseTimePerPageView);
        }
    }

    bool created = false;
    if (!db->usePageViewCache) {
        if (const int result = FindEntryGroup(context, f, entry, &created)) return result;
        return QueueNow(context, entry, false);
    }
    // Pages, whatever their filter result.
    if (entry->pageView) {
        if (const int result = FindEntryGroup(context, f, entry, &created)) return result;
        if (entry->clientGroup == nullptr) return QueueNow(context, entry, false);
        return HandlePageOrPlay(context, entry, created, PMR_PAGE);
    }
    // Viruses and denials stand alone.
    if (f.Value(named.column[NC_X_VIRUS_ID]) != nullptr ||
        (filterResult != nullptr && !StartsWith(filterResult, kAllowedValue)))
        return QueueNow(context, entry, false);
    // Objects of a page.
    if (f.Value(named.column[NC_CS_REFERER]) != nullptr) {
        if (const int result = FindEntryGroup(context, f, entry, &created)) return result;
        if (entry->clientGroup == nullptr) return QueueNow(context, entry, false);
        return HandleFollower(context, entry, created, PMR_REFERER, false);
    }
    if (entry->status < 0) return 0;
    if (EqualsNoCase(scheme, "tcp")) {
        if (const int result = FindEntryGroup(context, f, entry, &created)) return result;
        return QueueNow(context, entry, false);
    }
    if (!StartsWithNoCase(scheme, "http")) return QueueNow(context, entry, false);
    // Further requests to a pending page's host.
    if (const int result = FindEntryGroup(context, f, entry, &created)) return result;
    if (entry->clientGroup == nullptr) return QueueNow(context, entry, false);
    if (successful && !created) {
        LogEntry* match = nullptr;
        if (const int result = MatchPendingEntry(context, entry, PMR_HOST, &match)) return result;
        if (match != nullptr) {
            AddLogEntryCounters(match, entry, db);
            return 0;
        }
    }
    return QueueNow(context, entry, false);
}

// ---------------------------------------------------------------------------
// Streaming entries
// ---------------------------------------------------------------------------

int ProcessStreamingEntry(LogReaderContext* context, LogEntry* entry) {
    const ProfileContext* db = context->database;
    const NamedFieldIndexes& named = db->named;
    const PageViewFields f(db, entry);
    entry->streaming = 1;
    const int32_t schemeColumn = named.column[NC_CS_URI_SCHEME];
    const char* scheme = f.Value(schemeColumn);
    if (f.Value(named.column[NC_CS_HOST]) == nullptr || scheme == nullptr ||
        (context->contentTypeAbsent && f.Value(named.column[NC_S_SESSION_ID]) == nullptr))
        return 0;
    if (f.Value(named.column[NC_C_IP]) == nullptr) return QueueNow(context, entry, true);

    const bool successful = IsSuccessful(entry->status);
    const char* filterResult = f.Value(named.column[NC_SC_FILTER_RESULT]);
    if (entry->status == 200 && PassesFilter(db, filterResult)) {
        const int32_t method = named.column[NC_CS_METHOD];
        if (f.Has(method)) entry->pageView = IsPlayRequest(f.Value(method));
        if (entry->pageView || !context->contentTypeAbsent) f.SetCounter(kPageViewCounter, 1);
    }
    if (const char* taken = f.Value(named.column[NC_TIME_TAKEN]))
        f.SetCounter(kBrowseTimeCounter, strtoll(taken, nullptr, 10) / 1000);
    if (const int result = SetPageHost(f, entry)) return result;
    RewriteStreamingTexts(f);
    if (const int result = SetStreamName(f, entry)) return result;

    const bool encrypted = EqualsNoCase(scheme, "rtmpe") || EqualsNoCase(scheme, "rtmpte");
    if (!StartsWithNoCase(scheme, kRtmpScheme) || encrypted) {
        if (encrypted) f.SetText(schemeColumn, kEncryptedRtmp);
        if (successful) f.SetCounter(kPageViewCounter, 1);
        return QueueNow(context, entry, true);
    }
    f.SetText(schemeColumn, kRtmpScheme);

    bool created = false;
    if (const int result = FindEntryGroup(context, f, entry, &created)) return result;
    if (!db->usePageViewCache) return QueueNow(context, entry, true);
    if (entry->clientGroup == nullptr) return QueueNow(context, entry, true);
    if (!entry->pageView && (f.Value(named.column[NC_X_VIRUS_ID]) != nullptr ||
                             (filterResult != nullptr && !StartsWith(filterResult, kAllowedValue))))
        return QueueNow(context, entry, true);
    if (entry->pageView) return HandlePageOrPlay(context, entry, created, PMR_SESSION);
    return HandleFollower(context, entry, created, PMR_SESSION, true);
}

// ---------------------------------------------------------------------------
// Predicates and texts
// ---------------------------------------------------------------------------

bool IsHtmlContentType(const ProfileContext* database, LogEntry* entry) {
    const PageViewFields f(database, entry);
    return StartsWith(f.Value(database->named.column[NC_RS_CONTENT_TYPE]), kHtmlContentType);
}

bool IsPlayRequest(const char* text) {
    return text != nullptr && (strstr(text, "PLAY") != nullptr || strstr(text, "play") != nullptr);
}

bool IsStreamingContentType(const ProfileContext* database, const char* text) {
    text = SkipBlanks(text);
    // Every entry passes here: a type whose first character differs from
    // the text's even with the case bit (0x20) set in both cannot match, and
    // is passed over without the full comparison.
    const unsigned first = static_cast<unsigned char>(text[0]) | 0x20u;
    size_t textLength = SIZE_MAX;  // measured at the first whole-type comparison
    for (uint32_t i = 0; i < database->mimeTypeCount; ++i) {
        const char* type = SkipBlanks(database->mimeTypes[i]);
        if ((static_cast<unsigned char>(type[0]) | 0x20u) != first) continue;
        if (IsMediaFamilyType(type)) {
            if (EqualNoCase(type, text, kMediaFamilyLength)) return true;
            continue;
        }
        if (textLength == SIZE_MAX) {
            textLength = MediaTypeLength(text);
            if (textLength == 0) return false;  // blanks or parameters only
        }
        if (MediaTypeLength(type) == textLength && EqualNoCase(type, text, textLength)) return true;
    }
    return false;
}

bool IsValidApplicationValue(const char* text) {
    return !StartsWithNoCase(text, "none") && !StartsWithNoCase(text, "unavailable") &&
           !StartsWithNoCase(text, "unlicensed");
}

char* ExtractRtmpPageHost(char* text) {
    char* colon = strchr(text, ':');
    // The two characters after the colon ("//") must be there.
    if (colon == nullptr || colon[1] == '\0' || colon[2] == '\0') return nullptr;
    char* host = colon + 3;
    if (char* slash = strchr(host, '/')) *slash = '\0';
    return host[0] != '\0' ? host : nullptr;
}

char* FormatFlashStreamName(const char* streamName, const char* applicationName) {
    const char* name = streamName != nullptr ? GetLastPathComponent(streamName) : kNoStreamName;
    static const char kOpen[] = " (application: ";
    const size_t length = strlen(name);
    const size_t application = applicationName != nullptr ? strlen(applicationName) : 0;
    const size_t suffix = applicationName != nullptr ? sizeof(kOpen) - 1 + application + 1 : 0;
    const size_t size = length + suffix + 1;
    char* text = static_cast<char*>(malloc(size));
    if (text == nullptr) return nullptr;
    memcpy(text, name, length);
    size_t at = length;
    if (applicationName != nullptr) {
        memcpy(text + at, kOpen, sizeof(kOpen) - 1);
        at += sizeof(kOpen) - 1;
        memcpy(text + at, applicationName, application);
        at += application;
        text[at++] = ')';
    }
    text[at] = '\0';
    return text;
}
