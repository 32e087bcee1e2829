// The output writer: value formatters, the browser's JSON document (parsed
// by python3's json module and compared in normal form), and delivery.
#include "reports/mg_output.h"
#include "reports/mg_report_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_language.h"
#include "core/mg_socket_buffer.h"
#include "reports/archive_test_support.h"
#include "reports/report_text_support.h"
#include "settings/mg_cfg_node.h"
#include "support/journal_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

// Formatting in UTC with English patterns.
class OutputTest : public ::testing::Test {
protected:
    // The old TZ value is copied into a string because setenv may invalidate the pointer getenv
    // returned. tzset makes the C library take up the new zone.
    void SetUp() override {
        const char* tz = getenv("TZ");
        if (tz) oldTz_ = tz, hadTz_ = true;
        setenv("TZ", "UTC", 1);
        tzset();
        // Month and weekday keys count from zero, so months key 2 is March and days key 0 is
        // Sunday.
        strings_.map = {{"number.group", ","},
                        {"gregorian.dateFormat-medium", "MMM d, yyyy"},
                        {"gregorian.dateFormat-short", "M/d/yy"},
                        {"gregorian.timeFormat-medium", "h:mm:ss a"},
                        {"gregorian.months-format-abbr.2", "Mar"},
                        {"gregorian.months-standAlone-wide.2", "March"},
                        {"gregorian.days-standAlone-wide.0", "Sunday"},
                        {"server.pdf.pdf_total_hours_day", "hours"}};
        // The store is a member of the fixture and is registered by address, so TearDown must
        // unregister it before the fixture goes away.
        SetLanguageStore(&strings_);
        report_ = std::make_unique<ReportData>();
        strcpy(report_->userName, "u1");
    }
    // Undoes the process-wide changes of SetUp, so later tests see the zone they started with. A
    // TZ that was not set before is removed, not set to an empty value.
    void TearDown() override {
        SetLanguageStore(nullptr);
        SBFree(&report_->resultText);
        if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // The returned text is copied into a std::string before the local buffer goes out of scope.
    std::string Format(OutputFormatFn fn, const char* input) {
        char out[kOutputFormatRoom];
        return fn(out, input, report_.get(), 0);
    }
    // FormatDatePattern takes the key of a pattern, not the pattern, so the pattern is first put
    // into the store under a key of its own.
    std::string Pattern(const char* pattern, const char* input) {
        strings_.map["test.pattern"] = pattern;
        char out[kOutputFormatRoom];
        return FormatDatePattern(out, input, report_.get(), "test.pattern");
    }

    MapLanguageStore strings_;
    std::unique_ptr<ReportData> report_;
    ArchiveRoots roots_;  // writers with a delivery action set up an archive
    std::string oldTz_;
    bool hadTz_ = false;
};

// 5 March 2011 12:00:00 UTC.
constexpr const char* kMarch5 = "1299326400";

TEST_F(OutputTest, ValueFormatters) {
    struct Case {
        OutputFormatFn fn;
        const char* input;
        const char* expected;
    } cases[] = {
        {FormatText, "abc", "abc"},
        {FormatGroupedNumber, "999", "999"},
        {FormatGroupedNumber, "1000", "1,000"},
        {FormatGroupedNumber, "1234567", "1,234,567"},
        {FormatDuration, "59", "59 seconds"},
        {FormatDuration, "60", "1.0 minutes"},
        {FormatDuration, "90000", "1.0 days"},
        {FormatDuration, "31536000", "1.0 years"},
        {FormatDuration, "-", "-"},
        {FormatByteSize, "1023", "1023 Bytes"},
        {FormatByteSize, "1024", "1.00 KB"},
        {FormatByteSize, "1572864", "1.50 MB"},
        {FormatByteSize, "2147483648", "2.00 GB"},
        {FormatByteSize, "abc", "0 Bytes"},
        {TimeValueFormatter(3), "-", "-"},
        {TimeValueFormatter(3), kMarch5, "Mar 5, 2011"},
        {TimeValueFormatter(0), kMarch5, "2011"},
        {TimeValueFormatter(1), kMarch5, "March 2011"},
        {TimeValueFormatter(2), kMarch5, "Mar 5, 2011 - Mar 11, 2011"},
        {TimeValueFormatter(4), kMarch5, "Mar 5, 2011 12:00:00 PM UTC"},
        {TimeValueFormatter(5), "0", "Sunday"},
        {TimeValueFormatter(6), "0", "12:00 AM"},
        {TimeValueFormatter(6), "12", "12:00 PM"},
        {TimeValueFormatter(6), "23", "11:00 PM"},
        {TimeTotalsFormatter(6), "24", "24 hours"},
        // Times past 2038 stay right: they are read as 64-bit.
        {TimeValueFormatter(0), "4102444800", "2100"},
    };
    // Larger units divide and round: 90000 seconds / 86400 = 1.04 gives "1.0 days", and 1572864 /
    // 1048576 gives "1.50 MB". A unit starts exactly at its size, so 59 stays in seconds and 60
    // becomes a minute. A lone "-" passes through the duration and time formatters unchanged,
    // while the byte formatter reads "abc" as 0. The week formatter prints the given day and the
    // sixth day after it.
    for (const Case& c : cases)
        EXPECT_EQ(Format(c.fn, c.input), c.expected) << c.input << " -> " << c.expected;
}

TEST_F(OutputTest, GroupedNumberSeparators) {
    // A no-break space (two bytes in UTF-8) goes in whole.
    strings_.map["number.group"] = "\xC2\xA0";
    // The literals are split because a hex escape takes in every hex digit that follows it:
    // without the break, \xA0 would swallow the digits 234.
    EXPECT_EQ(Format(FormatGroupedNumber, "1234567"), "1\xC2\xA0" "234\xC2\xA0" "567");
    strings_.map["number.group"] = " ";
    EXPECT_EQ(Format(FormatGroupedNumber, "1000"), "1 000");
    strings_.map["number.group"] = "";
    EXPECT_EQ(Format(FormatGroupedNumber, "1000"), "1000");
}

TEST_F(OutputTest, DatePatterns) {
    EXPECT_EQ(Pattern("M/d/yy", kMarch5), "3/5/11");
    EXPECT_EQ(Pattern("dd.MM.yyyy", kMarch5), "05.03.2011");
    // Only two or four y letters stand for a year here; runs of one or three come out as the
    // letters themselves.
    EXPECT_EQ(Pattern("y", kMarch5), "y");
    EXPECT_EQ(Pattern("yyy", kMarch5), "yyy");
    EXPECT_EQ(Pattern("MMM", kMarch5), "Mar");
    // Input that is not a number is handed back as it came instead of being formatted as a date.
    EXPECT_EQ(Pattern("d", "x"), "x");
}

TEST_F(OutputTest, TimeZoneFollowsTheServer) {
    // EST5 is five hours behind UTC, so midnight UTC on 5 March is 19:00 on 4 March there.
    setenv("TZ", "EST5", 1);
    tzset();
    // Midnight UTC is still the day before in a zone west of it.
    EXPECT_EQ(Pattern("M/d/yy", "1299283200"), "3/4/11");
    // Both times are 12:00 UTC, one day apart, which is 07:00 in this zone, so the range keeps the
    // dates of 5 and 6 March.
    report_->startTime = 1299326400;
    report_->endTime = 1299412800;
    cHTMLoutput writer;
    EXPECT_EQ(writer.GetDateRange(report_.get()), "(3/5/11 - 3/6/11)");
    EXPECT_EQ(UInt64ToString(18446744073709551615ull), "18446744073709551615");
}

// ---------------------------------------------------------------- JSON

// `text` parsed by python3's json module and written back compactly.
std::string Normal(const std::string& text) {
    TempDir dir;
    const std::string in = dir.path() + "/in.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before python opens it.
    std::ofstream(in) << text;
    // Error output joins the result, so a document that does not parse makes the comparison fail
    // with python's own message in it.
    const std::string command =
        "python3 -c \"import json,sys; print(json.dumps(json.load(open(sys.argv[1])),"
        "separators=(',',':')))\" " + in + " 2>&1";
    std::string out = Shell(command);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Row {
    std::vector<std::string> texts;
    std::vector<uint8_t> numeric;
};
// A text counts as numeric when its first character is a digit, which makes the writer put it in
// the document without quotes; an empty text or "-" does not. The loop reads row.texts because the
// parameter has been moved from. The cast keeps isdigit away from negative char values, for which
// its behaviour is undefined.
Row R(std::vector<std::string> texts) {
    Row row{std::move(texts), {}};
    for (const std::string& t : row.texts)
        row.numeric.push_back(!t.empty() && isdigit(static_cast<unsigned char>(t[0])));
    return row;
}

class JsonWriterTest : public OutputTest {
protected:
    // Fills the report before Init, with the action that decides whether the writer produces a
    // document at all. The sets second_ and third_ stand for the distinct values of the deeper
    // levels: their sizes, 2 and 3, show up in the expected totals. The master clock set here
    // comes back as last_run.
    void Start(int32_t type, int32_t columns, uint32_t action = RA_SCREEN) {
        report_->reportType = type;
        report_->columnCount = columns;
        report_->action = action;
        report_->format = RF_HTML;
        report_->reportId = 7;
        report_->startTime = 1299326400;
        report_->endTime = 1299412800;
        report_->secondLevelValues = &second_;
        report_->thirdLevelValues = &third_;
        GlobalContext::SetMasterClock(1300000000);
        ASSERT_EQ(writer_.Init(report_.get()), 0);
    }
    // The pointers refer to the row's strings and live in ptrs_, so they hold only until the next
    // call or until the row goes away.
    const char* const* Texts(Row& row) {
        ptrs_.clear();
        for (std::string& t : row.texts) ptrs_.push_back(t.c_str());
        return ptrs_.data();
    }
    // RowSeparator (after the first), RowHead, RowOut, RowTail.
    void Leaf(Row row, int nesting) {
        // The separator goes between rows, so the first leaf has none before it. Summaries do not
        // count in rows_.
        if (rows_++) {
            EXPECT_EQ(writer_.RowSeparator(), 0);
        }
        EXPECT_EQ(writer_.RowHead(), 0);
        // nesting is the number of leading columns the row shares with the one before: 0 starts a
        // new first-level group, 1 stays in that group, and 2 also stays in the second-level one.
        EXPECT_EQ(writer_.RowOut(int(row.texts.size()), Texts(row), row.numeric.data(),
                                 nesting, 1), 0);
        EXPECT_EQ(writer_.RowTail(), 0);
    }
    // Closes the group at the given level. Unlike a leaf it has no RowHead, RowTail or separator
    // around it.
    void Summary(Row row, int level) {
        EXPECT_EQ(writer_.RowOut(int(row.texts.size()), Texts(row), row.numeric.data(), level,
                                 0), 0);
    }
    // The buffer pointer is null while nothing has been written, and a std::string must not be
    // built from null.
    std::string Result() const {
        return report_->resultText.m_pData ? report_->resultText.m_pData : "";
    }
    // report_ belongs to the base class and is destroyed after the sets of this class, so its
    // pointers to them are cleared first.
    ~JsonWriterTest() override { report_->secondLevelValues = report_->thirdLevelValues = nullptr; }

    cHTMLoutput writer_;
    std::set<uint32_t> second_{1, 2}, third_{1, 2, 3};
    std::vector<const char*> ptrs_;
    int rows_ = 0;
};

TEST_F(JsonWriterTest, OneLevelReport) {
    Start(1, 3);
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({"a", "1", "2"}), 0);
    // The cell is passed already escaped, as b\"q, and the writer adds no escaping of its own; the
    // parser gives back b"q.
    Leaf(R({"b\\\"q", "3", "4"}), 0);
    ASSERT_EQ(writer_.ReportTail(report_.get(), 2), 0);
    // The first total is the size of second_, not the row count, though both are 2 here. The other
    // columns show "-" because the report has no grand totals.
    EXPECT_EQ(Normal(Result()),
              R"({"items":[["a",1,2],["b\"q",3,4]],"totals":[2,"-","-"],"numRows":2,)"
              R"("last_run":1300000000,"effectiveRange":{"start":1299326400,"end":1299412800}})");
}

