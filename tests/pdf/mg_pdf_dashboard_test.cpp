// The dashboard export over fake items (report slots of the test's own with
// rows in a row cache; no report engine): export ids, columns, the column
// layout read back from the written file by pdftotext, cancellation, the
// empty dashboard, and the inputs that would keep the page loop going.
#include "pdf/mg_pdf_dashboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pdf/dashboard_fake_report.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/pdf_output_test_support.h"
#include "reports/mg_rptrowlist.h"
#include "support/journal_capture.h"
#include "support/text_count.h"

namespace {

int64_t g_clock = 1706694310;
int64_t TestClock() { return g_clock; }

class DashboardTest : public PdfReportTest {
protected:
    void SetUp() override {
        PdfReportTest::SetUp();
        strings_.map["server.pdf.pdf_no_records"] = "No records";
        strings_.map["server.pdf.pdf_no_reports"] = "No reports";
        strings_.map["shared.reports_ovr"] = "Dashboard";
        g_clock = 1706694310;
        Reports_SetClock(&TestClock);
        ASSERT_TRUE(PDFDashboardManager::ClassInit());
        job_ = static_cast<PDFDashboardManagerImpl*>(PDFDashboardManager::getInstance());
        ASSERT_NE(job_, nullptr);
        job_->user = "ann";
        job_->role = "analyst";
        job_->database = "default";
        job_->title = job_->fileLabel = "Weekly dashboard";
    }
    void TearDown() override {
        if (job_) job_->freeInstance();
        PDFDashboardManager::ClassFini();
        Reports_SetClock(nullptr);
        PdfReportTest::TearDown();
    }

    // An item over a report of `rows` hosts ("<prefix>-NN", requests
    // falling from 1000), added to the export.
    PDFDashboardItem* Add(const std::string& title, int rows, int column, int position, bool chart, bool table,
                          const std::string& prefix = "host") {
        auto fake = std::make_unique<FakeReport>();
        ReportData* r = &fake->data;
        r->startTime = 1706659200;
        r->endTime = 1706745599;
        EXPECT_EQ(fake->Setup(db_.get()), 0);
        for (int i = 0; i < rows; ++i) {
            char host[32], count[32];
            snprintf(host, sizeof host, "%s-%02d", prefix.c_str(), i);
            snprintf(count, sizeof count, "%d", 1000 - i);
            const char* texts[] = {host, count};
            EXPECT_EQ(fake->output->RowOut(2, texts, nullptr, 0, 1), 0);
        }
        auto* item = new PDFDashboardItem(r);
        item->setExportTitle(title);
        item->setExportSubtitle("Requests ${dateRange}");
        item->columnIndex = column;
        item->positionIndex = position;
        item->showChart = chart;
        item->showTable = table;
        item->rowLimit = std::max(rows, 1);
        // Without a task engine the report cannot be queued: it ends
        // finished, which is what the layout waits for.
        {
            JournalCapture quiet;
            EXPECT_EQ(job_->addTask("InitReportGeneration", nullptr, item), kDashboardQueueFailed);
        }
        EXPECT_EQ(ReportStateOf(r), RS_FINISHED);
        r->firstLevelRows = rows;
        reports_.push_back(std::move(fake));
        return item;
    }

