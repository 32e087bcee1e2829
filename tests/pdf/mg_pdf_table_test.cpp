// Tables with the shipped Helvetica metrics and line-break characters:
// column widths, the header measurement (widening, band splits, names that
// can never fit), rows that do not fit, missing cells, row shading across
// pages, and the used height.
#include "pdf/mg_pdf_table.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_stream.h"
#include "pdf/pdf_test_support.h"
#include "reports/report_text_support.h"
#include "support/journal_capture.h"
#include "support/wait_for.h"

namespace {

constexpr char kShade[] = "0.949 0.961 0.976 rg\n";
// A word of no line-break character, far wider than any column below.
constexpr char kLongWord[] = "Supercalifragilisticexpialidociously";

struct ColumnSpec {
    const char* name;
    int relativeWidth;
    int band;
};

class PDFTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        strings_.map = {{"server.pdf.pdf_line_break_chars", " -/"}};
        SetLanguageStore(&strings_);
        path_ = data_.file("table.pdf");
        doc_.reset(PDFReport::create(path_.c_str(), "ann", data_.afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1));
        ASSERT_TRUE(doc_);
    }
    void TearDown() override { SetLanguageStore(nullptr); }

    std::unique_ptr<PDFTable> Table(uint64_t width, uint64_t height, const std::vector<ColumnSpec>& columns) {
        auto table = std::make_unique<PDFTable>(doc_.get(), width, height);
        EXPECT_TRUE(table->isValid());
        for (const ColumnSpec& c : columns) EXPECT_EQ(table->addColumn(c.name, c.relativeWidth, 0, c.band), PDF_OK);
        return table;
    }
    static std::vector<double> Widths(const PDFTable& table) {
        std::vector<double> widths;
        for (const PDFTableColumn* column : table.getColumns()) widths.push_back(column->m_dWidth);
        return widths;
    }
    static std::string Content(PDFTable& table) {
        return std::string(table.getContent()->getBuffer(), table.getContent()->getLength());
    }
    static int Count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // Runs `work` in a child process: its result, or -1 when it has not
    // ended within the deadline (a measurement that never ends).
    static int InChild(const std::function<int()>& work) {
        pid_t pid = fork();
        if (pid == 0) _exit(-work() & 0xFF);
        const int status = WaitForExit(pid, 10000);
        return status < 0 ? -1 : -status;
    }

    MapLanguageStore strings_;
    PdfDataDir data_;
    std::string path_;
    std::unique_ptr<PDFReport> doc_;
};

