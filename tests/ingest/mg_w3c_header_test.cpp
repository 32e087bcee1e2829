// Cutting log text into lines and reading "#Fields: " headers: line ends,
// comments, bad lines, mandatory header fields, header changes mid-file,
// resuming from a checkpoint, and over-long lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ingest/ingest_test_support.h"
#include "support/journal_capture.h"

namespace {

// Drives a line reader over log text held in memory and checks what comes out. A test builds
// header and data text with W3CLine, hands it to a LineSource through Fill, then calls Next until
// it returns -1, which means that no further line can be handed out from the text so far. Value
// reads a database field of the entry that Next has just returned, so it belongs after a TR_ENTRY
// and before the next call. The counters and header state in source.lines carry over from one Fill
// to the next, so tests that need a clean start build a new source.
constexpr int32_t kHoldSize = 4096;

class W3CHeaderTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can use db.context
    // without checking it.
    void SetUp() override { ASSERT_EQ(db.OpenShipped(), RC_SUCCESS); }
    IngestDatabase db;
};

TEST_F(W3CHeaderTest, LfAndCrLfLinesGiveTheSameTokensAndCountLines) {
    W3CLine line;
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
        LineSource source(db.context.get(), kHoldSize);
        const std::string first = line.Text(eol);
        const std::string second = W3CLine(line).Set("cs-host", "b.example.com").Text(eol);
        // The extra line end after the first data line makes an empty line, giving five lines:
        // comment, header, data, empty, data.
        source.Fill("# a comment" + std::string(eol) + line.Header(eol) + first + std::string(eol) +
                    second);
        ASSERT_EQ(source.Next(), TR_ENTRY);
        EXPECT_EQ(source.Value("cs_host"), "www.example.com");
        EXPECT_EQ(source.Value("cs_user_agent"), "Mozilla/5.0 (X11; Linux x86_64)");
        EXPECT_EQ(source.Value("x_rs_streaming_content"), "<null>");
        // The empty line between the data lines is handed out and is bad.
        EXPECT_EQ(source.Next(), TR_BAD_LINE);
        ASSERT_EQ(source.Next(), TR_ENTRY);
        EXPECT_EQ(source.Value("cs_host"), "b.example.com");
        EXPECT_EQ(source.Next(), -1);
        EXPECT_EQ(source.lines.linesRead, 5u);
        // The header line counts as a comment line too, next to "# a comment".
        EXPECT_EQ(source.lines.commentLines, 2u);
        // Stays 0 although Next returned TR_BAD_LINE for the empty line: the reader counts here
        // the data lines it drops for want of a valid header, not the ones it hands out as bad.
        EXPECT_EQ(source.lines.badLines, 0u);
        EXPECT_EQ(source.lines.fill, 0);
    }
}

TEST_F(W3CHeaderTest, DataLinesWithoutAValidHeaderAreBadLines) {
    W3CLine line;
    LineSource source(db.context.get(), kHoldSize);
    source.Fill(line.Text() + line.Text() + line.Header() + line.Text());
    ASSERT_EQ(source.Next(), TR_ENTRY);  // the line after the header
    // Both lines ahead of the header were passed over inside the one Next call above, so they show
    // up only in this count and are not returned as TR_BAD_LINE.
    EXPECT_EQ(source.lines.badLines, 2u);
    EXPECT_EQ(source.Next(), -1);
    EXPECT_EQ(source.lines.linesRead, 4u);
}

TEST_F(W3CHeaderTest, PartialLinesWaitForTheNextFill) {
    W3CLine line;
    const std::string text =
        line.Header() + line.Text() + W3CLine(line).Set("cs-host", "two.example").Text();
    LineSource source(db.context.get(), kHoldSize);
    // The last 10 bytes include the final line end, so the first fill holds the header, one whole
    // line and a line without its end.
    const size_t cut = text.size() - 10;
    source.Fill(text.substr(0, cut));
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Next(), -1);  // the second line is not complete yet
    source.Fill(text.substr(cut));
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("cs_host"), "two.example");
    // Header plus two data lines: the line that came in two pieces is counted once, when it is
    // complete.
    EXPECT_EQ(source.lines.linesRead, 3u);
}

