// Day tables, counting a stored record into a counters table, and writing
// all datasets of a database.
#include "logdb/mg_logday.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_run_spread.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"

// ---------------------------------------------------------------------------
// Day tables
// ---------------------------------------------------------------------------

namespace {

// Frees `count` tables of `trees` and the array itself.
void FreeCounters(CTree** trees, size_t count) {
    if (!trees) return;
    for (size_t i = 0; i < count; ++i) CTreeFree(&trees[i]);
    free(trees);
}

void FreeDay(ProfileContext* context, LogDay* day) {
    FreeCounters(day->multiCounters, context->multiDataSets.size());
    FreeCounters(day->singleCounters, context->singleDataSets.size());
    day->tag[0] = '!';
    delete day;
}

// A zeroed array of `count` table pointers; at least one slot, so that a
// database without datasets still gets an array.
CTree** AllocateCounters(size_t count) {
    return static_cast<CTree**>(calloc(count ? count : 1, sizeof(CTree*)));
}

// Loads the day counters of every dataset of `dataSets` into `trees`.
int LoadDayTrees(ProfileContext* context, LogDay* day, const std::vector<DataSet*>& dataSets,
                 CTree** trees, const char* failure) {
    for (size_t i = 0; i < dataSets.size(); ++i) {
        int result = RC_SUCCESS;
        trees[i] = LoadDayCounters(context, day->day, dataSets[i], &result, day->video);
        if (!trees[i] && result == RC_SUCCESS) result = RC_OUT_OF_MEMORY;
        if (result != RC_SUCCESS) {
            JOURNAL_AT("OpenLogDay", JL_ALW, JS_ERRO, JC_DATAB, "%s", failure);
            return result;
        }
    }
    return RC_SUCCESS;
}

}  // namespace

int OpenLogDay(ProfileContext* context, int64_t dayNumber, bool video, LogDay** out) {
    *out = nullptr;
    LogDay* day = new (std::nothrow) LogDay{};
    if (!day) {
        JOURNAL_AT("OpenLogDay", JL_ALW, JS_ERRO, JC_DATAB,
                   "Failed to 'malloc' structure memory needed for the Log Day.");
        return RC_OUT_OF_MEMORY;
    }
    memcpy(day->tag, kLogDayTag, sizeof day->tag);
    day->day = dayNumber;
    day->video = video;
    day->singleCounters = AllocateCounters(context->singleDataSets.size());
    if (!day->singleCounters) {
        JOURNAL_AT("OpenLogDay", JL_ALW, JS_ERRO, JC_DATAB,
                   "Failed to 'malloc' the 'apCounters' memory in the Log Day.");
        FreeDay(context, day);
        return RC_OUT_OF_MEMORY;
    }
    day->multiCounters = AllocateCounters(context->multiDataSets.size());
    if (!day->multiCounters) {
        JOURNAL_AT("OpenLogDay", JL_ALW, JS_ERRO, JC_DATAB,
                   "Failed to 'malloc' the 'apMultiFieldCounters' memory in the Log Day.");
        FreeDay(context, day);
        return RC_OUT_OF_MEMORY;
    }
    int result = LoadDayTrees(context, day, context->singleDataSets, day->singleCounters,
                              "Failed to 'LoadCounters' for single fields in the Log Day.");
    if (result == RC_SUCCESS)
        result = LoadDayTrees(context, day, context->multiDataSets, day->multiCounters,
                              "Failed to 'LoadCounters' for multi-fields in the Log Day.");
    if (result != RC_SUCCESS) {
        FreeDay(context, day);
        return result;
    }
    day->references.store(1);
    *out = day;
    return RC_SUCCESS;
}

int PrepareLogDaySave(ProfileContext* context, LogDay* day, CountersSetSave (&sets)[2]) {
    if (!day || day->discard) return RC_SUCCESS;
    return PrepareFieldSets(context, day->singleCounters, day->multiCounters, day->day,
                            day->video, true, sets);
}

int CommitLogDaySave(ProfileContext* context, CountersSetSave (&sets)[2]) {
    return CommitFieldSets(context, sets, "SaveDayCounters");
}

int SaveLogDay(ProfileContext* context, LogDay* day) {
    CountersSetSave sets[2];
    const int result = PrepareLogDaySave(context, day, sets);
    if (result != RC_SUCCESS) return result;
    WriteFieldSets(sets);
    return CommitLogDaySave(context, sets);
}