// A cell holding a quote, a backslash, a LF and byte 0x01 comes from the
// format's escaping and reaches the browser escaped once: JSON gives it back.
TEST_F(JsonWriterTest, ACellIsEscapedOnce) {
    // The text holds a backslash followed by the letter n and, right after it, a real line feed.
    // Escaping twice or not at all would mix the two up or make the document unreadable.
    const char kCell[] = "q\"b\\n\nc\x01";
    char escaped[64];
    EscapeReportText(ReportFormatScope{}, escaped, sizeof escaped, kCell);
    Start(1, 3);
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({escaped, "1", "2"}), 0);
    ASSERT_EQ(writer_.ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(Normal(Result()).substr(0, 31), R"({"items":[["q\"b\\n\nc\u0001",1)") << Result();
}

TEST_F(JsonWriterTest, TwoLevelReport) {
    Start(2, 4);
    // This value becomes the first total; the second total is the size of second_.
    report_->nonZeroFirstLevelRows = 2;
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({"g", "x", "1", "5"}), 0);
    Leaf(R({"g", "y", "2", "6"}), 1);
    // The leaves of group g go into an inner list without repeating "g". The summary closes that
    // list and appends its own columns after the label, which gives ["g",[...],2,3,11].
    Summary(R({"g", "2", "3", "11"}), 1);
    Leaf(R({"h", "z", "4", "7"}), 0);
    Summary(R({"h", "1", "4", "7"}), 1);
    ASSERT_EQ(writer_.ReportTail(report_.get(), 3), 0);
    EXPECT_EQ(Normal(Result()),
              R"({"items":[["g",[["x",1,5],["y",2,6]],2,3,11],["h",[["z",4,7]],1,4,7]],)"
              R"("totals":[2,2,"-","-"],"numRows":3,"last_run":1300000000,)"
              R"("effectiveRange":{"start":1299326400,"end":1299412800}})");
}

