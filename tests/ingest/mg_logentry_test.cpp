// Copies of log entries: they keep their values after the hold buffer and
// the entry's own texts are reused, carry those texts in their own block,
// and only copies are freed as copies.
#include "ingest/mg_logentry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ingest/ingest_test_support.h"

namespace {

constexpr int32_t kHoldSize = 4096;

class LogEntryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(db.OpenShipped(), RC_SUCCESS); }
    IngestDatabase db;
};

std::string CopyValue(LogEntry* copy, const ProfileContext* database, const char* field) {
    const int32_t column =
        FindDatabaseField(database, field) - int32_t(database->layout.firstInternalField);
    const char* value = LogEntryValues(copy, database->layout)[column];
    if (value == nullptr) return "<null>";
    EXPECT_EQ(strlen(value), size_t(LogEntryLengths(copy, database->layout)[column])) << field;
    return value;
}

TEST_F(LogEntryTest, ACopyOutlivesTheHoldBuffer) {
    const ProfileContext* database = db.context.get();
    W3CLine line;
    line.Drop("x-exception-id")
        .Set("cs-host", "www.google.com")
        .Set("cs-uri-query", "?q=caf%C3%A9")
        .Set("cs-categories", "\"Search Engines/Portals\"")
        .Set("cs(User-Agent)", "\"Mozilla (X11)");  // unterminated: ends exactly at lineEnd
    LineSource source(db.context.get(), kHoldSize);
    source.Fill(line.Header() + line.Text());
    ASSERT_EQ(source.Next(), TR_ENTRY);
    LogEntry* entry = source.lines.entry;
    char* term = entry->searchTerm;
    ASSERT_NE(term, nullptr);
    // A text of the page-view step, which a value points into.
    entry->pageHost = strdup("page.example");
    const int32_t host =
        FindDatabaseField(database, "cs_host") - int32_t(database->layout.firstInternalField);
    LogEntryValues(entry, database->layout)[host] = entry->pageHost;
    LogEntryLengths(entry, database->layout)[host] = int32_t(strlen(entry->pageHost));

    LogEntry* copy = CopyLogEntry(entry, database);
    ASSERT_NE(copy, nullptr);
    // The hold buffer and the entry's own texts are reused for other text.
    memset(source.buffer.data(), 'X', source.buffer.size() - 1);
    memset(term, 'X', strlen(term));
    memset(entry->pageHost, 'X', strlen(entry->pageHost));

    EXPECT_EQ(copy->copy, 1);
    EXPECT_EQ(copy->time, entry->time);
    EXPECT_EQ(copy->status, 200);
    EXPECT_EQ(CopyValue(copy, database, "cs_host"), "page.example");
    EXPECT_EQ(CopyValue(copy, database, "cs_uri_query"), "?q=caf%C3%A9");
    EXPECT_EQ(CopyValue(copy, database, "sc_filter_result"), "Allowed");  // a constant, kept
    EXPECT_EQ(CopyValue(copy, database, "cs_user_agent"), "Mozilla (X11)");
    EXPECT_EQ(CopyValue(copy, database, "search_term"), "caf\xC3\xA9");
    EXPECT_EQ(CopyValue(copy, database, "x_virus_id"), "<null>");
    EXPECT_EQ(LogEntryCounters(copy, database->layout)[0], 1);
    // The entry keeps its texts, to free them itself; the copy owns none.
    EXPECT_EQ(entry->searchTerm, term);
    EXPECT_NE(entry->pageHost, nullptr);
    EXPECT_EQ(copy->searchTerm, nullptr);
    EXPECT_EQ(copy->pageHost, nullptr);
    // The copy's line lies behind its record.
    EXPECT_EQ(copy->lineStart, reinterpret_cast<char*>(copy) + LogEntrySize(database->layout));
    EXPECT_EQ(*copy->lineEnd, '\0');

    // A copy of a copy is independent of the first: the first's line and
    // the texts it carries are overwritten before it is freed (a freed block
    // may stay unchanged in the pool, which would hide a value left behind).
    LogEntry* second = CopyLogEntry(copy, database);
    ASSERT_NE(second, nullptr);
    memset(copy->lineStart, 'X', size_t(copy->lineEnd - copy->lineStart));
    for (const char* field : {"cs_host", "search_term"}) {
        const int32_t column =
            FindDatabaseField(database, field) - int32_t(database->layout.firstInternalField);
        char* value = LogEntryValues(copy, database->layout)[column];
        memset(value, 'X', strlen(value));
    }
    FreeLogEntryCopy(copy);
    EXPECT_EQ(CopyValue(second, database, "cs_host"), "page.example");
    EXPECT_EQ(CopyValue(second, database, "search_term"), "caf\xC3\xA9");
    FreeLogEntryCopy(second);
}

TEST_F(LogEntryTest, LinksAreClearedAndOnlyCopiesAreFreedAsCopies) {
    W3CLine line;
    LineSource source(db.context.get(), kHoldSize);
    source.Fill(line.Header() + line.Text());
    ASSERT_EQ(source.Next(), TR_ENTRY);
    LogEntry* entry = source.lines.entry;
    entry->previous = entry->next = entry;
    LogEntry* copy = CopyLogEntry(entry, db.context.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->previous, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    entry->previous = entry->next = nullptr;
    FreeLogEntryCopy(entry);  // the source's own buffer: left alone
    FreeLogEntryCopy(nullptr);
    EXPECT_EQ(source.Next(), -1);  // still usable
    FreeLogEntryCopy(copy);
}

}  // namespace
