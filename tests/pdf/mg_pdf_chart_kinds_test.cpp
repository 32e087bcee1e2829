// The chart kinds as drawn into their panes: the pie's slices and their
// Bézier end points, stacked segments and the stacked maximum, and the
// edge cases of each kind (one category, no entries, negative values,
// scatter at 0, ragged levels).
#include "pdf/mg_pdf_chart_kinds.h"

#include <cmath>

#include "pdf/chart_test_support.h"
#include "pdf/mg_pdf_graph_layout.h"
#include "pdf/mg_pdf_result.h"
#include "support/journal_capture.h"

namespace {

struct Point {
    double x, y;
};

// One closed path of a pie: where it starts (after the centre), the end
// point of each curve, and the fill colour set before it.
struct Slice {
    Point first;
    std::vector<Point> curveEnds;
    std::vector<double> fill;
};

std::vector<Slice> Slices(PDFContentPane* pane) {
    std::vector<Slice> slices;
    std::vector<double> fill;
    bool afterMove = false;
    for (const ContentOp& op : ParseContent(ContentText(pane))) {
        if (op.op == "rg") fill = op.args;
        if (op.op == "m") {
            slices.push_back(Slice{{0, 0}, {}, fill});
            afterMove = true;
        } else if (op.op == "l" && afterMove) {
            slices.back().first = {op.args[0], op.args[1]};
            afterMove = false;
        } else if (op.op == "c") {
            slices.back().curveEnds.push_back({op.args[4], op.args[5]});
        }
    }
    return slices;
}

class PDFChartKindsTest : public ChartTest {
protected:
    PDFGraphChartLayout* Graph() { return static_cast<PDFGraphChartLayout*>(chart_->getChartPane()); }
    PDFGridChartPane* Plot() { return Graph()->getInnerPane(); }
};

// Values 1, 1, 2 of 4: a quarter from twelve to three o'clock, a quarter
// from three to six, and the half from six round to twelve in two curves.
TEST_F(PDFChartKindsTest, PieSlicesRunClockwiseFromTwelveOClock) {
    Make(CK_PIE, 600, 200, {"a", "b", "c"}, {{"L", 0, 0, 0, {1, 1, 2}, 4}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    PDFContentPane* pie = chart_->getChartPane();
    EXPECT_EQ(pie->getWidth(), 200u);  // r = 100: half the height
    EXPECT_EQ(pie->getHeight(), 200u);
    const std::vector<Slice> slices = Slices(pie);
    ASSERT_EQ(slices.size(), 3u);
    const Point twelve{100, 200}, three{200, 100}, six{100, 0}, nine{0, 100};
    struct Expect {
        Point first;
        std::vector<Point> ends;
    } expected[] = {{twelve, {three}}, {three, {six}}, {six, {nine, twelve}}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(slices[i].first.x, expected[i].first.x, 0.01);
        EXPECT_NEAR(slices[i].first.y, expected[i].first.y, 0.01);
        ASSERT_EQ(slices[i].curveEnds.size(), expected[i].ends.size());
        for (size_t k = 0; k < expected[i].ends.size(); ++k) {
            EXPECT_NEAR(slices[i].curveEnds[k].x, expected[i].ends[k].x, 0.01);
            EXPECT_NEAR(slices[i].curveEnds[k].y, expected[i].ends[k].y, 0.01);
        }
        ASSERT_EQ(slices[i].fill.size(), 3u);
        EXPECT_NEAR(slices[i].fill[0], EntryRed(i), 0.001);  // the entry's colour
    }
}

TEST_F(PDFChartKindsTest, PieEdgeCases) {
    // One value: a full circle in the first entry's colour.
    Make(CK_PIE, 600, 200, {"a", "b"}, {{"L", 0, 0, 0, {7}, 7}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    std::string content = ContentText(chart_->getChartPane());
    EXPECT_EQ(OpsNamed(chart_->getChartPane(), "c").size(), 4u);
    EXPECT_NE(content.find("0.000 0.000 1.000 rg\n200.000 100.000 m"), std::string::npos) << content;

    // A total of 0: only the localised text, centred.
    Make(CK_PIE, 600, 200, {"a", "b"}, {{"L", 0, 0, 0, {0, 0}, 0}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    PDFContentPane* pie = chart_->getChartPane();
    EXPECT_EQ(ShownTexts(pie), std::vector<std::string>{kTestNoValues});
    EXPECT_TRUE(OpsNamed(pie, "m").empty());
    const std::vector<ContentOp> td = OpsNamed(pie, "Td");
    ASSERT_EQ(td.size(), 1u);
    EXPECT_NEAR(td[0].args[0], (600 - pie->getStringWidth(kTestNoValues, 6, 0)) / 2, 0.001);

    // A narrow pane: the radius is a quarter of the width. A second level
    // is drawn over the first at the same size (sizing it again from the
    // squared pane used to halve it).
    Make(CK_PIE, 120, 200, {"a", "b"}, {{"L", 0, 0, 0, {1, 1}, 2}, {"M", 0, 0, 0, {1, 3}, 4}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_EQ(chart_->getChartPane()->getWidth(), 60u);
    EXPECT_EQ(chart_->getChartPane()->getHeight(), 60u);
    const std::vector<Slice> levels = Slices(chart_->getChartPane());
    ASSERT_EQ(levels.size(), 4u);
    for (const Slice& slice : levels)  // every slice starts on the circle of radius 30 round (30, 30)
        EXPECT_NEAR(std::hypot(slice.first.x - 30, slice.first.y - 30), 30, 0.01);

    // A negative value sweeps backward: a wedge without arc.
    Make(CK_PIE, 600, 200, {"a", "b"}, {{"L", 0, 0, 0, {-1, 3}, 2}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    const std::vector<Slice> slices = Slices(chart_->getChartPane());
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_TRUE(slices[0].curveEnds.empty());
}

// Levels [3, 1] and [2, 2]: the axis reaches the largest category sum, 5;
// each category stacks its levels bottom to top in level order, in the
// levels' colours.
TEST_F(PDFChartKindsTest, StackedColumnsStackLevelsInOrderUpToTheLargestSum) {
    Make(CK_STACKED_COLUMN, 500, 250, {"a", "b"},
         {{"first", 1, 0, 0, {3, 1}, 4}, {"second", 0, 1, 0, {2, 2}, 4}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_DOUBLE_EQ(Plot()->getMaxValue(), 5);
    EXPECT_TRUE(chart_->legendNeeded);
    const double h = static_cast<double>(Graph()->getInnerHeight());
    struct Segment {
        double bottom, value;
        double red;
        size_t category;
    } expected[] = {{2, 3, 1, 0}, {2 + 3 * h / 5, 2, 0, 0}, {2, 1, 1, 1}, {2 + h / 5, 2, 0, 1}};
    std::vector<double> fill;
    std::vector<std::pair<ContentOp, std::vector<double>>> rects;
    for (const ContentOp& op : ParseContent(ContentText(Plot()))) {
        if (op.op == "rg") fill = op.args;
        if (op.op == "re") rects.push_back({op, fill});
    }
    ASSERT_EQ(rects.size(), 4u);
    const double w = static_cast<double>(Graph()->getInnerWidth());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::vector<double>& r = rects[i].first.args;
        EXPECT_NEAR(r[1], expected[i].bottom, 0.002);
        EXPECT_NEAR(r[3], expected[i].value / 5 * h, 0.002);
        EXPECT_NEAR(r[2], 0.75 * w / 2, 0.002);
        const double centre = 0.625 * w / 2 + static_cast<double>(expected[i].category) * Plot()->getCategoryStep();
        EXPECT_NEAR(r[0] + r[2] / 2, centre, 0.002);
        EXPECT_EQ(rects[i].second[0], expected[i].red);
    }
}

// Stacked bars stack left to right with the same maximum.
TEST_F(PDFChartKindsTest, StackedBarsStackFromTheAxisOutward) {
    Make(CK_STACKED_BAR, 500, 250, {"a", "b"}, {{"first", 1, 0, 0, {3, 1}, 4}, {"second", 0, 1, 0, {2, 2}, 4}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_DOUBLE_EQ(Plot()->getMaxValue(), 5);
    const double w = static_cast<double>(Graph()->getInnerWidth());
    const std::vector<ContentOp> rects = OpsNamed(Plot(), "re");
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_NEAR(rects[0].args[0], 2, 0.002);
    EXPECT_NEAR(rects[1].args[0], 2 + 3 * w / 5, 0.002);
    EXPECT_NEAR(rects[1].args[2], 2 * w / 5, 0.002);
    EXPECT_GT(rects[2].args[1], rects[0].args[1]);  // the second category lies higher
}

// A level with fewer values than entries draws the missing ones as 0 in
// every kind (and the stacked maximum counts them as 0) instead of reading
// past the level's values.
TEST_F(PDFChartKindsTest, ARaggedLevelDrawsItsMissingValuesAsZero) {
    for (int kind = CK_PIE; kind <= CK_STACKED_COLUMN; ++kind) {
        SCOPED_TRACE(kind);
        Make(kind, 500, 250, {"a", "b", "c"}, {{"full", 1, 0, 0, {1, 2, 3}, 6}, {"short", 0, 1, 0, {4}, 4}});
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        if (kind == CK_STACKED_COLUMN || kind == CK_STACKED_BAR) {
            EXPECT_DOUBLE_EQ(Plot()->getMaxValue(), 5);
            EXPECT_EQ(OpsNamed(Plot(), "re").size(), 6u);
        }
        if (kind == CK_COLUMN || kind == CK_BAR) {
            EXPECT_EQ(OpsNamed(Plot(), "re").size(), 6u);
        }
    }
    // The short level first: the categories are the entries, not its values.
    Make(CK_STACKED_COLUMN, 500, 250, {"a", "b", "c"}, {{"short", 0, 1, 0, {4}, 4}, {"full", 1, 0, 0, {1, 2, 3}, 6}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_EQ(OpsNamed(Plot(), "re").size(), 6u);
    EXPECT_DOUBLE_EQ(Plot()->getMaxValue(), 5);
}

TEST_F(PDFChartKindsTest, NegativeValuesReachBelowTheBaseline) {
    Make(CK_COLUMN, 500, 250, {"a", "b"}, {{"L", 0, 0, 1, {-2, 4}, 2}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_DOUBLE_EQ(Plot()->getMaxValue(), 4);  // negatives never raise the maximum
    std::vector<ContentOp> rects = OpsNamed(Plot(), "re");
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_NEAR(rects[0].args[3], -0.5 * static_cast<double>(Graph()->getInnerHeight()) - 2, 0.002);

    Make(CK_BAR, 500, 250, {"a", "b"}, {{"L", 0, 0, 1, {-2, 4}, 2}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    rects = OpsNamed(Plot(), "re");
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_LT(rects[0].args[2], 0);

    // Lines, areas and scatter draw below the baseline too, without failing.
    for (int kind : {CK_LINE, CK_AREA, CK_SCATTER}) {
        Make(kind, 500, 250, {"a", "b", "c"}, {{"L", 0, 0, 1, {4, -2, 1}, 3}});
        ASSERT_EQ(chart_->finalize(), PDF_OK) << kind;
        if (kind == CK_LINE) {
            EXPECT_LT(OpsNamed(Plot(), "l").at(0).args[1], 0);
        }
    }
}

// Scatter markers never sink under y = 4; a line with one value draws no
// line; area and scatter without entries draw nothing.
TEST_F(PDFChartKindsTest, ScatterLineAndAreaEdgeCases) {
    Make(CK_SCATTER, 500, 250, {"a", "b"}, {{"L", 0, 0, 1, {0, 3}, 3}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    const std::vector<ContentOp> moves = OpsNamed(Plot(), "m");
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_DOUBLE_EQ(moves[0].args[0], 5);       // the first category's offset
    EXPECT_DOUBLE_EQ(moves[0].args[1], 4 + 4);  // the apex of a triangle centred at y = 4

    Make(CK_LINE, 500, 250, {"a"}, {{"L", 0, 0, 1, {3}, 3}});
    ASSERT_EQ(chart_->finalize(), PDF_OK);
    EXPECT_TRUE(OpsNamed(Plot(), "m").empty());

    JournalCapture journal;
    for (int kind : {CK_AREA, CK_SCATTER}) {
        Make(kind, 500, 250, {"a"}, {{"L", 0, 0, 1, {3}, 3}});
        ASSERT_EQ(chart_->finalize(), PDF_OK);
        PDFGridChartPane* plot = Plot();
        const std::string before = ContentText(plot);
        EXPECT_EQ(plot->drawChartLevel({}, 0, {}, 0, 0, 0), PDF_OK);
        EXPECT_EQ(ContentText(plot), before);
    }
    EXPECT_EQ(journal.Count("WARNING: No data available to chart."), 2);
}

// Without entries no kind draws anything, and none fails.
TEST_F(PDFChartKindsTest, ZeroEntriesDrawNothing) {
    for (int kind = CK_PIE; kind <= CK_STACKED_COLUMN; ++kind) {
        SCOPED_TRACE(kind);
        Make(kind, 500, 250, {}, {{"L", 0, 0, 1, {1, 2}, 3}});
        EXPECT_EQ(chart_->finalize(), PDF_OK);
        EXPECT_EQ(chart_->getPaneCount(), 0u);
        EXPECT_EQ(chart_->getChartPane()->drawChartLevel({}, 3, {1, 2}, 0, 0, 0), PDF_OK);
        EXPECT_EQ(chart_->getChartPane()->finishDrawing(), PDF_OK);
        EXPECT_EQ(chart_->getChartPane()->getContent()->getLength(), 0u);
    }
}

}  // namespace
