// The log entry processor's processing steps: the hour table of a batch and
// what each step kind does to the entries of a batch (the pipeline around
// them is mg_lep_queue.cpp).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_prefetch.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_lep_internal.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_strings.h"

namespace lep {

namespace {

// Category ids are stored in 8 bits.
constexpr uint32_t kMaxStoredCategoryId = 255;
// Parts of a category value that are stored (one byte each).
constexpr int kCategoryParts = 4;

// ---------------------------------------------------------------------------
// Reading an entry
// ---------------------------------------------------------------------------

// One batch's step: the database, its layout and the batch's table.
struct StepContext {
    ProfileContext* db;
    const FieldLayout& layout;
    WORK_NODE* node;
    LogHourTable* table;  // null for a batch of markers
};

// The column of database field `field` in an entry; false when entries
// have none for it.
bool FieldColumn(const StepContext& s, uint32_t field, uint32_t* column) {
    *column = field - s.layout.firstInternalField;
    return field >= s.layout.firstInternalField && *column < s.layout.columnCount;
}

// The value text of database field `field` in the entry (null: no value)
// and its length.
const char* FieldText(const StepContext& s, LogEntry* entry, uint32_t field, int32_t* length) {
    uint32_t column = 0;
    if (!FieldColumn(s, field, &column)) {
        *length = 0;
        return nullptr;
    }
    *length = LogEntryLengths(entry, s.layout)[column];
    return LogEntryValues(entry, s.layout)[column];
}

const int64_t* EntryCounters(const StepContext& s, LogEntry* entry) {
    return LogEntryCounters(entry, s.layout);
}

// A step reads the entries of its batch this many ahead of the one it
// works on: the reader wrote each last on its own processor, and the lines
// a step reads of one entry are not where the hardware would look next.
constexpr uint32_t kEntryLookAhead = 4;
// Record blocks (of kRecordsPerWriteBuffer records) written between two
// starts of the record file's write-back (FlushFullBlock).
constexpr uint32_t kBlocksPerWriteBack = 16;

// Entry `i` of the batch ahead; null past its end and for a marker.
LogEntry* EntryAhead(const StepContext& s, uint32_t i) {
    if (i >= s.node->count || IsMarkerEntry(s.node->entries[i])) return nullptr;
    return s.node->entries[i];
}

// Fetches the lines of entry `i` of the batch that a step reads for
// `field` (its value and length), when there is such an entry.
void PrefetchEntryField(const StepContext& s, uint32_t i, uint32_t field) {
    LogEntry* entry = EntryAhead(s, i);
    uint32_t column = 0;
    if (!entry || !FieldColumn(s, field, &column)) return;
    PrefetchLine(LogEntryLengths(entry, s.layout) + column);
    PrefetchLine(LogEntryValues(entry, s.layout) + column);
}

// For a step at entry `i` that reads the text of `field` itself (a
// dataset's interning fetches its texts ahead on its own): fetches the
// value's lines of the entry two look-aheads on, and the text of the entry
// one look-ahead on, whose lines were fetched the look-ahead before.
void PrefetchEntryFieldText(const StepContext& s, uint32_t i, uint32_t field) {
    PrefetchEntryField(s, i + 2 * kEntryLookAhead, field);
    LogEntry* entry = EntryAhead(s, i + kEntryLookAhead);
    uint32_t column = 0;
    if (!entry || !FieldColumn(s, field, &column)) return;
    if (const char* text = LogEntryValues(entry, s.layout)[column]) PrefetchLine(text);
}

// Fetches what the record step reads of entry `i` of the batch, when there
// is one: its counters and its time, which no step before reads.
void PrefetchEntryRecord(const StepContext& s, uint32_t i) {
    if (LogEntry* entry = EntryAhead(s, i)) {
        PrefetchLine(&entry->time);
        PrefetchLine(EntryCounters(s, entry));
    }
}

// The keys an entry of a step is counted under, with its counters, in entry
// order: a step collects them all, then counts them in the hour's and in the
// day's counters of its dataset, each in one run that fetches its rows
// ahead. Each table sees its keys in the order of one count per key, so its
// rows come out the same. Up to kCategoryParts keys per entry.
struct CountRun {
    uint32_t keys[kWorkNodeEntries * kCategoryParts];
    const int64_t* sources[kWorkNodeEntries * kCategoryParts];
    uint32_t count = 0;

