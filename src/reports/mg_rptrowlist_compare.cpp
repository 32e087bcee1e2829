// The row comparators and their selection.
//
// Each report type has one template instantiated once per direction, so
// the partition loop makes one indirect call per comparison and never asks
// for the type or the direction again. Descending instances reverse every
// comparison they make, tie-breaks included; the zero rule is applied before
// and is the same in both directions.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/mg_run_spread.h"
#include "reports/mg_rptrowlist.h"

namespace {

inline int CompareNumbers(uint64_t x, uint64_t y) { return (x > y) - (x < y); }

template <bool Ascending>
inline int Directed(int order) {
    return Ascending ? order : -order;
}

// Summaries only: a row whose counter 0 is 0 comes after every row whose
// counter 0 is not. True when the rule decides, with the result in *order.
inline bool ApplyZeroRule(const RPTRow& a, const RPTRow& b, int* order) {
    if (a.counters[0] == 0) {
        *order = b.counters[0] == 0 ? 0 : 1;
        return true;
    }
    if (b.counters[0] == 0) {
        *order = -1;
        return true;
    }
    return false;
}

// Counter i of a vector of n counters; a counter past the vector reads 0,
// as a row's unused counters do.
inline uint64_t CounterOf(const uint64_t* vector, uint32_t n, uint32_t i) {
    return vector != nullptr && i < n ? vector[i] : 0;
}

inline uint64_t MeasureOf(const RPTSortSpec& s, const uint64_t* vector, uint32_t n) {
    if (s.measure == RPT_MEASURE_COUNTER) return CounterOf(vector, n, s.measureCounter);
    return CounterOf(vector, n, 3) + CounterOf(vector, n, 4);
}

// The rows' own counters: equal measures compare equal.
inline int CompareRowMeasures(const RPTSortSpec& s, const RPTRow& a, const RPTRow& b) {
    if (s.measure == RPT_MEASURE_NONE) return 0;
    return CompareNumbers(MeasureOf(s, a.counters, kRPTMaxCounters),
                          MeasureOf(s, b.counters, kRPTMaxCounters));
}

// Two totals vectors of a buffer, equal measures by the lower key. A key
// past the buffer has no totals and measures 0.
inline int CompareTotals(const RPTSortSpec& s, const RPTCounterVectors& totals, uint32_t keyA,
                         uint32_t keyB) {
    int order = 0;
    if (s.measure != RPT_MEASURE_NONE) {
        const uint32_t n = s.counterCount;
        const uint64_t* a = keyA < totals.count ? totals.vectors + size_t(keyA) * n : nullptr;
        const uint64_t* b = keyB < totals.count ? totals.vectors + size_t(keyB) * n : nullptr;
        order = CompareNumbers(MeasureOf(s, a, n), MeasureOf(s, b, n));
    }
    return order != 0 ? order : CompareNumbers(keyA, keyB);
}

// Two values of a column whose field is `field`: as numbers below the first
// value field, else by their texts as unsigned bytes (strcmp compares as
// unsigned char), so that different ids with the same text compare equal.
// Type 1 reads the texts from the current query item's own data set.
int CompareValues(const RPTRowList* list, int32_t field, uint32_t x, uint32_t y,
                  bool currentItemDataSet) {
    if (x == y) return 0;
    if (field < 0 || uint32_t(field) < list->GetSortSpec().firstValueField)
        return CompareNumbers(x, y);
    const RPTRowReport* report = list->GetReport();
    char bufferX[kRPTValueTextSize];
    char bufferY[kRPTValueTextSize];
    const char* textX = currentItemDataSet ? report->CurrentItemValueText(x, bufferX)
                                           : report->ValueText(field, x, bufferX);
    const char* textY = currentItemDataSet ? report->CurrentItemValueText(y, bufferY)
                                           : report->ValueText(field, y, bufferY);
    const int order = strcmp(textX, textY);
    return (order > 0) - (order < 0);
}

// The second member of a pair id; 0 when the pair data set does not know it.
inline uint32_t SecondMember(const RPTRowList* list, uint32_t pairId) {
    uint32_t first = 0;
    uint32_t second = 0;
    list->GetReport()->PairMembers(pairId, &first, &second);
    return second;
}

// Rows whose dimension 1 differs, in types 2, 3 and 5: by the first column's
// values, or by their first-level totals with the lower id first.
template <bool Ascending>
int CompareFirstLevel(const RPTRowList* list, const RPTRow& a, const RPTRow& b) {
    const RPTSortSpec& s = list->GetSortSpec();
    if (s.measureSort)
        return Directed<Ascending>(CompareTotals(s, s.firstLevelTotals, a.dimension1, b.dimension1));
    return Directed<Ascending>(
        CompareValues(list, s.columnField[0], a.dimension1, b.dimension1, false));
}

// The innermost level: the rows' own counters, or the values of `dimension`
// (a member pointer) in the column whose field is `field`.
template <bool Ascending>
int CompareInnermost(const RPTRowList* list, const RPTRow& a, const RPTRow& b,
                     uint32_t RPTRow::*dimension, int32_t field, bool currentItemDataSet) {
    const RPTSortSpec& s = list->GetSortSpec();
    if (s.measureSort) return Directed<Ascending>(CompareRowMeasures(s, a, b));
    return Directed<Ascending>(
        CompareValues(list, field, a.*dimension, b.*dimension, currentItemDataSet));
}

template <bool Ascending>
int CompareOneLevelSummary(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    const RPTRow& a = list->GetRow(rowA);
    const RPTRow& b = list->GetRow(rowB);
    int order;
    if (ApplyZeroRule(a, b, &order)) return order;
    return CompareInnermost<Ascending>(list, a, b, &RPTRow::dimension1,
                                       list->GetSortSpec().columnField[0], true);
}

template <bool Ascending>
int CompareTwoLevelSummary(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    const RPTRow& a = list->GetRow(rowA);
    const RPTRow& b = list->GetRow(rowB);
    int order;
    if (ApplyZeroRule(a, b, &order)) return order;
    if (a.dimension1 != b.dimension1) return CompareFirstLevel<Ascending>(list, a, b);
    return CompareInnermost<Ascending>(list, a, b, &RPTRow::dimension2,
                                       list->GetSortSpec().columnField[1], false);
}

template <bool Ascending>
int CompareThreeLevelSummary(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    const RPTRow& a = list->GetRow(rowA);
    const RPTRow& b = list->GetRow(rowB);
    int order;
    if (ApplyZeroRule(a, b, &order)) return order;
    if (a.dimension1 != b.dimension1) return CompareFirstLevel<Ascending>(list, a, b);
    const RPTSortSpec& s = list->GetSortSpec();
    if (a.dimension2 != b.dimension2) {
        // Second level: the pairs (first value, second value) of one group.
        if (s.measureSort)
            return Directed<Ascending>(
                CompareTotals(s, s.secondLevelTotals, a.dimension2, b.dimension2));
        return Directed<Ascending>(CompareValues(list, s.columnField[1],
                                                 SecondMember(list, a.dimension2),
                                                 SecondMember(list, b.dimension2), false));
    }
    return CompareInnermost<Ascending>(list, a, b, &RPTRow::dimension3, s.columnField[2], false);
}

template <bool Ascending>
int CompareOneLevelGroup(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    const RPTRow& a = list->GetRow(rowA);
    const RPTRow& b = list->GetRow(rowB);
    const RPTSortSpec& s = list->GetSortSpec();
    if (a.dimension1 != b.dimension1) {
        // Groups: by their totals, or in the configured group order.
        if (s.measureSort)
            return Directed<Ascending>(
                CompareTotals(s, s.firstLevelTotals, a.dimension1, b.dimension1));
        return Directed<Ascending>(CompareNumbers(a.dimension1, b.dimension1));
    }
    // Within a group the value is read in the group's own query item's field.
    const int32_t field = s.measureSort ? -1 : list->GetReport()->ColumnField(a.dimension1, 0);
    return CompareInnermost<Ascending>(list, a, b, &RPTRow::dimension2, field, false);
}

template <bool Ascending>
int CompareTwoLevelGroup(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    const RPTRow& a = list->GetRow(rowA);
    const RPTRow& b = list->GetRow(rowB);
    if (a.dimension1 != b.dimension1) return CompareFirstLevel<Ascending>(list, a, b);
    const RPTSortSpec& s = list->GetSortSpec();
    if (a.dimension2 != b.dimension2) {
        // Second level: the pairs (first value, group number); groups in
        // their configured order, or by their totals.
        if (s.measureSort)
            return Directed<Ascending>(
                CompareTotals(s, s.secondLevelTotals, a.dimension2, b.dimension2));
        return Directed<Ascending>(CompareNumbers(SecondMember(list, a.dimension2),
                                                  SecondMember(list, b.dimension2)));
    }
    return CompareInnermost<Ascending>(list, a, b, &RPTRow::dimension3, s.columnField[1], false);
}

// The zero rule's key: after every key of a row whose counter 0 is not 0
// (their high words stay below bit 63).
constexpr RPTSortKey kZeroRowKey = {uint64_t(1) << 63, 0};

// Ranks of the values marked in `present` in the order of CompareTotals
// over `totals`, reversed for a descending sort: ranks[v] for every marked
// value v; returns the number of ranks. Throws bad_alloc.
uint32_t RankGroups(const RPTSortSpec& s, const std::vector<uint8_t>& present,
                    const RPTCounterVectors& totals, bool ascending, std::vector<uint32_t>* ranks) {
    // (measure, value): CompareTotals's order, the lower value first on
    // equal measures.
    std::vector<std::pair<uint64_t, uint32_t>> groups;
    const uint32_t n = s.counterCount;
    for (uint32_t v = 0; v < present.size(); ++v) {
        if (!present[v]) continue;
        uint64_t measure = 0;
        if (s.measure != RPT_MEASURE_NONE)
            measure = MeasureOf(s, v < totals.count ? totals.vectors + size_t(v) * n : nullptr, n);
        groups.emplace_back(measure, v);
    }
    std::sort(groups.begin(), groups.end());
    ranks->assign(present.size(), 0);
    const uint32_t count = uint32_t(groups.size());
    for (uint32_t i = 0; i < count; ++i) (*ranks)[groups[i].second] = ascending ? i : count - 1 - i;
    return count;
}

// Marks `value` in `present`; false when the values are too sparse to rank
// by index (above `limit`). Throws bad_alloc.
inline bool MarkPresent(std::vector<uint8_t>& present, uint32_t value, size_t limit) {
    if (value >= present.size()) {
        if (value > limit) return false;
        present.resize(std::max<size_t>(size_t(value) + 1, present.size() * 2), 0);
    }
    present[value] = 1;
    return true;
}

// What one stretch of positions of BuildSortKeys' first walk found.
struct SortKeyPiece {
    std::vector<uint8_t> present1, present2;  // group values of rows outside the zero rule
    uint64_t lowest = UINT64_MAX, highestLow = 0;
    bool failed = false;  // values too sparse to rank by index, or no memory
};

// Marks the values of `from` in `into`, which grows to cover them. Throws
// bad_alloc.
void MergePresent(std::vector<uint8_t>& into, const std::vector<uint8_t>& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t v = 0; v < from.size(); ++v) into[v] |= from[v];
}

}  // namespace