    // Runs the export's task once; its status after.
    DashboardExportStatus Run() {
        VMTTask task{};
        task.data = job_;
        EXPECT_EQ(PDFDashboardManager::staticPhasedFunc(&task), PR_DONE);
        return job_->status();
    }
    // The page texts of the written file, one string per page.
    std::vector<std::string> Pages() {
        std::vector<std::string> pages;
        std::string text = Shell("pdftotext -layout '" + job_->path + "' - 2>&1");
        for (size_t at = 0;;) {
            const size_t end = text.find('\f', at);
            if (end == std::string::npos) break;
            pages.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return pages;
    }
    static size_t At(const std::string& text, const std::string& what) { return text.find(what); }

    PDFDashboardManagerImpl* job_ = nullptr;
    std::vector<std::unique_ptr<FakeReport>> reports_;
};

TEST_F(DashboardTest, IdsCountWithinTheSecondAndStartAgainInTheNext) {
    const std::string first = job_->getId();
    PDFDashboardManager* second = PDFDashboardManager::getInstance();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first, "ovr_1706694310_0");
    EXPECT_EQ(second->getId(), "ovr_1706694310_1");
    ++g_clock;
    PDFDashboardManager* third = PDFDashboardManager::getInstance();
    EXPECT_EQ(third->getId(), "ovr_1706694311_0");
    // Found by id for its own user only.
    third->user = "ann";
    EXPECT_EQ(PDFDashboardManager::findInstance(third->getId(), "ann"), third);
    EXPECT_EQ(PDFDashboardManager::findInstance(third->getId(), "bob"), nullptr);
    EXPECT_FALSE(PDFDashboardManager::pollInstance(third->getId(), "bob").found);
    second->freeInstance();
    third->freeInstance();
    EXPECT_EQ(PDFDashboardManager::instanceCount(), 1u);
}

TEST_F(DashboardTest, ColumnCountAndWidths) {
    EXPECT_EQ(job_->setColumnCount(3), PDF_OK);
    EXPECT_EQ(job_->getColumnWidths(), (std::vector<uint64_t>{1, 1, 1}));
    for (int index : {3, -1}) EXPECT_EQ(job_->setColumnWidth(index, 9), kDashboardColumnOutOfRange) << index;
    EXPECT_EQ(job_->setColumnWidth(2, 2), PDF_OK);
    EXPECT_EQ(job_->setColumnCount(2), PDF_OK);
    EXPECT_EQ(job_->setColumnWidth(2, 5), kDashboardColumnOutOfRange);
    EXPECT_EQ(job_->setColumnCount(4), PDF_OK);
    EXPECT_EQ(job_->getColumnWidths(), (std::vector<uint64_t>{1, 1, 2, 1}));
    // Counts outside 1..12 are brought into range.
    EXPECT_EQ(job_->setColumnCount(0), PDF_OK);
    EXPECT_EQ(job_->getColumnCount(), 1);
    EXPECT_EQ(job_->setColumnCount(1000), PDF_OK);
    EXPECT_EQ(job_->getColumnCount(), kDashboardMaxColumns);

    // Points on a 732-point body: 1, 1, 2 gives 181, 181, 362 at x 0, 185,
    // 370; widths that add up to nothing share the body.
    PDFBuilder builder(data_.file("widths.pdf").c_str(), "ann", kPdfLandscape);
    ASSERT_EQ(builder.buildHeader(), PDF_OK);
    ASSERT_EQ(builder.buildFooter(), PDF_OK);
    ASSERT_EQ(builder.buildBodyLayout(), PDF_OK);
    ASSERT_EQ(builder.getBodyLayout()->getWidth(), 732u);
    std::vector<uint64_t> widths;
    job_->setColumnCount(3);
    for (int i = 0; i < 3; ++i) job_->setColumnWidth(i, i == 2 ? 2 : 1);
    job_->computeColumnWidths(&builder, &widths);
    EXPECT_EQ(widths, (std::vector<uint64_t>{181, 181, 362}));
    EXPECT_EQ(DashboardColumnX(widths, 1), 185u);
    EXPECT_EQ(DashboardColumnX(widths, 2), 370u);
    for (int i = 0; i < 3; ++i) job_->setColumnWidth(i, 0);
    job_->computeColumnWidths(&builder, &widths);
    EXPECT_EQ(widths, (std::vector<uint64_t>{241, 241, 241}));
}

TEST_F(DashboardTest, ItemsGoInPositionOrderAndTheFileIsArchived) {
    job_->setColumnCount(2);
    Add("Second pane", 3, 0, 5, false, true, "b");
    Add("First pane", 3, 0, 2, false, true, "a");
    Add("Tie one", 2, 1, 1, false, true, "c");
    Add("Tie two", 2, 1, 1, false, true, "d");
    const DashboardExportStatus status = Run();
    ASSERT_TRUE(status.finished);
    EXPECT_FALSE(status.cancelled);
    EXPECT_EQ(status.percentDone, 100);
    EXPECT_TRUE(QpdfClean(job_->path));
    EXPECT_NE(PdfInfo(job_->path).find("792 x 612"), std::string::npos);
    // Recorded in the archive under its guid, named after the title.
    ASSERT_FALSE(status.guid.empty());
    CfgNode* record = roots_.Settings().Settings()->FindChildPath({"archives", "guids", status.guid});
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->FindChild("location")->Value(), job_->path);
    EXPECT_EQ(fs::path(job_->path).filename().string().rfind("Weekly dashboard_", 0), 0u) << job_->path;
    const std::vector<std::string> pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    const std::string& page = pages[0];
    EXPECT_LT(At(page, "First pane"), At(page, "Second pane"));
    EXPECT_LT(At(page, "a-02"), At(page, "Second pane"));
    EXPECT_LT(At(page, "Tie one"), At(page, "Tie two"));
    EXPECT_NE(At(page, "Requests (1/31/24 - 1/31/24)"), std::string::npos) << page;
}

