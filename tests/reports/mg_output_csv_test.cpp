// The CSV writer: files checked byte by byte (quotes, commas, CR LF and no
// break after the last line) and read back by python3's csv module in
// strict mode; group reports; the archive entry of the finished file; a
// file that could not be created; a CSV report shown on screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_language.h"
#include "logdb/dataset_test_support.h"
#include "reports/archive_test_support.h"
#include "reports/mg_output.h"
#include "reports/report_text_support.h"
#include "support/journal_capture.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;

// The rows of a CSV file as python3's csv module reads them (strict), one
// line per row, cells joined by "|".
std::string PythonRows(const std::string& path) {
    // The path stands in single quotes because the report label puts a space in it, so it must not
    // contain a single quote itself. Opening with newline='' leaves line breaks to the csv module,
    // strict makes it raise on bad quoting, and 2>&1 brings such an error into the returned text,
    // where the comparison shows it.
    const std::string command =
        "python3 -c \"import csv,sys\n"
        "with open(sys.argv[1], newline='') as f:\n"
        "    for row in csv.reader(f, strict=True): print('|'.join(row).replace(chr(10), '<LF>'))\" '" +
        path + "' 2>&1";
    return Shell(command);
}

// Drives a writer in the order a report does: Start initialises it, then come ReportHead, the rows
// and ReportTail, or NoRecords alone. The report borrows the fixture's dataset context and query
// item, which TearDown takes out again.
class CsvWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // File labels and day cells contain local times, so the zone is fixed to keep the expected
        // texts the same on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // Month names are numbered from 0, so index 2 is March.
        strings_.map = {{"gregorian.dateFormat-medium", "MMM d, yyyy"},
                        {"gregorian.months-format-abbr.2", "Mar"},
                        {"groups.sites", "Sites"}};
        SetLanguageStore(&strings_);
        CfgNode* settings = roots_.Settings().Settings();
        settings->SetChildValue("dbfields.cs_host.label", "Host");
        settings->SetChildValue("dbfields.requests.label", "Requests");
        // The quotes in this label let the tests see that header cells are escaped like data
        // cells.
        settings->SetChildValue("dbfields.sc_bytes.label", "Bytes \"sent\"");
        // This is 2024-01-31 09:45:10 UTC, the source of "20240131_0945" in the file label.
        GlobalContext::SetMasterClock(1706694310);
        report_ = std::make_unique<ReportData>();
        strcpy(report_->userName, "ann");
        strcpy(report_->role, "analyst");
        strcpy(report_->reportLabel, "Top hosts");
        report_->format = RF_CSV;
        report_->reportId = 9;
        report_->databaseContext = db_.get();
        report_->queryItems = &item_;
        report_->queryItemCount = 1;
    }
    void TearDown() override {
        // The writer goes first, while the report it was set up with is still complete.
        writer_.reset();
        // The query item and the context are members of the fixture, so the report must not hold
        // their addresses when it is destroyed.
        report_->queryItems = nullptr;
        report_->databaseContext = nullptr;
        SBFree(&report_->resultText);
        // The store is a member of this fixture and must not stay registered after it is gone.
        SetLanguageStore(nullptr);
    }
    // Sets up a writer of the columns' fields (all visible unless hidden).
    void Start(int32_t type, std::vector<int32_t> fields, uint32_t action = RA_ARCHIVE,
               int hidden = -1) {
        // May be called more than once in a test: each call replaces the writer and sets the
        // visibility of its columns again.
        report_->reportType = type;
        report_->action = action;
        report_->columnCount = int32_t(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            item_.columnFields[i] = fields[i];
            report_->columnVisible[i] = int(i) != hidden;
        }
        writer_ = std::make_unique<cCSVoutput>();
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(writer_->Init(report_.get()), 0);
        ASSERT_EQ(writer_->ReportSetup(report_.get(), nullptr), 0);
    }
    void Row(std::vector<const char*> texts, int leaf = 1) {
        // The break is written before each leaf row but the first, which is why none follows the
        // last line. For two rows the counter is 0, no break, then 1, a break. Rows with leaf 0
        // are neither counted nor preceded by a break.
        if (leaf && rows_++) {
            EXPECT_EQ(writer_->RowSeparator(), 0);
        }
        EXPECT_EQ(writer_->RowHead(), 0);
        EXPECT_EQ(writer_->RowOut(int(texts.size()), texts.data(), nullptr, 0, leaf), 0);
        EXPECT_EQ(writer_->RowTail(), 0);
    }
    // Needs a report that writes a file; for one shown on screen Archive() is null.
    std::string Path() const { return writer_->Archive()->directoryPath; }
    std::string Bytes() const {
        std::string content;
        EXPECT_TRUE(ReadFile(Path(), &content)) << Path();
        return content;
    }
    // The test must first copy the entry name of the current writer into entry_.
    std::string Entry(const std::string& child) {
        return roots_.Settings().Value(("archives.guids." + entry_ + "." + child).c_str());
    }

    MapLanguageStore strings_;
    ArchiveRoots roots_;
    DataSetContext db_;
    ReportQueryItem item_;
    std::unique_ptr<ReportData> report_;
    std::unique_ptr<cCSVoutput> writer_;
    std::string entry_;
    // Start does not reset this, so a test that begins a second file with Row sets it to 0 itself.
    int rows_ = 0;
};