    void Add(uint32_t key, const int64_t* counters) {
        keys[count] = key;
        sources[count++] = counters;
    }
    // A row that cannot be made is journalled by the table. Without memory
    // to merge the run in, its keys are added one by one.
    void Count(const StepContext& s, CTree* hour, CTree* day) const {
        thread_local CountersRunMerge merged;
        const bool isMerged = merged.Merge(keys, sources, count, s.db);
        const uint32_t* const k = isMerged ? merged.Keys() : keys;
        const int64_t* const* const from = isMerged ? merged.Sources() : sources;
        const uint32_t n = isMerged ? merged.Count() : count;
        CTreeAddCountersInOrder(hour, k, from, n, s.db);
        CTreeAddCountersInOrder(day, k, from, n, s.db);
    }
};

// ---------------------------------------------------------------------------
// Categories
// ---------------------------------------------------------------------------

// The parts of a category value: each ';' ends a part (possibly empty) and
// becomes a NUL; text after the last ';' is a part when not empty; at most
// kCategoryParts parts, the rest ignored. The value is cut in place when it
// lies in the entry's own line text; anything else (a constant the
// tokenizer filled in) is cut in `scratch`.
int CutCategoryParts(LogEntry* entry, const char* value, std::string& scratch,
                     const char* parts[kCategoryParts], int32_t lengths[kCategoryParts]) {
    // Compared as addresses: a constant text lies in no common array with
    // the line.
    const uintptr_t at = reinterpret_cast<uintptr_t>(value);
    char* text;
    if (entry->copy && at >= reinterpret_cast<uintptr_t>(entry->lineStart) &&
        at <= reinterpret_cast<uintptr_t>(entry->lineEnd)) {
        text = const_cast<char*>(value);
    } else {
        scratch.assign(value);
        text = scratch.data();
    }
    int count = 0;
    char* start = text;
    for (char* p = text; count < kCategoryParts; ++p) {
        if (*p == ';') {
            *p = '\0';
            parts[count] = start;
            lengths[count++] = int32_t(p - start);
            start = p + 1;
        } else if (*p == '\0') {
            if (p > start) {
                parts[count] = start;
                lengths[count++] = int32_t(p - start);
            }
            break;
        }
    }
    return count;
}

// The stored byte of a category id. An id that does not fit would stand
// for another category, so it is stored as 0 ("no category"), journalled
// once per database.
uint8_t CategoryByte(const StepContext& s, uint32_t id) {
    if (id <= kMaxStoredCategoryId) return uint8_t(id);
    if (!s.db->categoryIdOverflowJournalled) {
        s.db->categoryIdOverflowJournalled = 1;
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "Category id %u of database '%s' does not fit in 8 bits: stored as no category", id,
                s.db->Label().c_str());
    }
    return 0;
}

// Kinds 2 and 3 for one entry; its counts go to `run`.
void CategoryEntry(const StepContext& s, uint32_t i, const ProcessingStep& step,
                   std::string& scratch, CountRun& run) {
    LogEntry* entry = s.node->entries[i];
    const uint32_t field = step.argument;
    const size_t d = size_t(s.db->fields[field].dataSetIndex);
    DataSet* dataSet = s.db->singleDataSets[d];
    const int64_t* counters = EntryCounters(s, entry);
    uint32_t* slot = &WorkNodeValues(s.node, i, s.layout.firstCounterField)[field];
    const bool separate = step.kind == SK_CATEGORY;
    *slot = 0;
    int32_t length = 0;
    const char* value = FieldText(s, entry, field, &length);
    if (!value) {
        if (separate) run.Add(0, counters);
        return;
    }
    if (length == 0 || value[0] == '\0') return;
    const char* parts[kCategoryParts];
    int32_t lengths[kCategoryParts];
    const int count = CutCategoryParts(entry, value, scratch, parts, lengths);
    uint32_t word = 0;
    for (int k = 0; k < count; ++k) {
        const uint32_t id = lengths[k] > 0 ? StringToId(dataSet, parts[k], lengths[k]) : 0;
        const uint8_t byte = CategoryByte(s, id);
        word |= uint32_t(byte) << (8 * k);
        if (separate) run.Add(byte, counters);
    }
    *slot = word;
    if (!separate && count > 0) run.Add(word, counters);
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

void SingleStep(const StepContext& s, const ProcessingStep& step) {
    const uint32_t field = step.argument;
    const size_t d = size_t(s.db->fields[field].dataSetIndex);
    const char* texts[kWorkNodeEntries];
    int32_t lengths[kWorkNodeEntries];
    uint32_t at[kWorkNodeEntries];
    CountRun run;
    for (uint32_t i = 0; i < s.node->count; ++i) {
        PrefetchEntryField(s, i + kEntryLookAhead, field);
        LogEntry* entry = s.node->entries[i];
        if (IsMarkerEntry(entry)) continue;
        int32_t length = 0;
        const char* value = FieldText(s, entry, field, &length);
        const bool given = value && length > 0;
        texts[run.count] = given ? value : nullptr;
        lengths[run.count] = given ? length : 0;
        at[run.count] = i;
        run.Add(0, EntryCounters(s, entry));
    }
    StringsToIds(s.db->singleDataSets[d], texts, lengths, run.count, run.keys);
    for (uint32_t k = 0; k < run.count; ++k)
        WorkNodeValues(s.node, at[k], s.layout.firstCounterField)[field] = run.keys[k];
    run.Count(s, s.table->singleCounters[d], s.table->day->singleCounters[d]);
}

void CategoryStep(const StepContext& s, const ProcessingStep& step) {
    const size_t d = size_t(s.db->fields[step.argument].dataSetIndex);
    std::string scratch;
    CountRun run;
    for (uint32_t i = 0; i < s.node->count; ++i) {
        PrefetchEntryFieldText(s, i, step.argument);
        if (!IsMarkerEntry(s.node->entries[i])) CategoryEntry(s, i, step, scratch, run);
    }
    run.Count(s, s.table->singleCounters[d], s.table->day->singleCounters[d]);
}

// A value that cannot be stored gets offset 0 (no text). A text longer than
// the bag's buffer is refused before the bag would journal it; after a
// write failure the rest of the batch's values are not tried, so a failing
// disk costs one journal entry per batch.
void StringBagStep(const StepContext& s) {
    StringBag* bag = s.table->stringBag;
    uint32_t lost = 0;
    bool failed = false;
    for (uint32_t i = 0; i < s.node->count; ++i) {
        LogEntry* entry = s.node->entries[i];
        if (IsMarkerEntry(entry)) continue;
        uint32_t* slots = WorkNodeValues(s.node, i, s.layout.firstCounterField);
        for (uint32_t f = 0; f < s.db->stringBagFieldCount; ++f) {
            const uint32_t field = s.db->stringBagFields[f];
            PrefetchEntryFieldText(s, i, field);
            int32_t length = 0;
            const char* value = FieldText(s, entry, field, &length);
            slots[field] = 0;
            if (!value || length <= 0) continue;
            if (failed || !bag || int64_t(length) >= int64_t(bag->bufferSize)) {
                ++lost;
                continue;
            }
            int error = RC_SUCCESS;
            slots[field] = StringToOffset(bag, value, uint32_t(length), &error);
            if (error != RC_SUCCESS) {
                failed = true;
                ++lost;
            }
        }
    }
    if (lost > 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "%u string-bag values of log hour %u+%u of database '%s' were not stored", lost,
                uint32_t(DayOfHour(s.node->table.hour)), HourOfDay(s.node->table.hour),
                s.db->Label().c_str());
}

// Kinds 5 to 10 (pairs and triplets, with or without one key per category
// byte).
void MultiFieldStep(const StepContext& s, const ProcessingStep& step) {
    const size_t d = step.argument;
    DataSet* dataSet = s.db->multiDataSets[d];
    const bool triplet = dataSet->type == DST_TRIPLET;
    const int32_t fields[3] = {dataSet->fieldIndex1, dataSet->fieldIndex2, dataSet->fieldIndex3};
    const bool perByte = step.kind == SK_PAIR_CATEGORY || step.kind == SK_TRIPLET_CATEGORY;
    int categoryPosition = 0;
    for (int k = 0; k < (triplet ? 3 : 2); ++k)
        if (s.db->fields[size_t(fields[k])].flags & DFF_CATEGORY_FIELD) categoryPosition = k;
    uint32_t keys[kWorkNodeEntries * kCategoryParts][3];
    CountRun run;
    for (uint32_t i = 0; i < s.node->count; ++i) {
        LogEntry* entry = s.node->entries[i];
        if (IsMarkerEntry(entry)) continue;
        const uint32_t* slots = WorkNodeValues(s.node, i, s.layout.firstCounterField);
        uint32_t key[3] = {slots[fields[0]], slots[fields[1]], triplet ? slots[fields[2]] : 0};
        const int64_t* counters = EntryCounters(s, entry);
        const uint32_t word = key[categoryPosition];
        // Without category bytes one key; with them the lowest byte always,
        // then each next byte while it is not 0.
        for (int b = 0; b < (perByte ? kCategoryParts : 1); ++b) {
            if (perByte) {
                const uint32_t byte = (word >> (8 * b)) & 0xFF;
                if (b > 0 && byte == 0) break;
                key[categoryPosition] = byte;
            }
            std::copy(key, key + 3, keys[run.count]);
            run.Add(0, counters);
        }
    }
    MultiKeysToIds(dataSet, keys, run.count, run.keys);
    run.Count(s, s.table->multiCounters[d], s.table->day->multiCounters[d]);
}

// ---------------------------------------------------------------------------
// The record step
// ---------------------------------------------------------------------------

// Writes the full write buffer to ".main" in one write. A failed or short
// write is cut back to the records before the block (the stream is
// unbuffered, so the file holds exactly what was written) and the block
// stays buffered for the table's save; the database's unload is requested.
bool WriteRecordBlock(const StepContext& s) {
    LogHourTable* table = s.table;
    const size_t recordSize = s.layout.recordSize;
    if (fwrite(table->writeBuffer, recordSize, kRecordsPerWriteBuffer, table->records) ==
        kRecordsPerWriteBuffer) {
        table->buffered = 0;
        return true;
    }
    const int error = errno;
    clearerr(table->records);
    const uint64_t before = uint64_t(table->recordCount - table->buffered) * recordSize;
    JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
            "Failed to write %u records to the record file of log hour %u+%u of database '%s' "
            "(%d)",
            kRecordsPerWriteBuffer, uint32_t(DayOfHour(table->hour)), HourOfDay(table->hour),
            s.db->Label().c_str(), error);
    if (!MgxFile_Truncate(table->records, before))
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "Failed to cut the record file of log hour %u+%u of database '%s' back to %llu "
                "bytes (%d)",
                uint32_t(DayOfHour(table->hour)), HourOfDay(table->hour), s.db->Label().c_str(),
                static_cast<unsigned long long>(before), errno);
    RequestDatabaseUnload(s.db, RC_WRITE_FAILED);
    return false;
}

