// The row list's rows, key map and partition step; the comparators and
// their selection are in mg_rptrowlist_compare.cpp.
#include "reports/mg_rptrowlist.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/mg_journal.h"
#include "core/mg_run_spread.h"

namespace {
std::atomic<uint64_t> g_directKeySpace{kRPTDirectKeySpace};
}  // namespace

void SetRPTDirectKeySpaceForTest(uint64_t keys) {
    g_directKeySpace.store(keys ? keys : kRPTDirectKeySpace, std::memory_order_relaxed);
}

RPTRowList::RPTRowList(uint64_t keySpace)
    : m_directKeys(keySpace <= g_directKeySpace.load(std::memory_order_relaxed) ? keySpace : 0) {}

uint32_t* RPTRowList::DirectSlot(uint64_t key) {
    if (key >= m_directKeys) return nullptr;
    if (!m_direct) {
        // calloc: a large space costs only the pages its keys touch.
        m_direct.reset(static_cast<uint32_t*>(calloc(size_t(m_directKeys), sizeof(uint32_t))));
        if (!m_direct) throw std::bad_alloc();
    }
    return m_direct.get() + key;
}

uint64_t RPTRowList::AddRow(uint64_t key, int64_t rawValue, const uint64_t* counters,
                            uint32_t counterCount, uint32_t dimension1, uint32_t dimension2,
                            uint32_t dimension3, int32_t* isNew) {
    if (counterCount > kRPTMaxCounters) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR,
                "Can not support report generation with %d counters. max supported counters %d",
                int(counterCount), int(kRPTMaxCounters));
        return kRPTNoRow;
    }
    DropSortKeys();  // the rows' order may change
    const uint64_t newRow = m_rows.size();
    uint32_t* slot = nullptr;
    KeyMap::iterator entry;
    try {
        slot = DirectSlot(key);
        uint64_t found = kRPTNoRow;
        if (slot && *slot != 0) {
            found = *slot - 1;
        } else if (slot) {
            if (newRow >= UINT32_MAX) return kRPTNoRow;  // more rows than a slot can name
            *slot = uint32_t(newRow + 1);
        } else {
            bool inserted;
            std::tie(entry, inserted) = m_keyMap.try_emplace(key, newRow);
            if (!inserted) found = entry->second;
        }
        if (found != kRPTNoRow) {
            AddIntoRow(found, counters, counterCount);
            AddToSums(m_rows[found].dimension1, counters, counterCount);
            if (isNew) *isNew = 0;
            return found;
        }
    } catch (const std::bad_alloc&) {
        return kRPTNoRow;
    }

    try {
        m_sortIndex.push_back(newRow);
        // Written where it stays: a row built aside and copied in is read
        // back before its stores have left the store buffer, and that read
        // waits for the rows stored before it to reach memory.
        m_rows.emplace_back();
        WriteRow(newRow, {key, counters, {dimension1, dimension2, dimension3}}, rawValue,
                 counterCount);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        // Leave the list as it was, so that a failed report's list holds no
        // number of a row that does not exist.
        if (m_sortIndex.size() > m_rows.size()) m_sortIndex.pop_back();
        if (slot)
            *slot = 0;
        else
            m_keyMap.erase(entry);
        return kRPTNoRow;
    }
    NoteDimension1(dimension1);
    AddToSums(dimension1, counters, counterCount);
    if (isNew) *isNew = 1;
    return newRow;
}

namespace {

// Adds counters into the sums of `dimension1` (kRPTMaxCounters values per
// dimension-1 value), growing them as needed; false when memory runs out.
bool SumInto(std::vector<uint64_t>& sums, uint32_t dimension1, const uint64_t* counters,
             uint32_t counterCount) {
    const size_t at = size_t(dimension1) * kRPTMaxCounters;
    if (at >= sums.size()) {
        try {
            sums.resize(std::max(at + kRPTMaxCounters, 2 * sums.size()), 0);
        } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
            return false;
        }
    }
    uint64_t* sum = sums.data() + at;
    for (uint32_t i = 0; i < counterCount; ++i) sum[i] += counters[i];
    return true;
}

// What one thread of AddNewRows found besides the rows it wrote.
struct NewRowsPiece {
    size_t dimension1Bound = 0;
    RPTPartialSums sums;
};

}  // namespace

void RPTPartialSums::Add(uint32_t dimension1, const uint64_t* counters, uint32_t counterCount) {
    if (!failed) failed = !SumInto(sums, dimension1, counters, counterCount);
}

