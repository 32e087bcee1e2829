// The totals phases and the sort of a summary report, run through the task
// engine from the totals phase to the report's completion: grand, first-
// and second-level totals against plain sums, the empty rows of group
// reports, and a sort of more than 50,000 rows (several sort tasks) against
// std::sort with the same comparator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_summary.h"
#include "reports/report_test_support.h"

namespace {

class SummarySort : public ReportServer {
protected:
    // A running report over alpha of `type` with `items` query items whose
    // columns are the first three data fields, sorted by `sortField`.
    ReportData* Running(int32_t type, int32_t items, int32_t sortField, bool ascending) {
        ReportData* report = Claim(alpha->Get());
        if (!report) return nullptr;
        const FieldLayout& layout = alpha->Get()->layout;
        report->reportType = type;
        report->sortColumn = sortField;
        report->sortDirection = ascending ? 1 : 0;
        report->queryItems = new ReportQueryItem[size_t(items)];
        report->queryItemCount = items;
        for (int32_t i = 0; i < items; ++i)
            for (int32_t c = 0; c < 3; ++c)
                report->queryItems[i].columnFields[c] = int32_t(layout.firstDataField) + c;
        report->rowList = new RPTRowList();
        report->tasksInFlight = 1;
        SetReportState(report, RS_RUNNING);
        return report;
    }

    uint32_t Counters() const { return alpha->Get()->layout.counterCount; }

    // Runs the report's totals phase and waits for the end of its run.
    static void TotalAndSort(ReportData* report) {
        const char* name = nullptr;
        PhaseFunction phase = SummaryTotalsPhase(report->reportType, &name);
        ASSERT_TRUE(CreateReportSortTask(name, phase, report));
        ASSERT_TRUE(WaitFor([&] { return ReportStateOf(report) == RS_FINISHED; }, kManagerWaitMs));
        EXPECT_EQ(report->failed, 0);
        EXPECT_EQ(report->tasksInFlight, 0);
    }

