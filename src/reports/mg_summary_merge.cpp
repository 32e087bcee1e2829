// The merge of a summary report: the counters tables of the visited hours
// (or of whole days) turned into rows of the report's row list, one table
// per run.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <span>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_reused_memory.h"
#include "core/mg_run_spread.h"
#include "core/mg_thread.h"
#include "logdb/mg_counters_cache.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_pagedavl_template.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter_match.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_guards.h"
#include "reports/mg_summary.h"
#include "reports/mg_summary_internal.h"

namespace {

constexpr const char* kNoMemoryMessage = "Insufficient memory to generate the report.";
// Values from this one on go to a value set without the merge's record of
// values seen (ids and group numbers stay far below it).
constexpr uint32_t kSeenValuesLimit = 1u << 24;
// Rows of a table whose row-list memory is requested together.
constexpr size_t kMergeBatchRows = 32;
// Rows ahead of the walk whose counters and key are fetched: the walk
// reads a table's rows and nodes as two streams, each through pages of
// its own, and the processor's prefetcher stops at every page boundary.
constexpr uint32_t kWalkLookAhead = 16;
// A table of at least this many rows, each of a key of its own, is read and
// merged by several threads at once: one processor alone waits on memory
// for most of it. Smaller tables take less time than waking the helpers.
constexpr uint32_t kSpreadWalkRows = kRPTSpreadRows;
std::atomic<uint32_t> g_spreadWalkRows{kSpreadWalkRows};
// Rows a thread of a spread walk takes one step further at a time.
constexpr uint32_t kSpreadBlockRows = 32;

// Everything one run reads of the report and its current item.
struct MergeRun {
    ReportData* report;
    ReportMergeState* state;
    ProfileContext* context;
    ReportQueryItem* item;
    int32_t itemIndex;
    DataSet* source;            // the data set that keys the counters rows
    int32_t slot;               // its counters slot; -1 for one of the report's own
    const int32_t* positions;   // key columns among the source's fields
    int32_t fields[3];          // the source's fields
    uint32_t components;        // their number
    int32_t categoryPosition;   // of the category field in the source; -1 none
    bool split;                 // one row per category slot
    int64_t time;               // the merged hour's start
    int64_t hour;               // its hour number
    bool part;                  // video part
    int32_t hourIndex;
    uint64_t keyCount;          // K of the row-key formula
    int32_t heldStep;           // the step lock held during the walk; -1 none
};

// The table a run merges and what it holds to read it.
struct ObtainedTable {
    CTree* tree = nullptr;
    bool owned = false;                  // a use-detail file loaded for this run
    SharedCounters closed;               // a closed table: one reference held
    LogDay* day = nullptr;               // an open day: one use counted
    LogTableIndex* openHour = nullptr;   // an open hour: one use counted
};


// The table of counters slot `slot` among a table set's single-field and
// multi-field tables; null when the slot or the table is missing.
CTree* SlotTable(const ProfileContext* context, CTree** single, CTree** multi, int32_t slot) {
    if (slot < 0) return nullptr;
    const size_t singles = context->singleDataSets.size();
    CTree* tree = nullptr;
    if (size_t(slot) < singles) tree = single ? single[slot] : nullptr;
    else if (size_t(slot) - singles < context->multiDataSets.size()) tree = multi ? multi[size_t(slot) - singles] : nullptr;
    return tree && tree->initialised ? tree : nullptr;
}

// The report's own counters file of the hour read whole, or null (a
// damaged file is dropped).
bool LoadOwnFile(const MergeRun& run, ObtainedTable* out) {
    int result = RC_SUCCESS;
    CTree* tree = LoadExistingCounters(run.context, run.hour, run.source, DFK_HOUR_COUNTERS, &result,
                                       run.part, true, run.itemIndex, run.report->reportId);
    if (tree && result != RC_SUCCESS) CTreeFree(&tree);
    out->tree = tree;
    out->owned = tree != nullptr;
    return out->owned;
}

// A closed table from its counters file, shared with other reports through
// the counters cache; false when the file is missing or damaged (dropped).
bool LoadClosedFile(const MergeRun& run, int64_t hour, int kind, ObtainedTable* out) {
    int result = RC_SUCCESS;
    out->closed = LoadCachedCounters(run.context, hour, run.source, kind, run.part, &result);
    out->tree = out->closed.get();
    return out->tree != nullptr;
}

// The open day table of `day`, else its ".dct" file. Under the gate.
bool ObtainDay(const MergeRun& run, int64_t day, ObtainedTable* out) {
    ProfileContext* context = run.context;
    ScopedMutexLock lock(context->ltcProfileAccess);
    for (LogDay* open = context->openDays; open; open = open->next) {
        if (open->day != day || bool(open->video) != run.part) continue;
        if (CTree* tree = SlotTable(context, open->singleCounters, open->multiCounters, run.slot)) {
            open->references.fetch_add(1);
            out->day = open;
            out->tree = tree;
            return true;
        }
        break;
    }
    return LoadClosedFile(run, day, DFK_DAY_COUNTERS, out);
}

// ObtainHour's pick under the inner lock: the open table `open` (null:
// none), else the hour's ".cnt" file.
bool TakeOpenHour(const MergeRun& run, LogTableIndex* open, ObtainedTable* out) {
    ProfileContext* context = run.context;
    if (open && open->table) {
        if (CTree* tree = SlotTable(context, open->table->singleCounters, open->table->multiCounters, run.slot)) {
            open->references.fetch_add(1);
            out->openHour = open;
            out->tree = tree;
            return true;
        }
    }
    return LoadClosedFile(run, run.hour, DFK_HOUR_COUNTERS, out);
}

// The open table of the hour, else its ".cnt" file (for a use-detail item
// the report's own file). Under the gate. A table being saved ahead of the
// flush is waited for: the save holds the outer lock until it is done.
bool ObtainHour(const MergeRun& run, ObtainedTable* out) {
    ProfileContext* context = run.context;
    if (run.item->useDetail) return LoadOwnFile(run, out);
    for (;;) {
        {
            ScopedMutexLock lock(context->ltcProfileAccess);
            LogTableIndex* open = FindLogTableIndex_nolock(context, run.hour, run.part);
            if (!open || !open->saving) return TakeOpenHour(run, open, out);
        }
        ScopedMutexLock saved(context->ltcProfileModify);
    }
}

// Gives back what ObtainDay / ObtainHour took. A day whose last use this
// was has no open hour left to save its counters when it closes, so the
// report saves them, as the last hour to close would have.
void GiveBack(const MergeRun& run, ObtainedTable* table) {
    ProfileContext* context = run.context;
    if (table->owned) CTreeFree(&table->tree);
    table->closed.reset();
    if (table->openHour) table->openHour->references.fetch_sub(1);
    if (LogDay* day = table->day) {
        ScopedMutexLock lock(context->ltcProfileModify);
        if (day->references.fetch_sub(1) == 1) {
            const int result = SaveLogDay(context, day);
            if (result != RC_SUCCESS) RequestDatabaseUnload(context, uint32_t(result));
        }
    }
    *table = ObtainedTable();
}

// The two ids of a key pair in the pair's field order, taken from the
// components of a larger counters data set.
void KeyPairMembers(const MergeRun& run, const uint32_t* ids, uint32_t* first, uint32_t* second) {
    *first = *second = 0;
    for (int k = 0; k < 2; ++k) {
        const uint32_t value = ids[run.item->countersPositions[k]];
        if (run.item->keyPositions[k] == 0) *first = value;
        else *second = value;
    }
}

// Step 6.5: the key id of a row that is not split.
uint32_t RowKeyId(const MergeRun& run, uint32_t keyId, const uint32_t* ids) {
    const ReportQueryItem* item = run.item;
    const DataSet* key = item->keyDataSet;
    if (!key) return 0;
    if (run.source == key) return keyId;
    if (item->countersDataSet->type == DST_PAIR || key->type != DST_PAIR)
        return ids[item->countersPositions[0]];
    uint32_t first = 0, second = 0;
    KeyPairMembers(run, ids, &first, &second);
    const int lock = key->stepIndex < 0 || key->stepIndex == run.heldStep ? -1 : key->stepIndex;
    return LookupPairId(run.context, key, lock, first, second);
}

// Step 6.7b: the key id of one category slot's row.
uint32_t SplitRowKeyId(const MergeRun& run, const uint32_t* ids) {
    const ReportQueryItem* item = run.item;
    const DataSet* key = item->keyDataSet;
    DataSet* spare = item->spareKeyDataSet;
    if (!key) return 0;
    if (item->countersDataSet && run.source == item->countersDataSet) {
        if (item->countersDataSet->type == DST_TRIPLET && key->type == DST_PAIR && spare &&
            spare->type == DST_PAIR) {
            uint32_t first = 0, second = 0;
            KeyPairMembers(run, ids, &first, &second);
            return PairToId(spare, first, second);
        }
        return ids[item->countersPositions[0]];
    }
    if (!spare || key->type == DST_IPV4 || key->type == DST_STRING || key->type == DST_SINGLE)
        return ids[0];
    return key->type == DST_TRIPLET ? TripletToId(spare, ids[0], ids[1], ids[2])
                                    : PairToId(spare, ids[0], ids[1]);
}

// Step 6.6: the level keys of a row.
void LevelKeys(const MergeRun& run, const uint32_t* ids, uint32_t* keys) {
    const ReportData* report = run.report;
    const uint32_t firstDataField = run.context->layout.firstDataField;
    const int32_t groupLevel = report->reportType == RPT_ONE_LEVEL_GROUP   ? 0
                               : report->reportType == RPT_TWO_LEVEL_GROUP ? 1
                                                                           : -1;
    keys[0] = keys[1] = keys[2] = 0;
    int32_t column = 0, time = 0, position = 0;
    for (int32_t level = 0; level < int32_t(report->levels) && level < 3; ++level) {
        if (level == groupLevel) {
            keys[level] = uint32_t(run.itemIndex);
            continue;
        }
        if (column >= kReportMaxColumns) break;
        const int32_t field = run.item->columnFields[column++];
        if (field < 0) break;
        if (uint32_t(field) < firstDataField) {
            if (time < 2) keys[level] = uint32_t(run.item->timeGroups[size_t(run.hourIndex) * 2 + size_t(time++)]);
        } else if (position < 3) {
            keys[level] = ids[run.positions[position++]];
        }
    }
}

// Rows are added in batches: the row list's memory for a whole batch is
// requested before the first of them is added, so that merging into rows
// spread over a large list does not wait for each row in turn.
struct RowBatch {
    RPTNewRow rows[kMergeBatchRows];
    size_t count = 0;
    // Second- and third-level values that new rows of this table brought,
    // each once; put into the report's value sets when the walk ends, in
    // ascending order, so that each insertion lands next to the one before.
    std::vector<uint32_t> newValues[2];
};

// Notes `value` for the value set of `level` (0 second, 1 third) unless
// this merge has noted it already. Throws bad_alloc.
void NoteValue(RowBatch& batch, std::vector<uint8_t>& seen, int level, uint32_t value) {
    if (value < kSeenValuesLimit) {
        if (value >= seen.size()) seen.resize(std::max<size_t>(size_t(value) + 1, seen.size() * 2));
        if (seen[value]) return;
        seen[value] = 1;
    }
    batch.newValues[level].push_back(value);
}

// Puts the values the batch noted into the report's value sets. 0, or 2.
int InsertNewValues(const MergeRun& run, RowBatch& batch) {
    std::set<uint32_t>* sets[2] = {run.report->secondLevelValues, run.report->thirdLevelValues};
    try {
        for (int level = 0; level < 2; ++level) {
            std::vector<uint32_t>& values = batch.newValues[level];
            std::sort(values.begin(), values.end());
            for (uint32_t value : values) sets[level]->insert(sets[level]->end(), value);
            values.clear();
        }
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "%s", kNoMemoryMessage);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Notes the second- and third-level values of a new row with `keys`. 0, or
// 2 out of memory. A merged row keeps the keys it was created with: the
// value sets hold the keys of the rows, and need no look-up for every
// merged counter.
int NoteRowValues(const MergeRun& run, RowBatch& batch, const uint32_t* keys) {
    const ReportData* report = run.report;
    try {
        if (report->secondLevelValues) NoteValue(batch, run.state->secondLevelSeen, 0, keys[1]);
        if (report->thirdLevelValues) NoteValue(batch, run.state->thirdLevelSeen, 1, keys[2]);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "%s", kNoMemoryMessage);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Adds one row. 0, or 2 when the row list is out of memory.
int AddRow(const MergeRun& run, RowBatch& batch, const RPTNewRow& pending) {
    ReportData* report = run.report;
    const uint32_t* keys = pending.dimensions;
    int32_t isNew = 0;
    const uint64_t row = report->rowList->AddRow(pending.key, run.time, pending.counters,
                                                 run.context->layout.counterCount, keys[0], keys[1],
                                                 keys[2], &isNew);
    if (row == kRPTNoRow) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "%s", kNoMemoryMessage);
        return RC_OUT_OF_MEMORY;
    }
    if (!isNew) return RC_SUCCESS;
    ++run.item->rowCount;
    return NoteRowValues(run, batch, keys);
}

// Adds the batch's rows in their order and empties it. 0, or 2.
int FlushRows(const MergeRun& run, RowBatch& batch) {
    const RPTRowList* list = run.report->rowList;
    for (size_t i = 0; i < batch.count; ++i) list->PrefetchKeySlot(batch.rows[i].key);
    for (size_t i = 0; i < batch.count; ++i) list->PrefetchKeyRow(batch.rows[i].key);
    const size_t count = batch.count;
    batch.count = 0;
    for (size_t i = 0; i < count; ++i)
        if (const int result = AddRow(run, batch, batch.rows[i])) return result;
    return RC_SUCCESS;
}

// The row of key id `keyId`, counters `counters` and field ids `ids`.
void MakeNewRow(const MergeRun& run, uint32_t keyId, const int64_t* counters, const uint32_t* ids,
                RPTNewRow* out) {
    const ReportQueryItem* item = run.item;
    const size_t h = size_t(run.hourIndex) * 2;
    const uint64_t group = uint64_t(item->timeGroups[h]) * uint64_t(item->timeGroupCounts[1]) +
                           uint64_t(item->timeGroups[h + 1]);
    out->key = item->rowKeyBase + group * run.keyCount + keyId;
    out->counters = reinterpret_cast<const uint64_t*>(counters);
    LevelKeys(run, ids, out->dimensions);
}

// Queues `row`, adding the batch first when it is full. 0, or 2.
int QueueNewRow(const MergeRun& run, RowBatch& batch, const RPTNewRow& row) {
    if (batch.count == kMergeBatchRows)
        if (const int result = FlushRows(run, batch)) return result;
    batch.rows[batch.count++] = row;
    return RC_SUCCESS;
}

// Queues one row of key id `keyId` and field ids `ids`. 0, or 2.
int QueueRow(const MergeRun& run, RowBatch& batch, uint32_t keyId, const int64_t* counters,
             const uint32_t* ids) {
    RPTNewRow row;
    MakeNewRow(run, keyId, counters, ids, &row);
    return QueueNewRow(run, batch, row);
}

// True when a row that names no application value must be left out.
bool LacksApplication(const MergeRun& run, const uint32_t* ids) {
    if (!run.report->applicationField) return false;
    for (uint32_t k = 0; k < run.components; ++k)
        if (run.report->applicationFieldIndex[k] != 0 && ids[k] == 0) return true;
    return false;
}

// One row of a table as step 6 reads it.
struct TableRow {
    const int64_t* counters;
    uint32_t ids[3];    // the field ids of its key, categories translated
    uint32_t rowKeyId;  // the key id of its report row (not when split)
};

enum class RowRead { taken, leftOut, damaged };

// Step 6 for the row at `index`, up to the report rows it makes; `splitter`
// splits the keys of the run's source.
RowRead ReadTableRow(const MergeRun& run, const DataSetIdSplitter& splitter, CTree* tree,
                     uint32_t index, TableRow* out) {
    const ReportQueryItem* item = run.item;
    uint32_t keyId = 0;
    out->counters = CTreeGetRow(tree, index, &keyId);
    if (!out->counters) return RowRead::damaged;
    uint32_t* ids = out->ids;
    splitter.Split(keyId, ids);
    if (run.categoryPosition >= 0)
        ids[run.categoryPosition] = TranslateCategorySlots(run.context, ids[run.categoryPosition]);
    if (LacksApplication(run, ids)) return RowRead::leftOut;

    out->rowKeyId = 0;
    if (item->reducedKeySet) {
        out->rowKeyId = LookupSingleId(run.context, item->reducedKeySet, -1, keyId);
        if (out->rowKeyId == 0 &&
            (keyId != 0 || !MatchSummaryKey(item->filterSets, run.fields, ids, run.components, false, true, 0)))
            return RowRead::leftOut;
        return RowRead::taken;
    }
    const bool category = run.categoryPosition >= 0;
    if (!MatchSummaryKey(item->filterSets, run.fields, ids, run.components, category, !run.split,
                         category ? uint32_t(run.categoryPosition) : 0))
        return RowRead::leftOut;
    if (!run.split) {
        out->rowKeyId = RowKeyId(run, keyId, ids);
        if (!category && out->rowKeyId >= item->keyValueCount) return RowRead::leftOut;
    }
    return RowRead::taken;
}

void JournalDamagedRow(const MergeRun& run) {
    char fields[kDataSetFieldIdsSize];
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Error found in counters file for hour %d, dataset %s",
            int(run.hour), FormatDataSetFieldIds(run.source, fields));
}

