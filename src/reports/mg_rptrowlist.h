// The row list of one summary report: one row per distinct combination of
// dimension values, each with up to eight 64-bit counters, merged by a
// 64-bit key while the hours are read, then totalled, sorted and printed.
//
// Rows keep the number (position) they were created with for the list's
// whole life; ordering happens on a separate sort index of row numbers, so a
// sort exchanges 8-byte numbers, never 88-byte rows. Before any sort the
// index is the identity: sort position p names row p.
//
// One report task at a time builds and totals a list (AddRow, AppendRow,
// SetRowDimensions, SelectRowComparator); the list has no lock of its own.
// While a sort runs, rows, key map and the report's totals stay unchanged,
// and several sort tasks may call PartitionRows at once on non-overlapping
// ranges of the index: a partition writes only its own range and the
// comparators only read.
//
// Order that the comparators give (the output phases rely on it):
//   - summaries (types 1 to 3): a row whose counter 0 is 0 sorts after every
//     row whose counter 0 is not, in either direction (the zero rule);
//   - two- and three-level reports group rows by dimension 1 (and type 3
//     again by the pair id in dimension 2); groups follow their value or
//     their totals, equal totals by the lower id; the innermost rows follow
//     their own value or counters, with no further tie-break;
//   - group reports (types 4 and 5) have no zero rule: their empty rows stay
//     with their group;
//   - a descending sort reverses every comparison, tie-breaks included, but
//     not the zero rule.
// A value compares as a number when its field lies below the database's
// first value field, else as its text, byte by byte as unsigned characters.
//
// A sort by a counter or calculated column in a summary (types 1 to 3)
// compares numbers only: SelectRowComparator then gives every sort position
// a key (8 bytes when every key fits, else 16) that orders as the
// comparator does, and the partitions read the keys, which move with the
// index, instead of rows and totals scattered in memory. The order, ties
// included, is the comparator's: a partition over keys makes the very
// exchanges of one over the comparator, only found a block at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/mg_reused_memory.h"

// Counters a row holds; AddRow refuses a larger counter count.
// Eight: the shipped database stores eight counter fields (requests to
// time taken), and a row that could hold only seven would fail every
// summary report over it.
constexpr uint32_t kRPTMaxCounters = 8;
// "No row": AddRow's refusal and the result of AddRow and AppendRow when
// memory runs out (all ones, -1 as a signed number).
constexpr uint64_t kRPTNoRow = UINT64_MAX;
// Size of the buffer a value-text lookup may write into (the longest dotted
// quad and its terminator).
constexpr size_t kRPTValueTextSize = 16;
// Largest key space whose keys a list finds by direct index (4 bytes per
// key, in zero pages that are only made real where keys fall); keys of a
// larger space, and keys past a list's space, go through a hash map. A
// week of a busy site's user and host pairs is millions of keys, and a
// time column multiplies them: past the direct index every key costs a
// hash look-up and the merge cannot add its new rows from several threads.
// At most 128 MB of address space, made real only where keys fall.
constexpr uint64_t kRPTDirectKeySpace = uint64_t(1) << 25;
// Test seam: lists made from now on index at most `keys` keys directly (0
// restores kRPTDirectKeySpace), so that tests reach the hash map with
// small key spaces.
void SetRPTDirectKeySpaceForTest(uint64_t keys);

// A row on its way into the list (AddRow's arguments, and AddNewRows'
// rows): its key, its counters (read during the call only) and its three
// dimensions.
struct RPTNewRow {
    uint64_t key;
    const uint64_t* counters;
    uint32_t dimensions[3];
};

// Lists of at least this many rows have their large walks (first rows,
// sort keys) done in stretches on up to kRPTSpreadThreads threads.
constexpr size_t kRPTSpreadRows = size_t(1) << 16;
constexpr size_t kRPTSpreadThreads = 8;

// Sums per dimension 1 gathered apart, by one thread of a merge spread over
// several, for RPTRowList::AddPartialSums: kRPTMaxCounters values per
// dimension-1 value v from v * kRPTMaxCounters.
struct RPTPartialSums {
    std::vector<uint64_t> sums;
    bool failed = false;  // memory ran out: the list then keeps no sums

