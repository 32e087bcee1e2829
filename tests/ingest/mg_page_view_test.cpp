// Page views and sessions: real W3C lines of the shipped default database
// are tokenized and passed through the page-view hook of a log source
// context whose queue operation records what the processor would get. Log
// time is the clock: the release window is driven by the entry times and by
// the times given to the sweeps.
#include "ingest/mg_page_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_utility.h"
#include "ingest/ingest_test_support.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_tokenize_ahead.h"

namespace {

constexpr int32_t kHoldSize = 65536;
// 2024-05-01 12:00:00 UTC, the date of W3CLine's lines.
constexpr int64_t kNoon = 1714564800;

struct Queued {
    LogEntry* entry;
    bool video;
};

// What the recording queue operation saw; one test runs at a time.
struct QueueRecord {
    std::vector<Queued> entries;
    bool fail = false;  // answer "no memory" and take nothing
    bool keep = true;   // false: count and sum, then free at once
    int64_t count = 0;
    int64_t pageViews = 0;
};
QueueRecord* g_record = nullptr;

int RecordQueue(LogReaderContext* context, LogEntry* entry, bool video) {
    if (g_record->fail) return RC_OUT_OF_MEMORY;
    // As the processor's queue: a copy is taken as it is, a lent one too.
    LogEntry* taken = entry->copy ? entry : CopyLogEntry(entry, context->database);
    if (taken == nullptr) return RC_OUT_OF_MEMORY;
    TakeLentLogEntry(taken);
    ++g_record->count;
    g_record->pageViews += LogEntryCounters(taken, context->database->layout)[kPageViewCounter];
    if (g_record->keep)
        g_record->entries.push_back({taken, video});
    else
        FreeLogEntryCopy(taken);
    return 0;
}

std::string ClockText(int64_t seconds) {
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", int(12 + seconds / 3600), int(seconds / 60 % 60),
             int(seconds % 60));
    return text;
}

// Each case runs twice: with the lines tokenized into the context's own
// entry, and tokenized ahead into copies lent to the hook.
class PageViewTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        SetTokenizeAheadThreads(GetParam() ? 2 : 1);
        g_record = &record;
        ASSERT_EQ(db.OpenShipped(), RC_SUCCESS);
        // The shipped database's type: a main and a video part.
        db.context->databaseType = DBT_V9_2;
        Attach();
    }
    void TearDown() override {
        context.reset();
        FreeEntries();
        g_record = nullptr;
        SetTokenizeAheadThreads(DefaultTokenizeAheadThreads());
    }

    // A fresh source context over the database (after a change of its options).
    void Attach() {
        context.reset();
        context = std::make_unique<LogReaderContext>();
        // The context owns its hold buffer.
        context->holdBuffer = static_cast<char*>(calloc(size_t(kHoldSize) + 1, 1));
        ASSERT_NE(context->holdBuffer, nullptr);
        context->holdSize = kHoldSize;
        context->readPosition = context->holdBuffer;
        context->fileName = "access.log";
        ASSERT_TRUE(context->AttachDatabase(db.context.get()));
        context->queue.database = db.context.get();
        context->tokenizeLine = &TokenizeLogLine;
        context->handleEntry = &PageViewHook;
        context->pageViews = CreatePageViewCache(db.context.get());
        ASSERT_NE(context->pageViews, nullptr);
        context->pageViews->queue = &RecordQueue;
    }

    // The start of a case of a table: a fresh source context, no entries
    // queued, the header not read yet.
    void StartCase() {
        Attach();
        record.entries.clear();
        headerRead = false;
    }
    // Frees the queued entries and forgets them.
    void FreeEntries() {
        for (const Queued& q : record.entries) FreeLogEntryCopy(q.entry);
        record.entries.clear();
    }

    // Reads `text` (header and data lines) as the read cycle does, with the
    // periodic sweep; the last hook result.
    int Feed(const std::string& text) {
        LogReaderContext* c = context.get();
        c->tokenizedAhead.Drop();
        if (c->fill > 0 && c->readPosition != c->holdBuffer)
            memmove(c->holdBuffer, c->readPosition, size_t(c->fill));
        c->readPosition = c->holdBuffer;
        EXPECT_LE(text.size(), size_t(c->holdSize - c->fill));
        memcpy(c->holdBuffer + c->fill, text.data(), text.size());
        c->fill += int32_t(text.size());
        int result = 0;
        for (;;) {
            GetLogLine(c);
            if (c->currentLine == nullptr) return result;
            result = HandCurrentLine(c);
            if (result == TR_FILTERED || result == TR_BAD_LINE)
                ADD_FAILURE() << "not an entry: " << c->currentLine;
        }
    }
    // One line of `line` at `seconds` after noon, under its header the first time.
    int Line(W3CLine line, int64_t seconds) {
        line.Set("time", ClockText(seconds));
        std::string text = headerRead ? "" : line.Header();
        headerRead = true;
        return Feed(text + line.Text());
    }
    void ReleaseAll() { EXPECT_EQ(ReleaseAgedPageViews(context.get(), kReleaseAllPageViews), 0); }
    // A sweep that ages nothing (its time within a window of the groups'
    // making), over `cache`: it puts the groups made since the last one in
    // key order among the others.
    void SortGroups(PageViewCache* cache) {
        std::swap(context->pageViews, cache);
        EXPECT_EQ(ReleaseAgedPageViews(context.get(), 1), 0);
        std::swap(context->pageViews, cache);
    }

    std::string Value(LogEntry* entry, const char* field) const {
        const ProfileContext* c = db.context.get();
        const int32_t column = FindDatabaseField(c, field) - int32_t(c->layout.firstInternalField);
        if (column < 0 || column >= int32_t(c->layout.columnCount)) return "<no column>";
        const char* value = LogEntryValues(entry, c->layout)[column];
        if (value == nullptr) return "<null>";
        if (size_t(LogEntryLengths(entry, c->layout)[column]) != strlen(value))
            return "<length mismatch>";
        return value;
    }
    int64_t Counter(LogEntry* entry, const char* field) const {
        const ProfileContext* c = db.context.get();
        const int32_t position = FindDatabaseField(c, field) - int32_t(c->layout.firstCounterField);
        EXPECT_GE(position, 0) << field;
        return LogEntryCounters(entry, c->layout)[position];
    }
    int32_t PendingCount() const {
        int32_t n = 0;
        for (int32_t i = 0; i < context->pageViews->count; ++i)
            for (LogEntry* e = context->pageViews->groups[i]->head; e; e = e->next) ++n;
        return n;
    }

    static W3CLine Page(const std::string& path = "/index.html") {
        W3CLine line;
        line.Set("cs-uri-path", path).Set("cs(Referer)", "-").Set("x-virus-id", "-");
        return line;
    }
    static W3CLine Object(const std::string& referer, const std::string& path = "/logo.png") {
        W3CLine line = Page(path);
        line.Set("rs(Content-Type)", "image/png").Set("cs(Referer)", referer);
        return line;
    }

    IngestDatabase db;
    QueueRecord record;
    std::unique_ptr<LogReaderContext> context;
    bool headerRead = false;
};

