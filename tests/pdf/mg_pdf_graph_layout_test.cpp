// The axis grid of the graph kinds: the value-axis scale and its labels,
// margins and plot size, staggered category labels, the axis titles, and
// layouts too small for their margins.
#include "pdf/mg_pdf_graph_layout.h"

#include <algorithm>
#include <cmath>

#include "pdf/chart_test_support.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_result.h"
#include "support/journal_capture.h"

namespace {

class PDFGraphLayoutTest : public ChartTest {
protected:
    PDFGraphChartLayout* Graph() { return static_cast<PDFGraphChartLayout*>(chart_->getChartPane()); }
};

// A column chart whose largest value is M shows the scale of M: the
// labels of the five gridlines, the tick between them, and whether the
// top gridline stands one gap under the top (headroom).
TEST_F(PDFGraphLayoutTest, TheValueAxisScaleFollowsTheLargestValue) {
    struct Case {
        double max;
        double tick, top;
        bool headroom;
        std::vector<std::string> labels;
    } cases[] = {
        {0, 0.25, 1.125, true, {"0.00", "0.25", "0.50", "0.75", "1.00"}},  // all zero: as for 0.01
        {1, 0.25, 1, false, {"0.00", "0.25", "0.50", "0.75", "1.00"}},
        {3, 0.675, 3.0375, true, {"0.00", "0.68", "1.35", "2.03", "2.70"}},
        {10, 2.5, 10, false, {"0.00", "2.50", "5.00", "7.50", "10.00"}},
        {12, 2.75, 12.375, true, {"0.00", "2.75", "5.50", "8.25", "11.00"}},
        // A tick of exactly 4 already prints whole numbers.
        {17, 4, 18, true, {"0", "4", "8", "12", "16"}},
        {20, 4.5, 20.25, true, {"0", "4", "9", "13", "18"}},
        {100, 22.25, 100.125, true, {"0", "22", "44", "66", "89"}},  // a power of ten above 10 is not exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        Make(CK_COLUMN, 500, 250, {"a", "b"}, {{"L", 0, 0, 1, {c.max / 2, c.max}, c.max}});
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        const AxisScale& scale = Graph()->getScale();
        EXPECT_NEAR(scale.tick, c.tick, 1e-9);
        EXPECT_NEAR(scale.top, c.top, 1e-9);
        EXPECT_EQ(scale.headroom, c.headroom);
        std::vector<std::string> shown = ShownTexts(Graph());
        shown.resize(5);  // the value labels come first
        EXPECT_EQ(shown, c.labels);
        // The plot's full height stands for the largest value itself.
        EXPECT_DOUBLE_EQ(Graph()->getInnerPane()->getMaxValue(), c.max == 0 ? 0.01 : c.max);
    }
}

// The five value gridlines: quarters of the plot without headroom, ninths
// (two apart) with it; line 0 is the axis, drawn thicker.
TEST_F(PDFGraphLayoutTest, ValueGridlinesStandAtTheScalesSteps) {
    for (double max : {10.0, 20.0}) {
        SCOPED_TRACE(max);
        Make(CK_COLUMN, 500, 250, {"a"}, {{"L", 0, 0, 1, {max}, max}});
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        PDFGraphChartLayout* g = Graph();
        const double bottom = static_cast<double>(g->getBottomMargin());
        const double e = static_cast<double>(g->getInnerHeight());
        std::vector<double> ys;
        for (const ContentOp& op : ParseContent(ContentText(g)))
            if (op.op == "m" && op.args.size() == 2 && op.args[0] == static_cast<double>(g->getLeftMargin()) &&
                ys.size() < 5)
                ys.push_back(op.args[1]);
        ASSERT_EQ(ys.size(), 5u);
        const double d = max == 10 ? e / 8 : e / 9;
        const double last = max == 10 ? bottom + e : bottom + e - d;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(ys[i], bottom + 2 * d * i, 0.001) << i;
        EXPECT_NEAR(ys[4], last, 0.001);
        const std::string content = ContentText(g);
        EXPECT_NE(content.find("q\n1.000 w\n"), std::string::npos);
    }
}

// Labels wider than a category are staggered on rows under the plot, each
// row one label line deeper; never more rows than entries.
TEST_F(PDFGraphLayoutTest, WideCategoryLabelsAreStaggeredOnRows) {
    const std::string wide = "A rather long category label";
    struct Case {
        size_t entries;
        const char* label;
        uint64_t rows;
    } cases[] = {{3, "ab", 1}, {12, wide.c_str(), 0 /* more than 1 */}, {6, wide.c_str(), 2}, {1, wide.c_str(), 1}};
    uint64_t plainMargin = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        std::vector<std::string> labels(c.entries, c.label);
        Make(CK_LINE, 300, 300, labels, {{"L", 0, 0, 1, std::vector<double>(c.entries, 1), 1}});
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        PDFGraphChartLayout* g = Graph();
        if (c.rows) EXPECT_EQ(g->getLabelRows(), c.rows);
        else EXPECT_GT(g->getLabelRows(), 1u);
        EXPECT_LE(g->getLabelRows(), c.entries);
        EXPECT_EQ(g->getCategoryLabels().size(), c.entries);
        const double row = g->getLineHeight(kAxisLabelFontSize) + 2;
        if (plainMargin == 0) plainMargin = g->getBottomMargin();
        EXPECT_NEAR(static_cast<double>(g->getBottomMargin()),
                    static_cast<double>(plainMargin) + row * static_cast<double>(g->getLabelRows() - 1), 1.0);
    }
}