TEST_F(CsvWriterTest, OneLevelReportBytesAndArchiveEntry) {
    Start(1, {kFieldHost, kFieldRequests});
    entry_ = writer_->Archive()->entryName;
    const std::string label = writer_->Archive()->fileLabel;
    EXPECT_EQ(fs::path(Path()).parent_path(), fs::path(roots_.ArchiveDirectory("ann")));
    EXPECT_EQ(fs::path(Path()).filename(), label);
    // Only the beginning and the ending of the label are compared; the part after the time is left
    // open.
    EXPECT_EQ(label.rfind("Top hosts_20240131_0945_", 0), 0u);
    EXPECT_EQ(label.substr(label.size() - 4), ".csv");
    ASSERT_EQ(writer_->ReportHead(report_.get()), 0);
    Row({"a", "12"});
    Row({"b", "3"});
    ASSERT_EQ(writer_->ReportTail(report_.get(), 2), 0);
    EXPECT_EQ(Bytes(), "\"Host\",\"Requests\"\r\n\"a\",\"12\"\r\n\"b\",\"3\"");
    // ReportTail has closed the file, so its size and content are final when the entry is compared
    // with them.
    EXPECT_EQ(writer_->Archive()->file, nullptr);
    EXPECT_EQ(Entry("size"), std::to_string(Bytes().size()));
    EXPECT_EQ(Entry("format"), "csv");
    EXPECT_EQ(Entry("report"), "Top hosts");
    EXPECT_EQ(Entry("location"), Path());
    EXPECT_EQ(Entry("filelabel"), fs::path(Path()).filename().string());
    EXPECT_EQ(Entry("temp"), "false");
    EXPECT_EQ(Entry("database"), "db1");
}

TEST_F(CsvWriterTest, QuotesCommasAndLineBreaksReadBackUnchanged) {
    Start(1, {kFieldHost, kFieldBytes});
    ASSERT_EQ(writer_->ReportHead(report_.get()), 0);
    Row({"say \"hi\"", "1"});
    Row({"a,b", "2"});
    Row({"two\nlines", "3"});
    Row({"\"", "4"});
    ASSERT_EQ(writer_->ReportTail(report_.get(), 4), 0);
    // A quote inside a cell is doubled, so a cell of one quote becomes four. The line feed inside
    // a cell stays a bare LF, while rows end in CR LF.
    EXPECT_EQ(Bytes(),
              "\"Host\",\"Bytes \"\"sent\"\"\"\r\n\"say \"\"hi\"\"\",\"1\"\r\n\"a,b\",\"2\"\r\n"
              "\"two\nlines\",\"3\"\r\n\"\"\"\",\"4\"");
    EXPECT_EQ(PythonRows(Path()),
              "Host|Bytes \"sent\"\nsay \"hi\"|1\na,b|2\ntwo<LF>lines|3\n\"|4\n");
}