    // Adds `counterCount` counters into the sums of `dimension1`.
    void Add(uint32_t dimension1, const uint64_t* counters, uint32_t counterCount);
};

// Report types (the report slot's type field). Types 1 to 5 have rows.
enum RPTReportType : int32_t {
    RPT_ONE_LEVEL_SUMMARY = 1,    // "1_level_summary"
    RPT_TWO_LEVEL_SUMMARY = 2,    // "2_level_summary"
    RPT_THREE_LEVEL_SUMMARY = 3,  // "3_level_summary"
    RPT_ONE_LEVEL_GROUP = 4,      // "1_level_group"
    RPT_TWO_LEVEL_GROUP = 5,      // "2_level_group"
    RPT_LOG_DETAIL = 6,           // "log_detail"
};

// One row; 88 bytes. The dimensions by report type:
//   type 1: first-column value id, 0, 0
//   type 2: first-column value id, second-column value id, 0
//   type 3: first-column value id, pair id (first, second value), third-column value id
//   type 4: group number (the group's query item index), value id of the group's column, 0
//   type 5: first-column value id, pair id (first value, group number), second-column value id
// Types 3 and 5 hold the plain second value (type 3) or the group number
// (type 5) in dimension 2 until the three-level total phase rewrites it to
// the pair id with SetRowDimensions.
struct RPTRow {
    int64_t rawValue;      // given at creation, never merged; 0 for appended rows
    uint32_t dimension1;
    uint32_t dimension2;
    uint32_t dimension3;
    uint64_t counters[kRPTMaxCounters];  // the database's counter order; unused ones 0
};
static_assert(sizeof(RPTRow) == 88, "a row is 88 bytes");

// A totals buffer of the report: `count` counter vectors of the database's
// counter count each, vector i starting at vectors[i * counter count].
struct RPTCounterVectors {
    const uint64_t* vectors = nullptr;
    size_t count = 0;
};

// What the comparators read of the report slot and its database. The
// report phases implement it over the slot and its ProfileContext; it must
// outlive every sort of the list and stay unchanged while a sort runs.
// SelectRowComparator reads the type, direction, sort column, field layout,
// current column fields and both totals buffers once; the comparators call
// the lookups and ColumnField (group reports) while they sort, from several
// threads at once, so those must be safe to call concurrently.
class RPTRowReport {
public:
    virtual ~RPTRowReport() = default;

    // The report type (RPTReportType; other values select no comparator).
    virtual int32_t ReportType() const = 0;
    // True unless the definition's sort direction begins with "d" or "D".
    virtual bool IsAscending() const = 0;
    // The sort column, a database field index; negative for none.
    virtual int32_t SortColumn() const = 0;
    // The database's first value field (fields below it have no value
    // texts), first counter field and number of counter fields.
    virtual uint32_t FirstValueField() const = 0;
    virtual uint32_t FirstCounterField() const = 0;
    virtual uint32_t CounterCount() const = 0;
    // The index of the report's current query item.
    virtual uint32_t CurrentQueryItem() const = 0;
    // The database field index of column `column` (0 to 2) of query item
    // `item`; negative when the item or the column does not exist.
    virtual int32_t ColumnField(uint32_t item, uint32_t column) const = 0;
    // First-level totals, indexed by dimension 1 (types 2, 3 and 5) or by
    // group number (type 4); second-level totals, indexed by pair id.
    virtual RPTCounterVectors FirstLevelTotals() const = 0;
    virtual RPTCounterVectors SecondLevelTotals() const = 0;
    // The text of value `id` in the data set of field `field` (IdToString):
    // never null; "-" for id 0 or an unknown id; may be written into
    // `buffer` (kRPTValueTextSize bytes), else points at stored text that
    // lives as long as the data set.
    virtual const char* ValueText(int32_t field, uint32_t id, char* buffer) const = 0;
    // The same in the current query item's own data set.
    virtual const char* CurrentItemValueText(uint32_t id, char* buffer) const = 0;
    // The members of pair `pairId` in the report's pair data set (IdToPair):
    // 0 with both stored, or 1 for id 0 or an unknown id (outs untouched).
    virtual int PairMembers(uint32_t pairId, uint32_t* first, uint32_t* second) const = 0;
};

