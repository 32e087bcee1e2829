#include "reports/mg_rptrowlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "reports/rptrowlist_test_support.h"
#include "support/journal_capture.h"

namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

std::vector<uint64_t> SortIndex(const RPTRowList& list) {
    std::vector<uint64_t> index;
    for (size_t p = 0; p < list.GetRowCount(); ++p) index.push_back(list.GetSortedRowNumber(p));
    return index;
}

// ------------------------------------------------------------ building rows

TEST(RPTRowList, AddRowMergesByKeyIntoTheFirstRow) {
    RPTRowList list;
    const uint64_t first[3] = {1, 2, 3};
    const uint64_t second[3] = {10, 20, UINT64_MAX};
    int32_t isNew = -1;
    EXPECT_EQ(list.AddRow(77, -5, first, 3, 1, 2, 3, &isNew), 0u);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(list.AddRow(78, 9, first, 3, 4, 5, 6, &isNew), 1u);
    EXPECT_EQ(list.AddRow(77, 99, second, 3, 7, 8, 9, &isNew), 0u);
    EXPECT_EQ(isNew, 0);

    ASSERT_EQ(list.GetRowCount(), 2u);
    const RPTRow& row = list.GetRow(0);
    EXPECT_EQ(row.rawValue, -5);
    EXPECT_EQ(row.dimension1, 1u);
    EXPECT_EQ(row.dimension2, 2u);
    EXPECT_EQ(row.dimension3, 3u);
    EXPECT_EQ(row.counters[0], 11u);
    EXPECT_EQ(row.counters[1], 22u);
    EXPECT_EQ(row.counters[2], 2u);  // unsigned addition wraps
    for (int i = 3; i < 7; ++i) EXPECT_EQ(row.counters[i], 0u) << i;
    EXPECT_EQ(SortIndex(list), (std::vector<uint64_t>{0, 1}));
}

// Keys inside the key space are found by index, the others by hash; the
// list merges the same either way, whatever space it was made with.
TEST(RPTRowList, AddRowMergesTheSameWithAnyKeySpace) {
    struct Case {
        const char* name;
        uint64_t keySpace;
    };
    const Case kCases[] = {
        {"no space", 0},
        {"space smaller than the keys", 40},
        {"space holding every key", 200},
        {"space too large to index", kRPTDirectKeySpace + 1},
    };
    std::mt19937_64 rng(7);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 2000; ++i) keys.push_back(rng() % 150);
    keys.push_back(UINT64_MAX - 1);  // far past any space
    keys.push_back(UINT64_MAX - 1);
    for (const Case& c : kCases) {
        RPTRowList list(c.keySpace);
        std::map<uint64_t, std::pair<uint64_t, uint64_t>> expected;  // key -> row, sum
        for (size_t i = 0; i < keys.size(); ++i) {
            const uint64_t counter = i + 1;
            int32_t isNew = -1;
            const uint64_t row =
                list.AddRow(keys[i], int64_t(i), &counter, 1, uint32_t(keys[i]), 0, 0, &isNew);
            auto found = expected.find(keys[i]);
            if (found == expected.end()) {
                EXPECT_EQ(isNew, 1) << c.name << " key " << keys[i];
                EXPECT_EQ(row, expected.size()) << c.name;
                expected[keys[i]] = {row, counter};
            } else {
                EXPECT_EQ(isNew, 0) << c.name << " key " << keys[i];
                EXPECT_EQ(row, found->second.first) << c.name;
                found->second.second += counter;
            }
        }
        ASSERT_EQ(list.GetRowCount(), expected.size()) << c.name;
        for (const auto& [key, rowAndSum] : expected) {
            const RPTRow& row = list.GetRow(rowAndSum.first);
            EXPECT_EQ(row.counters[0], rowAndSum.second) << c.name << " key " << key;
            EXPECT_EQ(row.dimension1, uint32_t(key)) << c.name;
        }
    }
}