TEST_F(PDFTableTest, ColumnWidthsShareTheTableWidth) {
    struct Case {
        const char* what;
        uint64_t width;
        std::vector<ColumnSpec> columns;
        std::vector<double> widths;
    } cases[] = {
        {"1, 1, 2 in one band", 400, {{"a", 1, 0}, {"b", 1, 0}, {"c", 2, 0}}, {100, 100, 200}},
        {"100, 100, 200 in one band", 400, {{"a", 100, 0}, {"b", 100, 0}, {"c", 200, 0}}, {100, 100, 200}},
        {"halves round away from zero", 5, {{"a", 1, 0}, {"b", 1, 0}}, {3, 3}},
        {"all 0: equal shares", 400, {{"a", 0, 0}, {"b", 0, 0}}, {200, 200}},
        {"a negative share counts as 0", 400, {{"a", -3, 0}, {"b", 1, 0}}, {0, 400}},
        // The leading column and the widest band share the width; band 1
        // fills what the leading column leaves.
        {"leading and two bands", 300, {{"l", 1, -1}, {"a", 1, 0}, {"b", 1, 0}, {"c", 1, 1}}, {100, 100, 100, 200}},
        {"another band of 0 shares equally", 300, {{"l", 1, -1}, {"a", 1, 0}, {"b", 1, 0}, {"c", 0, 1}, {"d", 0, 1}},
         {100, 100, 100, 100, 100}},
    };
    for (const Case& c : cases) {
        auto table = Table(c.width, 200, c.columns);
        ASSERT_EQ(table->computeColumnWidths(), PDF_OK) << c.what;
        EXPECT_EQ(Widths(*table), c.widths) << c.what;
    }
    // Three leading columns rounded up take more than a table 5 wide.
    auto narrow = Table(5, 200, {{"a", 1, -1}, {"b", 1, -1}, {"c", 1, -1}});
    JournalCapture journal;
    EXPECT_EQ(narrow->computeColumnWidths(), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(narrow->flushRows(), PDF_OUT_OF_BOUNDS);
}

TEST_F(PDFTableTest, TheHeaderEndsEveryBandAtTheRightEdgeAndFramesOnlyLeadingColumns) {
    auto table = Table(400, 200, {{"a", 1, 0}, {"b", 1, 0}, {"c", 2, 0}});
    ASSERT_EQ(table->flushRows(), PDF_OK);
    EXPECT_EQ(Widths(*table), (std::vector<double>{100, 100, 200}));
    EXPECT_TRUE(table->isHeaderMeasured());
    // One line of 8 points: lh8 (7.416) + 12.
    EXPECT_NEAR(table->getHeaderHeight(), 19.416, 1e-9);
    EXPECT_NEAR(table->getCursor(), 200 - 19.416, 1e-9);

    // Only leading columns: band 0 stays, empty, and the header's top line
    // still runs across the whole table.
    auto leading = Table(300, 200, {{"a", 1, -1}, {"b", 1, -1}});
    ASSERT_EQ(leading->flushRows(), PDF_OK);
    ASSERT_EQ(leading->getBands().size(), 1u);
    EXPECT_TRUE(leading->getBands()[0].empty());
    EXPECT_NE(Content(*leading).find("0.000 200.000 m 300.000 200.000 l"), std::string::npos) << Content(*leading);
}

TEST_F(PDFTableTest, ANameThatKeepsFailingSplitsItsBand) {
    // Four names of 13 to 15 characters in a 200-point band: a quarter
    // (room 42) fits none of them, so widening one squeezes the next until
    // the band splits in two bands of two, where every name fits.
    auto table = Table(200, 300,
                       {{"Abcdefghijklmn", 1, 0}, {"Opqrstuvwxyzab", 1, 0}, {"Cdefghijklmnop", 1, 0},
                        {"Qrstuvwxyzabcd", 1, 0}});
    ASSERT_EQ(table->flushRows(), PDF_OK);
    ASSERT_EQ(table->getBands().size(), 2u);
    EXPECT_EQ(table->getBands()[0].size(), 2u);
    EXPECT_EQ(table->getBands()[1].size(), 2u);
    EXPECT_TRUE(table->isHeaderMeasured());
    for (const PDFTableColumn* column : table->getColumns()) {
        bool broke = true;
        table->setCurrentFont(table->getCurrentFont());
        table->computeTextLines(column->m_pszName, kTableHeaderFontSize,
                                static_cast<uint64_t>(column->m_dWidth - 2 * kTableCellInset), &broke, nullptr,
                                nullptr);
        EXPECT_FALSE(broke) << column->m_pszName << " in " << column->m_dWidth;
        EXPECT_FALSE(column->m_bBreakAccepted);
    }
}

TEST_F(PDFTableTest, ANameWiderThanTheTableEndsTheMeasurementWithABreakInTheWord) {
    struct Case {
        const char* what;
        std::vector<ColumnSpec> columns;
    } cases[] = {
        {"alone in the table", {{kLongWord, 1, 0}}},
        {"beside another column, split into a band of its own", {{"Hits", 1, 0}, {kLongWord, 1, 0}}},
        {"in a later band beside a leading column", {{"Row", 1, -1}, {"a", 1, 0}, {kLongWord, 1, 1}}},
        {"a leading column beside a band", {{kLongWord, 1, -1}, {"a", 1, 0}}},
    };
    for (const Case& c : cases) {
        auto table = Table(100, 300, c.columns);
        // Two pages: a leading column is measured again on each.
        const int result = InChild([&] {
            JournalCapture journal;
            int r = table->flushRows();
            if (r == PDF_OK) r = table->clearContent();
            if (r == PDF_OK) r = table->flushRows();
            return r;
        });
        EXPECT_EQ(result, PDF_OK) << c.what << (result == -1 ? ": did not end" : "");
    }
}

TEST_F(PDFTableTest, ARowTallerThanThePageIsRefusedThenCutOnAFreshPage) {
    auto table = Table(200, 100, {{"Row", 1, 0}, {"Text", 3, 0}});
    ASSERT_EQ(table->flushRows(), PDF_OK);
    std::string text;
    for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
    const char* cells[] = {"one", text.c_str()};
    const std::string before = Content(*table);
    const double cursor = table->getCursor();
    EXPECT_EQ(table->renderRows(cells, 2), PDF_NO_ROOM);
    EXPECT_EQ(Content(*table), before);  // nothing drawn
    EXPECT_EQ(table->getCursor(), cursor);

    // The page protocol: a fresh page, the header again, the row shortened.
    ASSERT_EQ(table->clearContent(), PDF_OK);
    ASSERT_EQ(table->flushRows(), PDF_OK);
    table->setShortenToFit(true);
    EXPECT_EQ(table->renderRows(cells, 2), PDF_OK);
    table->setShortenToFit(false);
    const std::string page = Content(*table);
    EXPECT_NE(page.find("...) Tj"), std::string::npos) << page;
    EXPECT_EQ(page.find("word59"), std::string::npos);
    EXPECT_GE(table->getCursor(), 0);
    EXPECT_EQ(table->getRowCounter(), 2u);
}

TEST_F(PDFTableTest, ARowThatCannotFitAnEmptyPageIsAnErrorNotAnotherPage) {
    // The header leaves less than a line under it.
    auto table = Table(200, 24, {{"Row", 1, 0}});
    ASSERT_EQ(table->flushRows(), PDF_OK);
    const char* cells[] = {"one"};
    EXPECT_EQ(table->renderRows(cells, 1), PDF_NO_ROOM);
    table->setShortenToFit(true);
    JournalCapture journal;
    EXPECT_EQ(table->renderRows(cells, 1), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(journal.Count("PDFTable::renderRows: The row does not fit an empty page of 5 points."), 1);
    // A header taller than the pane answers -206 for the caller to judge.
    auto flat = Table(200, 10, {{"Row", 1, 0}});
    EXPECT_EQ(flat->flushRows(), PDF_NO_ROOM);
}

TEST_F(PDFTableTest, MissingCellsAreEmptyAndExtraCellsIgnored) {
    auto table = Table(300, 200, {{"l", 1, -1}, {"a", 1, 0}, {"b", 1, 1}});
    ASSERT_EQ(table->flushRows(), PDF_OK);
    // Exactly one cell on the heap: a read past it is caught by the
    // address sanitizer.
    std::unique_ptr<const char*[]> one(new const char*[1]{"only"});
    EXPECT_EQ(table->renderRows(one.get(), 1), PDF_OK);
    const char* many[] = {"x", "y", "z", "beyond"};
    EXPECT_EQ(table->renderRows(many, 4), PDF_OK);
    const std::string content = Content(*table);
    EXPECT_NE(content.find("(only) Tj"), std::string::npos);
    EXPECT_EQ(content.find("beyond"), std::string::npos);
    EXPECT_EQ(table->renderRows(nullptr, 0), PDF_OK);
}

TEST_F(PDFTableTest, EvenRowsAreShadedAndTheCountRestartsOnEveryPage) {
    auto table = Table(200, 300, {{"Row", 1, 0}});
    const char* cells[] = {"r"};
    ASSERT_EQ(table->flushRows(), PDF_OK);
    const int header = Count(Content(*table), kShade);  // the header sets it once
    for (int row = 1; row <= 3; ++row) ASSERT_EQ(table->renderRows(cells, 1), PDF_OK);
    EXPECT_EQ(Count(Content(*table), kShade), header + 1);  // row 2 only
    EXPECT_EQ(table->getRowCounter(), 4u);

    ASSERT_EQ(table->clearContent(), PDF_OK);
    ASSERT_EQ(table->flushRows(), PDF_OK);
    EXPECT_EQ(table->getRowCounter(), 1u);
    ASSERT_EQ(table->renderRows(cells, 1), PDF_OK);
    EXPECT_EQ(Count(Content(*table), kShade), header);  // the first row of the page is plain
    ASSERT_EQ(table->renderRows(cells, 1), PDF_OK);
    EXPECT_EQ(Count(Content(*table), kShade), header + 1);
    // A message row counts as a row too.
    ASSERT_EQ(table->insertMessageRow("No data"), PDF_OK);
    ASSERT_EQ(table->insertMessageRow("No data"), PDF_OK);
    EXPECT_EQ(Count(Content(*table), kShade), header + 2);
}

TEST_F(PDFTableTest, TheSortMarkerPointsByDirectionAndNumbersAlignRight) {
    // The marker is centred 7 points in from the cell's right edge, at the
    // header's middle plus 1.5: (193, 180.584 + 22.416 / 2); its tip is
    // half its height (3) above or below.
    for (int direction : {0, 1}) {
        PDFTable table(doc_.get(), 200, 200);
        ASSERT_EQ(table.addColumn("Hits", 1, 1, 0), PDF_OK);
        table.setSort(0, direction);
        ASSERT_EQ(table.flushRows(), PDF_OK);
        const char* tip = direction == 0 ? "193.000 193.292 m\n195.500 190.292 l\n"
                                         : "193.000 190.292 m\n190.500 193.292 l\n";
        EXPECT_NE(Content(table).find(tip), std::string::npos) << direction << "\n" << Content(table);
        // "42" is 7.784 wide at 7 points: it ends 4 points from the right edge.
        const char* cells[] = {"42"};
        ASSERT_EQ(table.renderRows(cells, 1), PDF_OK);
        EXPECT_NE(Content(table).find(" Tf 188.216 "), std::string::npos) << Content(table);
    }
}

TEST_F(PDFTableTest, TheUsedHeightGrowsByEachRowRoundedUp) {
    auto table = Table(200, 300, {{"Row", 1, 0}, {"Text", 1, 0}});
    ASSERT_EQ(table->flushRows(), PDF_OK);
    const uint64_t header = table->getUsedHeight();
    EXPECT_EQ(header, 20u);  // 19.416 rounded up
    const char* oneLine[] = {"a", "b"};
    ASSERT_EQ(table->renderRows(oneLine, 2), PDF_OK);
    // One body line: lh7 (6.489) + 6.
    EXPECT_EQ(table->getUsedHeight(), 32u);  // 19.416 + 12.489 rounded up
    const char* threeLines[] = {"a", "one two three four five six seven eight nine ten eleven twelve"};
    ASSERT_EQ(table->renderRows(threeLines, 2), PDF_OK);
    const double cursor = table->getCursor();
    EXPECT_EQ(table->getUsedHeight(), static_cast<uint64_t>(std::ceil(300 - cursor)));
    EXPECT_GT(300 - cursor, 31.905 + 12.489 + 2 * 8.489 - 1e-9);
}

}  // namespace
