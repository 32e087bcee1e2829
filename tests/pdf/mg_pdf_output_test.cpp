// The PDF report writer driven as the report phases drive it: the chart
// fed from the first rows while they wait in the row cache, reports that
// show no chart or no table, the filter texts, the inflated-totals note,
// page breaks of a long landscape detail report, a report without rows,
// and a build whose archive directory goes away under it. The files are
// read back with qpdf, pdfinfo and pdftotext.
#include "pdf/mg_pdf_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_report_item.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/pdf_output_test_support.h"
#include "reports/mg_output_pdf.h"
#include "reports/mg_rptrowlist.h"
#include "support/text_count.h"

namespace {

namespace fs = std::filesystem;

int g_completionCode = 0;
void RecordCompletion(void**, int code) { g_completionCode = code; }

class PdfOutputTest : public PdfReportTest {
protected:
    void TearDown() override {
        writer_.reset();
        report_->output = nullptr;
        PdfReportTest::TearDown();
    }
    // A writer set up for the report as the set-up phase does it.
    void Start(int32_t type, const std::vector<int32_t>& fields, int rows, CfgNode* definition,
               uint32_t action = RA_ARCHIVE) {
        Columns(type, fields, rows);
        report_->action = action;
        writer_ = std::make_unique<cPDFoutput>();
        report_->output = writer_.get();
        ASSERT_EQ(writer_->Init(report_.get()), 0);
        ASSERT_EQ(writer_->ReportSetup(report_.get(), definition), PDF_OK);
        path_ = writer_->Archive()->directoryPath;
        entry_ = writer_->Archive()->entryName;
    }
    // Leaf rows "host01", "host02", ... with `value` requests.
    void Rows(int from, int to, const char* value = "7") {
        for (int i = from; i <= to; ++i) {
            const std::string host = Host(i);
            const char* texts[] = {host.c_str(), value};
            ASSERT_EQ(writer_->RowOut(2, texts, nullptr, 0, 1), PDF_OK) << i;
        }
    }
    static std::string Host(int i) {
        char text[16];
        snprintf(text, sizeof text, "host%03d", i);
        return text;
    }
    std::string Entry(const std::string& child) {
        return roots_.Settings().Value(("archives.guids." + entry_ + "." + child).c_str());
    }
    // True when the hosts from..to appear in this order in `text`.
    static bool HostsInOrder(const std::string& text, int from, int to) {
        size_t at = 0;
        for (int i = from; i <= to; ++i) {
            at = text.find(Host(i), at);
            if (at == std::string::npos) return false;
        }
        return true;
    }