    // The sort index is in the comparator's order: every position compares
    // equal to the same position of std::sort's order of all rows.
    static void ExpectSortedLikeStdSort(const RPTRowList& list) {
        RPTRowComparator compare = list.GetRowComparator();
        ASSERT_NE(compare, nullptr);
        std::vector<uint64_t> expected(list.GetRowCount());
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        std::sort(expected.begin(), expected.end(),
                  [&](uint64_t a, uint64_t b) { return compare(&list, a, b) < 0; });
        std::vector<bool> seen(expected.size());
        for (size_t p = 0; p < expected.size(); ++p) {
            const uint64_t row = list.GetSortedRowNumber(p);
            ASSERT_LT(row, seen.size());
            ASSERT_FALSE(seen[row]) << "row " << row << " twice";
            seen[row] = true;
            ASSERT_EQ(compare(&list, row, expected[p]), 0) << "position " << p;
        }
    }
};

TEST_F(SummarySort, LargeOneAndTwoLevelReportsSortLikeStdSort) {
    struct Case {
        const char* name;
        int32_t type;
        bool ascending;
        uint32_t counter;  // sort by this counter
        bool sums;         // the row list sums by dimension 1 as the merge has it do
    };
    const Case kCases[] = {
        {"one level, descending by counter 0", RPT_ONE_LEVEL_SUMMARY, false, 0, false},
        {"one level, ascending by counter 1", RPT_ONE_LEVEL_SUMMARY, true, 1, false},
        {"two level, descending by counter 0", RPT_TWO_LEVEL_SUMMARY, false, 0, false},
        {"two level, from the list's sums", RPT_TWO_LEVEL_SUMMARY, false, 0, true},
    };
    const uint32_t counters = Counters();
    ASSERT_GE(counters, 2u);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int32_t sortField = int32_t(alpha->Get()->layout.firstCounterField + c.counter);
        ReportData* report = Running(c.type, 1, sortField, c.ascending);
        ASSERT_NE(report, nullptr);
        if (c.sums) report->rowList->KeepDimension1Sums();
        ASSERT_EQ(report->rowList->GetDimension1Sums() != nullptr, c.sums);
        std::mt19937 random(7);
        std::vector<uint64_t> grand(counters, 0);
        std::map<uint32_t, uint64_t> firstLevel;  // counter 0 by dimension 1
        // More than the rows whose sort keys are made on several threads.
        const uint32_t rows = 70000;
        for (uint32_t i = 0; i < rows + (c.sums ? 2000 : 0); ++i) {
            std::vector<uint64_t> values(counters);
            // Few distinct values: many equal rows, and some zero rows.
            for (uint64_t& v : values) v = random() % 500;
            const uint32_t d1 = c.type == RPT_ONE_LEVEL_SUMMARY ? i + 1 : 1 + random() % 300;
            const uint32_t d2 = c.type == RPT_ONE_LEVEL_SUMMARY ? 0 : i + 1;
            // With sums, the last adds merge into rows made before.
            const uint32_t key = i < rows ? i : i % 500;
            const RPTRow* merged = i < rows ? nullptr : &report->rowList->GetRow(key);
            ASSERT_NE(report->rowList->AddRow(key, 0, values.data(), counters,
                                              merged ? merged->dimension1 : d1, d2, 0, nullptr),
                      kRPTNoRow);
            if (merged) firstLevel[merged->dimension1] += values[0];
            for (uint32_t k = 0; k < counters; ++k) grand[k] += values[k];
            if (!merged) firstLevel[d1] += values[0];
        }
        report->matchedRows = rows;
        TotalAndSort(report);
        ASSERT_NE(report->grandTotals, nullptr);
        for (uint32_t k = 0; k < counters; ++k) EXPECT_EQ(report->grandTotals[k], grand[k]);
        if (c.type == RPT_TWO_LEVEL_SUMMARY) {
            ASSERT_NE(report->firstLevelTotals, nullptr);
            for (const auto& [value, total] : firstLevel)
                EXPECT_EQ(report->firstLevelTotals[size_t(value) * counters], total) << value;
            EXPECT_EQ(report->nonZeroFirstLevelRows, firstLevel.size());
        }
        EXPECT_EQ(report->rowList->GetRowCount(), rows);
        ExpectSortedLikeStdSort(*report->rowList);
    }
}

TEST_F(SummarySort, ThreeLevelReportsTotalByPairAndSortLikeStdSort) {
    const uint32_t counters = Counters();
    ReportData* report =
        Running(RPT_THREE_LEVEL_SUMMARY, 1, int32_t(alpha->Get()->layout.firstCounterField), false);
    ASSERT_NE(report, nullptr);
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> second;
    std::mt19937 random(11);
    for (uint32_t i = 0; i < 20000; ++i) {
        std::vector<uint64_t> values(counters);
        for (uint64_t& v : values) v = random() % 100;
        const uint32_t a = 1 + random() % 20, b = 1 + random() % 30;
        report->rowList->AddRow(i, 0, values.data(), counters, a, b, i + 1, nullptr);
        second[{a, b}] += values[0];
    }
    TotalAndSort(report);
    ASSERT_NE(report->pairDataSet, nullptr);
    ASSERT_NE(report->secondLevelTotals, nullptr);
    for (const auto& [pair, total] : second) {
        const uint32_t id = PairToId(report->pairDataSet, pair.first, pair.second);
        EXPECT_EQ(report->secondLevelTotals[size_t(id) * counters], total);
    }
    // Every row's dimension 2 now names its (dimension 1, second value) pair.
    for (size_t r = 0; r < report->rowList->GetRowCount(); ++r) {
        uint32_t first = 0, secondValue = 0;
        ASSERT_EQ(IdToPair(report->pairDataSet, report->rowList->GetRow(r).dimension2, &first,
                           &secondValue), 0);
        EXPECT_EQ(first, report->rowList->GetRow(r).dimension1);
    }
    ExpectSortedLikeStdSort(*report->rowList);
}

