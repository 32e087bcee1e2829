// The chart layout: entries, levels and their limits, where finalize
// places chart and legend, the legend's columns, rows, rule, swatches and
// shortened labels, and the inputs it refuses with a code instead of
// crashing (unknown kind, missing level, panes too small for a legend).
#include "pdf/mg_pdf_chart_layout.h"

#include <cmath>

#include "pdf/chart_test_support.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_graph_layout.h"
#include "pdf/mg_pdf_result.h"
#include "support/journal_capture.h"

namespace {

// True when `text` is whole UTF-8: every lead byte followed by all its
// continuation bytes.
bool IsWholeUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::vector<TestLevel> Levels(size_t count, size_t values) {
    std::vector<TestLevel> levels;
    for (size_t i = 0; i < count; ++i)
        levels.push_back({"level", 0.1 * static_cast<double>(i), 0.5, 0.5, std::vector<double>(values, 1.0 + i), 1});
    return levels;
}

using PDFChartLayoutTest = ChartTest;

TEST_F(PDFChartLayoutTest, EntriesStopAtTheLimitAndValuesBeyondItAreDropped) {
    PDFChartLayout chart(doc_.get(), CK_COLUMN, 400, 200);
    EXPECT_TRUE(chart.isValid());
    for (int i = 0; i < kChartDefaultMaxEntries; ++i) ASSERT_EQ(chart.addChartEntry("e", 0, 0, 0), PDF_OK);
    EXPECT_EQ(chart.addChartEntry("26th", 0, 0, 0), PDF_CHART_FULL);
    chart.maxEntries = 26;
    EXPECT_EQ(chart.addChartEntry("26th", 0, 0, 0), PDF_OK);
    EXPECT_EQ(chart.getEntries().size(), 26u);

    chart.maxEntries = 2;
    ASSERT_EQ(chart.addChartLevel("L", 0, 0, 0), PDF_OK);
    for (double v : {1.0, 2.0, 50.0}) EXPECT_EQ(chart.addLevelValue(0, v), PDF_OK);
    EXPECT_EQ(chart.getLevels()[0]->values, (std::vector<double>{1, 2}));
    EXPECT_EQ(chart.getMaxValue(), 2);
}

// A level index with no level is a code, not an exception that would end
// the server; values that are not numbers are drawn as 0.
TEST_F(PDFChartLayoutTest, BadLevelsAndValuesGiveCodes) {
    JournalCapture journal;
    PDFChartLayout chart(doc_.get(), CK_LINE, 400, 200);
    EXPECT_EQ(chart.addLevelValue(0, 1), kChartNoSuchLevel);
    EXPECT_EQ(chart.setLevelTotal(0, 1), kChartNoSuchLevel);
    ASSERT_EQ(chart.addChartLevel("L", 0, 0, 0), PDF_OK);
    EXPECT_EQ(chart.addLevelValue(1, 1), kChartNoSuchLevel);
    EXPECT_EQ(chart.setLevelTotal(static_cast<size_t>(-1), 1), kChartNoSuchLevel);
    EXPECT_EQ(chart.addLevelValue(0, std::nan("")), PDF_OK);
    EXPECT_EQ(chart.addLevelValue(0, HUGE_VAL), PDF_OK);
    EXPECT_EQ(chart.getLevels()[0]->values, (std::vector<double>{0, 0}));
    EXPECT_EQ(chart.getMaxValue(), 0);
}

TEST_F(PDFChartLayoutTest, AnUnknownKindHasNoChartAndFinalizeFails) {
    JournalCapture journal;
    PDFChartLayout chart(doc_.get(), 8, 400, 200);
    EXPECT_EQ(journal.Count("Unable to construct PDFChartPane instance"), 1);
    EXPECT_EQ(chart.getChartPane(), nullptr);
    ASSERT_EQ(chart.addChartEntry("a", 0, 0, 0), PDF_OK);
    ASSERT_EQ(chart.addChartLevel("L", 0, 0, 0), PDF_OK);
    ASSERT_EQ(chart.addLevelValue(0, 1), PDF_OK);
    EXPECT_EQ(chart.finalize(), PDF_NO_MEMORY);
    EXPECT_EQ(chart.getPaneCount(), 0u);
    EXPECT_FALSE(chart.setCategoryAxisTitle("x"));
    chart.setShowCategoryLabels(false);
    PDFChartLayout negative(doc_.get(), -1, 400, 200);
    EXPECT_EQ(negative.finalize(), PDF_NO_MEMORY);
}

TEST_F(PDFChartLayoutTest, NothingIsPlacedWithoutEntriesOrLevels) {
    Make(CK_PIE, 400, 200, {"a"}, {});
    EXPECT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_EQ(chart_->getPaneCount(), 0u);
    Make(CK_COLUMN, 400, 200, {}, {{"L", 0, 0, 0, {1}, 1}});
    EXPECT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_EQ(chart_->getPaneCount(), 0u);
}

// One level of a grid kind has no legend; two get one listing the levels,
// under the chart. The stacked kinds always have one.
TEST_F(PDFChartLayoutTest, GridKindsShowALegendForSeveralLevels) {
    for (int kind : {CK_COLUMN, CK_LINE, CK_AREA, CK_SCATTER, CK_BAR}) {
        SCOPED_TRACE(kind);
        Make(kind, 400, 200, {"a", "b"}, Levels(1, 2));
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        EXPECT_EQ(chart_->getLegendPane(), nullptr);
        EXPECT_EQ(chart_->getPaneCount(), 1u);
        EXPECT_EQ(chart_->getWidth(), 400u);

        std::vector<TestLevel> two = Levels(2, 2);
        two[0].label = "First level";
        two[1].label = "Second level";
        Make(kind, 400, 200, {"a", "b"}, two);
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        ASSERT_NE(chart_->getLegendPane(), nullptr);
        EXPECT_FALSE(chart_->isLegendAtRight());
        EXPECT_EQ(ShownTexts(chart_->getLegendPane()), (std::vector<std::string>{"First level", "Second level"}));
        const PDFPaneAndLayoutCoords* chart = chart_->findPane(chart_->getChartPane());
        ASSERT_NE(chart, nullptr);
        // The chart stands above its legend, which would otherwise cover
        // the axis title and the category labels.
        EXPECT_EQ(chart->y, chart_->getLegendPane()->getHeight() + 4);
        EXPECT_EQ(chart_->getHeight(), chart->y + chart_->getChartPane()->getHeight());
    }
    Make(CK_STACKED_COLUMN, 400, 200, {"a", "b"}, Levels(1, 2));
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_NE(chart_->getLegendPane(), nullptr);
}

// Seven items in a 400-point layout: three columns of 120 from x = 20,
// three rows filled column by column, the rule one pitch plus 4 points
// above the first row's cursor line, across the middle 76% of the width.
TEST_F(PDFChartLayoutTest, ABottomLegendFillsCentredColumnsTopToBottom) {
    Make(CK_COLUMN, 400, 250, {"a", "b"}, Levels(7, 2));
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    PDFContentPane* legend = chart_->getLegendPane();
    ASSERT_NE(legend, nullptr);
    EXPECT_EQ(legend->getWidth(), 400u);
    const double pitch = legend->getLineHeight(kLegendFontSize) + 4;
    const double top = 3 * pitch;
    const std::vector<ContentOp> swatches = OpsNamed(legend, "re");
    ASSERT_EQ(swatches.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(swatches[i].args[0], 20 + 120.0 * static_cast<double>(i / 3));
        EXPECT_NEAR(swatches[i].args[1], top - pitch * static_cast<double>(i % 3) + 1, 0.001);
        EXPECT_NEAR(swatches[i].args[2], pitch - 4, 0.001);
    }
    const std::vector<ContentOp> moves = OpsNamed(legend, "m");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NEAR(moves[0].args[0], 48, 0.001);
    EXPECT_NEAR(moves[0].args[1], top + pitch + 4, 0.001);
    const std::vector<ContentOp> labels = OpsNamed(legend, "Td");
    ASSERT_EQ(labels.size(), 7u);
    EXPECT_DOUBLE_EQ(labels[4].args[0], 150);
    // The legend draws in its own font, a new instance of the default one.
    const std::vector<ContentOp> fonts = OpsNamed(legend, "Tf");
    ASSERT_FALSE(fonts.empty());
    EXPECT_NE(fonts[0].text, "/F1");
    PDFFont* legendFont = legend->getCurrentFont();
    EXPECT_EQ(legendFont->getStemV(), kLegendFontStemV);
    PDFFont* documentFont = nullptr;
    ASSERT_EQ(doc_->getDefaultFont(true, &documentFont), PDF_OK);
    EXPECT_NE(legendFont, documentFont);
    EXPECT_NE(documentFont->getStemV(), kLegendFontStemV);
}

// A pie in a wide layout has its legend beside it, the pair centred in the
// width and the items centred on the pie's height.
TEST_F(PDFChartLayoutTest, APieHasItsLegendBesideIt) {
    Make(CK_PIE, 540, 150, {"a", "b", "c", "d", "e"}, {{"L", 0, 0, 0, {1, 2, 3, 4, 5}, 15}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    ASSERT_TRUE(chart_->isLegendAtRight());
    PDFContentPane* pie = chart_->getChartPane();
    PDFContentPane* legend = chart_->getLegendPane();
    EXPECT_EQ(pie->getWidth(), 150u);
    EXPECT_EQ(legend->getWidth(), 120u);
    const uint64_t x = (540 - 270) / 2;
    EXPECT_EQ(chart_->findPane(pie)->x, x);
    EXPECT_EQ(chart_->findPane(legend)->x, x + 150 + 4);
    EXPECT_EQ(chart_->getWidth(), 540u);  // given back after placing
    const double pitch = legend->getLineHeight(kLegendFontSize) + 4;
    const uint64_t rows = static_cast<uint64_t>(150 / pitch);
    const double start = static_cast<double>(rows) * pitch - (150 - 5 * pitch) / 2;
    const std::vector<ContentOp> swatches = OpsNamed(legend, "re");
    ASSERT_EQ(swatches.size(), 5u);
    EXPECT_DOUBLE_EQ(swatches[0].args[0], 0);  // one column, not centred
    EXPECT_NEAR(swatches[0].args[1], start + 1, 0.001);
    EXPECT_NEAR(swatches[4].args[1], start - 4 * pitch + 1, 0.001);
}

// A label wider than 100 points at size 7 ends with the localised suffix
// and fits; cuts never split a UTF-8 character.
TEST_F(PDFChartLayoutTest, LongLabelsAreShortenedWholeCharactersAtATime) {
    const std::string wide = "A legend label much wider than one hundred points";
    std::vector<TestLevel> levels = Levels(2, 2);
    levels[0].label = wide.c_str();
    Make(CK_LINE, 400, 250, {"a", "b"}, levels);
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    const std::vector<std::string> texts = ShownTexts(chart_->getLegendPane());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].substr(texts[0].size() - 3), kTestTruncSuffix);
    EXPECT_EQ(wide.compare(0, texts[0].size() - 3, texts[0], 0, texts[0].size() - 3), 0);
    EXPECT_LE(chart_->getLegendPane()->getStringWidth(texts[0].c_str(), kLegendFontSize, 0), 100);
    EXPECT_EQ(texts[1], "level");

    std::string accents;
    for (int i = 0; i < 40; ++i) accents += i % 2 ? "a\xC3\xA9" : "m\xE2\x82\xAC";
    Make(CK_COLUMN, 300, 250, std::vector<std::string>(12, accents), Levels(1, 12));
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    const auto* graph = static_cast<PDFGraphChartLayout*>(chart_->getChartPane());
    for (const std::string& label : graph->getCategoryLabels()) {
        EXPECT_TRUE(IsWholeUtf8(label)) << label;
        EXPECT_LT(label.size(), accents.size());
    }
}

// A chart pane lower than one legend row used to divide by a row count of
// 0: its legend now goes under the chart. A legend that has no room for
// one 120-point column fails with -205.
TEST_F(PDFChartLayoutTest, PanesTooSmallForALegendGiveCodes) {
    Make(CK_PIE, 400, 8, {"a", "b"}, {{"L", 0, 0, 0, {1, 1}, 2}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_FALSE(chart_->isLegendAtRight());
    EXPECT_EQ(chart_->findPane(chart_->getChartPane())->y, chart_->getLegendPane()->getHeight() + 4);
    EXPECT_EQ(OpsNamed(chart_->getLegendPane(), "re").size(), 2u);

    Make(CK_PIE, 400, 0, {"a", "b"}, {{"L", 0, 0, 0, {1, 1}, 2}});
    EXPECT_EQ(chart_->finalize(), PDF_OK);

    JournalCapture journal;
    Make(CK_PIE, 100, 150, {"a", "b"}, {{"L", 0, 0, 0, {1, 1}, 2}});
    EXPECT_EQ(chart_->finalize(), PDF_OUT_OF_BOUNDS);
}

// The chart's resources are those of the chart pane and the legend: the
// plot's transparency state and the legend's font.
TEST_F(PDFChartLayoutTest, AFinalizedChartRendersOnAPageWithItsResources) {
    Make(CK_COLUMN, 500, 250, {"a", "b"}, Levels(2, 2));
    ASSERT_TRUE(chart_->setValueAxisTitle("Requests"));
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    PDFFixedPaneLayout page(doc_->getPageWidth(), doc_->getPageHeight());
    ASSERT_EQ(page.addPane(chart_.get(), 50, 300, chart_->getWidth(), chart_->getHeight()), PDF_OK);
    doc_->setContentPane(&page);
    ASSERT_EQ(doc_->finalize(), PDF_OK);
    const std::string pdf = ReadFile(path_);
    EXPECT_NE(pdf.find("/ExtGState<</egs1 "), std::string::npos);
    EXPECT_NE(pdf.find("/F2 "), std::string::npos);
    EXPECT_NE(pdf.find("/StemV 50 "), std::string::npos);
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
}

}  // namespace