int CloseLogDay(ProfileContext* context, LogDay* day, bool save) {
    if (!day) return RC_SUCCESS;
    if (save) {
        const int result = SaveLogDay(context, day);
        if (result != RC_SUCCESS) return result;
    }
    FreeDay(context, day);
    return RC_SUCCESS;
}

int CloseAllLogDays(ProfileContext* context, bool save) {
    int last = RC_SUCCESS;
    while (LogDay* day = context->openDays) {
        context->openDays = day->next;
        day->next = nullptr;
        const int result = CloseLogDay(context, day, save);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Failed to close log day for database '%s'",
                    context->Label().c_str());
            FreeDay(context, day);
            last = result;
        }
    }
    return last;
}

// ---------------------------------------------------------------------------
// Counting a record
// ---------------------------------------------------------------------------

namespace {

// The keys one record counts under, at most four.
struct RecordKeys {
    uint32_t key[4];
    int count = 0;
    void Add(uint32_t k) { key[count++] = k; }
};

uint8_t ByteOf(uint32_t word, int k) { return uint8_t(word >> (8 * k)); }

// The category bytes of the pair and triplet steps with categories: the
// lowest always, then each next one while it is not 0.
int LeadingCategoryBytes(uint32_t word) {
    int count = 1;
    while (count < 4 && ByteOf(word, count) != 0) ++count;
    return count;
}

// Pair or triplet ids for each category byte in the category position.
void MultiFieldKeys(DataSet* dataSet, uint32_t values[3], int categoryPosition, bool triplet,
                    RecordKeys* keys) {
    const int bytes = categoryPosition < 0 ? 1 : LeadingCategoryBytes(values[categoryPosition]);
    const uint32_t word = categoryPosition < 0 ? 0 : values[categoryPosition];
    for (int k = 0; k < bytes; ++k) {
        if (categoryPosition >= 0) values[categoryPosition] = ByteOf(word, k);
        keys->Add(triplet ? TripletToId(dataSet, values[0], values[1], values[2])
                          : PairToId(dataSet, values[0], values[1]));
    }
}

void KeysOfRecord(ProfileContext* context, const uint8_t* record, DataSet* dataSet,
                  RecordKeys* keys) {
    const int32_t fields[3] = {dataSet->fieldIndex1, dataSet->fieldIndex2, dataSet->fieldIndex3};
    uint32_t values[3] = {};
    for (int i = 0; i < 3; ++i)
        if (fields[i] >= 0) values[i] = MainRecordValue(context, record, fields[i]);
    const bool multi = dataSet->type == DST_PAIR || dataSet->type == DST_TRIPLET;
    if (!multi) {
        switch (SingleFieldStepKind(context, fields[0])) {
            case SK_CATEGORY: {
                // Every part the step cut counted, empty ones (0) too; the
                // record keeps no trace of trailing empty parts.
                int last = 0;
                for (int k = 1; k < 4; ++k)
                    if (ByteOf(values[0], k) != 0) last = k;
                for (int k = 0; k <= last; ++k) keys->Add(ByteOf(values[0], k));
                break;
            }
            case SK_CATEGORY_MERGED:
                if (values[0] != 0) keys->Add(values[0]);
                break;
            default:
                keys->Add(values[0]);
                break;
        }
        return;
    }
    const bool triplet = dataSet->type == DST_TRIPLET;
    const StepKind kind =
        MultiFieldStepKind(context, dataSet->type, fields[0], fields[1], fields[2]);
    int categoryPosition = -1;
    if (kind == SK_PAIR_CATEGORY || kind == SK_TRIPLET_CATEGORY) {
        for (int i = 0; i < (triplet ? 3 : 2); ++i)
            if (fields[i] >= 0 &&
                (context->fields[size_t(fields[i])].flags & DFF_CATEGORY_FIELD)) {
                categoryPosition = i;
                break;
            }
    }
    MultiFieldKeys(dataSet, values, categoryPosition, triplet, keys);
}

}  // namespace