void RPTRowList::BuildSortKeys() {
    DropSortKeys();
    const int32_t type = m_pReport->ReportType();
    if (!m_pComparator || !m_sort.measureSort || type < RPT_ONE_LEVEL_SUMMARY ||
        type > RPT_THREE_LEVEL_SUMMARY || m_rows.size() >= (size_t(1) << 31))
        return;
    const bool ascending = m_pReport->IsAscending();
    // Types 2 and 3 order groups by their totals: a rank per group value
    // (below 2^31, as there are fewer rows) says the same in one number.
    // One walk over the rows gives each key its measure and, in its high
    // word for now, its group values (below 2^31 each, so never the zero
    // rule's key); a walk over the keys then turns those into ranks. Only
    // rows outside the zero rule need ranks. A large list is walked in
    // stretches on several threads: the walks read and write more memory
    // than one processor moves in time.
    const size_t limit =
        std::min<size_t>(std::max<size_t>(m_rows.size() * 4, size_t(1) << 20), INT32_MAX);
    const size_t count = m_sortIndex.size();
    const size_t pieces = count >= kRPTSpreadRows ? SpreadThreadCount(kRPTSpreadThreads) : 1;
    const auto stretch = [count, pieces](size_t p) {
        return std::pair<size_t, size_t>(count * p / pieces, count * (p + 1) / pieces);
    };
    std::vector<SortKeyPiece> found(pieces);
    m_sortKeys.resize(count);
    RunSpread(pieces, pieces, [&](size_t p) {
        SortKeyPiece piece;  // a local: pieces lie side by side
        const auto [start, end] = stretch(p);
        try {
            for (size_t position = start; position < end && !piece.failed; ++position) {
                const RPTRow& row = m_rows[m_sortIndex[position]];
                if (row.counters[0] == 0) {
                    m_sortKeys[position] = kZeroRowKey;
                    continue;
                }
                uint64_t high = 0;
                if (type != RPT_ONE_LEVEL_SUMMARY) {
                    piece.failed = !MarkPresent(piece.present1, row.dimension1, limit);
                    high = row.dimension1;
                }
                if (type == RPT_THREE_LEVEL_SUMMARY) {
                    piece.failed |= !MarkPresent(piece.present2, row.dimension2, limit);
                    high = high << 32 | row.dimension2;
                }
                const uint64_t measure = m_sort.measure == RPT_MEASURE_NONE
                                             ? 0
                                             : MeasureOf(m_sort, row.counters, kRPTMaxCounters);
                const uint64_t low = ascending ? measure : ~measure;
                piece.lowest = std::min(piece.lowest, low);
                piece.highestLow = std::max(piece.highestLow, low);
                m_sortKeys[position] = {high, low};
            }
        } catch (const std::bad_alloc&) {
            piece.failed = true;
        }
        found[p] = std::move(piece);
    });
    std::vector<uint8_t> present1, present2;
    uint64_t lowest = UINT64_MAX, highestLow = 0;
    for (const SortKeyPiece& piece : found) {
        if (piece.failed) return DropSortKeys();
        MergePresent(present1, piece.present1);
        MergePresent(present2, piece.present2);
        lowest = std::min(lowest, piece.lowest);
        highestLow = std::max(highestLow, piece.highestLow);
    }
    std::vector<uint32_t> first, second;
    uint64_t highest = 0;  // bound of the final high words
    if (type != RPT_ONE_LEVEL_SUMMARY) {
        highest = RankGroups(m_sort, present1, m_sort.firstLevelTotals, ascending, &first);
        if (type == RPT_THREE_LEVEL_SUMMARY)
            highest = highest << 31 |
                      RankGroups(m_sort, present2, m_sort.secondLevelTotals, ascending, &second);
    }

    // A key (high, low) packs into high << b | (low - lowest low), b the
    // bits that low - lowest low needs: the same order and the same ties.
    // When that takes at most 63 bits, the zero rule's key becomes all ones,
    // above every other; else the keys stay 16 bytes.
    lowest = std::min(lowest, highestLow);  // zero rows only: no low at all
    const int lowBits = std::bit_width(highestLow - lowest);
    const bool packed = std::bit_width(highest) + lowBits <= 63;
    if (packed) m_packedKeys.resize(count);
    RunSpread(pieces, pieces, [&](size_t p) {
        const auto [start, end] = stretch(p);
        for (size_t position = start; position < end; ++position) {
            RPTSortKey& key = m_sortKeys[position];
            if (key.high == kZeroRowKey.high) {
                if (packed) m_packedKeys[position] = UINT64_MAX;
                continue;
            }
            if (type == RPT_TWO_LEVEL_SUMMARY) key.high = first[key.high];
            if (type == RPT_THREE_LEVEL_SUMMARY)
                key.high = uint64_t(first[key.high >> 32]) << 31 | second[uint32_t(key.high)];
            if (packed) m_packedKeys[position] = key.high << lowBits | (key.low - lowest);
        }
    });
    if (packed) ReusedVector<RPTSortKey>().swap(m_sortKeys);
}

int CompareOneLevelSummaryRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareOneLevelSummary<true>(list, rowA, rowB);
}
int CompareOneLevelSummaryRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareOneLevelSummary<false>(list, rowA, rowB);
}
int CompareTwoLevelSummaryRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareTwoLevelSummary<true>(list, rowA, rowB);
}
int CompareTwoLevelSummaryRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareTwoLevelSummary<false>(list, rowA, rowB);
}
int CompareThreeLevelSummaryRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareThreeLevelSummary<true>(list, rowA, rowB);
}
int CompareThreeLevelSummaryRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareThreeLevelSummary<false>(list, rowA, rowB);
}
int CompareOneLevelGroupRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareOneLevelGroup<true>(list, rowA, rowB);
}
int CompareOneLevelGroupRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareOneLevelGroup<false>(list, rowA, rowB);
}
int CompareTwoLevelGroupRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareTwoLevelGroup<true>(list, rowA, rowB);
}
int CompareTwoLevelGroupRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB) {
    return CompareTwoLevelGroup<false>(list, rowA, rowB);
}

void RPTRowList::SelectRowComparator(const RPTRowReport* report) {
    m_pReport = report;
    m_pComparator = nullptr;
    m_sort = RPTSortSpec();
    if (report == nullptr) return;

    RPTSortSpec s;
    s.counterCount = report->CounterCount();
    s.firstValueField = report->FirstValueField();
    const uint32_t item = report->CurrentQueryItem();
    for (uint32_t column = 0; column < 3; ++column)
        s.columnField[column] = report->ColumnField(item, column);
    s.firstLevelTotals = report->FirstLevelTotals();
    s.secondLevelTotals = report->SecondLevelTotals();

    // A sort column below the first counter field sorts by the dimensions;
    // from there on it names a counter k, then the calculated fields: the
    // first two are counter 3 + counter 4, the third is counter 2, and any
    // later one has no value.
    const int64_t sortColumn = report->SortColumn();
    const int64_t firstCounter = report->FirstCounterField();
    s.measureSort = sortColumn >= firstCounter;
    if (s.measureSort) {
        const uint64_t k = uint64_t(sortColumn - firstCounter);
        if (k < s.counterCount) {
            s.measure = RPT_MEASURE_COUNTER;
            s.measureCounter = uint32_t(k);
        } else if (k - s.counterCount <= 1) {
            s.measure = RPT_MEASURE_SUM_3_4;
        } else if (k - s.counterCount == 2) {
            s.measure = RPT_MEASURE_COUNTER;
            s.measureCounter = 2;
        }
    }
    m_sort = s;

    // [type - 1][ascending]
    static constexpr RPTRowComparator kComparators[5][2] = {
        {CompareOneLevelSummaryRowsDescending, CompareOneLevelSummaryRowsAscending},
        {CompareTwoLevelSummaryRowsDescending, CompareTwoLevelSummaryRowsAscending},
        {CompareThreeLevelSummaryRowsDescending, CompareThreeLevelSummaryRowsAscending},
        {CompareOneLevelGroupRowsDescending, CompareOneLevelGroupRowsAscending},
        {CompareTwoLevelGroupRowsDescending, CompareTwoLevelGroupRowsAscending},
    };
    const int32_t type = report->ReportType();
    if (type >= RPT_ONE_LEVEL_SUMMARY && type <= RPT_TWO_LEVEL_GROUP)
        m_pComparator = kComparators[type - 1][report->IsAscending() ? 1 : 0];
    try {
        BuildSortKeys();
    } catch (const std::bad_alloc&) {
        DropSortKeys();
    }
}