class RPTRowList;

// A row's place in a measure sort: keys compare high word first, and two
// rows compare as their keys do.
struct RPTSortKey {
    uint64_t high;
    uint64_t low;
};

// A row comparator: negative when row A sorts before row B, positive when
// after, 0 when they compare equal.
typedef int (*RPTRowComparator)(const RPTRowList* list, uint64_t rowA, uint64_t rowB);

// How the sort column orders counter vectors.
enum RPTMeasureKind : int32_t {
    RPT_MEASURE_COUNTER = 0,   // one counter
    RPT_MEASURE_SUM_3_4 = 1,   // counter 3 + counter 4 (unsigned, wrapping)
    RPT_MEASURE_NONE = 2,      // no value: all vectors compare equal
};

// What SelectRowComparator read of the report for the comparators.
struct RPTSortSpec {
    bool measureSort = false;          // the sort column is a counter or calculated field
    RPTMeasureKind measure = RPT_MEASURE_NONE;
    uint32_t measureCounter = 0;       // the counter of RPT_MEASURE_COUNTER
    uint32_t counterCount = 0;         // length of a totals vector
    uint32_t firstValueField = 0;
    int32_t columnField[3] = {-1, -1, -1};  // of the current query item
    RPTCounterVectors firstLevelTotals;
    RPTCounterVectors secondLevelTotals;
};

// The ten comparators, one per report type and direction.
int CompareOneLevelSummaryRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareOneLevelSummaryRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareTwoLevelSummaryRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareTwoLevelSummaryRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareThreeLevelSummaryRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareThreeLevelSummaryRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareOneLevelGroupRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareOneLevelGroupRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareTwoLevelGroupRowsAscending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);
int CompareTwoLevelGroupRowsDescending(const RPTRowList* list, uint64_t rowA, uint64_t rowB);

class RPTRowList {
public:
    // An empty list with no report and no comparator. `keySpace`, when not
    // 0, is the number of keys the merge may give (keys 0 to keySpace - 1);
    // any key is still accepted, a key inside the space is only found
    // faster.
    explicit RPTRowList(uint64_t keySpace = 0);
    RPTRowList(const RPTRowList&) = delete;
    RPTRowList& operator=(const RPTRowList&) = delete;

    // Merges one counter row under `key`. A new key creates a row (the raw
    // value, the three dimensions, the first `counterCount` counters from
    // `counters`, the others 0) and appends its number to the sort index;
    // a known key adds the counters into its row (unsigned, wrapping) and
    // keeps the row's raw value and dimensions. `counters` points at
    // `counterCount` values. Returns the number of the row that holds the
    // key, with *isNew (when not null) 1 for a created row and 0 for a
    // merge. More than kRPTMaxCounters counters are refused with a journal
    // entry; refusal and memory running out return kRPTNoRow and leave the
    // list as it was.
    uint64_t AddRow(uint64_t key, int64_t rawValue, const uint64_t* counters,
                    uint32_t counterCount, uint32_t dimension1, uint32_t dimension2,
                    uint32_t dimension3, int32_t* isNew);

    // Adds the rows of `runs`, taken in order, whose keys the list does not
    // hold, as AddRow would add them one after another: the same row
    // numbers, sort index, key map, dimension bound and kept sums. Every row
    // has `rawValue` and `counterCount` counters. The keys must be distinct
    // and new to the list (a repeated key leaves two rows, one of them
    // unreachable by key). The rows are written by up to `threads` threads
    // at once, for hundreds of thousands of rows that one processor would
    // take long to write. Returns false with the list unchanged when a key
    // lies outside the keys found by direct index, when counterCount
    // exceeds kRPTMaxCounters or when memory runs out; the caller then adds
    // the rows with AddRow, which journals what it refuses.
    bool AddNewRows(const std::vector<std::span<const RPTNewRow>>& runs, int64_t rawValue,
                      uint32_t counterCount, size_t threads);