// A text cell that a spreadsheet would evaluate keeps its text behind a
// "'"; numbers the report formatted, and the lone "-" of an empty cell, are
// written as they are.
TEST_F(CsvWriterTest, CellsThatStartLikeFormulasStayText) {
    // The number byte is what separates the two "-5" cases: as text it gets the apostrophe, as a
    // formatted number it does not. Only the first character counts, so " =1" and "a=b" stay as
    // they are.
    struct Case {
        const char* text;
        uint8_t number;
        const char* cell;
    };
    const Case kCases[] = {
        {"=HYPERLINK(\"http://x.example\")", 0, "\"'=HYPERLINK(\"\"http://x.example\"\")\""},
        {"+1+cmd|' /C calc'!A0", 0, "\"'+1+cmd|' /C calc'!A0\""},
        {"-2+3", 0, "\"'-2+3\""},
        {"@SUM(A1:A9)", 0, "\"'@SUM(A1:A9)\""},
        {"\tx", 0, "\"'\tx\""},
        {"\rx", 0, "\"'\rx\""},
        {"-5", 0, "\"'-5\""},
        {"-5", 1, "\"-5\""},
        {"12", 1, "\"12\""},
        {"-", 0, "\"-\""},
        {"a=b", 0, "\"a=b\""},
        {" =1", 0, "\" =1\""},
        {"'=1", 0, "\"'=1\""},
        {"", 0, "\"\""},
    };
    for (const Case& c : kCases) {
        Start(1, {kFieldHost});
        ASSERT_EQ(writer_->ReportHead(report_.get()), 0);
        const char* texts[] = {c.text};
        // Called directly because Row passes no number flags. The array needs one byte per column,
        // and with one column the address of the field is enough.
        EXPECT_EQ(writer_->RowOut(1, texts, &c.number, 0, 1), 0);
        ASSERT_EQ(writer_->ReportTail(report_.get(), 1), 0);
        EXPECT_EQ(Bytes(), std::string("\"Host\"\r\n") + c.cell) << c.text;
    }
}

TEST_F(CsvWriterTest, ReportWithoutRowsHasTheHeaderLineAlone) {
    Start(1, {kFieldHost, kFieldRequests});
    entry_ = writer_->Archive()->entryName;
    // NoRecords takes the place of ReportHead and ReportTail: it writes the header and also
    // completes the archive entry.
    ASSERT_EQ(writer_->NoRecords(report_.get()), 0);
    EXPECT_EQ(Bytes(), "\"Host\",\"Requests\"\r\n");
    // 6 for "Host" with its quotes, 1 for the comma, 10 for "Requests" with its quotes and 2 for
    // CR LF make 19.
    EXPECT_EQ(Entry("size"), "19");
}