// An export without a title is named after the shipped English text of
// its language key, never after the key itself.
TEST_F(DashboardTest, AnUntitledExportIsNamedByTheShippedText) {
    const std::string shipped = ReadFile(std::string(MG_SOURCE_DIR) + "/data/settings_default/language/en/shared.cfg");
    std::smatch text;
    ASSERT_TRUE(std::regex_search(shipped, text, std::regex("\n  reports_ovr = \"([^\"]+)\"\n")));
    strings_.map["shared.reports_ovr"] = text[1];
    job_->fileLabel.clear();
    Add("Only pane", 3, 0, 0, false, true);
    ASSERT_TRUE(Run().finished);
    EXPECT_EQ(fs::path(job_->path).filename().string().rfind(text[1].str() + "_", 0), 0u) << job_->path;
}

// A long table at the top of its empty column keeps what fits and goes on
// at the top of the same column on the next page, with its frame and
// subtitle again; a table under a chart that does not fit there starts
// whole on the next page; an item whose chart gets no rows is a table.
TEST_F(DashboardTest, TablesContinueAcrossColumnsAndPages) {
    job_->setColumnCount(3);
    Add("Long list", 80, 0, 0, false, true, "long");
    Add("Other list", 60, 1, 0, false, true, "other");
    Add("Chart and list", 40, 2, 0, true, true, "charted");
    Add("Empty chart", 0, 2, 1, true, false, "none");
    const DashboardExportStatus status = Run();
    ASSERT_TRUE(status.finished && !status.cancelled);
    EXPECT_TRUE(QpdfClean(job_->path));
    const std::vector<std::string> pages = Pages();
    ASSERT_GE(pages.size(), 2u);
    std::string all;
    for (const std::string& page : pages) all += page;
    for (const char* prefix : {"long", "other", "charted"}) {
        const int rows = strcmp(prefix, "long") == 0 ? 80 : strcmp(prefix, "other") == 0 ? 60 : 40;
        size_t last = 0;
        for (int i = 0; i < rows; ++i) {
            char host[32];
            snprintf(host, sizeof host, "%s-%02d ", prefix, i);
            EXPECT_EQ(CountOf(all, host), 1) << host;
            const size_t at = all.find(host);
            EXPECT_GE(at, last) << host;
            last = at;
        }
    }
    // Page 1: the long list's start under its frame; the chart's table
    // waits for the next page whole.
    EXPECT_NE(At(pages[0], "long-00"), std::string::npos);
    EXPECT_EQ(At(pages[0], "charted-00 "), std::string::npos) << pages[0];
    EXPECT_NE(At(pages[1], "charted-00 "), std::string::npos) << pages[1];
    // Continued: title and subtitle again, over the rows still to come.
    EXPECT_NE(At(pages[1], "Long list"), std::string::npos);
    EXPECT_NE(At(pages[1], "Requests (1/31/24"), std::string::npos);
    EXPECT_EQ(At(pages[1], "long-00 "), std::string::npos);
    EXPECT_NE(At(all, "No records"), std::string::npos);
}

TEST_F(DashboardTest, CancelledExportsEndWithoutAFile) {
    Add("Pane", 3, 0, 0, false, true);
    PDFBuilder builder(data_.file("cancelled.pdf").c_str(), "ann", kPdfLandscape);
    ASSERT_EQ(builder.buildHeader(), PDF_OK);
    ASSERT_EQ(builder.buildFooter(), PDF_OK);
    ASSERT_EQ(builder.buildBodyLayout(), PDF_OK);
    job_->cancel();
    {
        JournalCapture journal;
        EXPECT_EQ(job_->buildPdfColumns(&builder), -1);
        const auto messages = journal.Messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), "PDF generation cancelled."), messages.end());
    }
    // Through the task: it ends at once, failed, and no file stays.
    const DashboardExportStatus status = Run();
    EXPECT_TRUE(status.finished);
    EXPECT_TRUE(status.cancelled);
    EXPECT_EQ(status.percentDone, 100);
    EXPECT_TRUE(status.guid.empty());
}