void RPTRowList::AddPartialSums(const RPTPartialSums& partial) {
    if (!m_keepSums) return;
    if (partial.failed) return DropSums();
    try {
        if (m_sums.size() < partial.sums.size()) m_sums.resize(partial.sums.size(), 0);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        return DropSums();
    }
    for (size_t i = 0; i < partial.sums.size(); ++i) m_sums[i] += partial.sums[i];
}

uint64_t RPTRowList::FindRow(uint64_t key) const {
    if (key < m_directKeys) {
        const uint32_t slot = m_direct ? m_direct.get()[key] : 0;
        return slot ? slot - 1 : kRPTNoRow;
    }
    const auto found = m_keyMap.find(key);
    return found == m_keyMap.end() ? kRPTNoRow : found->second;
}

void RPTRowList::AddToSums(uint32_t dimension1, const uint64_t* counters, uint32_t counterCount) {
    if (m_keepSums && !SumInto(m_sums, dimension1, counters, counterCount))
        DropSums();  // the totals then walk the rows
}

void RPTRowList::WriteRow(uint64_t row, const RPTNewRow& in, int64_t rawValue,
                          uint32_t counterCount) {
    RPTRow& out = m_rows[row];
    out.rawValue = rawValue;
    out.dimension1 = in.dimensions[0];
    out.dimension2 = in.dimensions[1];
    out.dimension3 = in.dimensions[2];
    if (counterCount == kRPTMaxCounters) {
        memcpy(out.counters, in.counters, sizeof out.counters);
    } else {
        for (uint32_t i = 0; i < counterCount; ++i) out.counters[i] = in.counters[i];
        for (uint32_t i = counterCount; i < kRPTMaxCounters; ++i) out.counters[i] = 0;
    }
}

bool RPTRowList::AddNewRows(const std::vector<std::span<const RPTNewRow>>& runs,
                            int64_t rawValue, uint32_t counterCount, size_t threads) {
    if (counterCount > kRPTMaxCounters) return false;
    const size_t base = m_rows.size();
    std::vector<size_t> starts;  // the first row of each run, then the total
    std::vector<NewRowsPiece> pieces;
    size_t total = 0;
    try {
        starts.reserve(runs.size() + 1);
        for (const std::span<const RPTNewRow>& run : runs) {
            starts.push_back(total);
            total += run.size();
            // Checked before anything changes: a refusal leaves the list as
            // it was.
            for (const RPTNewRow& row : run)
                if (row.key >= m_directKeys) return false;
        }
        starts.push_back(total);
        if (total == 0) return true;
        if (base + total >= UINT32_MAX) return false;
        DirectSlot(0);  // makes the direct part
        pieces.resize(std::max<size_t>(1, std::min(threads, total)));
        m_rows.resize(base + total);
        m_sortIndex.resize(base + total);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        m_rows.resize(base);
        m_sortIndex.resize(base);
        return false;
    }
    DropSortKeys();
    uint32_t* direct = m_direct.get();
    RunSpread(pieces.size(), pieces.size(), [&](size_t p) {
        // Worked on in locals: pieces lie side by side, and a store to one
        // for every row would pass the line between the threads.
        NewRowsPiece piece;
        const size_t first = total * p / pieces.size();
        const size_t end = total * (p + 1) / pieces.size();
        size_t run = size_t(std::upper_bound(starts.begin(), starts.end(), first) - starts.begin()) - 1;
        for (size_t i = first; i < end; ++i) {
            while (i >= starts[run + 1]) ++run;
            const RPTNewRow& in = runs[run][i - starts[run]];
            const size_t row = base + i;
            WriteRow(row, in, rawValue, counterCount);
            m_sortIndex[row] = row;
            direct[in.key] = uint32_t(row + 1);
            piece.dimension1Bound = std::max(piece.dimension1Bound, size_t(in.dimensions[0]) + 1);
            if (m_keepSums) piece.sums.Add(in.dimensions[0], in.counters, counterCount);
        }
        pieces[p] = std::move(piece);
    });
    for (const NewRowsPiece& piece : pieces) {
        m_dimension1Bound = std::max(m_dimension1Bound, piece.dimension1Bound);
        AddPartialSums(piece.sums);
    }
    return true;
}

void RPTRowList::ReserveRows(size_t rows) {
    if (rows <= m_rows.capacity()) return;
    const size_t room = std::max(rows, 2 * m_rows.capacity());
    try {
        m_rows.reserve(room);
        m_sortIndex.reserve(room);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
    }
}

uint64_t RPTRowList::AppendRow(uint32_t dimension1, uint32_t dimension2, uint32_t dimension3) {
    DropSortKeys();
    const uint64_t newRow = m_rows.size();
    try {
        m_sortIndex.push_back(newRow);
        m_rows.push_back(RPTRow{0, dimension1, dimension2, dimension3, {}});
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        if (m_sortIndex.size() > m_rows.size()) m_sortIndex.pop_back();
        return kRPTNoRow;
    }
    NoteDimension1(dimension1);
    return newRow;
}