int AddRecordToCounters(ProfileContext* context, const uint8_t* record, DataSet* dataSet,
                        CTree* tree) {
    RecordCounters counters;
    const int decoded = counters.Decode(context, record);
    if (decoded != RC_SUCCESS) return decoded;
    RecordKeys keys;
    KeysOfRecord(context, record, dataSet, &keys);
    for (int i = 0; i < keys.count; ++i) {
        const int result = CTreeAddCounters(tree, keys.key[i], counters.Data(), context);
        if (result != RC_SUCCESS) return result;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing the datasets
// ---------------------------------------------------------------------------

namespace {

// Runs `work` on the dataset under its step lock (unless the caller holds
// it).
template <class Work>
int UnderStepLock(ProfileContext* context, DataSet* dataSet, int32_t heldStep, Work work) {
    if (dataSet->stepIndex < 0 || dataSet->stepIndex == heldStep) return work();
    ScopedStepLock hold(context, uint32_t(dataSet->stepIndex));
    return work();
}

// Saves the dataset under its step lock (unless the caller holds it) and
// adds its file size, read under the lock, to *size when given.
int SaveUnderStepLock(ProfileContext* context, DataSet* dataSet, int32_t heldStep,
                      int64_t* size = nullptr) {
    return UnderStepLock(context, dataSet, heldStep, [&] {
        const int result = SaveDataSet(dataSet);
        if (size && result == RC_SUCCESS) *size += int64_t(dataSet->sizeWritten);
        return result;
    });
}

void JournalFlushFailure(ProfileContext* context, int result) {
    if (result == RC_FILE_FORMAT)
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Corruption detected in FlushDataSets() for %s",
                context->handle);
    else if (result == RC_OUT_OF_MEMORY)
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Out of memory in FlushDataSets() for %s",
                context->handle);
    RequestDatabaseUnload(context, uint32_t(result));
}

}  // namespace

// Datasets a flush saves at once at most.
constexpr size_t kFlushDataSetThreads = 8;

void FlushSingleDataSetsTo(ProfileContext* context, const uint32_t* bounds, int32_t heldStep) {
    for (size_t i = 0; i < context->singleDataSets.size(); ++i) {
        DataSet* dataSet = context->singleDataSets[i];
        if (DataSetSavedCount(dataSet) >= bounds[i]) continue;
        const int result = SaveUnderStepLock(context, dataSet, heldStep);
        if (result == RC_SUCCESS) continue;
        JournalFlushFailure(context, result);
        return;
    }
}

int SyncDataSets(ProfileContext* context) {
    const size_t singles = context->singleDataSets.size();
    const size_t count = singles + context->multiDataSets.size();
    std::atomic<int> failure{RC_SUCCESS};
    // Most files gained a few items at most: their syncs share the disk's
    // waits when they run together.
    RunSpread(count, SpreadThreadCount(kFlushDataSetThreads), [&](size_t i) {
        DataSet* dataSet =
            i < singles ? context->singleDataSets[i] : context->multiDataSets[i - singles];
        if (!dataSet) return;  // handed on (an optimisation keeps them)
        const int result =
            UnderStepLock(context, dataSet, -1, [&] { return SyncDataSet(dataSet); });
        if (result != RC_SUCCESS) failure.store(result, std::memory_order_relaxed);
    });
    const int result = failure.load();
    if (result != RC_SUCCESS) JournalFlushFailure(context, result);
    return result;
}

void FlushDataSets(ProfileContext* context, int32_t heldStep) {
    const size_t singles = context->singleDataSets.size();
    const size_t count = singles + context->multiDataSets.size();
    auto dataSetAt = [&](size_t i) {
        return i < singles ? context->singleDataSets[i] : context->multiDataSets[i - singles];
    };
    std::vector<int> results;
    std::vector<int64_t> sizes;
    try {
        results.assign(count, RC_SUCCESS);
        sizes.assign(count, 0);
    } catch (const std::bad_alloc&) {
        JournalFlushFailure(context, RC_OUT_OF_MEMORY);
        return;
    }
    // Each dataset writes its own file: they are saved on several threads,
    // each holding one step lock at a time as the caller would, started in
    // order; once one fails no later one is started.
    std::atomic<bool> failed{false};
    RunSpread(count, SpreadThreadCount(kFlushDataSetThreads), [&](size_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        results[i] = SaveUnderStepLock(context, dataSetAt(i), heldStep, &sizes[i]);
        if (results[i] != RC_SUCCESS) failed.store(true, std::memory_order_relaxed);
    });
    int64_t diskBytes = 0;
    int result = RC_SUCCESS;
    for (size_t i = 0; i < count && result == RC_SUCCESS; ++i) {
        result = results[i];
        diskBytes += sizes[i];
    }
    // Two processor tasks may flush at once (an hour table opened for room
    // and a full record block): the figure is stored in one go.
    if (Profile* owner = context->owner)
        owner->dbDiskDataSets.store(diskBytes, std::memory_order_relaxed);
    if (result != RC_SUCCESS) JournalFlushFailure(context, result);
}