TEST_F(JsonWriterTest, OneLevelGroupReportWithAnEmptyGroup) {
    Start(4, 3);
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({"g", "x", "1"}), 0);
    Summary(R({"g", "1", "1"}), 1);
    // The calls are made by hand because Leaf would go through RowOut. EmptyRowOut writes the
    // group's label with null where the list of rows would be, and the summary then adds the
    // figures.
    EXPECT_EQ(writer_.RowSeparator(), 0);
    ASSERT_EQ(writer_.RowHead(), 0);
    Row empty = R({"e", "", "0"});
    ASSERT_EQ(writer_.EmptyRowOut(3, Texts(empty), empty.numeric.data()), 0);
    Summary(R({"e", "0", "0"}), 1);
    // The row count passed in is 1: the empty group appears among the items but is no row.
    ASSERT_EQ(writer_.ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(Normal(Result()),
              R"({"items":[["g",[["x",1]],1,1],["e",null,0,0]],"totals":[0,2,"-","-"],)"
              R"("numRows":1,"last_run":1300000000,)"
              R"("effectiveRange":{"start":1299326400,"end":1299412800}})");
}

TEST_F(JsonWriterTest, ThreeLevelReport) {
    Start(3, 4);
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({"a", "b", "c", "5"}), 0);
    // Nesting 2 keeps both "a" and "b" open, so only "d" and its figure are added to the inner
    // list.
    Leaf(R({"a", "b", "d", "6"}), 2);
    Summary(R({"a", "b", "2", "11"}), 2);
    // Nesting 1 stays in "a" but opens the new second-level group "e".
    Leaf(R({"a", "e", "f", "1"}), 1);
    Summary(R({"a", "e", "1", "1"}), 2);
    // Groups close from the inside out: the level 2 summary for "e" comes before the level 1
    // summary for "a".
    Summary(R({"a", "2", "3", "12"}), 1);
    ASSERT_EQ(writer_.ReportTail(report_.get(), 3), 0);
    EXPECT_EQ(Normal(Result()),
              R"({"items":[["a",[["b",[["c",5],["d",6]],2,11],["e",[["f",1]],1,1]],2,3,12]],)"
              R"("totals":[0,2,3,"-"],"numRows":3,"last_run":1300000000,)"
              R"("effectiveRange":{"start":1299326400,"end":1299412800}})");
}