// NoteRowValues for the rows of `runs`, the run of each thread noted by
// that thread: the values that this merge has not noted go into the batch,
// each once (values from kSeenValuesLimit on each time, as NoteValue has
// them). `highest` bounds the rows' second- and third-level values. 0, or 2
// out of memory.
int NoteSpreadRowValues(const MergeRun& run, RowBatch& batch,
                        const std::vector<std::span<const RPTNewRow>>& runs,
                        const uint32_t* highest, size_t threads) {
    const ReportData* report = run.report;
    std::vector<uint8_t>* seen[2] = {
        report->secondLevelValues ? &run.state->secondLevelSeen : nullptr,
        report->thirdLevelValues ? &run.state->thirdLevelSeen : nullptr};
    std::vector<std::vector<uint32_t>> found[2];
    bool failed = false;
    try {
        for (int level = 0; level < 2; ++level) {
            found[level].resize(runs.size());
            // The records cover every value first, so that threads only mark.
            const size_t size = size_t(std::min(highest[level], kSeenValuesLimit - 1)) + 1;
            if (seen[level] && seen[level]->size() < size) seen[level]->resize(size, 0);
        }
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (!failed) {
        std::atomic<bool> spreadFailed{false};
        RunSpread(runs.size(), threads, [&](size_t p) {
            try {
                for (const RPTNewRow& row : runs[p]) {
                    for (int level = 0; level < 2; ++level) {
                        if (!seen[level]) continue;
                        const uint32_t value = row.dimensions[1 + level];
                        if (value < kSeenValuesLimit) {
                            // Most values were seen already: a look first, as
                            // a write for each would pass the line around.
                            std::atomic_ref<uint8_t> mark((*seen[level])[value]);
                            if (mark.load(std::memory_order_relaxed) ||
                                mark.exchange(1, std::memory_order_relaxed))
                                continue;
                        }
                        found[level][p].push_back(value);
                    }
                }
            } catch (const std::bad_alloc&) {
                spreadFailed = true;
            }
        });
        failed = spreadFailed.load();
    }
    try {
        for (int level = 0; level < 2 && !failed; ++level)
            for (const std::vector<uint32_t>& values : found[level])
                batch.newValues[level].insert(batch.newValues[level].end(), values.begin(), values.end());
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (!failed) return RC_SUCCESS;
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "%s", kNoMemoryMessage);
    return RC_OUT_OF_MEMORY;
}

// Adds rows with keys the list does not hold, in their order, one by one
// as the walk queues them. 0, or 2.
int AddRowsOneByOne(const MergeRun& run, RowBatch& batch,
                    const std::vector<std::span<const RPTNewRow>>& runs) {
    for (const std::span<const RPTNewRow>& rows : runs)
        for (const RPTNewRow& row : rows)
            if (const int result = QueueNewRow(run, batch, row)) return result;
    return FlushRows(run, batch);
}

// Step 6 over a large table whose rows each make one report row of a key of
// their own: the table's key ids are distinct, and such a row's key is its
// key id. Several threads read the table, each a stretch of it. A row whose
// key the list holds is added into that row at once (no two threads meet
// in one row); the others are kept in `pending`, in table order, and the
// list then makes them as the one-thread walk would have, in that order,
// from several threads (one by one when the list cannot take them so).
// False when the table does not qualify (nothing changed: the caller walks
// it); else true with *result 0, or 2 out of memory.
bool SpreadWalk(const MergeRun& run, const DataSetIdSplitter& splitter, CTree* tree,
                int* result) {
    ReportQueryItem* item = run.item;
    RPTRowList* list = run.report->rowList;
    const uint32_t count = CTreeCount(tree);
    const size_t threads = SpreadThreadCount(kRPTSpreadThreads);
    if (count < g_spreadWalkRows.load(std::memory_order_relaxed) || threads < 2 || run.split ||
        item->reducedKeySet || !item->keyDataSet || run.source != item->keyDataSet)
        return false;
    struct Piece {
        uint32_t first = 0, end = 0;  // table indexes; pending from first - 1
        size_t kept = 0;              // rows of new keys
        size_t damaged = 0;
        RPTPartialSums sums;          // of the rows added at once
        uint32_t highest[2] = {0, 0};  // second- and third-level values of kept rows
    };
    ReusedVector<RPTNewRow> pending;
    std::vector<Piece> pieces;
    std::vector<std::span<const RPTNewRow>> runs;
    try {
        pending.resize(count - 1);
        pieces.resize(threads);
        runs.reserve(threads);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        return false;
    }
    const bool firstRows = list->GetRowCount() == 0;
    const bool sums = list->KeepsDimension1Sums();
    const uint32_t counterCount = run.context->layout.counterCount;
    list->DropSortKeys();
    RunSpread(pieces.size(), threads, [&](size_t p) {
        // Worked on in a local: pieces lie side by side, and a store to one
        // for every row would pass the line between the threads.
        Piece piece;
        piece.first = uint32_t(1 + uint64_t(count - 1) * p / pieces.size());
        piece.end = uint32_t(1 + uint64_t(count - 1) * (p + 1) / pieces.size());
        RPTNewRow* out = pending.data() + piece.first - 1;
        // Blocks of rows go through four steps, each block one step behind
        // the block after it: the key's members, the list's slot of the key
        // and the row it names lie anywhere in memory, each read needing
        // the one before, and a step hints the reads of its block's next
        // step, which come a whole block of work later, instead of waiting
        // on each read in turn.
        struct Block {
            RPTNewRow made[kSpreadBlockRows];
            bool taken[kSpreadBlockRows];
            uint32_t rows = 0;
        };
        Block blocks[3];
        const uint32_t blockCount = (piece.end - piece.first + kSpreadBlockRows - 1) / kSpreadBlockRows;
        const auto firstIndex = [&](uint32_t b) { return piece.first + b * kSpreadBlockRows; };
        const auto endIndex = [&](uint32_t b) { return std::min(piece.end, firstIndex(b) + kSpreadBlockRows); };
        // Step 1, a block ahead of step 2: the key members of the block
        // hinted, and the table's rows two blocks further on.
        const auto hintMembers = [&](uint32_t b) {
            for (uint32_t index = firstIndex(b); index < endIndex(b); ++index) {
                if (index + 2 * kSpreadBlockRows < piece.end) {
                    __builtin_prefetch(AvlRowAt(tree->tree, index + 2 * kSpreadBlockRows));
                    __builtin_prefetch(AvlNodeAt<AvlCountersKind>(tree->tree, index + 2 * kSpreadBlockRows));
                }
                uint32_t keyId = 0;
                if (CTreeGetRow(tree, index, &keyId)) splitter.Prefetch(keyId);
            }
        };
        // Step 2: the report rows of the block, their slots hinted.
        const auto makeRows = [&](uint32_t b) {
            Block& block = blocks[b % 3];
            block.rows = endIndex(b) - firstIndex(b);
            for (uint32_t k = 0; k < block.rows; ++k) {
                TableRow row;
                const RowRead read = ReadTableRow(run, splitter, tree, firstIndex(b) + k, &row);
                if (read == RowRead::damaged) ++piece.damaged;
                block.taken[k] = read == RowRead::taken;
                if (!block.taken[k]) continue;
                MakeNewRow(run, row.rowKeyId, row.counters, row.ids, &block.made[k]);
                list->PrefetchKeySlot(block.made[k].key);
            }
        };
        // Step 3: the list's rows of known keys hinted.
        const auto hintRows = [&](uint32_t b) {
            const Block& block = blocks[b % 3];
            if (!firstRows)
                for (uint32_t k = 0; k < block.rows; ++k)
                    if (block.taken[k]) list->PrefetchKeyRow(block.made[k].key);
        };
        // Step 4: added into the list's rows, or kept as new rows.
        const auto addRows = [&](uint32_t b) {
            const Block& block = blocks[b % 3];
            for (uint32_t k = 0; k < block.rows; ++k) {
                if (!block.taken[k]) continue;
                const RPTNewRow& made = block.made[k];
                const uint64_t known = firstRows ? kRPTNoRow : list->FindRow(made.key);
                if (known == kRPTNoRow) {
                    out[piece.kept++] = made;
                    piece.highest[0] = std::max(piece.highest[0], made.dimensions[1]);
                    piece.highest[1] = std::max(piece.highest[1], made.dimensions[2]);
                    continue;
                }
                list->AddIntoRow(known, made.counters, counterCount);
                if (sums) piece.sums.Add(list->GetRow(known).dimension1, made.counters, counterCount);
            }
        };
        if (blockCount > 0) hintMembers(0);
        for (uint32_t b = 0; b < blockCount + 2; ++b) {
            if (b + 1 < blockCount) hintMembers(b + 1);
            if (b < blockCount) makeRows(b);
            if (b >= 1 && b - 1 < blockCount) hintRows(b - 1);
            if (b >= 2) addRows(b - 2);
        }
        pieces[p] = std::move(piece);
    });
    size_t kept = 0;
    for (const Piece& piece : pieces) {
        for (size_t d = 0; d < piece.damaged; ++d) JournalDamagedRow(run);
        list->AddPartialSums(piece.sums);
        runs.emplace_back(pending.data() + piece.first - 1, piece.kept);
        kept += piece.kept;
    }
    RowBatch batch;
    if (list->AddNewRows(runs, run.time, counterCount, threads)) {
        item->rowCount += uint32_t(kept);
        uint32_t highest[2] = {0, 0};
        for (const Piece& piece : pieces)
            for (int level = 0; level < 2; ++level)
                highest[level] = std::max(highest[level], piece.highest[level]);
        *result = NoteSpreadRowValues(run, batch, runs, highest, threads);
    } else {
        *result = AddRowsOneByOne(run, batch, runs);
    }
    if (*result == RC_SUCCESS) *result = InsertNewValues(run, batch);
    return true;
}

// Step 6: every row of the table. 0, or 2 out of memory.
int WalkTable(const MergeRun& run, CTree* tree) {
    const uint32_t count = CTreeCount(tree);
    RPTRowList* list = run.report->rowList;
    if (count > 1) run.report->mergedCounterRows += count - 1;
    // Reports with first-level totals take them from sums the list keeps.
    if (run.report->reportType != RPT_ONE_LEVEL_SUMMARY) list->KeepDimension1Sums();
    // Room for every row this table and the rest of the range may add, as
    // far as the report's keys allow: the list is then not copied as it
    // grows from table to table. A list short of the key space needs no
    // room past it, though this table's rows would reach further: asking
    // for more would double the list (a copy of every row into fresh
    // memory) for rows that mostly merge into existing ones.
    const uint64_t rows = list->GetRowCount();
    uint64_t room = rows + uint64_t(count) * uint64_t(run.item->hourCount - run.hourIndex);
    const uint64_t space = run.report->rowSpaceSize;
    if (space > 0) room = std::min(room, rows < space ? space : rows + count);
    list->ReserveRows(size_t(room));
    const DataSetIdSplitter splitter(run.source);
    int spreadResult = RC_SUCCESS;
    if (SpreadWalk(run, splitter, tree, &spreadResult)) return spreadResult;
    RowBatch batch;
    for (uint32_t index = 1; index < count; ++index) {
        if (index + kWalkLookAhead < count) {
            __builtin_prefetch(AvlRowAt(tree->tree, index + kWalkLookAhead));
            __builtin_prefetch(AvlNodeAt<AvlCountersKind>(tree->tree, index + kWalkLookAhead));
        }
        TableRow row;
        const RowRead read = ReadTableRow(run, splitter, tree, index, &row);
        if (read == RowRead::damaged) JournalDamagedRow(run);
        if (read != RowRead::taken) continue;
        if (!run.split) {
            if (const int result = QueueRow(run, batch, row.rowKeyId, row.counters, row.ids)) return result;
            continue;
        }
        const uint32_t word = row.ids[run.categoryPosition];
        for (int slot = 0; slot < kCategorySlots; ++slot) {
            const uint32_t value = CategorySlot(word, slot);
            if (slot > 0 && value == 0) break;
            row.ids[run.categoryPosition] = value;
            if (const int result = QueueRow(run, batch, SplitRowKeyId(run, row.ids), row.counters, row.ids))
                return result;
        }
    }
    if (const int result = FlushRows(run, batch)) return result;
    return InsertNewValues(run, batch);
}

// Step 3: whether category rows are split per slot.
bool SplitsCategories(const MergeRun& run) {
    if (run.categoryPosition < 0) return false;
    const ReportData* report = run.report;
    const bool firstIsCategory = IsCategoryField(run.context, run.item->columnFields[0]);
    if (report->reportType == RPT_ONE_LEVEL_SUMMARY && !firstIsCategory) return false;
    const bool group = report->reportType == RPT_ONE_LEVEL_GROUP || report->reportType == RPT_TWO_LEVEL_GROUP;
    if (group && run.item->keyDataSet && HoldsCategoryField(run.context, run.item->keyDataSet) &&
        !firstIsCategory)
        return false;
    return true;
}

// The part of visited hour `index`: 1 for a video hour or a video report.
bool PartOfHour(const ReportData* report, const ReportQueryItem* item, int32_t index) {
    return report->videoReport || (item->hourVideoFlags && item->hourVideoFlags[index]);
}

MergeRun MakeRun(ReportMergeState* state) {
    ReportData* report = state->report;
    MergeRun run{};
    run.report = report;
    run.state = state;
    run.context = report->databaseContext;
    run.itemIndex = report->currentQueryItem;
    run.item = &report->queryItems[run.itemIndex];
    ReportQueryItem* item = run.item;
    // A use-detail item reads the files its detail pass wrote, keyed by
    // that pass's data set.
    const bool counters = item->useDetail ? !item->keyDataSet && item->countersDataSet
                                          : item->countersDataSet != nullptr;
    run.source = counters ? item->countersDataSet : item->keyDataSet;
    run.slot = counters ? item->countersSlot : item->keyCountersSlot;
    run.positions = counters ? item->countersPositions : item->keyPositions;
    if (run.source) {
        run.fields[0] = run.source->fieldIndex1;
        run.fields[1] = run.source->fieldIndex2;
        run.fields[2] = run.source->fieldIndex3;
        run.components = DataSetFieldCount(run.source);
        run.categoryPosition = CategoryPosition(run.context, run.source);
    } else {
        run.categoryPosition = -1;
    }
    run.split = SplitsCategories(run);
    run.hourIndex = report->hourIndex;
    run.time = item->hours ? item->hours[run.hourIndex] : 0;
    run.hour = HourNumberOfTime(run.time);
    run.part = PartOfHour(report, item, run.hourIndex);
    run.keyCount = item->reducedKeySet ? item->reducedKeyCount : item->keyValueCount;
    run.heldStep = -1;
    return run;
}

// Step 2.4: whether the hour may be merged from its day's table. A day
// table holds one part's hours, so the previous visited hour of the same
// part decides whether this hour starts its day: hours of the other part
// may come between (an earlier one of another day says the range began
// before this day).
bool StartsWholeDay(const MergeRun& run, int64_t* day) {
    const ReportQueryItem* item = run.item;
    if (!item->wholeDays) return false;
    *day = run.time / 86400 * kHoursPerDay;
    int32_t previous = run.hourIndex - 1;
    while (previous >= 0 && item->hours[previous] / 86400 == run.time / 86400 &&
           PartOfHour(run.report, item, previous) != run.part)
        --previous;
    bool starts;
    if (previous < 0) starts = item->firstHourIncluded || run.hour == *day;
    else starts = item->hours[previous] / 86400 != run.time / 86400;
    return starts && HourStartTime(*day + kHoursPerDay - 1) <= run.report->endTime;
}

// Whether visited hour `index` of the current item lies in a day that was
// merged from its part's day table.
bool CountedWithItsDay(const ReportMergeState* state, int32_t index) {
    const ReportData* report = state->report;
    const ReportQueryItem* item = &report->queryItems[report->currentQueryItem];
    const bool part = PartOfHour(report, item, index);
    return state->dayFromTable[part ? 1 : 0] == item->hours[index] / 86400 * kHoursPerDay;
}

// Step 2: one counters table. 0, or 2 out of memory; *busy when the gate
// is taken.
int MergeOneTable(ReportMergeState* state, bool* busy) {
    ReportData* report = state->report;
    const float step = state->step;
    MergeRun run = MakeRun(state);
    ReportQueryItem* item = run.item;
    if (!TakeDataReadGate()) {
        *busy = true;
        return RC_SUCCESS;
    }
    ObtainedTable table;
    int64_t day = 0;
    const bool wholeDay = run.source && StartsWholeDay(run, &day);
    bool usedDay = false;
    if (run.source) {
        if (wholeDay) usedDay = ObtainDay(run, day, &table);
        if (!usedDay) ObtainHour(run, &table);
    }
    ReleaseDataReadGate();
    if (usedDay) state->dayFromTable[run.part ? 1 : 0] = day;

    int result = RC_SUCCESS;
    if (table.tree) {
        // Ingestion adds to an open table under the step lock of its data set.
        const bool shared = (table.day || table.openHour) && run.source->stepIndex >= 0;
        if (shared) {
            run.heldStep = run.source->stepIndex;
            run.context->LockStep(uint32_t(run.heldStep));
        }
        result = WalkTable(run, table.tree);
        if (shared) run.context->UnlockStep(uint32_t(run.heldStep));
        GiveBack(run, &table);
    } else if (run.source) {
        char fields[kDataSetFieldIdsSize];
        JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "Unable to open .cnt file for hour %d, dataset %s", int(run.hour),
                FormatDataSetFieldIds(run.source, fields));
    }
    if (result != RC_SUCCESS) return result;

    // Step 8: past the merged hour, and past the hours that follow it and
    // were counted with their day's table, of either part.
    float done = step;
    ++report->hourIndex;
    while (report->hourIndex < item->hourCount && CountedWithItsDay(state, report->hourIndex)) {
        ++report->hourIndex;
        done += step;
    }
    SetReportPercentDone(report, ReportPercentDone(report) + done);
    return RC_SUCCESS;
}