int RPTRowList::SetRowDimensions(uint64_t position, uint32_t dimension1, uint32_t dimension2,
                                 uint32_t dimension3) {
    if (position >= m_sortIndex.size()) return -1;
    DropSortKeys();
    RPTRow& row = m_rows[m_sortIndex[position]];
    if (row.dimension1 != dimension1) DropSums();
    row.dimension1 = dimension1;
    row.dimension2 = dimension2;
    row.dimension3 = dimension3;
    NoteDimension1(dimension1);
    return 0;
}

namespace {

// The two ways a partition compares a position with the pivot and moves
// entries; PartitionRange runs the same steps over either.
class ComparatorOrder {
public:
    ComparatorOrder(const RPTRowList* list, RPTRowComparator cmp, uint64_t* index, uint32_t start)
        : m_list(list), m_cmp(cmp), m_index(index), m_pivot(index[start]) {}
    int operator()(uint32_t position) const { return m_cmp(m_list, m_index[position], m_pivot); }
    void Swap(uint32_t a, uint32_t b) const { std::swap(m_index[a], m_index[b]); }

private:
    const RPTRowList* m_list;
    RPTRowComparator m_cmp;
    uint64_t* m_index;
    uint64_t m_pivot;
};

// Sort keys as numbers that compare as the keys do: one 128-bit number for
// a wide key, the packed key itself.
inline unsigned __int128 KeyValue(const RPTSortKey& key) {
    return static_cast<unsigned __int128>(key.high) << 64 | key.low;
}
inline uint64_t KeyValue(uint64_t key) {
    return key;
}

template <class Key>
class KeyOrder {
public:
    KeyOrder(uint64_t* index, Key* keys, uint32_t start)
        : m_index(index), m_keys(keys), m_pivot(KeyValue(keys[start])) {}
    // One comparison without branches: whether a key lies below, at or
    // above the pivot is as good as random while a range is partitioned.
    int operator()(uint32_t position) const {
        const auto key = KeyValue(m_keys[position]);
        return (key > m_pivot) - (key < m_pivot);
    }
    void Swap(uint32_t a, uint32_t b) const {
        std::swap(m_index[a], m_index[b]);
        std::swap(m_keys[a], m_keys[b]);
    }

private:
    uint64_t* m_index;
    Key* m_keys;
    decltype(KeyValue(Key())) m_pivot;
};

// The main scan of a partition of positions first..last (first < last),
// the pivot at `first`: rows at or below the pivot stay left of i, rows
// above it are exchanged with rows at or below it found from the right end.
// Sets *i to where the scan stopped; true when some row compared unequal.
template <class Order>
bool MainScan(const Order& cmp, uint32_t first, uint32_t last, uint32_t* iOut) {
    bool unequal = false;
    uint32_t i = first + 1;
    uint32_t j = last;
    while (i < j) {
        const int c = cmp(i);
        if (c != 0) unequal = true;
        if (c <= 0) {
            ++i;
            continue;
        }
        bool exchanged = false;
        while (j > i) {
            const int d = cmp(j);
            if (d != 0) unequal = true;
            if (d > 0) {
                --j;
                continue;
            }
            cmp.Swap(i, j);
            --j;
            exchanged = true;
            break;
        }
        // Every row from i on is above the pivot: i stays on the first of
        // them, so that the final step below puts the pivot just left of it.
        if (!exchanged) break;
        ++i;
    }
    *iOut = i;
    return unequal;
}

// Positions of a range, found a block at a time without a branch per
// position: from the left those above the pivot, from the right those at or
// below it.
class BlockScan {
public:
    static constexpr uint32_t kBlock = 64;

