// The log entry processor's work on a log entry, one entry at a time, for
// the log database tests, which sit below ingestion and cannot run the
// processor itself; the processor's tests compare its files with this
// writer's. It runs one entry at a time through every processing step of a
// database, in step order, holding each step's lock as a processor task
// does, and writes into the hour tables what the processing steps write:
//   - the batch's hour table is found as a processor finds it: the reader's
//     cached table, else the open-table list, else GetLogTableCache;
//   - single-field steps intern the value and count the entry under its id
//     (also 0); category steps cut the value at ';' into at most four parts
//     (kind 2 counts each part's byte, no value under 0; kind 3 counts the
//     packed word once); the string-bag step stores the bag offsets; pair
//     and triplet steps count under the combined id (with categories: one
//     key per leading category byte);
//   - the record step adds the entry to db_requests and the hour sums,
//     records it in the user index and the write buffer, and writes a full
//     buffer of 1024 records (the last with its check word) after flushing
//     the datasets and the string bag.
// Running entries one at a time gives every table the same sequence of
// additions as the processor's batches, which keep entry order per step.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "logdb/mg_logtable.h"

class ProfileContext;

struct TestLogEntry {
    int64_t time = 0;  // seconds since 1970
    // Values by database field name; a field not named has no value.
    std::vector<std::pair<std::string, std::string>> values;
    // The stored counters in order; missing ones are 0.
    std::vector<int64_t> counters;
    bool video = false;
};

class RecordWriter {
public:
    // `context` must stay loaded (locks made, limits copied) while the
    // writer lives.
    explicit RecordWriter(ProfileContext* context) : m_context(context) {}
    // Gives back the cached table's reference.
    ~RecordWriter() { ReleaseCache(); }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Runs every step over the entry and sets the new-data flags. 0, or the
    // GetLogTableCache failure, or 6 when a string-bag value or a full
    // block could not be stored.
    int Write(const TestLogEntry& entry);
    // What a flush marker 3 does: FlushDataSets, then FlushLogTable, each
    // clearing its new-data flag. FlushLogTable's result.
    int Flush();
    // Gives back the reader's cached table.
    void ReleaseCache() { ReleaseLogTableHandle(&m_slot); }
    // The reader's cache slot.
    const LogTableHandle& Cache() const { return m_slot; }

private:
    struct Entry;
    LogHourTable* ObtainTable(int64_t hour, bool video, LogTableHandle* batch, int* result);
    int RunStep(uint32_t step, Entry& entry, LogHourTable* table);
    int RecordStep(const Entry& entry, LogHourTable* table);

    ProfileContext* m_context;
    LogTableHandle m_slot{};
};