TEST(RPTRowList, AddRowTakesEightCountersAndRefusesNine) {
    JournalCapture journal(JL_ALW);
    RPTRowList list;
    const uint64_t counters[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    int32_t isNew = -1;
    EXPECT_EQ(list.AddRow(1, 0, counters, 8, 0, 0, 0, &isNew), 0u);
    EXPECT_EQ(list.GetRow(0).counters[7], 8u);
    EXPECT_TRUE(journal.Empty());

    isNew = -1;
    EXPECT_EQ(list.AddRow(2, 0, counters, 9, 0, 0, 0, &isNew), kRPTNoRow);
    EXPECT_EQ(list.AddRow(1, 0, counters, 9, 0, 0, 0, &isNew), kRPTNoRow);
    EXPECT_EQ(isNew, -1);
    EXPECT_EQ(list.GetRowCount(), 1u);
    EXPECT_EQ(list.GetRow(0).counters[0], 1u);  // the known key was not merged

    const auto entry =
        journal.Find("Can not support report generation with 9 counters. max supported counters 8");
    ASSERT_TRUE(entry.has_value()) << journal.All();
    EXPECT_EQ(journal.Size(), 2u);
    EXPECT_EQ(entry->level, JL_ALW);
    EXPECT_EQ(entry->severity, JS_ERRO);
    EXPECT_EQ(entry->component, JC_REPOR);
    EXPECT_EQ(entry->function, "RPTRowList::AddRow");
}

TEST(RPTRowList, AppendedRowsHaveNoKey) {
    RPTRowList list;
    const uint64_t counters[2] = {4, 5};
    EXPECT_EQ(list.AddRow(0, 3, counters, 2, 1, 1, 1, nullptr), 0u);
    EXPECT_EQ(list.AppendRow(7, 8, 9), 1u);
    int32_t isNew = 0;
    // Key 1 was never given, whatever row number 1 is.
    EXPECT_EQ(list.AddRow(1, 3, counters, 2, 1, 1, 1, &isNew), 2u);
    EXPECT_EQ(isNew, 1);

    const RPTRow& appended = list.GetRow(1);
    EXPECT_EQ(appended.rawValue, 0);
    EXPECT_EQ(appended.dimension1, 7u);
    EXPECT_EQ(appended.dimension2, 8u);
    EXPECT_EQ(appended.dimension3, 9u);
    for (uint64_t c : appended.counters) EXPECT_EQ(c, 0u);
    EXPECT_EQ(SortIndex(list), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(RPTRowList, SetRowDimensionsNamesRowsBySortPosition) {
    RPTRowList list;
    EXPECT_EQ(list.SetRowDimensions(0, 1, 1, 1), -1);  // empty index

    FakeRowReport report;
    report.sortColumn = int32_t(report.firstCounterField);  // counter 0, ascending
    for (uint64_t c0 : {30, 10, 20}) list.AddRow(c0, 5, &c0, 1, 1, 2, 3, nullptr);
    list.SelectRowComparator(&report);
    SortAllRows(list);
    ASSERT_EQ(SortIndex(list), (std::vector<uint64_t>{1, 2, 0}));

    EXPECT_EQ(list.SetRowDimensions(0, 11, 12, 13), 0);  // row 1
    EXPECT_EQ(list.SetRowDimensions(3, 21, 22, 23), -1);  // = number of rows
    const RPTRow& row = list.GetRow(1);
    EXPECT_EQ(row.dimension1, 11u);
    EXPECT_EQ(row.dimension2, 12u);
    EXPECT_EQ(row.dimension3, 13u);
    EXPECT_EQ(row.counters[0], 10u);
    EXPECT_EQ(row.rawValue, 5);
    EXPECT_EQ(list.GetRow(0).dimension1, 1u);
    EXPECT_EQ(list.GetRow(2).dimension1, 1u);
}

// Sums per dimension 1 are kept only when asked before the first row, hold
// every add (new rows and merges alike), and are dropped once a row moves to
// another dimension 1; the bound covers every dimension 1 a row has held.
TEST(RPTRowList, Dimension1SumsFollowEveryAdd) {
    RPTRowList late;
    const uint64_t one[2] = {1, 2};
    late.AddRow(1, 0, one, 2, 4, 0, 0, nullptr);
    late.KeepDimension1Sums();
    EXPECT_EQ(late.GetDimension1Sums(), nullptr);  // rows came first
    EXPECT_EQ(late.GetDimension1Bound(), 5u);

    RPTRowList list;
    EXPECT_EQ(list.GetDimension1Bound(), 0u);
    list.KeepDimension1Sums();
    struct Add {
        uint64_t key;
        uint32_t dimension1;
        uint64_t counters[2];
    };
    const Add kAdds[] = {{7, 3, {1, 10}}, {8, 1, {2, 20}}, {7, 3, {4, 40}}, {9, 3, {8, 80}}};
    for (const Add& add : kAdds)
        list.AddRow(add.key, 0, add.counters, 2, add.dimension1, 0, 0, nullptr);
    list.AppendRow(2, 0, 0);
    EXPECT_EQ(list.GetDimension1Bound(), 4u);
    const std::vector<uint64_t>* sums = list.GetDimension1Sums();
    ASSERT_NE(sums, nullptr);
    ASSERT_GE(sums->size(), 4 * kRPTMaxCounters);
    const auto sum = [&](uint32_t v, uint32_t c) { return (*sums)[v * kRPTMaxCounters + c]; };
    EXPECT_EQ(sum(1, 0), 2u);
    EXPECT_EQ(sum(1, 1), 20u);
    EXPECT_EQ(sum(2, 0), 0u);
    EXPECT_EQ(sum(3, 0), 13u);
    EXPECT_EQ(sum(3, 1), 130u);

    ASSERT_EQ(list.SetRowDimensions(0, 3, 5, 0), 0);  // same dimension 1
    EXPECT_NE(list.GetDimension1Sums(), nullptr);
    ASSERT_EQ(list.SetRowDimensions(0, 6, 5, 0), 0);
    EXPECT_EQ(list.GetDimension1Sums(), nullptr);
    EXPECT_EQ(list.GetDimension1Bound(), 7u);
}

// New rows added from several threads make the list that AddRow makes one
// row after another: rows, sort index, dimension bound, sums, and keys that
// later adds find, whether the list was empty or held rows before. Runs may
// be empty and split anywhere.
TEST(RPTRowList, NewRowsFromSeveralThreadsEqualRowByRowAdds) {
    struct Case {
        const char* name;
        size_t threads;
        uint32_t counters;
        bool sums;
        std::vector<size_t> runLengths;
        size_t rowsBefore;  // the first rows, added one by one
    };
    const Case kCases[] = {
        {"one thread, one run", 1, kRPTMaxCounters, true, {5000}, 0},
        {"three threads, uneven runs", 3, kRPTMaxCounters, true, {0, 1, 2999, 0, 2000}, 0},
        {"eight threads, five counters", 8, 5, true, {1234, 3766}, 0},
        {"more threads than rows", 8, 2, false, {3}, 0},
        {"after rows of an earlier table", 4, kRPTMaxCounters, true, {700, 0, 1300}, 3000},
        {"after rows, no sums", 8, 3, false, {2500}, 1},
    };
    std::mt19937 random(11);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        size_t total = c.rowsBefore;
        for (size_t length : c.runLengths) total += length;
        std::vector<uint64_t> counters(total * c.counters);
        for (uint64_t& value : counters) value = random() % 1000;
        std::vector<RPTNewRow> rows(total);
        for (size_t i = 0; i < total; ++i) {
            // Distinct keys in no order, over a space larger than the rows.
            const uint64_t key = (i * 7919) % (total * 2 + 1);
            rows[i] = {key, &counters[i * c.counters], {1 + uint32_t(random() % 40), uint32_t(i), 7}};
        }
        const uint64_t keySpace = total * 2 + 1;

        RPTRowList expected(keySpace), list(keySpace);
        if (c.sums) {
            expected.KeepDimension1Sums();
            list.KeepDimension1Sums();
        }
        for (const RPTNewRow& row : rows)
            expected.AddRow(row.key, -3, row.counters, c.counters, row.dimensions[0],
                            row.dimensions[1], row.dimensions[2], nullptr);
        for (size_t i = 0; i < c.rowsBefore; ++i)
            list.AddRow(rows[i].key, -3, rows[i].counters, c.counters, rows[i].dimensions[0],
                        rows[i].dimensions[1], rows[i].dimensions[2], nullptr);
        std::vector<std::span<const RPTNewRow>> runs;
        size_t at = c.rowsBefore;
        for (size_t length : c.runLengths) {
            runs.emplace_back(rows.data() + at, length);
            at += length;
        }
        ASSERT_TRUE(list.AddNewRows(runs, -3, c.counters, c.threads));

        ASSERT_EQ(list.GetRowCount(), expected.GetRowCount());
        EXPECT_EQ(SortIndex(list), SortIndex(expected));
        for (size_t r = 0; r < total; ++r) {
            const RPTRow& a = list.GetRow(r);
            const RPTRow& b = expected.GetRow(r);
            ASSERT_EQ(std::tie(a.rawValue, a.dimension1, a.dimension2, a.dimension3),
                      std::tie(b.rawValue, b.dimension1, b.dimension2, b.dimension3))
                << "row " << r;
            ASSERT_TRUE(std::equal(a.counters, a.counters + kRPTMaxCounters, b.counters)) << "row " << r;
        }
        EXPECT_EQ(list.GetDimension1Bound(), expected.GetDimension1Bound());
        ASSERT_EQ(list.GetDimension1Sums() != nullptr, c.sums);
        if (c.sums) {
            std::vector<uint64_t> sums = *list.GetDimension1Sums(), want = *expected.GetDimension1Sums();
            const size_t length = std::max(sums.size(), want.size());
            sums.resize(length, 0);
            want.resize(length, 0);
            EXPECT_EQ(sums, want);
        }
        // Every key leads to its row.
        for (size_t i = 0; i < total; ++i) {
            int32_t isNew = -1;
            ASSERT_EQ(list.AddRow(rows[i].key, 0, rows[i].counters, c.counters, 0, 0, 0, &isNew), i);
            ASSERT_EQ(isNew, 0);
        }
    }
}

// What AddNewRows refuses leaves the list as it was, ready for AddRow.
TEST(RPTRowList, NewRowsAreRefusedWithTheListUnchanged) {
    const uint64_t counters[kRPTMaxCounters + 1] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const RPTNewRow inside[2] = {{3, counters, {1, 0, 0}}, {4, counters, {1, 0, 0}}};
    const RPTNewRow outside[3] = {{3, counters, {1, 0, 0}}, {4, counters, {1, 0, 0}},
                                  {100, counters, {2, 0, 0}}};
    struct Case {
        const char* name;
        uint64_t keySpace;
        bool rowBefore;
        std::span<const RPTNewRow> rows;
        uint32_t counterCount;
    };
    const Case kCases[] = {
        {"a key past the direct keys", 10, false, outside, kRPTMaxCounters},
        {"a row before, a key past the direct keys", 10, true, outside, kRPTMaxCounters},
        {"no direct keys", 0, false, inside, kRPTMaxCounters},
        {"nine counters", 10, false, inside, kRPTMaxCounters + 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RPTRowList list(c.keySpace);
        list.KeepDimension1Sums();
        if (c.rowBefore) list.AddRow(4, 0, counters, 2, 1, 0, 0, nullptr);
        const size_t before = list.GetRowCount();
        EXPECT_FALSE(list.AddNewRows({c.rows}, 0, c.counterCount, 4));
        EXPECT_EQ(list.GetRowCount(), before);
        EXPECT_EQ(list.GetDimension1Bound(), before ? 2u : 0u);
        int32_t isNew = -1;
        EXPECT_EQ(list.AddRow(3, 0, counters, 2, 1, 0, 0, &isNew), before);
        EXPECT_EQ(isNew, 1) << "no key stayed behind";
        ASSERT_NE(list.GetDimension1Sums(), nullptr);
        EXPECT_EQ((*list.GetDimension1Sums())[kRPTMaxCounters], before ? 2u : 1u);
    }
}

// ------------------------------------------------------------ comparators

TEST(RPTRowList, SelectRowComparatorByTypeAndDirection) {
    struct Case {
        int32_t type;
        bool ascending;
        RPTRowComparator expected;
    };
    const Case kCases[] = {
        {1, true, CompareOneLevelSummaryRowsAscending},
        {1, false, CompareOneLevelSummaryRowsDescending},
        {2, true, CompareTwoLevelSummaryRowsAscending},
        {2, false, CompareTwoLevelSummaryRowsDescending},
        {3, true, CompareThreeLevelSummaryRowsAscending},
        {3, false, CompareThreeLevelSummaryRowsDescending},
        {4, true, CompareOneLevelGroupRowsAscending},
        {4, false, CompareOneLevelGroupRowsDescending},
        {5, true, CompareTwoLevelGroupRowsAscending},
        {5, false, CompareTwoLevelGroupRowsDescending},
        {0, true, nullptr},
        {6, true, nullptr},
        {7, false, nullptr},
    };
    for (const Case& c : kCases) {
        FakeRowReport report;
        report.type = c.type;
        report.ascending = c.ascending;
        RPTRowList list;
        list.SelectRowComparator(&report);
        EXPECT_EQ(list.GetRowComparator(), c.expected) << c.type << " " << c.ascending;
        EXPECT_EQ(list.GetReport(), &report);
    }
    RPTRowList list;
    list.SelectRowComparator(nullptr);
    EXPECT_EQ(list.GetRowComparator(), nullptr);
}

// The database of the comparator cases: fields 0 and 1 have no value texts
// (compared as numbers), 2 to 4 are value fields, the five counters are
// fields 5 to 9 and the calculated fields follow (10 and 11: counter 3 +
// counter 4, 12: counter 2, 13: no value).
constexpr int32_t kDimensionSort = 2;
constexpr int32_t MeasureSort(int k) { return 5 + k; }

FakeRowReport ComparatorReport() {
    FakeRowReport r;
    r.itemColumns = {{2, 3, 4}, {0, 1, 0}, {3, 3, 3}, {0, 0, 0}};
    r.fieldTexts[2] = {"", "beta", "alpha", "gamma", "alpha", "\xC3\xA9" "clair", "zebra"};
    r.fieldTexts[3] = {"", "mango", "apple", "kiwi"};
    r.fieldTexts[4] = {"", "red", "blue"};
    r.itemTexts = {"", "10.0.0.9", "10.0.0.10", "\xC3\xA9t\xC3\xA9", "zz", "10.0.0.9"};
    // Pair id -> (first-level value or first value, second value or group).
    r.pairs = {{0, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}};
    // First-level totals by dimension 1 (or group number): 1 and 3 tie on
    // counter 0; 2 is lower there than 1 although its id is higher.
    FakeRowReport::SetTotals(r.firstTotals, 5, 0, {0, 0, 0, 0, 0});
    FakeRowReport::SetTotals(r.firstTotals, 5, 1, {20, 3, 0, 1, 1});
    FakeRowReport::SetTotals(r.firstTotals, 5, 2, {10, 7, 0, 0, 0});
    FakeRowReport::SetTotals(r.firstTotals, 5, 3, {20, 3, 5, 0, 0});
    // Second-level totals by pair id: 1, 3 and 4, 5 tie.
    for (uint32_t pair : {1u, 2u, 3u, 4u, 5u})
        FakeRowReport::SetTotals(r.secondTotals, 5, pair,
                                 {pair == 2 ? 9u : pair <= 3 ? 5u : 1u});
    return r;
}

struct RowSpec {
    uint64_t c0;
    uint32_t d1, d2, d3;
    uint64_t c1 = 0;
};

struct CompareCase {
    const char* what;
    int32_t type;
    int32_t sortColumn;
    RowSpec a, b;
    int ascending;   // sign of cmp(a, b) in ascending order
    int descending;  // and in descending order
    uint32_t item = 0;
};

// Each case is checked both ways round: cmp(b, a) has the opposite sign.
const CompareCase kCompareCases[] = {
    // Type 1: value texts of the current query item's own data set.
    {"t1 dotted texts", 1, kDimensionSort, {1, 1, 0, 0}, {1, 2, 0, 0}, +1, -1},
    {"t1 unsigned bytes", 1, kDimensionSort, {1, 3, 0, 0}, {1, 4, 0, 0}, +1, -1},
    {"t1 equal texts", 1, kDimensionSort, {1, 1, 0, 0}, {1, 5, 0, 0}, 0, 0},
    {"t1 number field", 1, kDimensionSort, {1, 5, 0, 0}, {1, 3, 0, 0}, +1, -1, 1},
    {"t1 counters", 1, MeasureSort(1), {1, 1, 0, 0, 3}, {1, 2, 0, 0, 7}, -1, +1},
    {"t1 equal counters", 1, MeasureSort(1), {1, 1, 0, 0, 3}, {1, 2, 0, 0, 3}, 0, 0},
    {"t1 zero rule", 1, kDimensionSort, {0, 2, 0, 0}, {1, 1, 0, 0}, +1, +1},
    {"t1 zero rule measure", 1, MeasureSort(1), {0, 1, 0, 0, 9}, {5, 1, 0, 0, 1}, +1, +1},
    {"t1 both zero", 1, MeasureSort(0), {0, 1, 0, 0}, {0, 2, 0, 0}, 0, 0},

    // Type 2.
    {"t2 first-level texts", 2, kDimensionSort, {1, 1, 1, 0}, {1, 2, 1, 0}, +1, -1},
    {"t2 first-level unsigned", 2, kDimensionSort, {1, 5, 1, 0}, {1, 6, 1, 0}, +1, -1},
    {"t2 first-level equal texts", 2, kDimensionSort, {1, 2, 1, 0}, {1, 4, 2, 0}, 0, 0},
    {"t2 second-level texts", 2, kDimensionSort, {1, 1, 1, 0}, {1, 1, 2, 0}, +1, -1},
    {"t2 first-level totals", 2, MeasureSort(0), {1, 1, 1, 0}, {9, 2, 1, 0}, +1, -1},
    {"t2 equal totals by id", 2, MeasureSort(0), {9, 1, 1, 0}, {1, 3, 1, 0}, -1, +1},
    {"t2 no value, by id", 2, MeasureSort(8), {1, 2, 1, 0}, {1, 1, 1, 0}, +1, -1},
    {"t2 rows' counters", 2, MeasureSort(0), {5, 1, 1, 0}, {9, 1, 2, 0}, -1, +1},
    {"t2 rows' equal counters", 2, MeasureSort(0), {5, 1, 1, 0}, {5, 1, 2, 0}, 0, 0},
    {"t2 zero rule", 2, MeasureSort(0), {0, 1, 1, 0}, {4, 2, 1, 0}, +1, +1},
    {"t2 zero rule other side", 2, kDimensionSort, {4, 1, 1, 0}, {0, 2, 1, 0}, -1, -1},

    // Type 3: dimension 2 holds pair ids.
    {"t3 first-level totals", 3, MeasureSort(0), {1, 1, 1, 1}, {1, 2, 4, 1}, +1, -1},
    {"t3 pair second values", 3, kDimensionSort, {1, 1, 1, 1}, {1, 1, 2, 1}, +1, -1},
    {"t3 pair totals", 3, MeasureSort(0), {1, 1, 2, 1}, {1, 1, 1, 1}, +1, -1},
    {"t3 equal pair totals by id", 3, MeasureSort(0), {1, 1, 1, 1}, {1, 1, 3, 1}, -1, +1},
    {"t3 third-level texts", 3, kDimensionSort, {1, 1, 1, 1}, {1, 1, 1, 2}, +1, -1},
    {"t3 rows' counters", 3, MeasureSort(1), {1, 1, 1, 1, 4}, {1, 1, 1, 2, 2}, +1, -1},
    {"t3 zero rule", 3, kDimensionSort, {0, 1, 1, 1}, {1, 2, 1, 1}, +1, +1},

    // Type 4: dimension 1 is the group number.
    {"t4 group order", 4, kDimensionSort, {1, 2, 1, 0}, {1, 1, 1, 0}, +1, -1},
    {"t4 group totals", 4, MeasureSort(0), {1, 1, 1, 0}, {1, 2, 1, 0}, +1, -1},
    {"t4 empty group totals", 4, MeasureSort(0), {1, 0, 1, 0}, {1, 2, 1, 0}, -1, +1},
    {"t4 equal group totals by number", 4, MeasureSort(0), {1, 1, 1, 0}, {1, 3, 1, 0}, -1, +1},
    {"t4 texts of the group's field", 4, kDimensionSort, {1, 0, 1, 0}, {1, 0, 2, 0}, +1, -1},
    {"t4 numbers of the group's field", 4, kDimensionSort, {1, 1, 1, 0}, {1, 1, 2, 0}, -1, +1},
    {"t4 rows' counters", 4, MeasureSort(1), {1, 1, 1, 0, 2}, {1, 1, 2, 0, 8}, -1, +1},
    {"t4 no zero rule", 4, kDimensionSort, {0, 0, 1, 0}, {5, 1, 1, 0}, -1, +1},

    // Type 5: dimension 2 holds pairs (first value, group number).
    {"t5 first-level texts", 5, kDimensionSort, {1, 1, 1, 1}, {1, 2, 4, 1}, +1, -1},
    {"t5 group numbers", 5, kDimensionSort, {1, 1, 2, 1}, {1, 1, 1, 1}, +1, -1},
    {"t5 group numbers, not texts", 5, kDimensionSort, {1, 2, 4, 1}, {1, 2, 5, 1}, -1, +1},
    {"t5 pair totals", 5, MeasureSort(0), {1, 1, 2, 1}, {1, 1, 3, 1}, +1, -1},
    {"t5 equal pair totals by id", 5, MeasureSort(0), {1, 2, 4, 1}, {1, 2, 5, 1}, -1, +1},
    {"t5 second-column texts", 5, kDimensionSort, {1, 1, 1, 1}, {1, 1, 1, 3}, +1, -1},
    {"t5 no zero rule", 5, kDimensionSort, {0, 1, 1, 2}, {5, 1, 1, 1}, -1, +1},
};

// A list holding rows a (row 0) and b (row 1), sorted by `report`.
void BuildPair(RPTRowList& list, const RowSpec& a, const RowSpec& b) {
    for (const RowSpec* spec : {&a, &b}) {
        const uint64_t counters[2] = {spec->c0, spec->c1};
        list.AddRow(list.GetRowCount(), 0, counters, 2, spec->d1, spec->d2, spec->d3, nullptr);
    }
}

TEST(RPTRowList, ComparatorsInBothDirections) {
    for (const CompareCase& c : kCompareCases) {
        for (bool ascending : {true, false}) {
            FakeRowReport report = ComparatorReport();
            report.type = c.type;
            report.ascending = ascending;
            report.sortColumn = c.sortColumn;
            report.currentItem = c.item;
            RPTRowList list;
            BuildPair(list, c.a, c.b);
            list.SelectRowComparator(&report);
            const RPTRowComparator cmp = list.GetRowComparator();
            ASSERT_NE(cmp, nullptr);
            const int expected = ascending ? c.ascending : c.descending;
            EXPECT_EQ(Sign(cmp(&list, 0, 1)), expected)
                << c.what << (ascending ? " ascending" : " descending");
            EXPECT_EQ(Sign(cmp(&list, 1, 0)), -expected)
                << c.what << (ascending ? " ascending" : " descending") << ", reversed";
            EXPECT_EQ(cmp(&list, 0, 0), 0) << c.what;
        }
    }
}

TEST(RPTRowList, MeasureOfEachSortField) {
    // Five counters: k 0 to 4 name a counter, 5 and 6 counter 3 + counter 4,
    // 7 counter 2, 8 and later nothing. Two row pairs, so that the sum
    // differs from counter 3 in one and from counter 4 in the other.
    const std::vector<uint64_t> a1{5, 1, 9, 4, 1}, b1{5, 2, 8, 2, 4};
    const std::vector<uint64_t> a2{5, 1, 9, 1, 5}, b2{5, 2, 8, 3, 2};
    struct Case {
        int k;
        int first;   // ascending sign for (a1, b1)
        int second;  // and for (a2, b2)
    };
    const Case kCases[] = {{0, 0, 0},   {1, -1, -1}, {2, +1, +1}, {3, +1, -1}, {4, -1, +1},
                           {5, -1, +1}, {6, -1, +1}, {7, +1, +1}, {8, 0, 0},   {9, 0, 0}};
    for (const Case& c : kCases) {
        for (bool ascending : {true, false}) {
            for (int pair = 0; pair < 2; ++pair) {
                const auto& a = pair ? a2 : a1;
                const auto& b = pair ? b2 : b1;
                const int expected = (pair ? c.second : c.first) * (ascending ? 1 : -1);
                // Type 1 reads the rows' counters.
                FakeRowReport report = ComparatorReport();
                report.sortColumn = MeasureSort(c.k);
                report.ascending = ascending;
                RPTRowList rows;
                rows.AddRow(1, 0, a.data(), 5, 1, 0, 0, nullptr);
                rows.AddRow(2, 0, b.data(), 5, 2, 0, 0, nullptr);
                rows.SelectRowComparator(&report);
                EXPECT_EQ(Sign(rows.GetRowComparator()(&rows, 0, 1)), expected)
                    << "rows, k " << c.k << " pair " << pair << " ascending " << ascending;

                // Type 2 reads first-level totals: equal measures fall back
                // to the dimension-1 ids (1 before 2).
                report.type = RPT_TWO_LEVEL_SUMMARY;
                report.firstTotals.clear();
                FakeRowReport::SetTotals(report.firstTotals, 5, 1, a);
                FakeRowReport::SetTotals(report.firstTotals, 5, 2, b);
                rows.SelectRowComparator(&report);
                const int totals = expected != 0 ? expected : (ascending ? -1 : +1);
                EXPECT_EQ(Sign(rows.GetRowComparator()(&rows, 0, 1)), totals)
                    << "totals, k " << c.k << " pair " << pair << " ascending " << ascending;
            }
        }
    }
}

TEST(RPTRowList, CalculatedFieldsReadNoCounterPastTheTotals) {
    // Two counters: the first two calculated fields add counters 3 and 4,
    // which neither the rows nor the 2-counter totals vectors hold.
    FakeRowReport report = ComparatorReport();
    report.type = RPT_TWO_LEVEL_SUMMARY;
    report.counterCount = 2;
    report.firstCounterField = 5;
    report.sortColumn = 7;  // k 2 = counter count + 0
    report.firstTotals = {0, 0, 9, 9, 1, 1};  // keys 0 to 2, two counters each
    RPTRowList list;
    const uint64_t counters[2] = {1, 1};
    list.AddRow(1, 0, counters, 2, 2, 0, 0, nullptr);
    list.AddRow(2, 0, counters, 2, 1, 0, 0, nullptr);
    list.AddRow(3, 0, counters, 2, 7, 0, 0, nullptr);  // no totals for key 7
    list.SelectRowComparator(&report);
    EXPECT_EQ(list.GetSortSpec().measure, RPT_MEASURE_SUM_3_4);
    EXPECT_EQ(list.GetRowComparator()(&list, 0, 1), 1);  // equal measures, ids 2 > 1
    EXPECT_EQ(list.GetRowComparator()(&list, 2, 0), 1);  // equal measures, ids 7 > 2
}

// ------------------------------------------------------------ partition

// Type 1 ordered by counter 1 ascending; counter 0 is 1 everywhere, so the
// zero rule stays out of the way.
FakeRowReport CounterOneReport() {
    FakeRowReport report;
    report.sortColumn = MeasureSort(1);
    return report;
}

void AddValueRow(RPTRowList& list, uint64_t value) {
    const uint64_t counters[2] = {1, value};
    list.AddRow(list.GetRowCount(), 0, counters, 2, 0, 0, 0, nullptr);
}

// `values` at positions 1 to n, between a row of 0 at position 0 and one
// of 9 at n + 1 (outside the range a test partitions), comparator selected.
void FillFramed(RPTRowList& list, const std::vector<uint64_t>& values, const RPTRowReport& report) {
    AddValueRow(list, 0);
    for (uint64_t v : values) AddValueRow(list, v);
    AddValueRow(list, 9);
    list.SelectRowComparator(&report);
}

// Calls visit(values, code) for every list of 1 to `longest` values from
// 1 to 3 (many equal keys); `code` numbers the lists of one length.
template <typename Visit>
void ForEveryShortValueList(uint32_t longest, Visit visit) {
    for (uint32_t n = 1; n <= longest; ++n) {
        uint32_t combinations = 1;
        for (uint32_t i = 0; i < n; ++i) combinations *= 3;
        for (uint32_t code = 0; code < combinations; ++code) {
            std::vector<uint64_t> values;
            for (uint32_t i = 0, c = code; i < n; ++i, c /= 3) values.push_back(1 + c % 3);
            visit(values, code);
        }
    }
}

TEST(RPTRowList, PartitionEveryShortRangeAndPivot) {
    // Every range of 1 to 6 rows with values 1 to 3 (many equal keys), every
    // pivot position, inside a larger index whose outer positions must stay.
    const FakeRowReport report = CounterOneReport();
    ForEveryShortValueList(6, [&report](const std::vector<uint64_t>& values, uint32_t code) {
        const uint32_t n = uint32_t(values.size());
        for (uint32_t pivot = 1; pivot <= n; ++pivot) {
            RPTRowList list;
            FillFramed(list, values, report);

            uint32_t position = pivot;
            uint64_t pivotRow = 12345;
            const bool unequal = list.PartitionRows(1, n, &position, &pivotRow);
            const std::string where = "values code " + std::to_string(code) + " of " +
                                      std::to_string(n) + ", pivot " + std::to_string(pivot);
            ASSERT_EQ(pivotRow, pivot) << where;
            ASSERT_GE(position, 1u) << where;
            ASSERT_LE(position, n) << where;
            ASSERT_EQ(list.GetSortedRowNumber(position), pivotRow) << where;
            ASSERT_EQ(list.GetSortedRowNumber(0), 0u) << where;
            ASSERT_EQ(list.GetSortedRowNumber(n + 1), n + 1) << where;

            std::vector<uint64_t> seen;
            const uint64_t p = values[pivot - 1];
            for (uint32_t q = 1; q <= n; ++q) {
                const uint64_t v = list.GetSortedRow(q).counters[1];
                seen.push_back(list.GetSortedRowNumber(q));
                if (q < position) {
                    ASSERT_LE(v, p) << where;
                }
                if (q > position) {
                    ASSERT_GE(v, p) << where;
                }
                if (!unequal && q > 1) {
                    ASSERT_LE(list.GetSortedRow(q - 1).counters[1], v) << where << " in order";
                }
            }
            std::sort(seen.begin(), seen.end());
            for (uint32_t q = 1; q <= n; ++q) ASSERT_EQ(seen[q - 1], q) << where;

            // Without an unequal row the main scan saw only rows equal to
            // the pivot: every row between the first and the last position
            // once the pivot has been moved to the first.
            std::vector<uint64_t> scanned = values;
            std::swap(scanned[0], scanned[pivot - 1]);
            for (uint32_t q = 1; !unequal && q + 1 < n; ++q) ASSERT_EQ(scanned[q], p) << where;
            if (uint32_t(std::count(values.begin(), values.end(), p)) == n) {
                ASSERT_FALSE(unequal) << where;
            }
        }
    });
}

// A partition over sort keys gathers its exchanges a block at a time; it
// must leave the very index, pivot position and flag that the row-by-row
// scan over the comparator leaves: every short range of values 1 to 3 with
// every pivot, and long ranges (several blocks) of few or many values, with
// keys packed into 8 bytes and keys too wide for that.
TEST(RPTRowList, PartitionOverSortKeysEqualsThePartitionOverRows) {
    const FakeRowReport report = CounterOneReport();
    const auto partitionBoth = [&report](const std::vector<uint64_t>& values, uint32_t pivot,
                                         const std::string& where) {
        RPTRowList keyed, compared;
        FillFramed(keyed, values, report);
        FillFramed(compared, values, report);
        compared.DropSortKeys();
        ASSERT_TRUE(keyed.HasSortKeys());
        const uint32_t last = uint32_t(values.size());
        uint32_t keyedPosition = pivot, comparedPosition = pivot;
        uint64_t keyedRow = 0, comparedRow = 0;
        const bool keyedFlag = keyed.PartitionRows(1, last, &keyedPosition, &keyedRow);
        const bool comparedFlag = compared.PartitionRows(1, last, &comparedPosition, &comparedRow);
        ASSERT_EQ(keyedFlag, comparedFlag) << where;
        ASSERT_EQ(keyedPosition, comparedPosition) << where;
        ASSERT_EQ(keyedRow, comparedRow) << where;
        ASSERT_EQ(SortIndex(keyed), SortIndex(compared)) << where;
    };
    ForEveryShortValueList(7, [&partitionBoth](const std::vector<uint64_t>& values, uint32_t code) {
        const uint32_t n = uint32_t(values.size());
        for (uint32_t pivot = 1; pivot <= n; ++pivot)
            partitionBoth(values, pivot,
                          "code " + std::to_string(code) + " of " + std::to_string(n) + ", pivot " +
                              std::to_string(pivot));
    });
    std::mt19937 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        const uint32_t n = 2 + random() % 400;
        const uint32_t spread = round % 3 == 0 ? 2 : round % 3 == 1 ? 5 : 1000;
        std::vector<uint64_t> values(n);
        for (uint64_t& v : values) v = 1 + random() % spread;
        if (round % 10 == 0) std::sort(values.begin(), values.end());
        if (round % 10 == 1) std::fill(values.begin(), values.end(), 4);
        if (round % 10 == 2) values.back() = 0;  // one odd row where the scans meet
        // Values over the whole 64-bit range: keys too wide to pack.
        if (round % 4 == 3)
            for (uint64_t& v : values) v *= 0x9E3779B97F4A7C15u;
        partitionBoth(values, 1 + random() % n, "round " + std::to_string(round));
    }
}

TEST(RPTRowList, PartitionPutsARunOfEqualRowsRightOfThePivot) {
    // The scan reaches the end of the range: the pivot goes after the last
    // row below it, so the rows equal to it end on its right, where the next
    // partition finds them all equal and finishes at once.
    RPTRowList list;
    for (uint64_t v : {5, 1, 5, 5, 5, 5, 5}) AddValueRow(list, v);
    const FakeRowReport report = CounterOneReport();
    list.SelectRowComparator(&report);
    uint32_t position = 3;
    uint64_t pivotRow = 0;
    EXPECT_TRUE(list.PartitionRows(0, 6, &position, &pivotRow));
    EXPECT_EQ(pivotRow, 3u);
    EXPECT_EQ(position, 1u);
    std::vector<uint64_t> values;
    for (uint32_t q = 0; q < 7; ++q) values.push_back(list.GetSortedRow(q).counters[1]);
    EXPECT_EQ(values, (std::vector<uint64_t>{1, 5, 5, 5, 5, 5, 5}));

    const std::vector<uint64_t> before = SortIndex(list);
    position = 4;
    EXPECT_FALSE(list.PartitionRows(2, 6, &position, &pivotRow));
    EXPECT_EQ(SortIndex(list).front(), before.front());
    EXPECT_EQ(SortIndex(list)[1], before[1]);
}

TEST(RPTRowList, PartitionRefusesWhatItCannotDo) {
    RPTRowList list;
    for (uint64_t v : {3, 2, 1}) AddValueRow(list, v);
    uint32_t position = 1;
    uint64_t pivotRow = 77;
    EXPECT_FALSE(list.PartitionRows(0, 2, &position, &pivotRow));  // no comparator yet
    const FakeRowReport report = CounterOneReport();
    list.SelectRowComparator(&report);
    EXPECT_FALSE(list.PartitionRows(0, 3, &position, &pivotRow));  // past the index
    position = 2;
    EXPECT_FALSE(list.PartitionRows(0, 1, &position, &pivotRow));  // pivot outside
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(pivotRow, 77u);
    EXPECT_EQ(SortIndex(list), (std::vector<uint64_t>{0, 1, 2}));
}

// ------------------------------------------------------------ whole sorts

// 200,000 rows over few distinct values: 40 first-level values, 5 second
// values or groups, 4 third values and small counters, a tenth of them with
// counter 0 at 0. Totals and pairs are filled as the total phases fill them.
constexpr uint32_t kSortRows = 200000;

void AddTotals(std::vector<uint64_t>& totals, uint32_t key, const uint64_t (&counters)[5]) {
    if (totals.size() < size_t(key + 1) * 5) totals.resize(size_t(key + 1) * 5, 0);
    for (int i = 0; i < 5; ++i) totals[size_t(key) * 5 + i] += counters[i];
}

void BuildSortRows(RPTRowList& list, FakeRowReport& report) {
    std::mt19937 random(20240611);
    report.fieldTexts[2].assign(1, "");
    for (int id = 1; id <= 40; ++id)  // texts in the reverse order of the ids
        report.fieldTexts[2].push_back(std::string("v").append(std::to_string(1000 - id)));
    report.fieldTexts[3] = {"", "pear", "apple", "\xC3\xBC" "ber", "fig", "Kiwi"};
    report.fieldTexts[4] = {"", "d", "c", "b", "a"};
    report.itemTexts = report.fieldTexts[2];
    // Items 1 to 5 are the groups of a group report: texts and numbers.
    report.itemColumns = {{2, 3, 4}, {2, 0, 0}, {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    report.firstTotals.clear();
    report.secondTotals.clear();
    report.pairs.assign(1, {0, 0});

    const bool groupLevel = report.type == RPT_ONE_LEVEL_GROUP;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> pairIds;
    for (uint32_t n = 0; n < kSortRows; ++n) {
        const uint32_t value = 1 + random() % 40;
        const uint32_t second = 1 + random() % 5;
        const uint32_t third = 1 + random() % 4;
        uint64_t counters[5];
        counters[0] = random() % 10 == 0 ? 0 : 1 + random() % 6;
        for (int i = 1; i < 5; ++i) counters[i] = random() % 8;

        uint32_t d1 = value, d2 = second, d3 = third;
        if (groupLevel) {
            d1 = second;  // group 1 to 5
            d2 = value;
            d3 = 0;
        } else if (report.type == RPT_THREE_LEVEL_SUMMARY || report.type == RPT_TWO_LEVEL_GROUP) {
            auto [entry, added] = pairIds.try_emplace({value, second}, report.pairs.size());
            if (added) report.pairs.push_back({value, second});
            d2 = entry->second;
        }
        list.AddRow(n, 0, counters, 5, d1, d2, d3, nullptr);

        AddTotals(report.firstTotals, d1, counters);
        AddTotals(report.secondTotals, d2, counters);
    }
}

// The report a sort case names, and how a failure names the case.
FakeRowReport SortReport(int32_t type, bool ascending, int32_t sortColumn) {
    FakeRowReport report;
    report.type = type;
    report.ascending = ascending;
    report.sortColumn = sortColumn;
    return report;
}

std::string SortCaseName(const FakeRowReport& report) {
    std::string name = "type " + std::to_string(report.type);
    name += report.ascending ? " ascending" : " descending";
    name += " column " + std::to_string(report.sortColumn);
    return name;
}

TEST(RPTRowList, SortOfManyEqualKeysEqualsStdSort) {
    struct Case {
        int32_t type;
        bool ascending;
        int32_t sortColumn;
        bool twoThreads;
    };
    const Case kCases[] = {
        {RPT_ONE_LEVEL_SUMMARY, false, MeasureSort(0), false},
        {RPT_TWO_LEVEL_SUMMARY, false, MeasureSort(5), true},
        {RPT_THREE_LEVEL_SUMMARY, true, kDimensionSort, true},
        {RPT_ONE_LEVEL_GROUP, true, MeasureSort(1), false},
        {RPT_TWO_LEVEL_GROUP, false, kDimensionSort, false},
    };
    for (const Case& c : kCases) {
        FakeRowReport report = SortReport(c.type, c.ascending, c.sortColumn);
        const std::string what = SortCaseName(report);
        RPTRowList list;
        BuildSortRows(list, report);
        list.SelectRowComparator(&report);
        const RPTRowComparator cmp = list.GetRowComparator();

        std::vector<uint64_t> expected = SortIndex(list);
        std::sort(expected.begin(), expected.end(),
                  [&](uint64_t a, uint64_t b) { return cmp(&list, a, b) < 0; });
        if (c.twoThreads)
            SortAllRowsOnTwoThreads(list);
        else
            SortAllRows(list);

        std::vector<uint64_t> sorted = SortIndex(list);
        for (uint32_t p = 0; p < kSortRows; ++p)
            ASSERT_EQ(cmp(&list, sorted[p], expected[p]), 0) << what << " at position " << p;
        std::sort(sorted.begin(), sorted.end());
        for (uint32_t p = 0; p < kSortRows; ++p) ASSERT_EQ(sorted[p], p) << what;
    }
}

// A measure sort of a summary reads sort keys; the result, ties included,
// is the very order that the comparator's partitions give. Other sorts keep
// the comparator, and changing rows drops the keys.
TEST(RPTRowList, SortKeysGiveTheComparatorsOrder) {
    struct Case {
        int32_t type;
        bool ascending;
        int32_t sortColumn;
        bool keys;
    };
    const Case kCases[] = {
        {RPT_ONE_LEVEL_SUMMARY, false, MeasureSort(0), true},
        {RPT_ONE_LEVEL_SUMMARY, true, MeasureSort(5), true},     // counter 3 + counter 4
        {RPT_TWO_LEVEL_SUMMARY, false, MeasureSort(0), true},
        {RPT_TWO_LEVEL_SUMMARY, true, MeasureSort(2), true},
        {RPT_TWO_LEVEL_SUMMARY, false, MeasureSort(8), true},    // no value: by group only
        {RPT_THREE_LEVEL_SUMMARY, false, MeasureSort(1), true},
        {RPT_THREE_LEVEL_SUMMARY, true, MeasureSort(7), true},   // counter 2
        {RPT_TWO_LEVEL_SUMMARY, false, kDimensionSort, false},  // texts
        {RPT_ONE_LEVEL_GROUP, true, MeasureSort(1), false},
    };
    for (const Case& c : kCases) {
        FakeRowReport report = SortReport(c.type, c.ascending, c.sortColumn);
        const std::string what = SortCaseName(report);
        RPTRowList keyed, compared;
        BuildSortRows(keyed, report);
        BuildSortRows(compared, report);
        // A first sort leaves the index out of creation order, as a re-sort
        // finds it.
        FakeRowReport first = report;
        first.sortColumn = MeasureSort(1);
        for (RPTRowList* list : {&keyed, &compared}) {
            list->SelectRowComparator(&first);
            SortAllRows(*list);
            list->SelectRowComparator(&report);
        }
        EXPECT_EQ(keyed.HasSortKeys(), c.keys) << what;
        compared.DropSortKeys();
        SortAllRowsOnTwoThreads(keyed);
        SortAllRowsOnTwoThreads(compared);
        ASSERT_EQ(SortIndex(keyed), SortIndex(compared)) << what;
    }

    FakeRowReport report;
    report.sortColumn = MeasureSort(0);
    for (int32_t type : {RPT_ONE_LEVEL_SUMMARY, RPT_TWO_LEVEL_SUMMARY, RPT_THREE_LEVEL_SUMMARY}) {
        report.type = type;
        RPTRowList empty;
        empty.SelectRowComparator(&report);
        EXPECT_FALSE(empty.HasSortKeys()) << "type " << type;
    }
    report.type = RPT_ONE_LEVEL_SUMMARY;
    RPTRowList list;
    for (uint64_t v : {3, 1, 2}) AddValueRow(list, v);
    list.SelectRowComparator(&report);
    EXPECT_TRUE(list.HasSortKeys());
    ASSERT_EQ(list.SetRowDimensions(0, 1, 0, 0), 0);
    EXPECT_FALSE(list.HasSortKeys());
    list.SelectRowComparator(&report);
    list.AppendRow(0, 0, 0);
    EXPECT_FALSE(list.HasSortKeys());
    list.SelectRowComparator(&report);
    const uint64_t counters[1] = {1};
    list.AddRow(0, 0, counters, 1, 0, 0, 0, nullptr);
    EXPECT_FALSE(list.HasSortKeys());
}

}  // namespace
