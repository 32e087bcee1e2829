// Test double of the report slot that the row list's comparators read, and
// the quicksort that the sort phase runs over RPTRowList::PartitionRows.
// Shared by the row list's tests and its benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reports/mg_rptrowlist.h"

// A report with plain members. Texts are indexed by value id (entry 0 is
// never read: id 0 has the text "-"), pairs by pair id.
struct FakeRowReport : RPTRowReport {
    int32_t type = RPT_ONE_LEVEL_SUMMARY;
    bool ascending = true;
    int32_t sortColumn = 2;
    uint32_t firstValueField = 2;
    uint32_t firstCounterField = 5;
    uint32_t counterCount = 5;
    uint32_t currentItem = 0;
    std::vector<std::array<int32_t, 3>> itemColumns{{2, 3, 4}};
    std::vector<uint64_t> firstTotals;   // counterCount values per key
    std::vector<uint64_t> secondTotals;  // counterCount values per pair id
    std::map<int32_t, std::vector<std::string>> fieldTexts;
    std::vector<std::string> itemTexts;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;

    int32_t ReportType() const override { return type; }
    bool IsAscending() const override { return ascending; }
    int32_t SortColumn() const override { return sortColumn; }
    uint32_t FirstValueField() const override { return firstValueField; }
    uint32_t FirstCounterField() const override { return firstCounterField; }
    uint32_t CounterCount() const override { return counterCount; }
    uint32_t CurrentQueryItem() const override { return currentItem; }
    int32_t ColumnField(uint32_t item, uint32_t column) const override {
        return item < itemColumns.size() && column < 3 ? itemColumns[item][column] : -1;
    }
    RPTCounterVectors FirstLevelTotals() const override {
        return {firstTotals.data(), counterCount ? firstTotals.size() / counterCount : 0};
    }
    RPTCounterVectors SecondLevelTotals() const override {
        return {secondTotals.data(), counterCount ? secondTotals.size() / counterCount : 0};
    }
    const char* ValueText(int32_t field, uint32_t id, char*) const override {
        auto texts = fieldTexts.find(field);
        return texts == fieldTexts.end() ? "-" : Text(texts->second, id);
    }
    const char* CurrentItemValueText(uint32_t id, char*) const override {
        return Text(itemTexts, id);
    }
    int PairMembers(uint32_t pairId, uint32_t* first, uint32_t* second) const override {
        if (pairId == 0 || pairId >= pairs.size()) return 1;
        *first = pairs[pairId].first;
        *second = pairs[pairId].second;
        return 0;
    }

    // Sets the totals vector of `key` (growing the buffer as needed).
    static void SetTotals(std::vector<uint64_t>& totals, uint32_t counterCount, uint32_t key,
                          const std::vector<uint64_t>& counters) {
        if (totals.size() < size_t(key + 1) * counterCount)
            totals.resize(size_t(key + 1) * counterCount, 0);
        for (size_t i = 0; i < counters.size() && i < counterCount; ++i)
            totals[size_t(key) * counterCount + i] = counters[i];
    }

private:
    static const char* Text(const std::vector<std::string>& texts, uint32_t id) {
        return id == 0 || id >= texts.size() ? "-" : texts[id].c_str();
    }
};

// Sorts sort positions first..last as the sort phase does: the middle
// position as the pivot, the smaller side first, and a range whose
// partition finds no row unequal to the pivot is finished.
inline void SortRowRange(RPTRowList& list, uint32_t first, uint32_t last) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges{{first, last}};
    while (!ranges.empty()) {
        auto [start, end] = ranges.back();
        ranges.pop_back();
        if (start >= end) continue;
        uint32_t mid = (start + end) / 2;
        uint64_t pivotRow = 0;
        if (!list.PartitionRows(start, end, &mid, &pivotRow)) continue;
        std::pair<uint32_t, uint32_t> left{start, mid - 1}, right{mid + 1, end};
        if (mid == start) left = {1, 0};  // empty
        if (end - mid < mid - start) std::swap(left, right);
        ranges.push_back(right);  // the larger side waits
        ranges.push_back(left);
    }
}

inline void SortAllRows(RPTRowList& list) {
    if (list.GetRowCount() > 1) SortRowRange(list, 0, uint32_t(list.GetRowCount() - 1));
}

// As SortAllRows, with the two sides of the first partition sorted by two
// threads at once (as two sort tasks do).
inline void SortAllRowsOnTwoThreads(RPTRowList& list) {
    if (list.GetRowCount() < 2) return;
    const uint32_t last = uint32_t(list.GetRowCount() - 1);
    uint32_t mid = last / 2;
    uint64_t pivotRow = 0;
    if (!list.PartitionRows(0, last, &mid, &pivotRow)) return;
    std::thread left([&list, mid] {
        if (mid > 0) SortRowRange(list, 0, mid - 1);
    });
    if (mid < last) SortRowRange(list, mid + 1, last);
    left.join();
}