// The highest id (plus one) of each single-field dataset that the full
// write buffer's records hold; a category word holds up to four ids.
void BlockIdBounds(const StepContext& s, std::vector<uint32_t>& bounds) {
    const FieldLayout& layout = s.layout;
    bounds.assign(s.db->singleDataSets.size(), 0);
    for (size_t d = 0; d < bounds.size(); ++d) {
        const int32_t field = s.db->singleDataSets[d]->fieldIndex1;
        if (field < int32_t(layout.firstDataField) || field >= int32_t(layout.firstCounterField))
            continue;
        const bool category = s.db->fields[size_t(field)].flags & DFF_CATEGORY_FIELD;
        const uint8_t* value = s.table->writeBuffer + kMainRecordHeaderSize +
                               4 * size_t(field - int32_t(layout.firstDataField));
        uint32_t highest = 0;
        for (uint32_t r = 0; r < kRecordsPerWriteBuffer; ++r, value += layout.recordSize) {
            uint32_t id;
            memcpy(&id, value, sizeof id);
            if (category)
                for (int k = 0; k < kCategoryParts; ++k)
                    highest = std::max(highest, (id >> (8 * k)) & 0xFF);
            else
                highest = std::max(highest, id);
        }
        bounds[d] = highest + 1;
    }
}