// Report type 6 ends with neither totals nor last_run, only the row count and the date range.
TEST_F(JsonWriterTest, DetailReportTailHasNoTotals) {
    Start(6, 2);
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({"a", "1"}), 0);
    ASSERT_EQ(writer_.ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(Normal(Result()), R"({"items":[["a",1]],"numRows":1,)"
                                R"("effectiveRange":{"start":1299326400,"end":1299412800}})");
}

TEST_F(JsonWriterTest, ReportsWithoutRows) {
    for (int32_t type = 1; type <= 6; ++type) {
        // The document builds up in the report, not in the writer, so the text of the previous
        // type must be freed before the next one.
        SBFree(&report_->resultText);
        cHTMLoutput writer;
        report_->reportType = type;
        report_->action = RA_SCREEN;
        GlobalContext::SetMasterClock(1300000000);
        report_->startTime = 1, report_->endTime = 2;
        ASSERT_EQ(writer.Init(report_.get()), 0);
        ASSERT_EQ(writer.NoRecords(report_.get()), 0);
        // Without rows the six types give the same document, and numRows comes ahead of the empty
        // items list.
        EXPECT_EQ(Normal(Result()), R"({"numRows":0,"items":[],"last_run":1300000000,)"
                                    R"("effectiveRange":{"start":1,"end":2}})") << type;
    }
}

