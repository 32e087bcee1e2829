// Test stand-in for the processing steps of the log entry processor.
#include "support/record_writer.h"

#include <cstring>
#include <optional>

#include "core/mg_thread.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_strings.h"

// What one entry carries from step to step. `texts` is set before the first step and only read
// after that. `slots` starts at zero and is filled by the single-field, category and string-bag
// steps; the pair, triplet and record steps read it, so they depend on those steps having run
// before.
struct RecordWriter::Entry {
    int64_t time;
    std::vector<std::optional<std::string>> texts;  // by field index
    std::vector<uint32_t> slots;                    // the batch's value area
    std::vector<int64_t> counters;
};

namespace {

// Counts the entry under `key` in the hour's and the day's table of one
// dataset.
int Count(ProfileContext* context, CTree* hour, CTree* day, uint32_t key,
          const std::vector<int64_t>& counters) {
    // The day's table is touched only when the hour's took the counters; the first failure is
    // returned as it is.
    int result = CTreeAddCounters(hour, key, counters.data(), context);
    if (result == RC_SUCCESS) result = CTreeAddCounters(day, key, counters.data(), context);
    return result;
}

// The parts of a category value cut at ';' (at most four; a ';' at the end
// adds no empty part).
std::vector<std::string> CategoryParts(const std::string& value) {
    // "a;b;" gives "a" and "b", "a;;b" gives "a", "" and "b", and ";" alone gives one empty part.
    // From "a;b;c;d;e" the fifth part is dropped, since four bytes are all a packed word holds.
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 4) {
        const size_t end = value.find(';', start);
        if (end == std::string::npos) {
            if (start < value.size()) parts.push_back(value.substr(start));
            break;
        }
        parts.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

uint32_t Intern(DataSet* dataSet, const std::string& text) {
    return StringToId(dataSet, text.c_str(), int32_t(text.size()));
}

}  // namespace

// Fills `*batch` with a handle that owns a reference of its own, which the caller gives back with
// ReleaseLogTableHandle. The writer's slot keeps a separate reference, so the table stays cached
// between entries of the same hour and kind. Null comes back only with a failure in `*result`.
LogHourTable* RecordWriter::ObtainTable(int64_t hour, bool video, LogTableHandle* batch,
                                        int* result) {
    ProfileContext* context = m_context;
    *result = RC_SUCCESS;
    if (m_slot.index && m_slot.hour == hour && bool(m_slot.video) == video) {
        // One reference more, for the batch; the slot already holds its own.
        m_slot.index->references.fetch_add(1);
        TouchLogTableIndex(context, m_slot.index);
        *batch = m_slot;
        // Only the batch's copy gets this status; the slot keeps the one it was filled with.
        batch->status = LTS_READER_CACHE;
        return batch->table;
    }
    {
        // The search leaves the locking to its caller, and the references are raised under the
        // same lock, before anyone else holding it can act on the found table.
        ScopedMutexLock inner(context->ltcProfileAccess);
        if (LogTableIndex* found = FindLogTableIndex_nolock(context, hour, video)) {
            // Two references: one for the batch and one for the slot that is about to be filled.
            found->references.fetch_add(2);
            TouchLogTableIndex(context, found);
            *batch = MakeLogTableHandle(found, LTS_PROCESSOR_SEARCH);
            // The slot's old handle is put aside before it is overwritten; otherwise the reference
            // it holds could not be given back.
            LogTableHandle previous = m_slot;
            m_slot = *batch;
            ReleaseLogTableHandle(&previous);
            return batch->table;
        }
    }
    *result = GetLogTableCache(context, &m_slot, hour, batch, video);
    return *result == RC_SUCCESS ? batch->table : nullptr;
}

// Resolves the field names, obtains the hour table and runs the steps in index order. The first
// failing step ends the run, and what earlier steps have counted stays counted.
int RecordWriter::Write(const TestLogEntry& input) {
    ProfileContext* context = m_context;
    const FieldLayout& layout = context->layout;
    Entry entry;
    entry.time = input.time;
    entry.texts.resize(context->fields.size());
    for (const auto& [name, value] : input.values) {
        const int32_t field = FindDatabaseField(context, name.c_str());
        // A name the database does not know is skipped, and for a name given twice the last value
        // stands.
        if (field >= 0) entry.texts[size_t(field)] = value;
    }
    // One slot for each field before the first counter field; 0 stands for "no value" until a step
    // stores something.
    entry.slots.assign(layout.firstCounterField, 0);
    entry.counters.assign(layout.counterCount, 0);
    // Counters beyond the database's own number are ignored, and those not given stay 0.
    for (size_t i = 0; i < input.counters.size() && i < entry.counters.size(); ++i)
        entry.counters[i] = input.counters[i];

    LogTableHandle batch{};
    int result = RC_SUCCESS;
    LogHourTable* table = ObtainTable(HourNumberOfTime(input.time), input.video, &batch, &result);
    if (!table) return result;
    for (uint32_t step = 0; step < context->stepCount && result == RC_SUCCESS; ++step) {
        // The lock is taken anew for each step and let go at the end of the loop body, so no two
        // step locks are held by this loop at once.
        ScopedStepLock hold(context, step);
        result = RunStep(step, entry, table);
    }
    // Reached after a failed step too, so the batch's reference is given back either way.
    ReleaseLogTableHandle(&batch);
    // Sets bits 1 and 2 together; Flush clears 2 after the datasets and 1 after the tables.
    context->newDataFlags.fetch_or(3);
    return result;
}

int RecordWriter::RunStep(uint32_t stepIndex, Entry& entry, LogHourTable* table) {
    ProfileContext* context = m_context;
    const ProcessingStep& step = context->steps[stepIndex];
    LogDay* day = table->day;
    switch (step.kind) {
        case SK_SINGLE:
        case SK_CATEGORY:
        case SK_CATEGORY_MERGED: {
            const uint32_t field = step.argument;
            // One index picks the dataset, the hour's counter tree and the day's, so an id is
            // counted in the trees that belong to the dataset it came from.
            const size_t d = size_t(context->fields[field].dataSetIndex);
            DataSet* dataSet = context->singleDataSets[d];
            CTree* hour = table->singleCounters[d];
            CTree* dayTree = day->singleCounters[d];
            const std::optional<std::string>& text = entry.texts[field];
            if (step.kind == SK_SINGLE) {
                // A missing value is counted under id 0, while a value that is present but empty
                // still goes through the dataset.
                const uint32_t id = text ? Intern(dataSet, *text) : 0;
                entry.slots[field] = id;
                return Count(context, hour, dayTree, id, entry.counters);
            }
            uint32_t word = 0;
            if (!text) return step.kind == SK_CATEGORY
                                  ? Count(context, hour, dayTree, 0, entry.counters)
                                  : RC_SUCCESS;
            // A present but empty category value counts nothing and leaves the slot 0, unlike a
            // missing one, which SK_CATEGORY counts under 0.
            if (text->empty()) return RC_SUCCESS;
            const std::vector<std::string> parts = CategoryParts(*text);
            for (size_t k = 0; k < parts.size(); ++k) {
                // Only the low byte of the id is kept, as each part has eight bits in the word.
                const uint8_t byte = uint8_t(Intern(dataSet, parts[k]));
                // The first part takes the lowest byte: ids 5 and 3 give 0x05, then 0x0305.
                word |= uint32_t(byte) << (8 * k);
                entry.slots[field] = word;
                if (step.kind == SK_CATEGORY) {
                    const int result = Count(context, hour, dayTree, byte, entry.counters);
                    if (result != RC_SUCCESS) return result;
                }
            }
            if (step.kind == SK_CATEGORY_MERGED && !parts.empty())
                return Count(context, hour, dayTree, word, entry.counters);
            return RC_SUCCESS;
        }
        case SK_STRING_BAG:
            for (uint32_t i = 0; i < context->stringBagFieldCount; ++i) {
                const uint32_t field = context->stringBagFields[i];
                const std::optional<std::string>& text = entry.texts[field];
                int error = RC_SUCCESS;
                entry.slots[field] =
                    text ? StringToOffset(table->stringBag, text->c_str(), uint32_t(text->size()),
                                          &error)
                         : 0;
                if (error != RC_SUCCESS) return error;
            }
            return RC_SUCCESS;
        case SK_RECORD:
            return RecordStep(entry, table);
        default: {  // pairs and triplets
            // Here the step's argument is the index of a combined dataset, not of a field as in
            // the single-field steps.
            const size_t d = step.argument;
            DataSet* dataSet = context->multiDataSets[d];
            const int32_t fields[3] = {dataSet->fieldIndex1, dataSet->fieldIndex2,
                                       dataSet->fieldIndex3};
            const bool triplet = dataSet->type == DST_TRIPLET;
            uint32_t values[3] = {};
            int categoryPosition = -1;
            for (int i = 0; i < (triplet ? 3 : 2); ++i) {
                // These are the ids the earlier steps left in the slots; for a category field it
                // is the whole packed word.
                values[i] = entry.slots[size_t(fields[i])];
                if (context->fields[size_t(fields[i])].flags & DFF_CATEGORY_FIELD)
                    categoryPosition = i;
            }
            const bool perByte = step.kind == SK_PAIR_CATEGORY || step.kind == SK_TRIPLET_CATEGORY;
            // A per-category step needs a category field among its fields, since
            // `categoryPosition` is the index used here.
            const uint32_t word = perByte ? values[categoryPosition] : 0;
            for (int k = 0; k < 4; ++k) {
                if (perByte) {
                    const uint8_t byte = uint8_t(word >> (8 * k));
                    // The first byte is counted even when it is 0, so an entry without a category
                    // still gets one key. A later 0 ends the list: 0x0305 gives a key with 5, then
                    // one with 3, and stops at the third byte.
                    if (k > 0 && byte == 0) break;
                    values[categoryPosition] = byte;
                } else if (k > 0) {
                    break;
                }
                const uint32_t id = triplet ? TripletToId(dataSet, values[0], values[1], values[2])
                                            : PairToId(dataSet, values[0], values[1]);
                const int result = Count(context, table->multiCounters[d], day->multiCounters[d],
                                         id, entry.counters);
                if (result != RC_SUCCESS) return result;
            }
            return RC_SUCCESS;
        }
    }
}

int RecordWriter::RecordStep(const Entry& entry, LogHourTable* table) {
    ProfileContext* context = m_context;
    const FieldLayout& layout = context->layout;
    const uint32_t recordSize = layout.recordSize;
    if (context->owner) context->owner->dbRequests.fetch_add(entry.counters[0]);
    AddCounterRow(table->hourSums, entry.counters.data(), context);
    // Seconds since the start of the entry's hour; the record holds this instead of the full time.
    const uint32_t second = uint32_t(entry.time - HourStartTime(HourNumberOfTime(entry.time)));
    // The next free row of the buffer: with 3 records buffered and a record size of 40, it starts
    // at byte 120.
    uint8_t* record = table->writeBuffer + size_t(table->buffered) * recordSize;
    // Slots before `firstDataField` are left out of the record; they served only the counting
    // steps.
    const uint32_t dataFields = layout.firstCounterField - layout.firstDataField;
    const uint32_t* values = entry.slots.data() + layout.firstDataField;
    // Neither `recordCount` nor `buffered` moves on this path, so each entry is encoded over the
    // same row and nothing is written out.
    if (!table->records) {  // the database keeps no records
        EncodeMainRecord(record, second, values, dataFields, entry.counters.data(),
                         layout.counterCount, false);
        return RC_SUCCESS;
    }
    // A negative index means the database has no user index. A field at or past the first counter
    // field has no slot, so 0 is passed for it.
    const int32_t userField = context->userIndexField;
    if (userField >= 0)
        UserIndexAddRecord(table->userIndex,
                           uint32_t(userField) < layout.firstCounterField ? entry.slots[userField]
                                                                          : 0,
                           table->recordCount);
    // Raised only after the user index took the old value, which makes record numbers there start
    // at 0.
    ++table->recordCount;
    ++table->buffered;
    // Worked out before encoding, because the encoder has to know whether this record closes the
    // block.
    const bool full = table->buffered == kRecordsPerWriteBuffer;
    EncodeMainRecord(record, second, values, dataFields, entry.counters.data(),
                     layout.counterCount, full);
    if (!full) return RC_SUCCESS;
    // The block reaches ".main" after the dataset items and bag texts that
    // its records refer to.
    FlushDataSets(context);
    {
        ScopedStepLock bag(context, context->firstMultiFieldStep - 1);
        FlushStringBag(table->stringBag);
    }
    if (fwrite(table->writeBuffer, recordSize, kRecordsPerWriteBuffer, table->records) !=
        kRecordsPerWriteBuffer)
        return RC_FILE_FORMAT;
    // The next record starts at the front of the buffer again.
    table->buffered = 0;
    return RC_SUCCESS;
}

int RecordWriter::Flush() {
    // The datasets go first, so the ids used in the tables have their items written before the
    // tables themselves.
    FlushDataSets(m_context);
    m_context->newDataFlags.fetch_and(~2u);
    const int result = FlushLogTable(m_context);
    m_context->newDataFlags.fetch_and(~1u);
    return result;
}