    // For a merge spread over several threads, while nothing else changes
    // the list. FindRow: the number of the row that holds `key`, or
    // kRPTNoRow. AddIntoRow: AddRow's merge of `counterCount` counters into
    // row `row`, without its sums (the thread gathers them in an
    // RPTPartialSums, which AddPartialSums then adds) and without dropping
    // sort keys (DropSortKeys first). Both may run on several threads at
    // once, AddIntoRow for distinct rows.
    uint64_t FindRow(uint64_t key) const;
    void AddIntoRow(uint64_t row, const uint64_t* counters, uint32_t counterCount) {
        RPTRow& into = m_rows[row];
        for (uint32_t i = 0; i < counterCount; ++i) into.counters[i] += counters[i];
    }
    bool KeepsDimension1Sums() const { return m_keepSums; }
    void AddPartialSums(const RPTPartialSums& partial);

    // Hints that AddRow(key) follows soon, so that the memory it reads is
    // on its way: PrefetchKeySlot for the key's entry in the key map, and,
    // once that has arrived, PrefetchKeyRow for the row of a known key.
    // Keys outside the direct part are not hinted. Changes nothing.
    void PrefetchKeySlot(uint64_t key) const {
        if (key < m_directKeys && m_direct) __builtin_prefetch(m_direct.get() + key);
    }
    void PrefetchKeyRow(uint64_t key) const {
        if (key >= m_directKeys || !m_direct) return;
        const uint32_t slot = m_direct.get()[key];
        if (slot == 0) return;
        const char* row = reinterpret_cast<const char*>(&m_rows[slot - 1]);
        __builtin_prefetch(row, 1);
        __builtin_prefetch(row + sizeof(RPTRow) - 1, 1);
    }

    // Makes room for `rows` rows in all, so that the rows a merge is about
    // to add are not copied again and again as the list grows (at least
    // doubling the room each time, as growing does). Only a hint: when
    // memory runs out the list grows row by row as before.
    void ReserveRows(size_t rows);

    // Creates a row with raw value 0, these dimensions and zero counters,
    // without a key, and appends its number to the sort index. The new row
    // number, or kRPTNoRow when memory runs out (the list unchanged).
    uint64_t AppendRow(uint32_t dimension1, uint32_t dimension2, uint32_t dimension3);

    // Overwrites the dimensions of the row at sort position `position`
    // (counters and raw value untouched): 0, or -1 when the position is not
    // below the sort index's length.
    int SetRowDimensions(uint64_t position, uint32_t dimension1, uint32_t dimension2,
                         uint32_t dimension3);

    // Binds the list to `report` (not owned) and chooses the comparator from
    // its type and direction; a type outside 1 to 5, or a null report,
    // leaves no comparator. For a measure sort of types 1 to 3 it also makes
    // the sort keys of the current positions (none when memory runs out:
    // the comparator is then used). Called again before every re-sort.
    void SelectRowComparator(const RPTRowReport* report);

    // Whether partitions read sort keys. Adding rows or changing dimensions
    // drops the keys; DropSortKeys frees them (the next partitions use the
    // comparator, with the same result).
    bool HasSortKeys() const { return !m_sortKeys.empty() || !m_packedKeys.empty(); }
    void DropSortKeys() {
        ReusedVector<RPTSortKey>().swap(m_sortKeys);
        ReusedVector<uint64_t>().swap(m_packedKeys);
    }

    // One quicksort partition of sort positions first..last (both included)
    // around the row at *pivotPosition, with the selected comparator: rows
    // that compare below the pivot end left of it, rows above it right of
    // it. Writes the pivot's final position back into *pivotPosition and
    // its row number into *pivotRow. Returns true when the main scan found
    // some row unequal to the pivot; false means the range is in order now
    // and needs no further sorting. A range of one position is in order
    // already (false). No comparator, a range past the sort index or a pivot
    // outside the range change nothing and return false.
    bool PartitionRows(uint32_t first, uint32_t last, uint32_t* pivotPosition,
                       uint64_t* pivotRow);