// The block reaches ".main" after the dataset items and string-bag texts
// its records refer to. Records hold single-field ids only, and most of
// them are on disk already: only a dataset that lacks some waits for its
// step's lock, so the final step seldom stalls behind the other steps.
// Every kBlocksPerWriteBack blocks the record file and the bag start on
// their way to disk: the resume point at a log's end forces them there, and
// would otherwise wait for the disk to take the hour's records whole.
void FlushFullBlock(const StepContext& s, uint32_t step) {
    thread_local std::vector<uint32_t> bounds;
    BlockIdBounds(s, bounds);
    FlushSingleDataSetsTo(s.db, bounds.data(), int32_t(step));
    const uint32_t bagStep = s.db->firstMultiFieldStep - 1;
    const bool writeBack = (s.table->recordCount / kRecordsPerWriteBuffer) % kBlocksPerWriteBack == 0;
    {
        ScopedStepLock bag(s.db, bagStep);
        FlushStringBag(s.table->stringBag);
        if (writeBack && s.table->stringBag && s.table->stringBag->file)
            MgxFile_StartWriteBack(s.table->stringBag->file);
    }
    if (WriteRecordBlock(s) && writeBack) MgxFile_StartWriteBack(s.table->records);
}

uint32_t RecordStep(const StepContext& s, uint32_t step) {
    const FieldLayout& layout = s.layout;
    LogHourTable* table = s.table;
    const uint32_t dataFields = layout.firstCounterField - layout.firstDataField;
    const int32_t userField = s.db->userIndexField;
    const bool userSlot = userField >= 0 && uint32_t(userField) < layout.firstCounterField;
    Profile* owner = s.db->owner;
    uint32_t markers = 0;
    uint32_t dropped = 0;
    // The database's request figure is shared with every other task: it
    // takes the batch's sum in one atomic addition (wrapping, as the
    // additions one by one would).
    uint64_t requests = 0;
    int64_t newest = 0;
    for (uint32_t i = 0; i < s.node->count; ++i) {
        PrefetchEntryRecord(s, i + kEntryLookAhead);
        LogEntry* entry = s.node->entries[i];
        if (IsMarkerEntry(entry)) {
            markers |= uint32_t(reinterpret_cast<uintptr_t>(entry));
            continue;
        }
        newest = std::max(newest, entry->time);
        const int64_t* counters = EntryCounters(s, entry);
        if (layout.counterCount > 0) requests += uint64_t(counters[CI_HITS]);
        AddCounterRow(table->hourSums, counters, s.db);
        // A database that keeps no records: the entry is counted only.
        if (!table->records) continue;
        // A block whose write failed stays buffered for the table's save;
        // the write buffer holds exactly one block, so later records of the
        // hour are not kept.
        if (table->buffered == kRecordsPerWriteBuffer) {
            ++dropped;
            continue;
        }
        const uint32_t* slots = WorkNodeValues(s.node, i, layout.firstCounterField);
        if (userSlot) UserIndexAddRecord(table->userIndex, slots[userField], table->recordCount);
        ++table->recordCount;
        ++table->buffered;
        const bool full = table->buffered == kRecordsPerWriteBuffer;
        uint8_t* record = table->writeBuffer + size_t(table->buffered - 1) * layout.recordSize;
        const uint32_t second = uint32_t(entry->time - HourStartTime(table->hour));
        EncodeMainRecord(record, second, slots + layout.firstDataField, dataFields, counters,
                         layout.counterCount, full);
        if (full) FlushFullBlock(s, step);
    }
    if (owner && requests != 0)
        owner->dbRequests.fetch_add(int64_t(requests), std::memory_order_relaxed);
    int64_t seen = s.db->newestEntryTime.load(std::memory_order_relaxed);
    while (newest > seen && !s.db->newestEntryTime.compare_exchange_weak(seen, newest)) {
    }
    if (dropped > 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "%u records of log hour %u+%u of database '%s' were not kept: its record file "
                "cannot be written",
                dropped, uint32_t(DayOfHour(table->hour)), HourOfDay(table->hour),
                s.db->Label().c_str());
    return markers;
}

}  // namespace