TEST_F(CsvWriterTest, HiddenColumnsAndTimeColumns) {
    // Column 0 hidden: every line starts with a comma.
    Start(1, {kFieldHost, kFieldRequests}, RA_ARCHIVE, 0);
    ASSERT_EQ(writer_->ReportHead(report_.get()), 0);
    // The text of the hidden column is still passed; the writer drops it but keeps its comma.
    Row({"a", "12"});
    ASSERT_EQ(writer_->ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(Bytes(), ",\"Requests\"\r\n,\"12\"");

    // A day column prints the medium date; a counter its number as it is.
    db_->layout.firstDataField = 4;
    // Otherwise Row would put a break before the first row and leave an empty line under the
    // header.
    rows_ = 0;
    // With firstDataField at 4, field 3 is treated as a day. Its value is 2011-03-05 12:00 UTC,
    // and its header is empty.
    Start(1, {3, kFieldRequests});
    ASSERT_EQ(writer_->ReportHead(report_.get()), 0);
    Row({"1299326400", "12345"});
    ASSERT_EQ(writer_->ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(Bytes(), "\"\",\"Requests\"\r\n\"Mar 5, 2011\",\"12345\"");
}

TEST_F(CsvWriterTest, OneLevelGroupReport) {
    // A writable array because the label is not const. The report only borrows it, so the pointer
    // is cleared before the test returns.
    char group[] = "groups.sites";
    report_->groupLabel = group;
    Start(4, {kFieldHost, kFieldRequests});
    ASSERT_EQ(writer_->ReportHead(report_.get()), 0);
    // Three texts make two cells: the group's key is translated and joined with the host, giving
    // "Sites: a.com".
    Row({"groups.sites", "a.com", "12"});
    Row({"groups.sites", "b.com", "3"});
    Row({"groups.sites", "2", "15"}, 0);  // the group's summary: not exported
    // EmptyRowOut is called without Row, so the break before it has to be written here. A group
    // without rows becomes its label and a 0.
    EXPECT_EQ(writer_->RowSeparator(), 0);
    const char* empty[] = {"groups.sites"};
    EXPECT_EQ(writer_->EmptyRowOut(1, empty, nullptr), 0);
    ASSERT_EQ(writer_->ReportTail(report_.get(), 2), 0);
    report_->groupLabel = nullptr;
    EXPECT_EQ(Bytes(),
              "\"Sites\",\"Requests\"\r\n\"Sites: a.com\",\"12\"\r\n\"Sites: b.com\",\"3\"\r\n"
              "\"Sites\",\"0\"");
    EXPECT_EQ(PythonRows(Path()), "Sites|Requests\nSites: a.com|12\nSites: b.com|3\nSites|0\n");
}

TEST_F(CsvWriterTest, TwoLevelGroupReport) {
    char group[] = "groups.sites";
    report_->groupLabel = group;
    Start(5, {kFieldUser, kFieldHost, kFieldRequests});
    ASSERT_EQ(writer_->ReportHead(report_.get()), 0);
    // In a two-level report the group takes the second column, so its label replaces "Host" in the
    // header and stands alone in the cell.
    Row({"ann", "groups.sites", "7"});
    ASSERT_EQ(writer_->ReportTail(report_.get(), 1), 0);
    report_->groupLabel = nullptr;
    EXPECT_EQ(Bytes(), "\"\",\"Sites\",\"Requests\"\r\n\"ann\",\"Sites\",\"7\"");
}

TEST_F(CsvWriterTest, FileThatCannotBeCreatedStillGetsItsEntry) {
    // The user's directory is a link to nowhere: nothing can be created.
    fs::create_directories(roots_.Archive());
    // The target of the link does not exist, so neither the directory nor a file in it can be
    // made. The parent is created first because the link itself needs a place.
    fs::create_directory_symlink(roots_.Root() + "/gone/away", roots_.ArchiveDirectory("ann"));
    Start(1, {kFieldHost, kFieldRequests});
    entry_ = writer_->Archive()->entryName;
    // Set-up succeeds without a file: the archive object exists and only its file is null.
    EXPECT_EQ(writer_->Archive()->file, nullptr);
    EXPECT_EQ(writer_->ReportHead(report_.get()), 0);
    const char* texts[] = {"a", "1"};
    EXPECT_EQ(writer_->RowOut(2, texts, nullptr, 0, 1), 0);
    // Without a file the calls differ: RowOut returns 0, the separator reports the failed open,
    // and ReportTail still stores the entry, with size 0.
    EXPECT_EQ(writer_->RowSeparator(), RC_OPEN_FAILED);
    EXPECT_EQ(writer_->ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(Entry("size"), "0");
}

TEST_F(CsvWriterTest, EmailedFileGetsNoEntryAndDownloadsAreTemporary) {
    Start(1, {kFieldHost}, RA_EMAIL);
    EXPECT_EQ(fs::path(Path()).parent_path(), fs::path(roots_.TemporaryDirectory("ann")));
    ASSERT_EQ(writer_->NoRecords(report_.get()), 0);
    // Compared before the second Start, because the download does create an entry.
    EXPECT_EQ(roots_.Settings().Value("archives"), "<missing>");

    Start(1, {kFieldHost}, RA_DOWNLOAD);
    // The new writer has an entry name of its own, so it is read again.
    entry_ = writer_->Archive()->entryName;
    ASSERT_EQ(writer_->NoRecords(report_.get()), 0);
    EXPECT_EQ(Entry("temp"), "true");
}

TEST_F(CsvWriterTest, ShownOnScreenOnlyLineBreaksReachTheResult) {
    JournalCapture journal(3);
    Start(1, {kFieldHost}, RA_SCREEN);
    EXPECT_EQ(writer_->Archive(), nullptr);
    // Without an archive object the header and the cells have nowhere to go and say so by their
    // return code, while the separator goes to the report's result text.
    EXPECT_EQ(writer_->ReportHead(report_.get()), kOutputNoTarget);
    const char* texts[] = {"a"};
    EXPECT_EQ(writer_->RowOut(1, texts, nullptr, 0, 1), kOutputNoTarget);
    EXPECT_EQ(writer_->EmptyRowOut(1, texts, nullptr), 0);  // not a group report
    EXPECT_EQ(writer_->RowSeparator(), 0);
    EXPECT_EQ(writer_->ReportTail(report_.get(), 1), 0);
    EXPECT_EQ(std::string(report_->resultText.m_pData), "\r\n");
    EXPECT_EQ(journal.Count("cCSVoutput::RowOut:Null Archive Object"), 1);
    EXPECT_EQ(journal.Count("cOutput::ReportTail:missing report archive object: Top hosts"), 1);
}

TEST_F(CsvWriterTest, ArchiveFailureFailsTheSetUp) {
    JournalCapture journal;
    // Removing the configured paths leaves no archive location, which makes Init fail.
    roots_.Settings().Settings()->FindPath("preferences.paths", false)->DeleteChildren();
    report_->action = RA_ARCHIVE;
    // A local writer, because Start would treat the failing Init as an error.
    cCSVoutput writer;
    EXPECT_EQ(writer.Init(report_.get()), 1);
    EXPECT_EQ(journal.Count("Missing Archive location"), 1);
}

}  // namespace