    std::unique_ptr<cPDFoutput> writer_;
    std::string path_;
    std::string entry_;
};

// Ten rows fill the chart and wait in the row cache; at the tenth the chart
// is placed and the ten rows go to the table; the rest follow directly.
TEST_F(PdfOutputTest, TheFirstRowsFillTheChartThenReachTheTable) {
    Totals(25 * 7 + 100, 0);
    Start(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests}, 10, Definition({{"showChart", "true"}}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    EXPECT_TRUE(writer_->chartPending());
    Rows(1, 9);
    EXPECT_TRUE(writer_->chartPending());
    EXPECT_FALSE(writer_->tablePlaced());
    EXPECT_EQ(writer_->chartRowCache()->rowCount(), 9);
    Rows(10, 10);
    EXPECT_FALSE(writer_->chartPending());
    EXPECT_TRUE(writer_->tablePlaced());
    EXPECT_EQ(writer_->chartRowCache()->cursor(), 10);
    Rows(11, 25);
    EXPECT_EQ(writer_->chartRowCache()->rowCount(), 10);  // later rows never wait
    ASSERT_EQ(writer_->ReportTail(report_.get(), 25), PDF_OK);
    EXPECT_FALSE(writer_->FileFailed());

    EXPECT_TRUE(QpdfClean(path_));
    const std::string text = PdfText(path_);
    EXPECT_TRUE(HostsInOrder(text, 1, 25)) << text;
    EXPECT_NE(text.find("Totals"), std::string::npos);
    EXPECT_NE(text.find("275"), std::string::npos);  // the totals row
    EXPECT_NE(text.find("Others"), std::string::npos);  // the pie's slice of the rest
    const ChartEntries& entries = writer_->itemBuilder()->chart()->getEntries();
    ASSERT_EQ(entries.size(), 11u);
    EXPECT_EQ(entries[0]->label, Host(1));
    EXPECT_EQ(Entry("format"), "pdf");
    EXPECT_EQ(Entry("location"), path_);
    EXPECT_EQ(Entry("size"), std::to_string(fs::file_size(path_)));
    EXPECT_EQ(fs::path(path_).filename().string().rfind("Top hosts_", 0), 0u);
}

TEST_F(PdfOutputTest, FewerRowsThanTheChartLimitArePlacedAtTheTail) {
    Start(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests}, 10, Definition({{"showChart", "true"}}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    Rows(1, 5);
    EXPECT_TRUE(writer_->chartPending());
    EXPECT_FALSE(writer_->tablePlaced());
    ASSERT_EQ(writer_->ReportTail(report_.get(), 5), PDF_OK);
    EXPECT_FALSE(writer_->chartPending());
    EXPECT_TRUE(writer_->tablePlaced());
    EXPECT_TRUE(QpdfClean(path_));
    EXPECT_TRUE(HostsInOrder(PdfText(path_), 1, 5));
    EXPECT_EQ(writer_->itemBuilder()->chart()->getEntries().size(), 5u);
}

TEST_F(PdfOutputTest, MultiLevelAndDetailReportsShowNoChart) {
    for (int32_t type : {int32_t(RPT_TWO_LEVEL_SUMMARY), int32_t(RPT_THREE_LEVEL_SUMMARY), int32_t(RPT_LOG_DETAIL)}) {
        Start(type, {kFieldHost, kFieldUser, kFieldRequests}, 10, Definition({{"showChart", "true"}}));
        EXPECT_FALSE(writer_->showChart()) << type;
        EXPECT_TRUE(writer_->showTable()) << type;
        ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
        EXPECT_FALSE(writer_->chartPending());
        const char* texts[] = {"a.example", "ann", "3"};
        ASSERT_EQ(writer_->RowOut(3, texts, nullptr, 0, 1), PDF_OK);
        EXPECT_TRUE(writer_->tablePlaced()) << type;
        ASSERT_EQ(writer_->ReportTail(report_.get(), 1), PDF_OK);
        EXPECT_EQ(writer_->itemBuilder()->chart(), nullptr);
        EXPECT_TRUE(QpdfClean(path_));
        const std::string info = PdfInfo(path_);
        // Detail reports are landscape, the others portrait.
        EXPECT_NE(info.find(type == RPT_LOG_DETAIL ? "792 x 612" : "612 x 792"), std::string::npos) << info;
    }
}

// Without a table the filter pane is still placed and the file finalised;
// "${dateRange}" in the export filter becomes the report's range.
TEST_F(PdfOutputTest, NoTableStillShowsTheFilterWithItsDateRange) {
    Start(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests}, 10,
          Definition({{"showTable", "false"},
                      {"exportFilterString", "Hosts seen ${dateRange}"},
                      {"scheduleFilterString", "Every day"}}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    Rows(1, 12);
    ASSERT_EQ(writer_->ReportTail(report_.get(), 12), PDF_OK);
    EXPECT_FALSE(writer_->tablePlaced());
    EXPECT_NE(writer_->reportFilterPane(), nullptr);
    EXPECT_NE(writer_->scheduleFilterPane(), nullptr);
    const std::string range = writer_->GetDateRange(report_.get());
    EXPECT_EQ(writer_->exportFilterText(), "Hosts seen " + range);
    EXPECT_EQ(range.front(), '(');
    const std::string text = PdfText(path_);
    EXPECT_NE(text.find("Hosts seen ("), std::string::npos) << text;
    EXPECT_NE(text.find("Every day"), std::string::npos) << text;
    EXPECT_EQ(text.find("dateRange"), std::string::npos);
    EXPECT_EQ(text.find(Host(11)), std::string::npos);  // the chart holds ten, no table the rest
    EXPECT_TRUE(QpdfClean(path_));
}

// The ends of an absolute range the web API describes are written as the
// report writes instants, in its time zone, never as raw seconds.
TEST_F(PdfOutputTest, TheFilterNamesTheEndsOfAnAbsoluteRangeAsDates) {
    strings_.map["gregorian.dateFormat-medium"] = "MMM d, yyyy";
    strings_.map["gregorian.timeFormat-medium"] = "h:mm:ss a";
    strings_.map["gregorian.months-format-abbr.4"] = "May";
    Start(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests}, 10,
          Definition({{"exportFilterString", "Date is From ${dateStart} To ${dateEnd} ${dateRange}"},
                      {"filter.start", "1714521600"},
                      {"filter.end", "1714608000"}}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    EXPECT_EQ(writer_->exportFilterText(), "Date is From May 1, 2024 12:00:00 AM UTC To May 2, 2024 12:00:00 AM UTC " +
                                               writer_->GetDateRange(report_.get()));
    Rows(1, 2);
    ASSERT_EQ(writer_->ReportTail(report_.get(), 2), PDF_OK);
    EXPECT_EQ(PdfText(path_).find("1714521600"), std::string::npos);
}

// Totals over the category field count a request once per category: the
// note says so under the table.
TEST_F(PdfOutputTest, CategoryTotalsGetTheInflatedTotalsNote) {
    Totals(30, 0);
    Start(RPT_ONE_LEVEL_SUMMARY, {kFieldCategory, kFieldRequests}, 10, Definition({}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    const char* news[] = {"News", "20"};
    const char* sport[] = {"Sport", "10"};
    ASSERT_EQ(writer_->RowOut(2, news, nullptr, 0, 1), PDF_OK);
    ASSERT_EQ(writer_->RowOut(2, sport, nullptr, 0, 1), PDF_OK);
    ASSERT_EQ(writer_->ReportTail(report_.get(), 2), PDF_OK);
    EXPECT_NE(writer_->inflatedTotalPane(), nullptr);
    const std::string text = PdfText(path_);
    EXPECT_NE(text.find("once per category"), std::string::npos) << text;

    Start(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests}, 10, Definition({}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    ASSERT_EQ(writer_->RowOut(2, news, nullptr, 0, 1), PDF_OK);
    ASSERT_EQ(writer_->ReportTail(report_.get(), 1), PDF_OK);
    EXPECT_EQ(writer_->inflatedTotalPane(), nullptr);
}

// A long detail report breaks its pages: every row once, in order, the
// header again on each page.
TEST_F(PdfOutputTest, ALongDetailReportBreaksPagesAndKeepsEveryRow) {
    Start(RPT_LOG_DETAIL, {kFieldHost, kFieldRequests}, 10, Definition({}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    Rows(1, 300);
    ASSERT_EQ(writer_->ReportTail(report_.get(), 300), PDF_OK);
    EXPECT_FALSE(writer_->firstPage());
    EXPECT_TRUE(QpdfClean(path_));
    const std::string text = PdfText(path_);
    EXPECT_TRUE(HostsInOrder(text, 1, 300));
    for (int i = 1; i <= 300; i += 37) EXPECT_EQ(CountOf(text, Host(i)), 1) << i;
    const std::string info = PdfInfo(path_);
    const size_t at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos);
    const int pages = std::stoi(info.substr(at + 6));
    EXPECT_GT(pages, 1);
    EXPECT_EQ(CountOf(text, "Requests"), pages);  // the header on every page
}

TEST_F(PdfOutputTest, AReportWithoutRowsIsFinishedAndArchived) {
    Start(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests}, 10,
          Definition({{"exportFilterString", "Nothing matched"}}));
    ASSERT_EQ(writer_->NoRecords(report_.get()), PDF_OK);
    EXPECT_TRUE(QpdfClean(path_));
    EXPECT_NE(PdfText(path_).find("Nothing matched"), std::string::npos);
    EXPECT_EQ(Entry("format"), "pdf");
}

// An empty group of a one-level group report is its label with zeros; the
// phases hand over a single text.
TEST_F(PdfOutputTest, AnEmptyGroupIsWrittenWithZeroCounters) {
    Start(RPT_ONE_LEVEL_GROUP, {kFieldHost, kFieldRequests, kFieldBytes}, 10, Definition({{"showChart", "false"}}));
    ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
    const char* texts[] = {"groups.sites"};
    ASSERT_EQ(writer_->EmptyRowOut(1, texts, nullptr), PDF_OK);
    ASSERT_EQ(writer_->ReportTail(report_.get(), 1), PDF_OK);
    EXPECT_TRUE(writer_->tablePlaced());
    EXPECT_NE(PdfText(path_).find("Sites"), std::string::npos);
}

// The archive directory goes away while the report is built: no file is
// left, no archive entry recorded, and the delivery reports the failure.
TEST_F(PdfOutputTest, ABuildWhoseDirectoryWentAwayLeavesNothingAndFails) {
    struct Case {
        const char* name;
        bool flushEarly;  // pages already on disk when the directory goes
    };
    for (const Case& c : {Case{"before the first write", false}, Case{"after pages were written", true}}) {
        Start(RPT_LOG_DETAIL, {kFieldHost, kFieldRequests}, 10, Definition({}));
        if (c.flushEarly) writer_->builder()->getDocument()->setFlushThreshold(1);
        ASSERT_EQ(writer_->ReportHead(report_.get()), PDF_OK);
        Rows(1, 120);
        if (c.flushEarly) {
            EXPECT_GT(fs::file_size(path_), 0u) << c.name;
        }
        fs::remove_all(fs::path(path_).parent_path());
        EXPECT_NE(writer_->ReportTail(report_.get(), 120), PDF_OK) << c.name;
        EXPECT_TRUE(writer_->FileFailed()) << c.name;
        EXPECT_FALSE(fs::exists(path_)) << c.name;
        EXPECT_EQ(Entry("format"), "<missing>") << c.name;
        report_->completionCallback = &RecordCompletion;
        g_completionCode = 0;
        EXPECT_NE(writer_->Finalize(report_.get()), 0);
        EXPECT_EQ(g_completionCode, 2) << c.name;
    }
}

// The PDF subsystem's start-up installs the writer for format 3.
TEST_F(PdfOutputTest, TheInstalledFactoryMakesThisWriter) {
    PdfOutput_Install(true);
    std::unique_ptr<cOutput> made(CreateReportOutput(RF_PDF));
    EXPECT_NE(dynamic_cast<cPDFoutput*>(made.get()), nullptr);
    PdfOutput_Install(false);
    EXPECT_EQ(CreateReportOutput(RF_PDF), nullptr);
}

}  // namespace
