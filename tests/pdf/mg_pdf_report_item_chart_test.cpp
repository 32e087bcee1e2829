// The chart rules of a report item: kind names, the charted column, the
// palettes, label cuts and the charted total.
#include "pdf/mg_pdf_report_item_chart.h"

#include <gtest/gtest.h>

namespace {

// An empty or unknown name falls back to a pie instead of failing. Stackbar and stackedbar are two
// spellings of one kind, as are the two column forms.
TEST(ReportItemChartTest, GraphTypeNames) {
    struct Case {
        const char* name;
        ChartKind kind;
    } cases[] = {
        {"Pie", CK_PIE},           {"PIE", CK_PIE},
        {"", CK_PIE},              {"doughnut", CK_PIE},
        {"Column", CK_COLUMN},     {"line", CK_LINE},
        {"Area", CK_AREA},         {"scatter", CK_SCATTER},
        {"Bar", CK_BAR},           {"stackedbar", CK_STACKED_BAR},
        {"Stackbar", CK_STACKED_BAR}, {"stackedcolumn", CK_STACKED_COLUMN},
        {"Stackcolumn", CK_STACKED_COLUMN},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so the check fails if the function leaves
        // it unwritten.
        bool pie = !(c.kind == CK_PIE);
        EXPECT_EQ(ChartKindFromName(c.name, &pie), c.kind) << c.name;
        EXPECT_EQ(pie, c.kind == CK_PIE) << c.name;
    }
}

// Valid indexes run from 0 to columnCount - 1: column 3 of 3 is one past the end and gives -1, as
// does column 0 of a report without columns.
TEST(ReportItemChartTest, GraphColumnsOutsideTheReportChartNothing) {
    struct Case {
        int graphColumn, columnCount, expected;
    } cases[] = {{0, 3, 0}, {2, 3, 2}, {3, 3, -1}, {-1, 3, -1}, {-5, 3, -1}, {0, 0, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(ChartedColumnOf(c.graphColumn, c.columnCount), c.expected) << c.graphColumn;
}

// The palette is the smallest of 5, 10 or 20 colours that holds the count. Above 20 it stays at
// 20, so callers must wrap their index.
TEST(ReportItemChartTest, PalettesByCount) {
    struct Case {
        int count;
        size_t size;
    } cases[] = {{1, 5}, {5, 5}, {6, 10}, {10, 10}, {11, 20}, {50000, 20}};
    for (const Case& c : cases) EXPECT_EQ(ChartPalette(c.count).size(), c.size) << c.count;
    EXPECT_DOUBLE_EQ(ChartPalette(5)[0].green, 0.8);
    EXPECT_DOUBLE_EQ(ChartPalette(10)[9].blue, 0.757);
    EXPECT_DOUBLE_EQ(ChartPalette(20)[18].red, 0.306);
}

// A label of 50 bytes stays whole; one of 51 is cut to 42 bytes plus the suffix. Lengths count
// bytes, so a cut that would split a UTF-8 character moves back to its first byte, and the
// straddling label keeps 41.
TEST(ReportItemChartTest, LabelsAreCutAtACharacterBoundary) {
    const std::string suffix = "...";
    const std::string fifty(50, 'a');
    // "é" is two bytes: 41 ASCII bytes then "é" straddles byte 42.
    const std::string straddling = std::string(41, 'b') + "\xC3\xA9" + std::string(10, 'c');
    // "€" is three bytes and begins exactly at byte 42: the cut stays at 42.
    const std::string atBoundary = std::string(42, 'd') + "\xE2\x82\xAC" + std::string(10, 'e');
    struct Case {
        std::string label, expected;
    } cases[] = {
        {fifty, fifty},
        {fifty + "a", std::string(42, 'a') + suffix},
        {straddling, std::string(41, 'b') + suffix},
        {atBoundary, std::string(42, 'd') + suffix},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CutChartLabel(c.label, suffix), c.expected);
}

// With seven stored totals, calculated indexes start at 7. Index 7 adds totals 3 and 4 (1000 + 24
// = 1024), 8 multiplies that by 2.0 (2048), 9 multiplies total 2 by 3.0 (30 * 3 = 90), and 10
// takes total 6 from total 4. Here 24 - 25 would wrap in unsigned arithmetic, so the result is 0.
TEST(ReportItemChartTest, ChartedTotal) {
    const std::vector<uint64_t> seven = {5, 900, 30, 1000, 24, 0, 25};
    const std::vector<uint64_t> five = {5, 900, 30, 1000, 24};
    const std::vector<uint64_t> none;
    struct Case {
        const char* name;
        const std::vector<uint64_t>* totals;
        size_t index;
        bool calculated, off;
        uint64_t expected;
        bool outOfBounds;
    } cases[] = {
        {"a stored counter", &seven, 1, false, false, 900, false},
        {"no totals", &none, 1, false, false, 0, false},
        {"total bytes", &seven, 7, true, false, 1024, false},
        {"their cost", &seven, 8, true, false, 2048, false},
        {"time cost", &seven, 9, true, false, 90, false},
        {"bytes difference clamped at 0", &seven, 10, true, false, 0, false},
        {"an unknown calculated field", &seven, 11, true, false, 0, false},
        {"calculated counters off", &seven, 7, true, true, 0, false},
        {"fewer than 7 totals", &five, 7, true, false, 0, false},
        {"not a calculated field", &seven, 8, false, false, 0, true},
    };
    for (const Case& c : cases) {
        // A result of 0 is ambiguous; this flag tells an index past the stored totals from a total
        // that is 0 or unavailable.
        bool outOfBounds = !c.outOfBounds;
        const ChartedTotalInput in{c.totals, c.index, c.calculated, c.off, 7, 2.0, 3.0};
        EXPECT_EQ(ChartedTotal(in, &outOfBounds), c.expected) << c.name;
        EXPECT_EQ(outOfBounds, c.outOfBounds) << c.name;
    }
    // A database of five stored counters: its calculated totals would read
    // past the five.
    bool five_out;
    EXPECT_EQ(ChartedTotal({&five, 8, true, false, 5, 1, 1}, &five_out), 0u);
    // Total bytes needs only totals 3 and 4, which exist here, but with fewer than seven totals it
    // is 0 all the same.
    EXPECT_EQ(ChartedTotal({&five, 5, true, false, 5, 1, 1}, &five_out), 0u);
    // The difference when it is positive.
    const std::vector<uint64_t> larger = {0, 0, 0, 0, 30, 0, 25};
    bool outOfBounds;
    EXPECT_EQ(ChartedTotal({&larger, 10, true, false, 7, 1, 1}, &outOfBounds), 5u);
}

}  // namespace
