// Lines tokenized ahead on helper threads give exactly what tokenizing each
// in place gives, with the same per-file counts; lines not taken are freed,
// and a lent copy changes hands once.
#include "ingest/mg_tokenize_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ingest_test_support.h"
#include "ingest/mg_logentry.h"

namespace {

// What the processors see of an entry: every value with its length, the
// counters, time, status and the tokenized length of the line.
std::vector<std::string> Snapshot(const ProfileContext* db, LogEntry* entry) {
    const FieldLayout& layout = db->layout;
    std::vector<std::string> out;
    char** values = LogEntryValues(entry, layout);
    int32_t* lengths = LogEntryLengths(entry, layout);
    for (uint32_t i = 0; i < layout.columnCount; ++i)
        out.push_back(values[i] == nullptr ? "<null>"
                                           : std::string(values[i], size_t(lengths[i])) + "|" +
                                                 std::to_string(strlen(values[i])));
    for (uint32_t i = 0; i < layout.counterCount; ++i)
        out.push_back(std::to_string(LogEntryCounters(entry, layout)[i]));
    out.push_back(std::to_string(entry->time) + "/" + std::to_string(entry->status) + "/" +
                  std::to_string(entry->lineEnd - entry->lineStart));
    return out;
}

class TokenizeAhead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(db.OpenShipped(), RC_SUCCESS);
        SetTokenizeAheadThreads(4);
    }
    void TearDown() override { SetTokenizeAheadThreads(DefaultTokenizeAheadThreads()); }

    IngestDatabase db;
};

// A log of two headers with every kind of line the tokenizer tells apart,
// more lines than one helper takes at a time, read through a buffer smaller
// than the log so that lines straddle its fills.
std::string MixedLog() {
    W3CLine line;
    std::string text = line.Header();
    for (int i = 0; i < 600; ++i) {
        W3CLine l = line;
        l.Set("time", "12:" + std::to_string(10 + i % 50) + ":0" + std::to_string(i % 10));
        l.Set("c-ip", "10.0.0." + std::to_string(i % 7));
        l.Set("sc-bytes", std::to_string(1000 + i));
        switch (i % 12) {
            case 1:
                l.Set("sc-status", "407");
                break;  // filtered
            case 2:
                text += l.Text() + " extra\n";
                continue;  // too many tokens: bad
            case 3:
                l.Set("date", "1999-12-31");
                break;  // too early: bad
            case 4:
                text += "\n";
                continue;  // empty: bad
            case 5:
                text += l.Text("\r\n");
                continue;  // CR LF
            case 6:
                l.Set("cs-categories", "Sports;Search Engines/Portals");
                l.Set("cs-host", "www.google.com");
                l.Set("cs-uri-query", "?q=caf%C3%A9+au+lait&hl=en");
                break;
            case 7:
                l.Set("s-action", "TCP_HIT");
                l.Set("cs-host", "CDN.Example.COM");
                break;
            case 8:
                l.Set("x-exception-id", "content_filter_denied");
                break;
            case 9:
                l.Set("cs(User-Agent)", "\"unterminated agent");
                break;
            default:
                break;
        }
        text += l.Text();
        if (i == 300) {
            // A comment, then columns dropped and moved: the map changes
            // between two stretches of lines.
            text += "#Remark: the appliance restarted\n";
            line.Drop("cs-username").Drop("s-ip").Drop("time-taken").Set("time-taken", "15");
            text += line.Header("\r\n");
        }
    }
    return text;
}

TEST_F(TokenizeAhead, EveryLineGivesWhatTokenizingItInPlaceGives) {
    constexpr int32_t kHold = 24 * 1024;
    const std::string log = MixedLog();
    ASSERT_GT(log.size(), size_t(3 * kHold));
    LineSource plain(db.context.get(), kHold);
    LineSource ahead(db.context.get(), kHold);
    TokenizedLines tokenized;
    size_t plainAt = 0, aheadAt = 0;
    int lines = 0, entries = 0, filtered = 0;
    for (;;) {
        int plainResult = plain.Next();
        while (plainResult < 0 && plainAt < log.size()) {
            plainAt += plain.Fill(log.data() + plainAt, log.size() - plainAt);
            plainResult = plain.Next();
        }
        GetLogLine(&ahead.lines);
        while (ahead.lines.currentLine == nullptr && aheadAt < log.size()) {
            tokenized.Drop();  // as the reader does before each fill
            aheadAt += ahead.Fill(log.data() + aheadAt, log.size() - aheadAt);
            GetLogLine(&ahead.lines);
        }
        if (plainResult < 0) {
            EXPECT_EQ(ahead.lines.currentLine, nullptr);
            break;
        }
        ASSERT_NE(ahead.lines.currentLine, nullptr) << "line " << lines;
        int result = -1;
        LogEntry* entry = nullptr;
        ASSERT_TRUE(tokenized.Take(&ahead.lines, &TokenizeLogLine, &result, &entry));
        ASSERT_EQ(result, plainResult) << "line " << lines;
        ++lines;
        if (result == TR_FILTERED) ++filtered;
        if (result != TR_ENTRY) continue;
        ++entries;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->copy, 1);
        EXPECT_EQ(Snapshot(db.context.get(), entry), Snapshot(db.context.get(), plain.lines.entry))
            << "line " << lines;
        FreeLogEntryCopy(entry);
    }
    EXPECT_GT(entries, 300);
    EXPECT_GT(filtered, 40);
    EXPECT_EQ(ahead.lines.linesRead, plain.lines.linesRead);
    EXPECT_EQ(ahead.lines.commentLines, plain.lines.commentLines);
    EXPECT_EQ(ahead.lines.filteredLines, plain.lines.filteredLines);
    EXPECT_EQ(ahead.lines.firstEntryTime, plain.lines.firstEntryTime);
    EXPECT_EQ(ahead.lines.lastEntryTime, plain.lines.lastEntryTime);
}

TEST_F(TokenizeAhead, OffTheReaderTokenizesItselfAndLinesNotTakenAreFreed) {
    LineSource source(db.context.get(), 64 * 1024);
    W3CLine line;
    std::string text = line.Header();
    for (int i = 0; i < 200; ++i) text += line.Text();
    source.Fill(text);
    GetLogLine(&source.lines);
    TokenizedLines tokenized;
    int result = -1;
    LogEntry* entry = nullptr;

    SetTokenizeAheadThreads(1);
    EXPECT_FALSE(tokenized.Take(&source.lines, &TokenizeLogLine, &result, &entry));

    // The other 199 copies go with Drop (the leak check of the sanitizer
    // build would see them otherwise).
    SetTokenizeAheadThreads(2);
    ASSERT_TRUE(tokenized.Take(&source.lines, &TokenizeLogLine, &result, &entry));
    ASSERT_EQ(result, TR_ENTRY);
    tokenized.Drop();

    // A lent copy is taken once; what nobody took comes back to the lender.
    LendLogEntry(entry);
    EXPECT_EQ(TakeLogEntry(entry, db.context.get()), entry);
    EXPECT_EQ(EndLogEntryLoan(), nullptr);
    LogEntry* again = TakeLogEntry(entry, db.context.get());
    EXPECT_NE(again, entry);
    EXPECT_EQ(Snapshot(db.context.get(), again), Snapshot(db.context.get(), entry));
    LendLogEntry(again);
    EXPECT_FALSE(TakeLentLogEntry(entry));
    EXPECT_EQ(EndLogEntryLoan(), again);
    FreeLogEntryCopy(again);
    FreeLogEntryCopy(entry);
}

}  // namespace