    // Number of rows (equal to the sort index's length).
    size_t GetRowCount() const { return m_rows.size(); }
    // One past the highest dimension 1 that any row has held (0 for an
    // empty list): a totals buffer indexed by dimension 1 needs this many
    // vectors, found without a walk over the rows.
    size_t GetDimension1Bound() const { return m_dimension1Bound; }

    // Asks the list to sum its rows' counters per dimension 1 as they are
    // added, so that first-level totals need no walk over the rows, whose
    // counters are in the cache while they are merged. Only an empty list
    // starts keeping sums; asking again while it keeps them changes nothing.
    void KeepDimension1Sums() {
        if (m_rows.empty()) m_keepSums = true;
    }
    // The sums: kRPTMaxCounters values per dimension-1 value v from
    // v * kRPTMaxCounters, for every v below GetDimension1Bound() (the
    // vector may be shorter; missing values sum to 0). Null when the list
    // keeps no sums: never asked, memory ran out, or SetRowDimensions moved
    // a row to another dimension 1.
    const std::vector<uint64_t>* GetDimension1Sums() const {
        return m_keepSums ? &m_sums : nullptr;
    }
    // Row by row number / row number at a sort position; both must be below
    // GetRowCount().
    const RPTRow& GetRow(uint64_t row) const { return m_rows[row]; }
    uint64_t GetSortedRowNumber(uint64_t position) const { return m_sortIndex[position]; }
    const RPTRow& GetSortedRow(uint64_t position) const { return m_rows[m_sortIndex[position]]; }

    // The bound report, the chosen comparator and what it reads; null / empty
    // until SelectRowComparator.
    const RPTRowReport* GetReport() const { return m_pReport; }
    RPTRowComparator GetRowComparator() const { return m_pComparator; }
    const RPTSortSpec& GetSortSpec() const { return m_sort; }

private:
    // Consulted only while rows are merged; nothing depends on its order, so
    // a hash map (fewer bytes and faster look-ups than an ordered map).
    typedef std::unordered_map<uint64_t, uint64_t> KeyMap;
    struct FreeDeleter {
        void operator()(uint32_t* p) const { free(p); }
    };

    // The slot of `key` in the direct part (row number + 1, 0 for none),
    // or null when the key lies outside it. Throws bad_alloc.
    uint32_t* DirectSlot(uint64_t key);
    // Makes the sort keys for the selected measure sort, or leaves none
    // when the sort has no keys. Throws bad_alloc.
    void BuildSortKeys();
    void NoteDimension1(uint32_t dimension1) {
        m_dimension1Bound = std::max(m_dimension1Bound, size_t(dimension1) + 1);
    }
    // Adds counters into the sums of `dimension1`, when sums are kept.
    void AddToSums(uint32_t dimension1, const uint64_t* counters, uint32_t counterCount);
    // Writes row `row` from `in` (its key aside); the row's memory is the
    // list's already.
    void WriteRow(uint64_t row, const RPTNewRow& in, int64_t rawValue, uint32_t counterCount);
    void DropSums() {
        m_keepSums = false;
        std::vector<uint64_t>().swap(m_sums);
    }

    // The large arrays of a large report: their memory is reused by the
    // next report rather than faulted in afresh.
    ReusedVector<RPTRow> m_rows;          // in creation order
    ReusedVector<uint64_t> m_sortIndex;   // row numbers in sort order
    // Sort keys by sort position: 8 bytes each when every key fits (half
    // the memory a partition moves), else 16; both empty without keys.
    ReusedVector<RPTSortKey> m_sortKeys;
    ReusedVector<uint64_t> m_packedKeys;
    size_t m_dimension1Bound = 0;
    bool m_keepSums = false;
    std::vector<uint64_t> m_sums;        // per dimension 1, kRPTMaxCounters each
    uint64_t m_directKeys = 0;           // keys below this are found by index
    std::unique_ptr<uint32_t, FreeDeleter> m_direct;  // made at the first key
    KeyMap m_keyMap;                                  // the other keys -> row number
    const RPTRowReport* m_pReport = nullptr;
    RPTRowComparator m_pComparator = nullptr;
    RPTSortSpec m_sort;
};