PhaseResult EndMerge(VMTTask* task, ReportMergeState* state, ReportData* report, int code) {
    delete state;
    task->data = nullptr;
    if (code != RC_SUCCESS) return PhaseResult(FailReportGeneration(report, code));
    return PR_DONE;
}

}  // namespace

void SetSpreadWalkRowsForTest(uint32_t rows) {
    g_spreadWalkRows.store(rows ? rows : kSpreadWalkRows, std::memory_order_relaxed);
}

bool EndMergeIfReleased(VMTTask* task, ReportMergeState* state) {
    ReportData* report = state->report;
    if (!IsReportReleaseRequested(report)) return false;
    delete state;
    task->data = nullptr;
    CompleteReportGeneration(report, false, nullptr);
    return true;
}

PhaseResult MergeSummaryReportData(VMTTask* task) {
    ReportMergeState* state = static_cast<ReportMergeState*>(task->data);
    ReportData* report = state->report;
    if (EndMergeIfReleased(task, state)) return PR_DONE;
    if (report->currentQueryItem >= report->queryItemCount)
        return EndMerge(task, state, report, RC_FAILURE);
    ReportQueryItem* item = &report->queryItems[report->currentQueryItem];
    if (report->hourIndex < item->hourCount) {
        bool busy = false;
        const int result = MergeOneTable(state, &busy);
        if (busy) return PR_YIELD;
        if (result != RC_SUCCESS) return EndMerge(task, state, report, result);
    }
    if (report->hourIndex < item->hourCount && item->hours[report->hourIndex] <= report->endTime)
        return PR_YIELD;

    FreeDataSet(item->reducedKeySet);
    item->reducedKeySet = nullptr;
    item->reducedKeyCount = 0;
    report->matchedRows = uint32_t(report->rowList->GetRowCount());
    report->hourIndex = 0;
    state->dayFromTable[0] = state->dayFromTable[1] = -1;
    if (++report->currentQueryItem < report->queryItemCount) return PR_YIELD;

    report->currentQueryItem = 0;
    const char* name = nullptr;
    PhaseFunction totals = SummaryTotalsPhase(report->reportType, &name);
    SetReportPercentDone(report, kMergePercentDone);
    if (!CreateReportSortTask(name, totals, report)) return EndMerge(task, state, report, RC_QUEUE_FAILED);
    return EndMerge(task, state, report, RC_SUCCESS);
}