// A single category stands in the middle of the plot: no position uses
// its (infinite) step, and its label keeps a finite width on one row.
TEST_F(PDFGraphLayoutTest, ASingleCategoryStandsInTheMiddle) {
    Make(CK_COLUMN, 400, 250, {"only"}, {{"L", 0, 0, 1, {5}, 5}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    PDFGraphChartLayout* g = Graph();
    EXPECT_EQ(g->getLabelRows(), 1u);
    const double middle = static_cast<double>(g->getLeftMargin() + g->getInnerWidth() / 2);
    bool gridline = false;
    for (const ContentOp& op : OpsNamed(g, "l")) gridline |= op.args.size() == 2 && op.args[0] == middle;
    EXPECT_TRUE(gridline);
    for (const ContentOp& op : ParseContent(ContentText(g)))
        for (double v : op.args) EXPECT_TRUE(std::isfinite(v)) << op.op;
    const std::vector<ContentOp> bars = OpsNamed(g->getInnerPane(), "re");
    ASSERT_EQ(bars.size(), 1u);
    const double w = static_cast<double>(g->getInnerWidth());
    EXPECT_NEAR(bars[0].args[0] + bars[0].args[2] / 2, w / 2, 0.001);
    EXPECT_NEAR(bars[0].args[2], 0.75 * w, 0.001);
}

// The titles: given ones, or "X Axis" under the plot and "Y Axis" one
// letter per line down the left side (whole UTF-8 characters each).
TEST_F(PDFGraphLayoutTest, AxisTitlesAreDrawnWithTheirDefaults) {
    Make(CK_AREA, 400, 250, {"a", "b"}, {{"L", 0, 0, 1, {1, 2}, 3}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    std::vector<std::string> texts = ShownTexts(Graph());
    ASSERT_GE(texts.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 7, texts.end()),
              (std::vector<std::string>{"X Axis", "Y", " ", "A", "x", "i", "s"}));

    Make(CK_BAR, 400, 250, {"a", "b"}, {{"L", 0, 0, 1, {1, 2}, 3}});
    // Bars: the categories run up the side, so the category title is the Y title.
    ASSERT_TRUE(chart_->setCategoryAxisTitle("S\xC3\xBC\xE2\x82\xAC"));
    ASSERT_TRUE(chart_->setValueAxisTitle("Hits"));
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    texts = ShownTexts(Graph());
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[texts.size() - 4], "Hits");
    // "ü" and "€" are one Mac OS Roman byte each.
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"S", "\x9F", "\xDB"}));

    Make(CK_PIE, 400, 250, {"a"}, {{"L", 0, 0, 1, {1}, 1}});
    EXPECT_FALSE(chart_->setCategoryAxisTitle("x"));
    EXPECT_FALSE(chart_->setValueAxisTitle("y"));
}