// ---------------------------------------------------------------------------
// The hour table of a batch
// ---------------------------------------------------------------------------

bool ObtainHourTable(WORK_NODE* node) {
    ProfileContext* db = node->database;
    LogReaderQueue* reader = node->reader;
    const int64_t hour = node->table.hour;
    const bool video = node->video;
    LogTableHandle& cache = reader->tableCache;
    // The reader's cached table: its reference keeps it open.
    if (cache.index && cache.hour == hour && bool(cache.video) == video) {
        cache.index->references.fetch_add(1, std::memory_order_acq_rel);
        TouchLogTableIndex(db, cache.index);
        node->table = cache;
        node->table.status = LTS_READER_CACHE;
        return true;
    }
    LogTableIndex* found = nullptr;
    {
        ScopedMutexLock inner(db->ltcProfileAccess);
        found = FindLogTableIndex_nolock(db, hour, video);
        // A table being saved is taken by GetLogTableCache below, once the
        // save has released the outer lock.
        if (found && found->saving) found = nullptr;
        // One reference for the batch, one for the reader's cache; taken
        // under the list lock, so the table cannot be closed meanwhile.
        if (found) found->references.fetch_add(2, std::memory_order_acq_rel);
    }
    if (found) {
        TouchLogTableIndex(db, found);
        node->table = MakeLogTableHandle(found, LTS_PROCESSOR_SEARCH);
        LogTableHandle previous = cache;
        cache = node->table;
        ReleaseLogTableHandle(&previous);
        return true;
    }
    GetLogTableCache(db, &cache, hour, &node->table, video, int32_t(node->step));
    if (node->table.table) return true;
    JOURNAL(JL_ALW, JS_CRIT, JC_LEP,
            "'PhasedLogEntryProcessor' failed to obtain a log table (uGLTC = %u) for database %s",
            uint32_t(node->table.status), db->Label().c_str());
    return false;
}

