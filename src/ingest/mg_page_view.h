// Page views and sessions: the entry hook between a log source's tokenizer
// and the log entry processor (PageViewHook), for every database that is not
// of report type "roamlet".
//
// The hook decides whether an entry is a web entry (queued for the main
// part) or a streaming entry (video part), counts page views with their
// browse time and streaming plays with their play time in the entry's
// counters, and rewrites some streaming values into display texts.
//
// With the database's use_pvc on, each client's requests wait in a pending
// list of the source's PageViewCache for at most the window
// (log.processing.pvc_max_wait_time seconds of log time), so that
//   - the objects a page embeds (found by their referer), repeated requests
//     of the same page and further requests to the same host are merged into
//     the entry they belong to (their counters added), and
//   - the entries of one RTMP streaming session merge into its play.
// A page view's browse time is the time to the same client's next page view,
// at most the default browse time; the last page view keeps the default.
//
// Pending entries leave their list when a newer entry of the same client
// walks past them after the window, by the periodic and end-of-file sweeps
// (ReleaseAgedPageViews with the log time) and by the end-of-run flush
// (ReleaseAgedPageViews with kReleaseAllPageViews), so none waits beyond
// its run. A client group whose list is empty and which saw nothing for a
// whole window is dropped at the next sweep: the rules treat an empty group
// and a new one alike, and an MG link connection that stays open for weeks
// would otherwise keep one group per client it ever saw.
//
// Ownership: a pending entry is a copy (CopyLogEntry) owned by its group's
// list until it is queued (then the log entry processor owns it), merged
// into a newer copy or replaced (then it is freed). Queued entries carry no
// client group: groups are dropped once idle, and the processors never use
// them.
//
// Concurrency: the cache belongs to one log source context and is used only
// by that source's task; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ingest/mg_logentry.h"

class ProfileContext;
struct LogReaderContext;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Client groups the array holds at creation; a full array grows by an
// eighth of its capacity (at least kClientGroupMinGrowth), and shrinks back
// towards this size once idle groups have been dropped.
constexpr int32_t kClientGroupInitialCapacity = 1024;
constexpr int32_t kClientGroupMinGrowth = 2;
// The time that releases every pending entry (the end-of-run flush).
constexpr int64_t kReleaseAllPageViews = INT64_MAX;
// Positions of the counters the page-view step sets, in the field model's
// counter order: requests (set by the tokenizer), page views (plays of a
// streaming entry), browse time (play time) in seconds.
constexpr uint32_t kRequestCounter = 0;
constexpr uint32_t kPageViewCounter = 1;
constexpr uint32_t kBrowseTimeCounter = 2;

// The most entries a client's pending list holds: every newer entry of the
// client walks the list, so without a bound one busy client, or a crafted
// log, would cost the square of its lines within a window. Past it the
// oldest is handed on as it stands.
constexpr int32_t kMaxPendingPerClient = 1024;

// Display texts and markers of the page-view rules.
constexpr const char kHtmlContentType[] = "text/html";
constexpr const char kWebAdCategory[] = "Web Ad";
constexpr const char kNonCategoryPrefix[] = "Non-";
constexpr const char kNonStreamingVideo[] = "Non-Streaming Video";
constexpr const char kVideoOnDemand[] = "Video on Demand";
constexpr const char kLiveStream[] = "Live Stream";
constexpr const char kPassThrough[] = "PASSTHRU";
constexpr const char kEncryptedRtmp[] = "Encrypted rtmp";
constexpr const char kRtmpScheme[] = "rtmp";
constexpr const char kFlashContent[] = "Flash";
constexpr const char kNoStreamName[] = "No Stream Name";
// The scheme prefix of an http referer, which the referer rule skips.
constexpr size_t kRefererSchemeLength = 7;

// How a client is keyed (PageViewCache::keyMode).
enum PageViewKeyMode : int32_t {
    PVK_ADDRESS = 0,  // the dotted IPv4 address as a 32-bit number
    PVK_TEXT = 1,     // the client text (c_ip's dataset is of the string type)
};