// A horizontal chart is as high as its categories need: one label line
// and 2 points per entry above its bottom margin.
TEST_F(PDFGraphLayoutTest, AHorizontalChartsHeightFollowsItsEntries) {
    for (size_t n : {3u, 12u}) {
        Make(CK_BAR, 400, 40, std::vector<std::string>(n, "x"), {{"L", 0, 0, 1, std::vector<double>(n, 2), 1}});
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        PDFGraphChartLayout* g = Graph();
        const double step = g->getLineHeight(kAxisLabelFontSize) + 2;
        EXPECT_DOUBLE_EQ(g->getCategoryStep(), step);
        EXPECT_GE(g->getHeight(), static_cast<uint64_t>(static_cast<double>(n) * step) + g->getBottomMargin() + 5);
        EXPECT_EQ(g->getInnerHeight(), std::max<uint64_t>(75, static_cast<uint64_t>(static_cast<double>(n) * step)));
        // The plot never reaches over the layout: few entries raise both.
        EXPECT_GE(g->getHeight(), g->getBottomMargin() + 5 + g->getInnerHeight()) << n;
    }
}

// Layouts too small for their margins fail with -205 before anything is
// drawn wrongly: too low for the bottom margin, or narrower than the left
// margin + 20 (whose inner width would wrap round to a huge number).
TEST_F(PDFGraphLayoutTest, LayoutsSmallerThanTheirMarginsAreRefused) {
    JournalCapture journal;
    Make(CK_COLUMN, 400, 30, {"a", "b"}, {{"L", 0, 0, 1, {1, 2}, 3}});
    EXPECT_EQ(chart_->finalize(), PDF_OUT_OF_BOUNDS);
    for (uint64_t width : {0u, 20u, 45u}) {
        Make(CK_COLUMN, width, 250, {"a", "b"}, {{"L", 0, 0, 1, {1, 2}, 3}});
        EXPECT_EQ(chart_->finalize(), PDF_OUT_OF_BOUNDS) << width;
        EXPECT_EQ(Graph()->getInnerWidth(), 0u);
        Make(CK_STACKED_BAR, width, 250, {"a", "b"}, {{"L", 0, 0, 1, {1, 2}, 3}});
        EXPECT_EQ(chart_->finalize(), PDF_OUT_OF_BOUNDS) << width;
    }
    // An inner height below 75 is raised to 75.
    Make(CK_COLUMN, 400, 100, {"a", "b"}, {{"L", 0, 0, 1, {1, 2}, 3}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_EQ(Graph()->getInnerHeight(), 75u);
    // ... and the layout grows with it, so that the plot stays inside.
    EXPECT_EQ(Graph()->getHeight(), Graph()->getBottomMargin() + 5 + 75);
}

// A value formatter prints the value labels in the caller's units.
TEST_F(PDFGraphLayoutTest, TheValueFormatterPrintsTheValueLabels) {
    auto kilo = [](char* buffer, const char* label, void* user) -> const char* {
        snprintf(buffer, kChartFormatterBufferBytes, "%s %s", label, static_cast<const char*>(user));
        return buffer;
    };
    static char unit[] = "kB";
    Make(CK_COLUMN, 400, 250, {"a"}, {{"L", 0, 0, 1, {20}, 20}});
    chart_->valueFormatter = kilo;
    chart_->formatterUserData = unit;
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    std::vector<std::string> texts = ShownTexts(Graph());
    texts.resize(5);
    EXPECT_EQ(texts, (std::vector<std::string>{"0 kB", "4 kB", "9 kB", "13 kB", "18 kB"}));
}

}  // namespace