TEST_F(SummarySort, GroupReportsListEmptyGroups) {
    const uint32_t counters = Counters();
    std::vector<uint64_t> values(counters, 5);
    {
        SCOPED_TRACE("one-level group report: group 1 matched nothing");
        ReportData* report = Running(RPT_ONE_LEVEL_GROUP, 3, int32_t(alpha->Get()->layout.firstDataField), true);
        ASSERT_NE(report, nullptr);
        report->rowList->AddRow(1, 0, values.data(), counters, 0, 7, 0, nullptr);
        report->rowList->AddRow(2, 0, values.data(), counters, 2, 8, 0, nullptr);
        report->queryItems[0].rowCount = 1;
        report->queryItems[2].rowCount = 1;
        report->matchedRows = 2;
        TotalAndSort(report);
        EXPECT_EQ(report->matchedRows, 3u);
        ASSERT_EQ(report->rowList->GetRowCount(), 3u);
        std::vector<uint32_t> groups;
        for (size_t p = 0; p < 3; ++p) groups.push_back(report->rowList->GetSortedRow(p).dimension1);
        EXPECT_EQ(groups, (std::vector<uint32_t>{0, 1, 2}));
        EXPECT_EQ(report->rowList->GetSortedRow(1).counters[0], 0u);
        EXPECT_EQ(report->grandTotals[0], 10u);
    }
    {
        SCOPED_TRACE("two-level group report: every value with data lists every group");
        ReportData* report = Running(RPT_TWO_LEVEL_GROUP, 2, int32_t(alpha->Get()->layout.firstDataField), true);
        ASSERT_NE(report, nullptr);
        // Value 3 has data in group 0 only, value 4 in group 1 only.
        report->rowList->AddRow(1, 0, values.data(), counters, 3, 0, 9, nullptr);
        report->rowList->AddRow(2, 0, values.data(), counters, 4, 1, 9, nullptr);
        report->matchedRows = 2;
        TotalAndSort(report);
        EXPECT_EQ(report->matchedRows, 4u);
        std::map<std::pair<uint32_t, uint32_t>, uint64_t> seen;  // (value, group) -> counter 0
        for (size_t r = 0; r < report->rowList->GetRowCount(); ++r) {
            const RPTRow& row = report->rowList->GetRow(r);
            uint32_t value = 0, group = 0;
            ASSERT_EQ(IdToPair(report->pairDataSet, row.dimension2, &value, &group), 0);
            EXPECT_EQ(value, row.dimension1);
            seen[{value, group}] = row.counters[0];
        }
        const std::map<std::pair<uint32_t, uint32_t>, uint64_t> expected{
            {{3, 0}, 5}, {{3, 1}, 0}, {{4, 0}, 0}, {{4, 1}, 5}};
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(SummarySort, EmptyReportCompletesWithZeroTotals) {
    ReportData* report = Running(RPT_TWO_LEVEL_SUMMARY, 1, int32_t(alpha->Get()->layout.firstCounterField), true);
    ASSERT_NE(report, nullptr);
    TotalAndSort(report);
    ASSERT_NE(report->grandTotals, nullptr);
    for (uint32_t k = 0; k < Counters(); ++k) EXPECT_EQ(report->grandTotals[k], 0u);
    EXPECT_EQ(report->rowList->GetRowCount(), 0u);
}

TEST_F(SummarySort, ReleasedReportIsFreedBySort) {
    ReportData* report = Running(RPT_ONE_LEVEL_SUMMARY, 1, int32_t(alpha->Get()->layout.firstCounterField), true);
    ASSERT_NE(report, nullptr);
    uint64_t one = 1;
    report->rowList->AddRow(1, 0, &one, 1, 1, 0, 0, nullptr);
    ASSERT_EQ(QueueSortSummaryReportData(report), 0);
    // Whichever comes first, the sort's end or the release, the slot ends free.
    LockReportData(report);
    ReleaseReportData(report);
    UnlockReportData(report);
    ASSERT_TRUE(WaitFor([&] { return ReportStateOf(report) == RS_FREE; }, kManagerWaitMs));
}

}  // namespace
