// WORK_NODE: one batch of log entries on its way through a database's
// processing steps (mg_log_entry_processor.h).
//
// A batch is one zeroed block of the database's work-node size
// (ProfileContext::workNodeSize): this fixed part, padded to
// kWorkNodeFixedSize, then the value area: for every entry one u32 slot per
// database field index from 0 up to, not including, the first counter
// field. The processing steps fill the slots (dataset ids, packed category
// ids, string-bag offsets; every other slot stays 0) and the record step
// copies the data fields' slots into the ".main" record.
//
// Ownership. The batch is made by the queue operation and owned by the
// processor from then on: in the database's work queue (WorkList lock), in
// a step's ring (that step's lock), or by the task that runs its current
// step. Its entries are its own (copies, freed with it). From step 0 on it
// holds one reference on its hour table; it counts in its reader's
// in-flight count, in the processor's queued count and, once taken from
// the work queue, in its database's work nodes in progress, until it is
// released after its final step.
#pragma once

#include <cstdint>

#include "ingest/mg_logentry.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_logtable.h"

class ProfileContext;
struct LogReaderQueue;

struct WORK_NODE {
    ProfileContext* database;
    LogReaderQueue* reader;  // null for a database flush
    uint32_t step;           // the processing step it is in
    // Entries, or markers (values below kFirstEntryValue).
    LogEntry* entries[kWorkNodeEntries];
    uint32_t count;
    uint32_t* values;        // the value area behind the fixed part
    // The hour table it writes into, from step 0 on; its hour is the
    // batch's hour (0 for markers, which get no table).
    LogTableHandle table;
    uint8_t video;
    // Bytes of the entry copies it holds and of itself, counted in the
    // processor's queued bytes while it is queued or in progress.
    uint64_t bytes;
    WORK_NODE* next;         // in the database's work queue
};
static_assert(sizeof(WORK_NODE) <= kWorkNodeFixedSize,
              "the value area starts at kWorkNodeFixedSize");

// The value slots of entry `i` (ProfileContext::layout.firstCounterField
// of them).
inline uint32_t* WorkNodeValues(WORK_NODE* node, uint32_t i, uint32_t firstCounterField) {
    return node->values + size_t(i) * firstCounterField;
}