TEST_F(W3CHeaderTest, MissingMandatoryFieldsMakeTheHeaderInvalid) {
    struct Case {
        const char* name;
        // Log column names, as in "cs-host", whereas the journal names the database field,
        // "cs_host".
        std::vector<std::string> dropped;
        std::vector<std::string> missing;  // journalled database fields
    };
    const Case kCases[] = {
        {"complete with rs(Content-Type)", {}, {}},
        {"no client address", {"c-ip"}, {"c_ip"}},
        {"no status, no host", {"sc-status", "cs-host"}, {"sc_status", "cs_host"}},
        // Without the content type the older format needs two more fields.
        {"older format", {"rs(Content-Type)"}, {"s_session_id"}},
        {"older format without scheme",
         {"rs(Content-Type)", "cs-uri-scheme"},
         {"cs_uri_scheme", "s_session_id"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        W3CLine line;
        for (const std::string& name : c.dropped) line.Drop(name);
        JournalCapture journal(JL_NOR);
        LineSource source(db.context.get(), kHoldSize, "/logs/access.log");
        source.Fill(line.Header() + line.Text() + line.Text());
        const int first = source.Next();
        std::vector<std::string> expected;
        for (const std::string& field : c.missing)
            expected.push_back("Mandatory field '" + field +
                               "' missing in file '/logs/access.log'");
        // Compares the whole list, so the order in `missing` matters, and a complete header must
        // journal nothing at all.
        EXPECT_EQ(journal.Messages(), expected);
        if (c.missing.empty()) {
            EXPECT_EQ(first, TR_ENTRY);
            EXPECT_EQ(source.Next(), TR_ENTRY);
        } else {
            // With an invalid header both data lines are consumed in the first call, which then
            // finds nothing to return; they appear as the 2 bad lines below.
            EXPECT_EQ(first, -1);
        }
        EXPECT_EQ(source.Next(), -1);
        EXPECT_EQ(source.lines.badLines, c.missing.empty() ? 0u : 2u);
        EXPECT_EQ(source.lines.contentTypeAbsent, std::find(c.dropped.begin(), c.dropped.end(),
                                                            "rs(Content-Type)") != c.dropped.end());
    }
}

TEST_F(W3CHeaderTest, OlderFormatWithSessionAndTimeTakenIsValid) {
    W3CLine line;
    // Set appends a column that the line lacks, so the upper-case name stands in for the dropped
    // one. The session id is needed only once that column goes too, in the second header.
    line.Drop("rs(Content-Type)").Set("s-session-id", "S1").Set("RS(CONTENT-TYPE)", "x");
    // The content-type column is recognised in any case.
    JournalCapture journal(JL_NOR);
    LineSource source(db.context.get(), kHoldSize);
    source.Fill(line.Header() + line.Text());
    EXPECT_EQ(source.Next(), TR_ENTRY) << journal.All();
    EXPECT_FALSE(source.lines.contentTypeAbsent);
    line.Drop("RS(CONTENT-TYPE)");
    source.Fill(line.Header() + line.Text());
    EXPECT_EQ(source.Next(), TR_ENTRY) << journal.All();
    // The second header on the same source must set this flag anew; keeping the result of the
    // first would leave it false.
    EXPECT_TRUE(source.lines.contentTypeAbsent);
    EXPECT_TRUE(journal.Empty()) << journal.All();
}

TEST_F(W3CHeaderTest, AHeaderChangeMidFileRemapsTheColumns) {
    W3CLine first;
    first.Set("x-custom", "c1");
    // The unknown last column becomes a known one, all else the same.
    W3CLine second = first;
    // The number of columns stays the same, so a change of header can't be noticed by comparing
    // counts alone.
    second.columns.back() = {"s-session-id", "SESSION"};
    // The same names in another order.
    W3CLine third = first;
    std::swap(third.columns[3], third.columns[12]);  // c-ip <-> cs-host
    LineSource source(db.context.get(), kHoldSize);
    source.Fill(first.Header() + first.Text() + second.Header() + second.Text() + third.Header() +
                third.Text() + third.Header() + third.Text());
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("s_session_id"), "<null>");
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("s_session_id"), "SESSION");
    for (int i = 0; i < 2; ++i) {  // the repeated header keeps its map
        ASSERT_EQ(source.Next(), TR_ENTRY);
        EXPECT_EQ(source.Value("cs_host"), "www.example.com");
        EXPECT_EQ(source.Value("c_ip"), "10.0.0.1");
        // The session id mapped by the second header has to be cleared again, since the third has
        // x-custom in that place.
        EXPECT_EQ(source.Value("s_session_id"), "<null>");
    }
    // The count takes in x-custom, a column without a database field.
    EXPECT_EQ(source.lines.columnCount, int32_t(third.columns.size()));
}