// The rules by which a pending entry matches a newer one (MatchPendingEntry).
enum PendingMatchRule : int32_t {
    PMR_PAGE = 0,     // pages: the same host and page
    PMR_REFERER = 1,  // web entries with a referer: the page it names
    PMR_HOST = 2,     // successful http entries: the same host
    PMR_SESSION = 3,  // RTMP streaming entries: the same session id
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One client of the cache: its pending list, oldest first, linked through
// the entries' previous and next links. Allocated with its key text behind
// it.
struct ClientGroup {
    int64_t lastReleaseTime;  // log time of the last walk or sweep
    LogEntry* head;
    LogEntry* tail;
    int32_t pendingCount;  // entries in the list
    uint32_t address;      // PVK_ADDRESS
    int32_t keyLength;     // PVK_TEXT: bytes of `key`, which is NUL-terminated
    char* key;             // PVK_TEXT; null otherwise
};

// The queue operation: hands `entry` (the context's buffer, or a copy that
// the processor then owns) to the log entry processor for the video part or
// the main part. 0, or the processor's failure (the entry stays the
// caller's).
typedef int (*PageViewQueueFn)(LogReaderContext* context, LogEntry* entry, bool video);

// The page-view cache of one log source context (created when the context
// opens, freed when it closes).
struct PageViewCache {
    int32_t keyMode;  // PageViewKeyMode
    // The groups, the first sortedCount in key order: those made since the
    // last sweep follow, and each sweep puts them in order first, so that
    // sweeps release the groups in key order.
    ClientGroup** groups;
    int32_t capacity;
    int32_t count;
    int32_t sortedCount;
    // The same groups by the hash of their key (open addressing, at most
    // half full; null slots are free). A client's group is found here: a
    // binary search of the array, through groups all over the heap, took a
    // twentieth of a log reader's time. Built anew when a sweep drops
    // groups.
    ClientGroup** slots;
    uint32_t slotBits;
    int64_t lastReleaseTime;  // log time of the last sweep; 0 at creation
    // QueuePageViewEntry, unless a test watches what is queued.
    PageViewQueueFn queue;
};

// ---------------------------------------------------------------------------
// Operations (the source's task)
// ---------------------------------------------------------------------------

// The entry hook bound at open for databases not of type "roamlet": routes
// the tokenized entry (the context's buffer, or a copy lent to it,
// mg_logentry.h) to ProcessWebEntry or ProcessStreamingEntry. 0; 2 when a
// copy cannot be made; otherwise the result of the queue operation.
int PageViewHook(LogReaderContext* context, LogEntry* entry);
int ProcessWebEntry(LogReaderContext* context, LogEntry* entry);
int ProcessStreamingEntry(LogReaderContext* context, LogEntry* entry);

// Queues every pending entry whose time plus the window is at most `time`
// (of groups not swept within the window), drops groups left empty after a
// whole idle window, and makes `time` the cache's last release time (not
// kReleaseAllPageViews, which releases everything). 0, the last queue
// failure (those entries stay pending), or 1 without a cache.
int ReleaseAgedPageViews(LogReaderContext* context, int64_t time);

// For a stream that does not end (the MG link), while it waits for more: a
// line dated more than a window ahead of those after it leaves the sweep
// clock at its time, and no later entry would sweep until the stream ends.
// Such a clock is set back by a sweep at the last entry's time. 0, the
// sweep's result, or 1 without a cache.
int RewindPageViewSweeps(LogReaderContext* context);

// The default queue operation: LogEntryProcessor::QueueLogEntry on the
// context's reader queue; marks that data was read.
int QueuePageViewEntry(LogReaderContext* context, LogEntry* entry, bool video);

// ---- the cache (mg_page_view_cache.cpp) ----

// A cache for `database` (key mode from its c_ip dataset), or null when
// memory runs out.
PageViewCache* CreatePageViewCache(const ProfileContext* database);
// Frees the groups with any entries still pending, the array and the cache.
// Null is allowed.
void FreePageViewCache(PageViewCache* cache);
// Finds or makes the group of the client text (`length` bytes, NUL-terminated).
// 0 with *group set (*created 1 when it was made) or null (length 0, or in
// address mode a text that is not a dotted IPv4 address); 2 when memory runs
// out.
int FindClientGroup(PageViewCache* cache, const char* text, int32_t length, bool* created,
                    ClientGroup** group);
// Walks the pending list of `entry`'s group from its head for the first
// entry that matches by `rule` (*match, or null), releasing on the way every
// other entry whose time plus the window is earlier than `entry`'s; then the
// group's last release time becomes `entry`'s time. 0, or the queue failure
// that ended the walk (the entry stays pending).
int MatchPendingEntry(LogReaderContext* context, LogEntry* entry, PendingMatchRule rule,
                      LogEntry** match);
// Appends a copy of `entry` (TakeLogEntry: a lent copy itself) to the tail
// of the list of entry->clientGroup; when the copy is a page view, the
// group's latest pending page view takes the time up to it as browse time
// (at most the default, 0 when the copy is not later). The copy, or null
// (no memory; nothing changed).
LogEntry* AppendPendingEntry(LogEntry* entry, const ProfileContext* database);
// Hands the oldest entry of `group` on when the list holds more than
// kMaxPendingPerClient. 0, or the queue failure (the entry stays pending).
int HoldPendingToCap(LogReaderContext* context, ClientGroup* group);
// Unlinks `pending` from its group and queues it for its own part; *next is
// the entry after it. The queue result; on a failure the entry is linked
// back in its place.
int UnlinkAndQueuePendingEntry(LogReaderContext* context, LogEntry* pending, LogEntry** next);
// Puts `replacement` (a copy) in the place of `pending` in its group's list
// and frees `pending`, whose counters are added to the replacement first.
void ReplacePendingEntry(LogEntry* pending, LogEntry* replacement, const ProfileContext* database);

// ---- predicates and text helpers ----

// rs_content_type begins with "text/html" (case as written).
bool IsHtmlContentType(const ProfileContext* database, LogEntry* entry);
// Contains "PLAY" or "play".
bool IsPlayRequest(const char* text);
// One of the database's MIME types matches `text`, ignoring case and the
// blanks around either: a "video/..." or "audio/..." type in its first five
// characters (the family), any other type as a whole type, the text's ";"
// parameters left out. Allocates nothing.
bool IsStreamingContentType(const ProfileContext* database, const char* text);
// False when `text` begins, ignoring case, with "none", "unavailable" or
// "unlicensed".
bool IsValidApplicationValue(const char* text);
// The host of an RTMP page URL, in place: the text after the first ':' and
// the two characters behind it, cut at the next '/'. Null without a ':', or
// when the text ends before the host.
char* ExtractRtmpPageHost(char* text);
// A new text (malloc; the caller frees it): the last path component of
// `streamName`, or "No Stream Name" without one, then " (application: <app>)"
// when `applicationName` is given. Null when memory runs out.
char* FormatFlashStreamName(const char* streamName, const char* applicationName);