// The same writer first ends an empty document and then writes one with rows. State left over from
// the first would show at the start of the second, so comparing the first 21 characters is enough.
TEST_F(JsonWriterTest, PagingRunStartsAFreshDocument) {
    Start(1, 2);
    ASSERT_EQ(writer_.NoRecords(report_.get()), 0);
    ASSERT_EQ(writer_.Finalize(report_.get()), 0);
    SBFree(&report_->resultText);
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({"a", "1"}), 0);
    ASSERT_EQ(writer_.ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(Normal(Result()).substr(0, 21), R"({"items":[["a",1]],"t)");
}

TEST_F(JsonWriterTest, AnHtmlReportDeliveredElsewhereWritesNothing) {
    Start(2, 3, RA_EMAIL);
    Row row = R({"g", "x", "1"});
    EXPECT_EQ(writer_.ReportHead(report_.get()), 0);
    // Row calls answer 30 when there is no document to write, while head, tail and NoRecords
    // return 0, so a caller must not take 30 for a written row.
    EXPECT_EQ(writer_.RowHead(), 30);
    EXPECT_EQ(writer_.RowOut(3, Texts(row), row.numeric.data(), 0, 1), 30);
    EXPECT_EQ(writer_.EmptyRowOut(3, Texts(row), row.numeric.data()), 30);
    EXPECT_EQ(writer_.RowTail(), 30);
    EXPECT_EQ(writer_.RowSeparator(), 30);
    EXPECT_EQ(writer_.ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(writer_.NoRecords(report_.get()), 0);
    EXPECT_EQ(Result(), "");
}

// ---------------------------------------------------------------- delivery

struct Sent {
    std::string to, cc, bcc, message, path, name;
    // The completion function and its context are kept so that a test can end the send itself, at
    // a moment of its choosing.
    EmailDoneFn done = nullptr;
    void* context = nullptr;
};
Sent g_sent;
int g_sendResult = 0;
// Takes the place of the real sender: it records the arguments, sends nothing and returns
// g_sendResult, where a nonzero value means the message was not queued. Only path is checked for
// null; the other texts go straight into strings and must not be null.
int SendStandIn(const char* to, const char* cc, const char* bcc, const char* message, bool,
                const char* path, const char* name, EmailDoneFn done, void* context) {
    g_sent = {to, cc, bcc, message, path ? path : "", name, done, context};
    return g_sendResult;
}
std::vector<int> g_codes;
// Whether the report's file was still there at each completion: a
// requester told an e-mail run ended finds its attachment gone.
std::string g_file;
std::vector<bool> g_fileAtCompletion;
// Looks for the file at the moment of the call, not after it, so the order of deleting the file
// and telling the requester can be checked. The codes seen here are 1 for success and 2 for
// failure.
void Completed(void**, int code) {
    g_codes.push_back(code);
    g_fileAtCompletion.push_back(std::filesystem::exists(g_file));
}

class DeliveryTest : public OutputTest {
protected:
    // The base runs first because it creates the report. The globals outlive each test, so they
    // are reset before the writer can reach them.
    void SetUp() override {
        OutputTest::SetUp();
        g_sent = {};
        g_sendResult = 0;
        g_codes.clear();
        Output_SetEmailSender(SendStandIn);
        file_ = dir_.path() + "/report.csv";
        std::ofstream(file_) << "x";
        g_file = file_;
        g_fileAtCompletion.clear();
    }
    void TearDown() override {
        Output_SetEmailSender(nullptr);
        OutputTest::TearDown();
    }
    // Runs one delivery from Init to Finalize on the prepared file. The e-mail settings travel as
    // the completion context, so the callback and the sender's data come from the same pair of
    // report fields.
    int Deliver(uint32_t action, CfgNode* email) {
        report_->action = action;
        report_->format = RF_CSV;
        report_->completionCallback = Completed;
        report_->completionContext = email;
        EXPECT_EQ(writer_.Init(report_.get()), 0);
        // Init has set up the archive by now; its path is pointed at the prepared file, which
        // Finalize then sends, keeps or deletes.
        writer_.Archive()->directoryPath = file_;
        writer_.Archive()->fileLabel = "report.csv";
        const int result = writer_.Finalize(report_.get());
        // Finalize takes the callback off the report in each of these deliveries, even when a
        // queued e-mail will call it only later.
        EXPECT_EQ(report_->completionCallback, nullptr);
        return result;
    }
    static std::unique_ptr<CfgNode> Email(std::map<std::string, std::string> values) {
        auto node = std::make_unique<CfgNode>("email", "");
        for (auto& [k, v] : values) node->SetChildValue(k.c_str(), v.c_str());
        return node;
    }

    TempDir dir_;
    std::string file_;
    cCSVoutput writer_;
};

TEST_F(DeliveryTest, EmailIsQueuedWithTheEncodedSubjectAndTheFileGoesAfterTheSend) {
    // A bcc address alone is enough of a recipient; to and cc may be missing.
    auto email = Email({{"bcc", "x@example.com"}, {"subject", "Weekly"}, {"body", "Hi"}});
    ASSERT_EQ(Deliver(RA_EMAIL, email.get()), 0);
    EXPECT_EQ(g_sent.bcc, "x@example.com");
    EXPECT_EQ(g_sent.message, "Subject: =?utf-8?B?V2Vla2x5?=\n\nHi\n\n");
    EXPECT_EQ(g_sent.path, file_);
    EXPECT_EQ(g_sent.name, "report.csv");
    // Queued is not sent: the file must stay until the send ends, because it is the attachment,
    // and the requester has heard nothing yet.
    EXPECT_TRUE(g_codes.empty());
    EXPECT_TRUE(std::filesystem::exists(file_));
    g_sent.done(g_sent.context, 0);  // the e-mail thread's send succeeded
    EXPECT_EQ(g_codes, std::vector<int>{1});
    // false means the file was already gone when the requester was told, so deletion comes before
    // the completion call.
    EXPECT_EQ(g_fileAtCompletion, std::vector<bool>{false});
    EXPECT_FALSE(std::filesystem::exists(file_));
}

// The subject comes from the report's settings: its line ends go before
// it becomes a header, so it cannot add header lines of its own; a
// temporary file that cannot be deleted is journalled.
TEST_F(DeliveryTest, SubjectLineEndsAreDroppedAndAnUndeletableFileIsJournalled) {
    auto email = Email({{"to", "a@example.com"}, {"subject", "Weekly\r\nBcc: evil@example.com"}});
    ASSERT_EQ(Deliver(RA_EMAIL, email.get()), 0);
    // The carriage return and line feed are gone before the subject is encoded, so the rest of the
    // text stays inside the one Subject header. With no body set, only the line ends around it
    // remain.
    EXPECT_EQ(g_sent.message, "Subject: =?utf-8?B?V2Vla2x5QmNjOiBldmlsQGV4YW1wbGUuY29t?=\n\n\n\n");
    // The attachment became a directory with content: remove() refuses it.
    std::filesystem::remove(file_);
    std::filesystem::create_directories(file_ + "/kept");
    JournalCapture journal(JL_DEB);
    g_sent.done(g_sent.context, 0);
    EXPECT_TRUE(journal.Find("Delete temp file " + file_ + " FAILED").has_value()) << journal.All();
    // A file that cannot be deleted does not change the outcome: the send succeeded, so the code
    // is still 1.
    EXPECT_EQ(g_codes, std::vector<int>{1});
}

// Three ways for a delivery to fail inside Finalize: no settings, settings without a recipient,
// and a sender that returns 5. Each gives a nonzero result and exactly one completion with code 2,
// after the file has been removed.
TEST_F(DeliveryTest, EmailFailuresTellTheRequesterAndRemoveTheFile) {
    auto noRecipient = Email({{"subject", "Weekly"}});
    auto good = Email({{"to", "a@example.com"}});
    struct Case {
        const char* what;
        CfgNode* context;
        int sendResult;
    } cases[] = {{"no context", nullptr, 0},
                 {"no recipient", noRecipient.get(), 0},
                 {"queue refused", good.get(), 5}};
    for (const Case& c : cases) {
        // The previous case deleted the file, so it is written again; otherwise its absence
        // afterwards would prove nothing.
        std::ofstream(file_) << "x";
        g_codes.clear();
        g_fileAtCompletion.clear();
        g_sendResult = c.sendResult;
        cCSVoutput fresh;
        report_->action = RA_EMAIL;
        report_->completionCallback = Completed;
        report_->completionContext = c.context;
        ASSERT_EQ(fresh.Init(report_.get()), 0);
        fresh.Archive()->directoryPath = file_;
        EXPECT_NE(fresh.Finalize(report_.get()), 0) << c.what;
        EXPECT_EQ(g_codes, std::vector<int>{2}) << c.what;
        EXPECT_EQ(g_fileAtCompletion, std::vector<bool>{false}) << c.what;
        EXPECT_FALSE(std::filesystem::exists(file_)) << c.what;
        EXPECT_EQ(report_->completionCallback, nullptr);
    }
    // An empty subject gives an empty header, not an encoded word with nothing in it.
    EXPECT_EQ(BuildEmailMessage("", "b"), "Subject: \n\nb\n\n");
}

TEST_F(DeliveryTest, ArchiveAndDownloadKeepTheFile) {
    ASSERT_EQ(Deliver(RA_ARCHIVE, nullptr), 0);
    // An archive run is complete inside Finalize, so code 1 arrives at once and the file stays
    // where it is.
    EXPECT_EQ(g_codes, std::vector<int>{1});
    EXPECT_TRUE(std::filesystem::exists(file_));
    g_codes.clear();
    cCSVoutput download;
    report_->action = RA_DOWNLOAD;
    report_->completionCallback = Completed;
    ASSERT_EQ(download.Init(report_.get()), 0);
    EXPECT_EQ(download.Finalize(report_.get()), 0);
    // A download reports no completion from Finalize, yet the callback is cleared from the report
    // all the same.
    EXPECT_TRUE(g_codes.empty());
    EXPECT_EQ(report_->completionCallback, nullptr);
    EXPECT_TRUE(std::filesystem::exists(file_));
}

}  // namespace