// ---------------------------------------------------------------------------
// Web entries
// ---------------------------------------------------------------------------

TEST_P(PageViewTest, CounterPositionsAreThoseOfTheFieldModel) {
    const ProfileContext* c = db.context.get();
    const int32_t first = int32_t(c->layout.firstCounterField);
    EXPECT_EQ(FindDatabaseField(c, "requests") - first, int32_t(kRequestCounter));
    EXPECT_EQ(FindDatabaseField(c, "page_views") - first, int32_t(kPageViewCounter));
    EXPECT_EQ(FindDatabaseField(c, "browse_time") - first, int32_t(kBrowseTimeCounter));
}

// A page view's browse time is the time to the client's next page view, at
// most the default; the last one keeps the default.
TEST_P(PageViewTest, BrowseTimeRunsToTheNextPageView) {
    struct Case {
        const char* name;
        int64_t gap;
        bool samePage;
        int64_t firstBrowseTime;
    };
    const Case kCases[] = {
        {"the same page 12 s later", 12, true, 12},
        {"the same page 45 s later", 45, true, 30},
        {"another page 5 s later", 5, false, 5},
        {"another page at the same second", 0, false, 0},
        // Past the window the first page has left before the second arrives.
        {"another page 12 s later", 12, false, 30},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StartCase();
        EXPECT_EQ(Line(Page(), 0), 0);
        EXPECT_EQ(Line(Page(c.samePage ? "/index.html" : "/other.html"), c.gap), 0);
        ReleaseAll();
        ASSERT_EQ(record.entries.size(), 2u);
        LogEntry* first = record.entries[0].entry;
        LogEntry* second = record.entries[1].entry;
        EXPECT_EQ(first->time, kNoon);
        EXPECT_EQ(Counter(first, "page_views"), 1);
        EXPECT_EQ(Counter(first, "browse_time"), c.firstBrowseTime);
        EXPECT_EQ(Counter(second, "browse_time"), 30);
        EXPECT_FALSE(record.entries[0].video);
        FreeEntries();
    }
}

TEST_P(PageViewTest, PageViewNeedsAnAllowedPageOutsideAdsAndNonCategories) {
    struct Case {
        const char* category;
        const char* exception;
        bool countDenied;
        int64_t pageViews;
    };
    const Case kCases[] = {
        {"News", "-", false, 1},
        {"Web_Ads/Analytics", "-", false, 1},
        {"\"Web Ads/Analytics\"", "-", false, 0},
        {"Non-viewable", "-", false, 0},
        {"News", "policy_denied", false, 0},
        {"News", "policy_denied", true, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.category) + " " + c.exception);
        db.context->countDeniedPageViews = c.countDenied;
        StartCase();
        Line(Page().Set("cs-categories", c.category).Set("x-exception-id", c.exception), 0);
        ReleaseAll();
        ASSERT_EQ(record.entries.size(), 1u);
        LogEntry* entry = record.entries[0].entry;
        EXPECT_TRUE(entry->pageView);
        EXPECT_EQ(Counter(entry, "page_views"), c.pageViews);
        EXPECT_EQ(Counter(entry, "browse_time"), c.pageViews * 30);
        FreeEntries();
    }
}

// The seven-character "http://" prefix is skipped: an https referer is
// eight characters long before the host and names no pending page.
TEST_P(PageViewTest, ObjectsMergeIntoThePageTheirHttpRefererNames) {
    Line(Page("/a").Set("cs-uri-query", "?q=1"), 0);
    Line(Object("http://www.example.com/a?q=1"), 1);
    EXPECT_EQ(record.entries.size(), 0u);
    EXPECT_EQ(PendingCount(), 1);
    Line(Object("https://www.example.com/a?q=1", "/https.png"), 2);
    Line(Object("http://www.example.com/a", "/noquery.png"), 3);
    Line(Object("http", "/short.png"), 4);
    EXPECT_EQ(PendingCount(), 4);
    ReleaseAll();
    ASSERT_EQ(record.entries.size(), 4u);
    EXPECT_EQ(Value(record.entries[0].entry, "cs_uri_path"), "/a");
    EXPECT_EQ(Counter(record.entries[0].entry, "requests"), 2);
    EXPECT_EQ(Counter(record.entries[0].entry, "page_views"), 1);
    EXPECT_EQ(Value(record.entries[1].entry, "cs_uri_path"), "/https.png");
    EXPECT_EQ(Value(record.entries[2].entry, "cs_uri_path"), "/noquery.png");
    EXPECT_EQ(Value(record.entries[3].entry, "cs_uri_path"), "/short.png");
}