// ---------------------------------------------------------------------------
// One step
// ---------------------------------------------------------------------------

uint32_t RunProcessingStep(WORK_NODE* node) {
    ProfileContext* db = node->database;
    const ProcessingStep& step = db->steps[node->step];
    const StepContext s{db, db->layout, node, node->table.table};
    if (step.kind == SK_RECORD) {
        if (!s.table) {  // markers only
            uint32_t markers = 0;
            for (uint32_t i = 0; i < node->count; ++i)
                if (IsMarkerEntry(node->entries[i]))
                    markers |= uint32_t(reinterpret_cast<uintptr_t>(node->entries[i]));
            return markers;
        }
        return RecordStep(s, node->step);
    }
    if (!s.table) return 0;  // markers pass every other step
    switch (step.kind) {
        case SK_SINGLE:
            SingleStep(s, step);
            break;
        case SK_CATEGORY:
        case SK_CATEGORY_MERGED:
            CategoryStep(s, step);
            break;
        case SK_STRING_BAG:
            StringBagStep(s);
            break;
        case SK_PAIR:
        case SK_PAIR_CATEGORY:
        case SK_PAIR_CATEGORY_MERGED:
        case SK_TRIPLET:
        case SK_TRIPLET_CATEGORY:
        case SK_TRIPLET_CATEGORY_MERGED:
            MultiFieldStep(s, step);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace lep