    // The next position found, or false when the scan has passed `limit`
    // (the far end of the range).
    template <class Test>
    bool Next(int64_t step, int64_t limit, Test test, uint32_t* position) {
        while (m_head == m_count) {
            if (step > 0 ? m_next > limit : m_next < limit) return false;
            const int64_t left = step > 0 ? limit - m_next + 1 : m_next - limit + 1;
            const uint32_t length = uint32_t(std::min<int64_t>(kBlock, left));
            m_head = m_count = 0;
            for (uint32_t k = 0; k < length; ++k) {
                const uint32_t p = uint32_t(m_next + step * int64_t(k));
                m_found[m_count] = p;
                m_count += test(p);
            }
            m_next += step * int64_t(length);
        }
        *position = m_found[m_head];
        return true;
    }
    void Pop() { ++m_head; }
    explicit BlockScan(int64_t start) : m_next(start) {}

private:
    int64_t m_next;  // the next position to read
    uint32_t m_head = 0, m_count = 0;
    uint32_t m_found[kBlock];
};

// The same scan over sort keys. Which row lies above the pivot is as good
// as random while a range is partitioned, so the row-by-row scan
// mispredicts about every other branch; here the positions above the pivot
// (from the left) and at or below it (from the right) are gathered a block
// at a time, and the k-th of each side are exchanged while the left one
// lies before the right one: the very exchanges of the row-by-row scan, as
// that scan exchanges the k-th row above the pivot from the left with the
// k-th row at or below it from the right until they cross. A block may read
// rows past the crossing, and rows that an exchange already changed, but
// whatever it finds there lies past the crossing and is never exchanged.
template <class Key>
bool MainScan(const KeyOrder<Key>& cmp, uint32_t first, uint32_t last, uint32_t* iOut) {
    BlockScan above(int64_t(first) + 1), below(last);
    const auto isAbove = [&cmp](uint32_t p) { return uint32_t(cmp(p) > 0); };
    const auto isBelow = [&cmp](uint32_t p) { return uint32_t(cmp(p) <= 0); };
    uint32_t lastLeft = 0, lastRight = 0;
    bool exchanged = false;
    uint32_t left = 0, right = 0;
    bool hasLeft;
    for (;;) {
        hasLeft = above.Next(+1, last, isAbove, &left);
        if (!hasLeft || !below.Next(-1, int64_t(first) + 1, isBelow, &right) || left >= right)
            break;
        cmp.Swap(left, right);
        lastLeft = left;
        lastRight = right;
        exchanged = true;
        above.Pop();
        below.Pop();
    }

    // Where the row-by-row scan stops: on the next row above the pivot when
    // it lies before the right scan's position (that row is then compared);
    // else at the right scan's position, which that scan never compares.
    const uint32_t i0 = exchanged ? lastLeft + 1 : first + 1;
    const uint32_t j0 = exchanged ? lastRight - 1 : last;
    uint32_t skipped = 0;  // the position not compared; 0 (never in range) for none
    if (hasLeft && left < j0) {
        *iOut = left;
    } else if (i0 <= j0) {
        *iOut = j0;
        skipped = j0;
    } else {
        *iOut = i0;
    }
    // Exchanges only move rows between compared positions, so the flag can
    // be read off the range now; a range mostly holds an unequal row near
    // its start.
    for (uint32_t p = first + 1; p <= last; ++p)
        if (p != skipped && cmp(p) != 0) return true;
    return false;
}

// PartitionRows on positions first..last (first < last) with the pivot at
// `start`; the pivot's final position, and whether some row compared
// unequal to it.
template <class Order>
bool PartitionRange(const Order& cmp, uint32_t first, uint32_t last, uint32_t start,
                    uint32_t* pivotPosition) {
    if (start != first) cmp.Swap(start, first);
    uint32_t i = 0;
    const bool unequal = MainScan(cmp, first, last, &i);

    // Final position. The comparisons here leave the flag alone.
    uint32_t position;
    if (i == last && unequal && last - first > 4) {
        // Everything left of `last` is at or below the pivot: put the pivot
        // after the last row strictly below it, so that a run of rows equal
        // to it ends up on its right and is not partitioned again.
        uint32_t p = last;
        while (p > first && cmp(p) >= 0) --p;
        position = first;
        if (p > first) {
            cmp.Swap(p, first);
            position = p;
        }
    } else {
        if (cmp(i) > 0) --i;
        if (i > first) cmp.Swap(i, first);
        position = i;
    }
    *pivotPosition = position;
    return unequal;
}

}  // namespace

bool RPTRowList::PartitionRows(uint32_t first, uint32_t last, uint32_t* pivotPosition,
                               uint64_t* pivotRow) {
    const RPTRowComparator cmp = m_pComparator;
    const uint32_t start = *pivotPosition;
    if (cmp == nullptr || last >= m_sortIndex.size() || start < first || start > last) return false;
    *pivotRow = m_sortIndex[start];
    if (first == last) return false;  // start == first: one row is in order
    if (m_packedKeys.size() == m_sortIndex.size())
        return PartitionRange(KeyOrder<uint64_t>(m_sortIndex.data(), m_packedKeys.data(), start),
                              first, last, start, pivotPosition);
    if (m_sortKeys.size() == m_sortIndex.size())
        return PartitionRange(KeyOrder<RPTSortKey>(m_sortIndex.data(), m_sortKeys.data(), start),
                              first, last, start, pivotPosition);
    return PartitionRange(ComparatorOrder(this, cmp, m_sortIndex.data(), start), first, last, start,
                          pivotPosition);
}