// A request seen before its page (no path) is replaced by the page, which
// takes over its counters; further successful requests to the host merge.
TEST_P(PageViewTest, PageReplacesAnEarlierRequestAndCollectsTheHost) {
    Line(Object("http://elsewhere.example/").Set("cs-uri-path", "-"), 0);
    Line(Page(), 1);
    Line(Object("-", "/script.js"), 2);
    Line(Object("-", "/failed.js").Set("sc-status", "503"), 3);
    ASSERT_EQ(record.entries.size(), 1u);  // the failed request stands alone
    EXPECT_EQ(Value(record.entries[0].entry, "cs_uri_path"), "/failed.js");
    ReleaseAll();
    ASSERT_EQ(record.entries.size(), 2u);
    LogEntry* page = record.entries[1].entry;
    EXPECT_EQ(Value(page, "cs_uri_path"), "/index.html");
    EXPECT_TRUE(page->pageView);
    EXPECT_EQ(Counter(page, "requests"), 3);
    EXPECT_EQ(Counter(page, "page_views"), 1);
}

TEST_P(PageViewTest, WebEntriesTakeTheirRoadByFieldsAndScheme) {
    struct Case {
        const char* name;
        W3CLine line;
        bool queuedAtOnce;
        bool stored;
    };
    const Case kCases[] = {
        {"no host", Object("-").Set("cs-host", "-"), false, false},
        {"no scheme", Object("-").Set("cs-uri-scheme", "-"), false, false},
        {"no client", Page().Set("c-ip", "-"), true, true},
        {"a virus", Object("-").Set("x-virus-id", "EICAR"), true, true},
        {"a denial", Object("-").Set("x-exception-id", "policy_denied"), true, true},
        {"a tunnel", Object("-").Set("cs-uri-scheme", "tcp"), true, true},
        {"ftp", Object("-").Set("cs-uri-scheme", "ftp"), true, true},
        {"no status", Object("-").Set("sc-status", "-"), false, false},
        {"a first http request", Object("-"), true, true},
        {"a successful object with referer", Object("http://x.example/"), false, true},
        {"a failed object with referer", Object("http://x.example/").Set("sc-status", "404"), true,
         true},
        {"a page", Page(), false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StartCase();
        EXPECT_EQ(Line(c.line, 0), 0);
        EXPECT_EQ(record.entries.size(), c.queuedAtOnce ? 1u : 0u);
        ReleaseAll();
        EXPECT_EQ(record.entries.size(), c.stored ? 1u : 0u);
        for (const Queued& q : record.entries) {
            EXPECT_FALSE(q.video);
            EXPECT_EQ(q.entry->clientGroup, nullptr);
            FreeLogEntryCopy(q.entry);
        }
        record.entries.clear();
    }
}

TEST_P(PageViewTest, RejectedApplicationValuesAreRemoved) {
    W3CLine line = Object("-");
    line.Set("x-velmora-application-name", "Unavailable")
        .Set("x-velmora-application-operation", "Upload");
    Line(line, 0);
    line.Set("x-velmora-application-name", "Mail").Set("x-velmora-application-operation", "none");
    Line(line, 1);
    ASSERT_EQ(record.entries.size(), 2u);
    EXPECT_EQ(Value(record.entries[0].entry, "x_velmora_application_name"), "<null>");
    EXPECT_EQ(Value(record.entries[0].entry, "x_velmora_application_operation"), "Upload");
    EXPECT_EQ(Value(record.entries[1].entry, "x_velmora_application_name"), "Mail");
    EXPECT_EQ(Value(record.entries[1].entry, "x_velmora_application_operation"), "<null>");
}

// ---------------------------------------------------------------------------
// The window
// ---------------------------------------------------------------------------

TEST_P(PageViewTest, APendingPageLeavesAfterTheWindow) {
    Line(Page(), 0);  // the read cycle's first sweep runs at noon
    EXPECT_EQ(context->pageViews->lastReleaseTime, kNoon);
    EXPECT_EQ(ReleaseAgedPageViews(context.get(), kNoon + 10), 0);
    EXPECT_EQ(record.entries.size(), 0u);
    EXPECT_EQ(ReleaseAgedPageViews(context.get(), kNoon + 11), 0);
    ASSERT_EQ(record.entries.size(), 1u);
    EXPECT_EQ(context->pageViews->lastReleaseTime, kNoon + 11);
    EXPECT_EQ(context->pageViews->count, 0);  // idle for a window: dropped

    // The walk of a newer entry of the same client releases it too, but
    // only once it is more than the window older.
    Line(Page("/a"), 100);
    Line(Object("-").Set("cs-host", "other.example"), 110);
    EXPECT_EQ(record.entries.size(), 2u);
    EXPECT_EQ(PendingCount(), 1);
    Line(Object("-").Set("cs-host", "other.example"), 111);
    EXPECT_EQ(record.entries.size(), 4u);
    EXPECT_EQ(Value(record.entries[2].entry, "cs_uri_path"), "/a");
    EXPECT_EQ(PendingCount(), 0);

    // The end of a run releases everything and leaves the sweep clock as it
    // was, so the next run sweeps by its log time again.
    Line(Page("/b"), 112);
    const int64_t swept = context->pageViews->lastReleaseTime;
    ReleaseAll();
    EXPECT_EQ(record.entries.size(), 5u);
    EXPECT_EQ(context->pageViews->lastReleaseTime, swept);
    EXPECT_EQ(context->pageViews->count, 0);
}

TEST_P(PageViewTest, AFailedQueueKeepsTheEntryPendingInItsPlace) {
    Line(Page("/a"), 0);
    Line(Page("/b"), 1);
    Line(Page("/c"), 2);
    record.fail = true;
    EXPECT_EQ(ReleaseAgedPageViews(context.get(), kReleaseAllPageViews), RC_OUT_OF_MEMORY);
    EXPECT_EQ(PendingCount(), 3);
    ASSERT_EQ(context->pageViews->count, 1);
    record.fail = false;
    ReleaseAll();
    ASSERT_EQ(record.entries.size(), 3u);
    EXPECT_EQ(Value(record.entries[0].entry, "cs_uri_path"), "/a");
    EXPECT_EQ(Value(record.entries[1].entry, "cs_uri_path"), "/b");
    EXPECT_EQ(Value(record.entries[2].entry, "cs_uri_path"), "/c");
    EXPECT_EQ(context->pageViews->count, 0);
}

// A log's timestamps may give times up to the largest one: a newer entry
// walks past pending ones within a window of it without overflow, and the
// end of the run still releases them all.
TEST_P(PageViewTest, EntriesAtTheLargestTimesAreWalkedAndReleased) {
    W3CLine line = Page("/a");
    line.Drop("date").Drop("time").Set("timestamp", std::to_string(INT64_MAX - 5));
    std::string text = line.Header() + line.Text();
    line.Set("cs-uri-path", "/b").Set("timestamp", std::to_string(INT64_MAX));
    Feed(text + line.Text());
    EXPECT_EQ(PendingCount(), 2);
    ReleaseAll();
    ASSERT_EQ(record.entries.size(), 2u);
    EXPECT_EQ(record.entries[0].entry->time, INT64_MAX - 5);
    EXPECT_EQ(record.entries[1].entry->time, INT64_MAX);
    EXPECT_EQ(context->pageViews->count, 0);
}

// A line dated a day ahead sets the sweep clock to its time; on a stream
// that does not end, the lines after it would then never sweep. Setting the
// clock back to the last entry's time lets them sweep again.
TEST_P(PageViewTest, ALineDatedAheadStopsTheSweepsOnlyUntilTheClockIsSetBack) {
    constexpr int64_t kDay = 86400;
    Line(Page("/a").Set("c-ip", "10.0.0.1"), 0);
    Line(Page("/ahead").Set("c-ip", "10.0.0.2"), kDay);
    ASSERT_EQ(record.entries.size(), 1u);  // the day's sweep took /a
    Line(Page("/c").Set("c-ip", "10.0.0.3"), 20);
    Line(Page("/d").Set("c-ip", "10.0.0.4"), 40);
    EXPECT_EQ(record.entries.size(), 1u);  // no sweep for /c
    EXPECT_EQ(RewindPageViewSweeps(context.get()), 0);
    ASSERT_EQ(record.entries.size(), 2u);
    EXPECT_EQ(Value(record.entries[1].entry, "cs_uri_path"), "/c");
    EXPECT_EQ(context->pageViews->lastReleaseTime, kNoon + 40);

    // The entries' own sweeps go on from there; a clock in step is left alone.
    Line(Page("/e").Set("c-ip", "10.0.0.5"), 60);
    ASSERT_EQ(record.entries.size(), 3u);
    EXPECT_EQ(Value(record.entries[2].entry, "cs_uri_path"), "/d");
    EXPECT_EQ(RewindPageViewSweeps(context.get()), 0);
    EXPECT_EQ(record.entries.size(), 3u);
    EXPECT_EQ(context->pageViews->lastReleaseTime, kNoon + 60);
    EXPECT_EQ(PendingCount(), 2);  // the day ahead's page and /e
}

// One client's pending list holds at most kMaxPendingPerClient entries, of
// pages and of objects alike: past it the oldest go on, in their order, and
// nothing is lost.
TEST_P(PageViewTest, AClientsPendingListIsHeldToItsCap) {
    constexpr int32_t kExtra = 5;
    constexpr int32_t kLines = kMaxPendingPerClient + kExtra;
    W3CLine page = Page();
    W3CLine object = Object("http://nowhere.example/");
    std::string text = page.Header();
    for (int32_t i = 0; i < kLines; ++i) {
        W3CLine& line = i % 2 == 0 ? page : object;
        line.Set("cs-uri-path", "/p" + std::to_string(i)).Set("time", ClockText(i / 200));
        text += line.Text();
        if (text.size() > size_t(kHoldSize) / 2 || i + 1 == kLines) {
            ASSERT_EQ(Feed(text), 0);
            text.clear();
        }
    }
    EXPECT_EQ(PendingCount(), kMaxPendingPerClient);
    ASSERT_EQ(context->pageViews->count, 1);
    EXPECT_EQ(context->pageViews->groups[0]->pendingCount, kMaxPendingPerClient);
    ASSERT_EQ(record.entries.size(), size_t(kExtra));
    for (int32_t i = 0; i < kExtra; ++i)
        EXPECT_EQ(Value(record.entries[size_t(i)].entry, "cs_uri_path"), "/p" + std::to_string(i));
    ReleaseAll();
    EXPECT_EQ(record.entries.size(), size_t(kLines));
}

// Each group of the cache is what a look-up of its key finds, and no look-up
// of a key there makes a group.
void ExpectEveryGroupFoundAgain(PageViewCache* cache) {
    const int32_t count = cache->count;
    for (int32_t i = 0; i < count; ++i) {
        ClientGroup* group = cache->groups[i];
        char address[kIPv4TextSize];
        const char* key =
            cache->keyMode == PVK_ADDRESS ? FormatIPv4Address(group->address, address) : group->key;
        bool created = true;
        ClientGroup* found = nullptr;
        ASSERT_EQ(FindClientGroup(cache, key, int32_t(strlen(key)), &created, &found), 0);
        ASSERT_FALSE(created) << key;
        ASSERT_EQ(found, group) << key;
    }
    EXPECT_EQ(cache->count, count);
}

// Clients come and go over a long stream: the groups of those gone quiet
// for a window are dropped, and the array shrinks back.
TEST_P(PageViewTest, TheCacheShrinksBackAfterTheWindow) {
    constexpr int64_t kClients = 100000;
    constexpr int64_t kPerSecond = 1000;
    record.keep = false;
    W3CLine line = Page();
    std::string text = line.Header();
    int32_t largestCount = 0;
    int32_t largestCapacity = 0;
    for (int64_t i = 0; i < kClients; ++i) {
        char client[32];
        snprintf(client, sizeof client, "10.%d.%d.%d", int(i >> 16 & 255), int(i >> 8 & 255),
                 int(i & 255));
        line.Set("c-ip", client).Set("time", ClockText(i / kPerSecond));
        text += line.Text();
        if (text.size() > size_t(kHoldSize) / 2 || i + 1 == kClients) {
            EXPECT_EQ(Feed(text), 0);
            text.clear();
            largestCount = std::max(largestCount, context->pageViews->count);
            largestCapacity = std::max(largestCapacity, context->pageViews->capacity);
            ExpectEveryGroupFoundAgain(context->pageViews);
        }
    }
    // About one window and a sweep interval of clients at a time.
    // A group idle for a window goes at the second sweep after its entry:
    // at most three windows of clients at a time.
    EXPECT_GT(largestCount, int32_t(10 * kPerSecond));
    EXPECT_LE(largestCount, int32_t(40 * kPerSecond));
    EXPECT_GT(largestCapacity, kClientGroupInitialCapacity);
    const int64_t last = kNoon + (kClients - 1) / kPerSecond;
    EXPECT_EQ(ReleaseAgedPageViews(context.get(), last + db.context->pvcMaxWaitTime), 0);
    EXPECT_EQ(context->pageViews->count, 0);
    EXPECT_EQ(context->pageViews->capacity, kClientGroupInitialCapacity);
    EXPECT_EQ(record.count, kClients);
    EXPECT_EQ(record.pageViews, kClients);
}

// ---------------------------------------------------------------------------
// Client keys
// ---------------------------------------------------------------------------

TEST_P(PageViewTest, ClientGroupsStaySortedAndAreFoundAgain) {
    PageViewCache* cache = context->pageViews;
    ASSERT_EQ(cache->keyMode, int32_t(PVK_ADDRESS));
    const char* kAddresses[] = {"200.1.1.1", "10.0.0.2", "255.255.255.255", "10.0.0.1", "1.2.3.4"};
    for (const char* text : kAddresses) {
        bool created = false;
        ClientGroup* group = nullptr;
        ASSERT_EQ(FindClientGroup(cache, text, int32_t(strlen(text)), &created, &group), 0);
        EXPECT_TRUE(created);
        ASSERT_NE(group, nullptr);
    }
    SortGroups(cache);
    for (int32_t i = 1; i < cache->count; ++i)
        EXPECT_LT(cache->groups[i - 1]->address, cache->groups[i]->address);
    for (const char* text : kAddresses) {
        bool created = true;
        ClientGroup* group = nullptr;
        ASSERT_EQ(FindClientGroup(cache, text, int32_t(strlen(text)), &created, &group), 0);
        EXPECT_FALSE(created);
        ASSERT_NE(group, nullptr);
        uint32_t address = 0;
        ParseIPv4Address(text, &address);
        EXPECT_EQ(group->address, address);
    }
    bool created = true;
    ClientGroup* group = reinterpret_cast<ClientGroup*>(1);
    EXPECT_EQ(FindClientGroup(cache, "host.example", 12, &created, &group), 0);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(FindClientGroup(cache, "", 0, &created, &group), 0);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(cache->count, 5);
}

TEST_P(PageViewTest, AStringClientFieldKeysByText) {
    IngestDatabase text;
    ASSERT_TRUE(ReadCfgTree_FromFile(text.root.get(), ShippedSettingsPath("dbfields.cfg").c_str()));
    ASSERT_TRUE(text.root->SetChildValue("dbfields.c_ip.ip_field", false));
    ASSERT_TRUE(ReadCfgTree_FromFile(text.root.get(), ShippedSettingsPath("parser.cfg").c_str()));
    ASSERT_TRUE(ReadCfgTree_FromFile(text.root->FindChildPath({"databases"}, true),
                                     ShippedSettingsPath("databases/default.cfg").c_str()));
    ASSERT_EQ(text.Open("default"), RC_SUCCESS);
    ASSERT_EQ(BuildSingleFieldDataSets(text.context.get(), false), RC_SUCCESS);
    PageViewCache* cache = CreatePageViewCache(text.context.get());
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->keyMode, int32_t(PVK_TEXT));
    const char* kClients[] = {"workstation-7", "host.example", "\xC3\xA9t\xC3\xA9",
                              "10.0.0.1",      "host",         "host.example.org"};
    for (const char* client : kClients) {
        bool created = false;
        ClientGroup* group = nullptr;
        ASSERT_EQ(FindClientGroup(cache, client, int32_t(strlen(client)), &created, &group), 0);
        EXPECT_TRUE(created) << client;
    }
    for (const char* client : kClients) {
        bool created = true;
        ClientGroup* group = nullptr;
        ASSERT_EQ(FindClientGroup(cache, client, int32_t(strlen(client)), &created, &group), 0);
        EXPECT_FALSE(created) << client;
        ASSERT_NE(group, nullptr);
        EXPECT_STREQ(group->key, client);
    }
    EXPECT_EQ(cache->count, 6);
    SortGroups(cache);
    // Thousands more, past the first sizes of the array and its hash, put
    // in order among the first.
    for (int i = 0; i < 5000; ++i) {
        const std::string client = "workstation-" + std::to_string(i * 7919 % 5000) + ".lan";
        bool created = false;
        ClientGroup* group = nullptr;
        ASSERT_EQ(FindClientGroup(cache, client.c_str(), int32_t(client.size()), &created, &group),
                  0);
        EXPECT_TRUE(created) << client;
    }
    EXPECT_GT(cache->capacity, kClientGroupInitialCapacity);
    SortGroups(cache);
    // Keys in order of their bytes as signed characters.
    const auto bytes = [](const ClientGroup* group) {
        return std::vector<signed char>(group->key, group->key + group->keyLength);
    };
    for (int32_t i = 1; i < cache->count; ++i)
        EXPECT_LT(bytes(cache->groups[i - 1]), bytes(cache->groups[i]));
    ExpectEveryGroupFoundAgain(cache);
    EXPECT_EQ(cache->count, 5006);
    FreePageViewCache(cache);
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------

TEST_P(PageViewTest, ContentTypeRoutesEntriesToTheVideoPart) {
    db.context->mimeTypeCount = 1;
    snprintf(db.context->mimeTypes[0], kMimeTypeSize, "video/mp4");
    Attach();
    Line(Object("-").Set("rs(Content-Type)", "video/x-flv"), 0);
    Line(Object("-").Set("rs(Content-Type)", "audio/mpeg"), 1);
    ASSERT_EQ(record.entries.size(), 2u);
    EXPECT_TRUE(record.entries[0].video);
    EXPECT_EQ(record.entries[0].entry->streaming, 1);
    EXPECT_EQ(Value(record.entries[0].entry, "x_rs_streaming_content"), "Non-Streaming Video");
    EXPECT_EQ(Counter(record.entries[0].entry, "page_views"), 1);
    EXPECT_FALSE(record.entries[1].video);

    // A database of one data part has web entries only.
    db.context->databaseType = DBT_V9_1;
    Attach();
    headerRead = false;
    Line(Object("-").Set("rs(Content-Type)", "video/x-flv"), 0);
    ASSERT_EQ(record.entries.size(), 3u);
    EXPECT_FALSE(record.entries[2].video);
    EXPECT_EQ(Value(record.entries[2].entry, "x_rs_streaming_content"), "<null>");
}

// A listed video or audio type stands for its family (its first five
// characters); a type of any other family only for itself, its parameters
// and blanks left out. Case is ignored throughout.
TEST_P(PageViewTest, StreamingContentTypesMatchAFamilyOrAWholeType) {
    const char* const kTypes[] = {
        " video/mp4", "AUDIO/aac", "application/x-mpegURL", "application/dash+xml ", "rtp", ""};
    db.context->mimeTypeCount = 6;
    for (int i = 0; i < 6; ++i) snprintf(db.context->mimeTypes[i], kMimeTypeSize, "%s", kTypes[i]);
    struct Case {
        const char* text;
        bool streaming;
    };
    const Case kCases[] = {
        {"video/x-flv", true},
        {"VIDEO/webm", true},
        {"audio/ogg", true},
        {"  video/mp4; codecs=avc1", true},
        {"application/x-mpegurl", true},
        {"APPLICATION/X-MPEGURL", true},
        {"application/x-mpegurl;charset=utf-8", true},
        {" application/x-mpegurl ; charset=utf-8", true},
        {"application/dash+xml\t", true},
        {"RTP", true},
        {"application/json", false},
        {"application/javascript", false},
        {"application/octet-stream", false},
        {"application/x-mpegurl2", false},
        {"application/x-mpeg", false},
        {"application", false},
        {"rtp/avp", false},
        {"text/html", false},
        {"", false},
        {"   ", false},
        {"; charset=utf-8", false},
        {"vid", false},
        {"[ideo/mp4", false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(IsStreamingContentType(db.context.get(), c.text), c.streaming) << c.text;
}

// With the shipped list of types, an ordinary proxy log's JSON stays in the
// main part beside the page; the playlist and the media go to the video part.
TEST_P(PageViewTest, ShippedTypesSendOnlyStreamsToTheVideoPart) {
    const char* const kTypes[] = {"text/html", "application/json", "application/x-mpegurl",
                                  "video/mp4", "audio/mpeg"};
    int client = 1;
    for (const char* type : kTypes) {
        // A client each, so that nothing merges into anything.
        Line(Object("-")
                 .Set("rs(Content-Type)", type)
                 .Set("c-ip", "10.0.0." + std::to_string(client)),
             client);
        ++client;
    }
    ReleaseAll();
    std::vector<std::string> video;
    for (const Queued& q : record.entries)
        if (q.video) video.push_back(Value(q.entry, "rs_content_type"));
    std::sort(video.begin(), video.end());
    EXPECT_EQ(record.entries.size(), 5u);
    EXPECT_EQ(video,
              (std::vector<std::string>{"application/x-mpegurl", "audio/mpeg", "video/mp4"}));
}

// A streaming server's log: no rs(Content-Type) column.
W3CLine StreamLine() {
    W3CLine line;
    line.Drop("rs(Content-Type)")
        .Set("cs-uri-scheme", "rtmp")
        .Set("cs-host", "media.example.com")
        .Set("cs-uri-path", "/vod/clip.flv")
        .Set("cs-method", "PLAY")
        .Set("s-session-id", "4711")
        .Set("time-taken", "2500")
        .Set("x-rs-streaming-content", "flash")
        .Set("x-cache-info", "-")
        .Set("x-streaming-rtmp-page-url", "-")
        .Set("x-streaming-rtmp-stream-name", "path/clip.flv")
        .Set("x-streaming-rtmp-app-name", "vod");
    return line;
}

TEST_P(PageViewTest, StreamingValuesBecomeDisplayTexts) {
    struct Case {
        const char* name;
        W3CLine line;
        const char* field;
        const char* expected;
    };
    const Case kCases[] = {
        {"flash name", StreamLine(), "filename", "clip.flv (application: vod)"},
        {"flash without stream name", StreamLine().Set("x-streaming-rtmp-stream-name", "-"),
         "filename", "No Stream Name (application: vod)"},
        {"flash without application", StreamLine().Set("x-streaming-rtmp-app-name", "-"),
         "filename", "clip.flv"},
        {"other content", StreamLine().Set("x-rs-streaming-content", "windows_media"), "filename",
         "clip.flv"},
        {"windows media", StreamLine().Set("x-rs-streaming-content", "Windows_Media"),
         "x_rs_streaming_content", "Windows Media"},
        {"real media", StreamLine().Set("x-rs-streaming-content", "real_media"),
         "x_rs_streaming_content", "Real Media"},
        {"quicktime", StreamLine().Set("x-rs-streaming-content", "QUICKTIME"),
         "x_rs_streaming_content", "QuickTime"},
        {"rtmpe", StreamLine().Set("cs-uri-scheme", "RTMPE"), "cs_uri_scheme", "Encrypted rtmp"},
        {"rtmpte", StreamLine().Set("cs-uri-scheme", "rtmpte"), "cs_uri_scheme", "Encrypted rtmp"},
        {"rtmpt", StreamLine().Set("cs-uri-scheme", "rtmpt"), "cs_uri_scheme", "rtmp"},
        {"demand", StreamLine().Set("x-cache-info", "demand_miss"), "x_cache_info",
         "Video on Demand"},
        {"live", StreamLine().Set("x-cache-info", "LIVE_HIT"), "x_cache_info", "Live Stream"},
        {"tunnel", StreamLine().Set("x-cache-info", "tunnel"), "x_cache_info", "PASSTHRU"},
        {"tunneled", StreamLine().Set("x-cache-info", "TUNNELED"), "x_cache_info", "TUNNELED"},
        {"page host",
         StreamLine().Set("x-streaming-rtmp-page-url", "http://www.site.example/watch/1"),
         "cs_host", "www.site.example"},
        {"page url too short", StreamLine().Set("x-streaming-rtmp-page-url", "x:/"), "cs_host",
         "media.example.com"},
        {"page url without colon",
         StreamLine().Set("x-streaming-rtmp-page-url", "www.site.example"), "cs_host",
         "media.example.com"},
        {"category removed", StreamLine().Set("cs-categories", "News"), "sc_filter_category",
         "<null>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StartCase();
        EXPECT_EQ(Line(c.line, 0), 0);
        ReleaseAll();
        ASSERT_EQ(record.entries.size(), 1u);
        EXPECT_TRUE(record.entries[0].video);
        EXPECT_EQ(Value(record.entries[0].entry, c.field), c.expected);
        FreeEntries();
    }
}

TEST_P(PageViewTest, PlaysCountWithTheirPlayTime) {
    struct Case {
        const char* name;
        W3CLine line;
        bool pending;
        int64_t plays;
        int64_t playTime;
    };
    const Case kCases[] = {
        {"a play", StreamLine(), true, 1, 2},
        {"no play method", StreamLine().Set("cs-method", "GET"), true, 0, 2},
        {"a denied play", StreamLine().Set("x-exception-id", "policy_denied"), false, 0, 2},
        {"an encrypted stream", StreamLine().Set("cs-uri-scheme", "rtmpe").Set("cs-method", "GET"),
         false, 1, 2},
        {"a short play", StreamLine().Set("time-taken", "999"), true, 1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StartCase();
        EXPECT_EQ(Line(c.line, 0), 0);
        EXPECT_EQ(record.entries.size(), c.pending ? 0u : 1u);
        ReleaseAll();
        ASSERT_EQ(record.entries.size(), 1u);
        EXPECT_EQ(Counter(record.entries[0].entry, "page_views"), c.plays);
        EXPECT_EQ(Counter(record.entries[0].entry, "browse_time"), c.playTime);
        FreeEntries();
    }
}

// The entries of one session merge into its play; another session, or a
// second play, stands alone.
TEST_P(PageViewTest, SessionEntriesMergeIntoTheirPlay) {
    Line(StreamLine().Set("cs-method", "CONNECT").Set("time-taken", "0"), 0);
    Line(StreamLine(), 1);  // replaces the connect
    Line(StreamLine().Set("cs-method", "STOP").Set("time-taken", "4000"), 2);
    Line(StreamLine().Set("s-session-id", "815").Set("cs-method", "STOP"), 3);
    Line(StreamLine(), 4);  // a new play of the first session: the old one leaves
    ASSERT_EQ(record.entries.size(), 1u);
    LogEntry* play = record.entries[0].entry;
    EXPECT_TRUE(record.entries[0].video);
    EXPECT_EQ(Counter(play, "requests"), 3);
    EXPECT_EQ(Counter(play, "page_views"), 1);
    EXPECT_EQ(Counter(play, "browse_time"), 6);
    ReleaseAll();
    ASSERT_EQ(record.entries.size(), 3u);
    EXPECT_EQ(Value(record.entries[1].entry, "s_session_id"), "815");
}

// With an IPv4 client field a client that is no address (a host name, an
// IPv6 address) cannot be grouped: its entries are stored as they stand,
// merging with nothing, with the cache on or off.
TEST_P(PageViewTest, AnUnkeyableClientIsStoredAsItStands) {
    // A page, an object of it, a tunnel and a further request to its host.
    Line(Page().Set("c-ip", "workstation-7"), 0);
    Line(Object("http://www.example.com/index.html").Set("c-ip", "2001:db8::7"), 1);
    Line(Object("-").Set("c-ip", "2001:db8::7").Set("cs-uri-scheme", "tcp"), 2);
    Line(Object("-").Set("c-ip", "2001:db8::7"), 2);
    ASSERT_EQ(record.entries.size(), 4u);
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_EQ(Value(record.entries[0].entry, "c_ip"), "workstation-7");
    EXPECT_EQ(Counter(record.entries[0].entry, "page_views"), 1);
    EXPECT_EQ(Value(record.entries[1].entry, "c_ip"), "2001:db8::7");
    for (const Queued& q : record.entries) {
        EXPECT_EQ(Counter(q.entry, "requests"), 1);
        EXPECT_FALSE(q.video);
    }

    // A play and its session's stop stay apart in the video part.
    headerRead = false;
    Line(StreamLine().Set("c-ip", "2001:db8::7"), 3);
    Line(StreamLine().Set("c-ip", "2001:db8::7").Set("cs-method", "STOP"), 4);
    ASSERT_EQ(record.entries.size(), 6u);
    EXPECT_TRUE(record.entries[4].video && record.entries[5].video);
    EXPECT_EQ(Counter(record.entries[4].entry, "page_views"), 1);

    db.context->usePageViewCache = 0;
    Attach();
    headerRead = false;
    Line(Page().Set("c-ip", "workstation-7"), 0);
    Line(Page(), 0);
    ASSERT_EQ(record.entries.size(), 8u);
    EXPECT_EQ(Counter(record.entries[6].entry, "page_views"), 1);
    EXPECT_EQ(Value(record.entries[6].entry, "c_ip"), "workstation-7");
}

// With page-view merging off every entry is stored by itself. A web entry
// is a page view, with the default browse time, only when it is an allowed
// status-200 text/html entry outside the "Web Ad" and "Non-" categories;
// its time taken counts for nothing. A video or audio entry goes to the
// video part, where the same counters hold plays (every successful request
// of a stream that is not RTMP: 206 and 304 too) and play time (its time
// taken, whatever its status). The cases run one after the other through
// one source, as the lines of a log do.
TEST_P(PageViewTest, WithoutMergingPageViewsAndPlaysFollowTheirOwnRules) {
    struct Case {
        const char* status;
        const char* contentType;
        const char* category;
        const char* exception;
        bool video;
        int64_t count;  // page views, or plays in the video part
        int64_t time;   // browse time, or play time
    };
    const Case kCases[] = {
        {"200", "text/html", "News", "-", false, 1, 30},
        {"304", "text/html", "News", "-", false, 0, 0},
        {"206", "text/html", "News", "-", false, 0, 0},
        {"200", "text/html;charset=UTF-8", "News", "-", false, 1, 30},
        {"404", "text/html", "News", "-", false, 0, 0},
        {"200", "image/png", "News", "-", false, 0, 0},
        {"500", "text/html", "News", "-", false, 0, 0},
        {"302", "text/html", "News", "-", false, 0, 0},
        {"200", "-", "News", "-", false, 0, 0},
        {"403", "text/html", "News", "policy_denied", false, 0, 0},
        {"200", "text/html", "News", "policy_denied", false, 0, 0},
        {"200", "text/html", "\"Web Ads/Analytics\"", "-", false, 0, 0},
        {"201", "text/html", "News", "-", false, 0, 0},
        {"200", "text/html", "Non-viewable", "-", false, 0, 0},
        {"200", "text/html", "Sports", "-", false, 1, 30},
        {"200", "video/mp4", "News", "-", true, 1, 2},
        {"206", "video/mp4", "News", "-", true, 1, 2},
        {"304", "audio/mpeg", "News", "-", true, 1, 2},
        {"404", "video/mp4", "News", "-", true, 0, 2},
        {"403", "video/mp4", "News", "policy_denied", true, 0, 2},
    };
    db.context->usePageViewCache = 0;
    Attach();
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        Line(Page("/p" + std::to_string(i))
                 .Set("sc-status", c.status)
                 .Set("rs(Content-Type)", c.contentType)
                 .Set("cs-categories", c.category)
                 .Set("x-exception-id", c.exception)
                 .Set("time-taken", "2500"),
             int64_t(i));
    }
    EXPECT_EQ(PendingCount(), 0);
    ASSERT_EQ(record.entries.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(std::string(c.status) + " " + c.contentType + " " + c.category + " " +
                     c.exception);
        LogEntry* entry = record.entries[i].entry;
        EXPECT_EQ(record.entries[i].video, c.video);
        EXPECT_EQ(Value(entry, "sc_status"), c.status);
        EXPECT_EQ(Counter(entry, "requests"), 1);
        EXPECT_EQ(Counter(entry, "page_views"), c.count);
        EXPECT_EQ(Counter(entry, "browse_time"), c.time);
    }
}

// A line without a session id in a streaming server's log is not stored.
TEST_P(PageViewTest, AStreamingLineWithoutSessionIsDropped) {
    Line(StreamLine().Set("s-session-id", "-"), 0);
    ReleaseAll();
    EXPECT_EQ(record.entries.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tokenized, PageViewTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AheadIntoLentCopies" : "InPlace";
                         });

TEST(PageViewTextTest, HelpersReadOnlyWhatIsThere) {
    struct HostCase {
        const char* url;
        const char* host;
    };
    const HostCase kHosts[] = {
        {"rtmp://media.example/app/x", "media.example"},
        {"http://only.host", "only.host"},
        {"x:", nullptr},
        {"x:/", nullptr},
        {"x://", nullptr},
        {"no colon", nullptr},
    };
    for (const HostCase& c : kHosts) {
        std::vector<char> text(c.url, c.url + strlen(c.url) + 1);
        const char* host = ExtractRtmpPageHost(text.data());
        if (c.host == nullptr)
            EXPECT_EQ(host, nullptr) << c.url;
        else
            EXPECT_STREQ(host, c.host) << c.url;
    }
    EXPECT_TRUE(IsPlayRequest("PLAY"));
    EXPECT_TRUE(IsPlayRequest("x-play"));
    EXPECT_FALSE(IsPlayRequest("Play"));
    EXPECT_FALSE(IsPlayRequest(nullptr));
    EXPECT_FALSE(IsValidApplicationValue("NONE"));
    EXPECT_FALSE(IsValidApplicationValue("unavailable app"));
    EXPECT_FALSE(IsValidApplicationValue("Unlicensed"));
    EXPECT_FALSE(IsValidApplicationValue("Nonesuch Mail"));
    EXPECT_TRUE(IsValidApplicationValue("Mail"));
    char* name = FormatFlashStreamName("a/b/", "live");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, " (application: live)");
    free(name);
}

}  // namespace