TEST_F(DashboardTest, AnEmptyDashboardIsOnePageWithTheNotice) {
    const DashboardExportStatus status = Run();
    ASSERT_TRUE(status.finished && !status.cancelled);
    EXPECT_TRUE(QpdfClean(job_->path));
    const std::vector<std::string> pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(At(pages[0], "No reports"), std::string::npos) << pages[0];
    // Polled by its user, the end is reported once and the export freed.
    const std::string id = job_->getId();
    const DashboardExportStatus polled = PDFDashboardManager::pollInstance(id, "ann");
    job_ = nullptr;
    EXPECT_TRUE(polled.found && polled.finished);
    EXPECT_EQ(polled.guid, status.guid);
    EXPECT_FALSE(PDFDashboardManager::pollInstance(id, "ann").found);
}

TEST_F(DashboardTest, EndsNobodyCollectsExpire) {
    Run();
    const std::string id = job_->getId();
    g_clock += kDashboardExportExpiry;
    PDFDashboardManager* fresh = PDFDashboardManager::getInstance();
    EXPECT_EQ(PDFDashboardManager::instanceCount(), 2u);  // not yet past the bound
    fresh->freeInstance();
    ++g_clock;
    fresh = PDFDashboardManager::getInstance();
    EXPECT_EQ(PDFDashboardManager::instanceCount(), 1u);
    EXPECT_FALSE(PDFDashboardManager::pollInstance(id, "ann").found);
    job_ = static_cast<PDFDashboardManagerImpl*>(fresh);
}

// Inputs that would add pages while panes stay pending: each export ends,
// placed cut where a pane is larger than a whole column, or failed when a
// page would take nothing.
TEST_F(DashboardTest, OversizedInputsEndTheExport) {
    job_->setColumnCount(2);
    // Columns outside the dashboard's go to the nearest.
    Add("Far right", 3, 7, 0, false, true, "right");
    Add("Far left", 3, -3, 0, false, true, "left");
    // A subtitle taller than the page.
    PDFDashboardItem* tall = Add("Tall", 3, 0, 1, false, true, "tall");
    std::string words;
    for (int i = 0; i < 3000; ++i) words += "word ";
    tall->setExportSubtitle(words);
    const DashboardExportStatus status = Run();
    ASSERT_TRUE(status.finished);
    EXPECT_FALSE(status.cancelled);
    // The tall pane waits for an empty column, on the next page.
    const std::vector<std::string> pages = Pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_NE(At(pages[0], "right-02"), std::string::npos);
    EXPECT_NE(At(pages[0], "left-02"), std::string::npos);
    EXPECT_NE(At(pages[1], "Tall"), std::string::npos);
}

TEST_F(DashboardTest, APageThatTakesNothingFailsTheExport) {
    // A subtitle that leaves too little room under it in an empty column
    // for the table's header: no later page would give it more. The export
    // fails, and leaves no file and no archive entry.
    std::string subtitle;
    for (int i = 0; i < 1800; ++i) subtitle += "word ";
    Add("Squeezed", 5, 0, 0, false, true)->setExportSubtitle(subtitle);
    JournalCapture journal;
    const DashboardExportStatus status = Run();
    ASSERT_TRUE(status.finished);
    EXPECT_TRUE(status.cancelled);
    EXPECT_FALSE(fs::exists(job_->path));
    EXPECT_TRUE(status.guid.empty());
    EXPECT_EQ(roots_.Settings().Settings()->FindChild("archives"), nullptr);
    bool named = false;
    for (const std::string& m : journal.Messages()) named |= m.find("fit no page") != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(journal.Messages());
}

TEST(DashboardFileName, LongNamesAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xc3\xa9";  // 400 bytes of two-byte characters
    const std::string fitted = FitFileName(name, ".pdf", kDashboardFileNameMax);
    EXPECT_LE(fitted.size(), kDashboardFileNameMax);
    EXPECT_EQ(fitted.size(), 254u);  // 125 characters and ".pdf"
    EXPECT_EQ(fitted.substr(fitted.size() - 4), ".pdf");
    EXPECT_EQ(FitFileName("short", ".pdf", kDashboardFileNameMax), "short.pdf");
}

}  // namespace
