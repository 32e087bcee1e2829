// A report item's chart fed from report rows: palettes by row limit, the
// colour wrap, the "others" slice, the row limit, a full chart and rows
// whose charted column is missing.
#include "pdf/mg_pdf_report_item_feed.h"

#include <string>

#include "pdf/chart_test_support.h"
#include "pdf/mg_pdf_report_item_cells.h"
#include "pdf/mg_pdf_result.h"

namespace {

class ReportItemFeedTest : public ChartTest {
protected:
    // A total of 0 means the total is unknown, so by default finishing a pie adds no others slice.
    ReportItemChartSetup Setup(int rowLimit, uint64_t total = 0, bool pie = true) {
        ReportItemChartSetup s;
        s.kind = pie ? CK_PIE : CK_COLUMN;
        s.pie = pie;
        s.width = 500;
        s.rowLimit = rowLimit;
        s.reportType = 1;
        // Rows are fed as key then value, so the charted text is at index 1.
        s.chartedColumn = 1;
        s.chartedTotal = total;
        s.chartedLabel = "Requests";
        s.othersText = "Others";
        s.truncSuffix = "...";
        return s;
    }
    // Feeds rows "r<i>" with the value `value`; the results of each call.
    void Feed(ReportItemFeed& feed, int rows, const char* value = "10") {
        // ASSERT_EQ ends only this helper, not the test that called it, so after a failure the
        // caller carries on with fewer rows.
        for (int i = 0; i < rows; ++i) {
            const std::string key = "r" + std::to_string(i);
            const char* texts[] = {key.c_str(), value};
            ASSERT_EQ(feed.addChartRow(0, 2, texts, key), PDF_OK) << i;
        }
    }
};

TEST_F(ReportItemFeedTest, EntryColoursComeFromThePaletteOfTheRowLimit) {
    struct Case {
        int rowLimit;
        size_t palette;
    } cases[] = {{5, 5}, {6, 10}, {10, 10}, {11, 20}};
    for (const Case& c : cases) {
        ReportItemFeed feed(doc_.get(), Setup(c.rowLimit));
        ASSERT_EQ(feed.buildChart(), PDF_OK);
        Feed(feed, c.rowLimit);
        EXPECT_TRUE(feed.done()) << c.rowLimit;  // the limit closes the chart
        const ChartEntries& entries = feed.chart()->getEntries();
        ASSERT_EQ(entries.size(), size_t(c.rowLimit));
        // The palette follows the row limit, not the rows charted so far: a limit of 6 draws on 10
        // colours from the first entry.
        const std::vector<ChartColour>& palette = ChartPalette(c.rowLimit);
        EXPECT_EQ(palette.size(), c.palette);
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_DOUBLE_EQ(entries[i]->red, palette[i % palette.size()].red) << c.rowLimit << " " << i;
    }
    // The colour index wraps to the first colour after the last.
    ReportItemFeed feed(doc_.get(), Setup(22));
    ASSERT_EQ(feed.buildChart(), PDF_OK);
    Feed(feed, 22);
    const ChartEntries& entries = feed.chart()->getEntries();
    ASSERT_EQ(entries.size(), 22u);
    EXPECT_DOUBLE_EQ(entries[20]->blue, ChartPalette(22)[0].blue);
    EXPECT_DOUBLE_EQ(entries[21]->blue, ChartPalette(22)[1].blue);
}

// Three rows of 10 make 30. Against a total of 100 the pie gains a fourth slice of 100 - 30 = 70
// and its level total becomes 100. With a total of 30 nothing is left over, and a column chart
// gets no extra entry even with 70 left.
TEST_F(ReportItemFeedTest, APieGetsAnOthersSliceForTheRestOfTheTotal) {
    struct Case {
        const char* name;
        uint64_t total;
        bool pie;
        size_t entries;
        double levelTotal;
    } cases[] = {
        {"rows below the total", 100, true, 4, 100},
        {"rows cover the total", 30, true, 3, 30},
        {"no total known", 0, true, 3, 30},
        {"not a pie", 100, false, 3, 30},
    };
    for (const Case& c : cases) {
        ReportItemFeed feed(doc_.get(), Setup(10, c.total, c.pie));
        ASSERT_EQ(feed.buildChart(), PDF_OK);
        Feed(feed, 3);
        // Three rows are below the limit of 10, so the chart stays open until finishChart closes
        // it.
        EXPECT_FALSE(feed.done());
        ASSERT_EQ(feed.finishChart(), PDF_OK) << c.name;
        const ChartEntries& entries = feed.chart()->getEntries();
        ASSERT_EQ(entries.size(), c.entries) << c.name;
        EXPECT_DOUBLE_EQ(feed.chart()->getLevels()[0]->total, c.levelTotal) << c.name;
        if (c.entries == 4) {
            EXPECT_EQ(entries[3]->label, "Others");
            EXPECT_DOUBLE_EQ(entries[3]->red, kChartOthersColour.red);
            EXPECT_DOUBLE_EQ(feed.chart()->getLevels()[0]->values[3], 70);
        }
        EXPECT_EQ(feed.finishChart(), PDF_OK);  // once only
        EXPECT_EQ(feed.chart()->getEntries().size(), c.entries);
    }
}

// Rows past the chart's capacity still return PDF_OK and count in chartedRows, but their values
// stay out of the level total: 25 entries of 10 make 250, not 270.
TEST_F(ReportItemFeedTest, AFullChartCountsRowsWithoutChartingThem) {
    ReportItemFeed feed(doc_.get(), Setup(30));
    ASSERT_EQ(feed.buildChart(), PDF_OK);
    Feed(feed, 27);
    EXPECT_EQ(feed.chartedRows(), 27);
    EXPECT_EQ(feed.chart()->getEntries().size(), size_t(kChartDefaultMaxEntries));
    EXPECT_DOUBLE_EQ(feed.levelTotals()[0], 250);
}

// A two-level group report charts one level per group: the categories
// come from the last group's rows, each value goes to its own group's
// level, and every group's rows count in that group's total.
TEST_F(ReportItemFeedTest, AGroupReportChartsEachRowAtItsGroupsLevel) {
    ReportItemChartSetup setup = Setup(2, 0, false);
    setup.reportType = kReportTypeTwoLevelGroup;
    setup.levelCount = setup.groupCount = 2;
    ReportItemFeed feed(doc_.get(), std::move(setup));
    ASSERT_EQ(feed.buildChart(), PDF_OK);
    ASSERT_EQ(feed.buildChart(), PDF_OK);
    const struct {
        int level;
        const char *key, *value;
    } rows[] = {{0, "a", "3"}, {0, "b", "4"}, {1, "c", "5"}, {1, "d", "6"}};
    // Group 0 leaves its level without values and only adds 3 + 4 = 7 to its total. Group 1
    // supplies the entries c and d, the values 5 and 6, and the total 11.
    for (const auto& row : rows) {
        const char* texts[] = {row.key, row.value};
        ASSERT_EQ(feed.addChartRow(row.level, 2, texts, row.key), PDF_OK) << row.key;
    }
    // Four rows went in under a limit of 2, so rows of the first group do not use up the limit;
    // the second row of the last group closes the chart.
    EXPECT_TRUE(feed.done());
    const ChartEntries& entries = feed.chart()->getEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->label, "c");
    EXPECT_TRUE(feed.chart()->getLevels()[0]->values.empty());
    EXPECT_EQ(feed.chart()->getLevels()[1]->values, (std::vector<double>{5, 6}));
    EXPECT_EQ(feed.levelTotals(), (std::vector<double>{7, 11}));
}

TEST_F(ReportItemFeedTest, RowsWithoutTheChartedTextChartZeroAndLongLabelsAreCut) {
    ReportItemFeed feed(doc_.get(), Setup(5));
    ASSERT_EQ(feed.buildChart(), PDF_OK);
    const char* texts[] = {"only a key"};
    // The count of 1 puts charted index 1 past the texts, so the value is 0, but the row still
    // gets an entry. The label comes from the last argument, not from the texts.
    ASSERT_EQ(feed.addChartRow(0, 1, texts, std::string(51, 'x')), PDF_OK);
    ASSERT_EQ(feed.chart()->getEntries().size(), 1u);
    EXPECT_EQ(feed.chart()->getEntries()[0]->label, std::string(42, 'x') + "...");
    EXPECT_DOUBLE_EQ(feed.chart()->getLevels()[0]->values[0], 0);
}

}  // namespace