namespace {

// An entry without filters gives an empty text. Two values take the plural label and are joined
// with "or"; one value takes the singular label. Without matches set to "true" the filter reads as
// an exclusion, "is not", and a value of "-" is shown as -EMPTY-.
TEST_F(OutputTest, FilterStringAndUserLabel) {
    strings_.map["shared.sc_status_flds"] = "Statuses";
    strings_.map["shared.sc_status_fld"] = "Status";
    CfgNode entry("entry", "");
    EXPECT_EQ(BuildFilterString(&entry, "u1"), "");
    entry.SetChildValue("filter.fieldfilters.a.fieldname", "sc_status");
    entry.SetChildValue("filter.fieldfilters.a.matches", "true");
    entry.SetChildValue("filter.fieldfilters.a.values.v1", "200");
    entry.SetChildValue("filter.fieldfilters.a.values.v2", "304");
    EXPECT_EQ(BuildFilterString(&entry, "u1"), " where Statuses are 200 or 304");
    CfgNode single("entry", "");
    single.SetChildValue("filter.fieldfilters.a.fieldname", "sc_status");
    single.SetChildValue("filter.fieldfilters.a.values.v1", "-");
    EXPECT_EQ(BuildFilterString(&single, "u1"), " where Status is not -EMPTY-");

    CfgNode settings("settings", "");
    settings.SetChildValue("local_users.ann.username", "Ann A.");
    settings.SetChildValue("ldap_users.bob.username", "Bob B.");
    // The settings tree is a static pointer and is aimed at a local node here, so it must be put
    // back before the function returns. The checks in between use EXPECT, which does not return
    // early and so cannot skip the restore.
    CfgNode* saved = CfgTree::sm_settingsTree;
    CfgTree::sm_settingsTree = &settings;
    // Labels are found under both local_users and ldap_users; a name in neither gives an empty
    // text.
    EXPECT_EQ(GetUserLabel("ann"), "Ann A.");
    EXPECT_EQ(GetUserLabel("bob"), "Bob B.");
    EXPECT_EQ(GetUserLabel("carl"), "");
    CfgTree::sm_settingsTree = saved;
}

}  // namespace