TEST_F(W3CHeaderTest, AnExceptionIdColumnBeforeTheFilterResultReplacesIt) {
    W3CLine line;
    line.Drop("x-exception-id");
    line.columns.insert(line.columns.begin(), {"x-exception-id", "policy_denied"});
    line.Set("sc-filter-result", "PROXIED");
    LineSource source(db.context.get(), kHoldSize);
    // The copy keeps `line` unchanged for the first data line. In both lines the filter result
    // column says PROXIED, yet the exception id decides: "policy_denied" is taken over as it is,
    // and "-" becomes "Allowed".
    source.Fill(line.Header() + line.Text() + W3CLine(line).Set("x-exception-id", "-").Text());
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("sc_filter_result"), "policy_denied");
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("sc_filter_result"), "Allowed");
}

TEST_F(W3CHeaderTest, AResumeSkipsTheCheckpointsLines) {
    W3CLine line;
    std::string text = line.Header();
    for (int i = 2; i <= 12; ++i) text += line.Set("cs-uri-port", std::to_string(i)).Text();
    LineSource source(db.context.get(), kHoldSize);
    source.lines.resumePending = 1;
    source.lines.resumeLineCount = 10;
    source.Fill(text);
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("cs_uri_port"), "11");  // the 11th line of the file
    EXPECT_EQ(source.lines.resumePending, 0);
    EXPECT_EQ(source.lines.resumeSkippedLines, 10);
    EXPECT_GE(source.lines.resumeSkippedMs, 0);
    EXPECT_EQ(source.lines.badLines, 0u);
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("cs_uri_port"), "12");
}

TEST_F(W3CHeaderTest, AnOverLongLineIsDroppedAndItsRestReadAsANewLine) {
    constexpr int32_t kSmallHold = 256;
    W3CLine line;
    LineSource source(db.context.get(), kSmallHold);
    source.Fill(line.Header());
    EXPECT_EQ(source.Next(), -1);
    const std::string longLine = std::string(300, 'x') + "\n";
    JournalCapture journal(JL_NOR);
    // The 301 bytes don't fit the 256-byte hold, so the return value is needed to know where the
    // rest begins.
    size_t taken = source.Fill(longLine);
    EXPECT_EQ(source.Next(), -1);
    EXPECT_EQ(
        journal.Messages(),
        std::vector<std::string>{"Skipping invalid log line exceeding 248 bytes for log source "
                                 "'Label of default:Source'"});
    // The dropped piece must free the buffer completely, or the following fill would be joined to
    // it.
    EXPECT_EQ(source.lines.fill, 0);
    source.Fill(longLine.substr(taken) + line.Text());
    // The header read before the over-long line is still in force, so the tail is judged as a data
    // line, and the line after it parses normally.
    EXPECT_EQ(source.Next(), TR_BAD_LINE);  // the tail: one token
    EXPECT_EQ(source.Next(), TR_ENTRY);
}

TEST_F(W3CHeaderTest, ALineEndingAtTheBufferEndKeepsTwoTerminatingNuls) {
    W3CLine line;
    // The quoted user agent ends the line; the byte after the LF lies past
    // the filled text, at the buffer's terminating spare byte.
    line.Drop("x-exception-id");
    const std::string text = line.Header() + line.Text();
    // The hold size equals the text length, so the text fills it to the last byte and only the
    // spare byte follows.
    LineSource source(db.context.get(), int32_t(text.size()));
    // A marker other than NUL shows whether the reader writes its own terminator. After a closing
    // quote the token rule steps two bytes on, past the quote and the LF, and lands on this byte;
    // if it were not NUL, 'Z' would be read as one more token.
    source.buffer.back() = 'Z';
    source.Fill(text);
    ASSERT_EQ(source.Next(), TR_ENTRY);
    EXPECT_EQ(source.Value("cs_user_agent"), "Mozilla/5.0 (X11; Linux x86_64)");
    EXPECT_EQ(source.Next(), -1);
    // In a buffer with more text this byte would be the first of the next line, so leaving the NUL
    // there would damage that line.
    EXPECT_EQ(source.buffer.back(), 'Z');  // put back
}

}  // namespace