#include "logdb/dataset_test_support.h"

namespace {

// Counters 4..10 stored (requests, sc_bytes, ...), then four calculated.
class CountersTest : public JsonWriterTest {
protected:
    // Seven stored counters start at kFieldRequests, at offsets 0 to 6, and four calculated ones
    // follow at offsets 7 to 10. The report gets plain pointers to members of this fixture.
    void SetUp() override {
        JsonWriterTest::SetUp();
        db_->layout.firstDataField = 0;
        db_->layout.firstCounterField = kFieldRequests;
        db_->layout.counterCount = 7;
        db_->layout.calculatedCount = 4;
        report_->databaseContext = db_.get();
        report_->queryItems = &item_;
        report_->queryItemCount = 1;
        report_->grandTotals = totals_;
    }
    // The members pointed to are destroyed before the report in the base class, so the report's
    // pointers are cleared here, ahead of the base clean-up.
    void TearDown() override {
        report_->queryItems = nullptr;
        report_->grandTotals = nullptr;
        report_->databaseContext = nullptr;
        JsonWriterTest::TearDown();
    }
    DataSetContext db_;
    ReportQueryItem item_;
    uint64_t totals_[7] = {5, 900, 30, 1000, 24, 0, 25};
};

TEST_F(CountersTest, TotalsHoldCountersAndCalculatedColumns) {
    // host, requests, total bytes, a calculated position past the last.
    item_.columnFields[0] = kFieldHost;
    item_.columnFields[1] = kFieldRequests;
    item_.columnFields[2] = kFieldRequests + 7;   // total bytes
    // Offset 12 lies past the last calculated field, 7 + 4 - 1 = 10, so its total comes out as
    // "-".
    item_.columnFields[3] = kFieldRequests + 12;  // no such calculated field
    Start(1, 4);
    ASSERT_EQ(writer_.ReportHead(report_.get()), 0);
    Leaf(R({"a", "5", "1024", "-"}), 0);
    ASSERT_EQ(writer_.ReportTail(report_.get(), 1), 0);
    // The 2 is the size of second_, although only one row was written. 5 is the stored requests
    // counter, and 1024 equals the 1000 and 24 in totals_ added together.
    EXPECT_NE(Normal(Result()).find(R"("totals":[2,5,1024,"-"])"), std::string::npos);
}

TEST_F(CountersTest, ColumnFormattersOfACacheReport) {
    report_->format = RF_CACHE;
    report_->columnCount = 5;
    report_->columnVisible[1] = 1;
    item_.columnFields[0] = kFieldHost;
    item_.columnFields[1] = kFieldRequests;
    item_.columnFields[2] = kFieldBytes;
    // The 7 skips the stored counters; what is added after it is the zero-based position among the
    // calculated ones.
    item_.columnFields[3] = kFieldRequests + 7 + 1;  // cost of bytes
    item_.columnFields[4] = kFieldRequests + 7 + 3;  // bytes difference
    cCacheOutput writer;
    // ReportSetup alone chooses a formatter for each column from its field, so Init is not needed
    // before asking for them.
    ASSERT_EQ(writer.ReportSetup(report_.get(), nullptr), 0);
    EXPECT_EQ(writer.ColumnFormatterAt(0)->format, FormatText);
    EXPECT_EQ(writer.ColumnFormatterAt(1)->format, FormatGroupedNumber);
    EXPECT_TRUE(writer.ColumnFormatterAt(1)->visible);
    EXPECT_EQ(writer.ColumnFormatterAt(2)->format, FormatByteSize);
    EXPECT_EQ(writer.ColumnFormatterAt(3)->totalsLabel, FormatCost);
    EXPECT_EQ(writer.ColumnFormatterAt(4)->format, FormatByteSize);
    // Five columns have the indexes 0 to 4; an index past them gives null, so callers must check
    // before using the result.
    EXPECT_EQ(writer.ColumnFormatterAt(5), nullptr);
    // Without a currency code the cost is the number alone.
    char out[kOutputFormatRoom];
    EXPECT_STREQ(FormatCost(out, "3.50", report_.get(), 0), "3.50");
}

}  // namespace
