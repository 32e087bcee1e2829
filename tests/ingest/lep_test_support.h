// Helpers of the log entry processor tests: log entries made from the
// deterministic entries of the hour-table tests, a loaded fixture database
// with a reader queue of its own, processor tasks driven directly on the
// test's thread (so a test decides which task runs when), and an
// independent reader of the files the processor writes (record, sums,
// counters and dataset files read by their documented layouts with zlib's
// CRC, sharing no code with the writers).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_handoff_pool.h"
#include "core/mg_task.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logentry.h"
#include "ingest/mg_profile.h"
#include "logdb/logtable_test_support.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

// A queued-entry copy of `input` for database `db`, as CopyLogEntry makes
// them: the values in a line text of its own behind the record, the copy
// flag set. Freed by the processor (or FreeLogEntryCopy).
inline LogEntry* MakeLogEntry(const ProfileContext* db, const TestLogEntry& input) {
    const FieldLayout& layout = db->layout;
    std::string text;
    std::vector<std::pair<int32_t, size_t>> placed;  // column, offset in text
    for (const auto& [name, value] : input.values) {
        const int32_t field = FindDatabaseField(db, name.c_str());
        const int32_t column = field - int32_t(layout.firstInternalField);
        if (field < 0 || column < 0 || column >= int32_t(layout.columnCount)) continue;
        placed.push_back({column, text.size()});
        text += value;
        text += '\0';
    }
    const size_t size = LogEntrySize(layout);
    const size_t bytes = size + text.size() + 1;
    auto* entry = static_cast<LogEntry*>(TakeHandoffBlock(bytes));
    memset(entry, 0, bytes);
    char* line = reinterpret_cast<char*>(entry) + size;
    memcpy(line, text.data(), text.size());
    entry->time = input.time;
    entry->streaming = input.video;
    entry->lineStart = line;
    entry->lineEnd = line + text.size();
    entry->copy = 1;
    for (const auto& [column, offset] : placed) {
        LogEntryValues(entry, layout)[column] = line + offset;
        LogEntryLengths(entry, layout)[column] = int32_t(strlen(line + offset));
    }
    int64_t* counters = LogEntryCounters(entry, layout);
    for (size_t i = 0; i < input.counters.size() && i < layout.counterCount; ++i)
        counters[i] = input.counters[i];
    return entry;
}

// ---------------------------------------------------------------------------
// The processor and its tasks
// ---------------------------------------------------------------------------

// The settings ClassInit reads: only the task count.
class TaskCountSettings : public TaskSettings {
public:
    explicit TaskCountSettings(int count) : m_count(std::to_string(count)) {}
    void LockTree() override { m_lock.lock(); }
    void UnlockTree() override { m_lock.unlock(); }
    bool FindValue(const char* path, std::string* value) override {
        if (std::string(path) != kSettingLogEntryProcessorTaskCount) return false;
        *value = m_count;
        return true;
    }
    bool SetValue(const char*, const char*) override { return false; }

private:
    std::string m_count;
    std::recursive_mutex m_lock;
};

// The processor set up for `count` tasks (the threshold follows) and the
// database manager's loaded list; both torn down at the end.
class ProcessorScope {
public:
    explicit ProcessorScope(int count) : m_settings(count) {
        TaskEngine_SetSettings(&m_settings);
        EXPECT_TRUE(DatabaseManager::ClassInit());
        EXPECT_TRUE(LogEntryProcessor::ClassInit());
    }
    ~ProcessorScope() {
        LogEntryProcessor::ClassFini();
        DatabaseManager::ClassFini();
        TaskEngine_SetSettings(nullptr);
    }
    ProcessorScope(const ProcessorScope&) = delete;
    ProcessorScope& operator=(const ProcessorScope&) = delete;

private:
    TaskCountSettings m_settings;
};

// Processor tasks bound to slots of their own, outside the task engine:
// the test runs their phase function itself. A task "sleeps" when it
// returned a timed wait with the sleep-until-woken due time; waking makes
// it due at the master clock.
class DirectTasks {
public:
    explicit DirectTasks(uint32_t count) : m_tasks(count), m_results(count, PR_YIELD) {
        for (uint32_t i = 0; i < count; ++i) {
            VMTTask_Clear(&m_tasks[i]);
            EXPECT_TRUE(LogEntryProcessor::AssociateTask(i, &m_tasks[i]));
            m_tasks[i].state.store(TS_RUNNING);
        }
    }
    ~DirectTasks() {
        for (uint32_t i = 0; i < m_tasks.size(); ++i) {
            m_tasks[i].state.store(TS_FREE);
            LogEntryProcessor::DisassociateTask(i);
        }
    }
    DirectTasks(const DirectTasks&) = delete;
    DirectTasks& operator=(const DirectTasks&) = delete;

    VMTTask& Task(uint32_t i) { return m_tasks[i]; }
    PhaseResult Run(uint32_t i) {
        m_results[i] = LogEntryProcessor::PhasedLogEntryProcessor(&m_tasks[i]);
        return m_results[i];
    }
    bool Sleeping(uint32_t i) const {
        return m_results[i] == PR_TIMED_WAIT && m_tasks[i].dueTime.load() == INT64_MAX;
    }
    bool Done(uint32_t i) const { return m_results[i] == PR_DONE; }
    // Runs every task that is not asleep or done, round after round (a
    // timed wait counts as over at once), until all sleep or are done.
    // False when that takes more than `rounds` rounds.
    bool RunUntilIdle(int rounds = 100000) {
        for (int r = 0; r < rounds; ++r) {
            bool ran = false;
            for (uint32_t i = 0; i < m_tasks.size(); ++i) {
                if (Sleeping(i) || Done(i)) continue;
                Run(i);
                ran = true;
            }
            if (!ran) return true;
        }
        return false;
    }

private:
    std::vector<VMTTask> m_tasks;
    std::vector<PhaseResult> m_results;
};

// ---------------------------------------------------------------------------
// A loaded database with one reader
// ---------------------------------------------------------------------------

// The fixture database loaded as the loader loads it, in the loaded list
// while `Listed`, with one reader queue.
struct LepDatabase {
    TestDatabase db;
    ProfileContext* context = nullptr;
    LogReaderQueue reader;
    bool listed = false;
    bool closed = false;

    int Load(const DatabaseText& text = DatabaseText(), uint32_t maximum = 0) {
        int result = db.OpenFixture(text);
        if (result == RC_SUCCESS) result = FinishLoad(db, maximum);
        if (result != RC_SUCCESS) return result;
        context = db.context.get();
        reader.database = context;
        return RC_SUCCESS;
    }
    void List() {
        db.profile.context = context;
        DatabaseManager::AddToLoadedList(&db.profile);
        listed = true;
    }
    // Straight out of the list: for tasks driven on the test's thread, or
    // with the processor tasks suspended (they walk it without its lock).
    void Unlist() {
        if (listed) DatabaseManager::RemoveFromLoadedList(&db.profile);
        listed = false;
    }
    ~LepDatabase() {
        Unlist();
        Close();
    }
    // Closes the tables with saving, as an unload does: the day counters
    // are on disk afterwards. Nothing once closed.
    void Close() {
        if (!context || closed) return;
        ReleaseLogTableHandle(&reader.tableCache);
        CloseAllLogTables(context, true);
        closed = true;
    }

    // Queues `input` through the reader.
    int Queue(const TestLogEntry& input) {
        LogEntry* entry = MakeLogEntry(context, input);
        const int result = LogEntryProcessor::QueueLogEntry(&reader, entry, input.video);
        if (result != RC_SUCCESS) FreeLogEntryCopy(entry);
        return result;
    }
    int Flush() { return LogEntryProcessor::FlushLogEntry(&reader); }
};

// ---------------------------------------------------------------------------
// An independent reader of the written files
// ---------------------------------------------------------------------------

inline std::string FileBytes(const std::string& path) { return ReadFile(path); }

inline uint32_t U32At(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}
inline int64_t I64At(const std::string& bytes, size_t at) {
    int64_t value = 0;
    memcpy(&value, bytes.data() + at, 8);
    return value;
}

// The texts of a string dataset's ".set" file by id (1, 2, ...): a 28-byte
// header, then per item an i32 length and the bytes.
inline std::vector<std::string> ReadStringSet(const std::string& path) {
    const std::string bytes = FileBytes(path);
    std::vector<std::string> texts{""};
    for (size_t at = 28; at + 4 <= bytes.size();) {
        const uint32_t length = U32At(bytes, at);
        if (at + 4 + length > bytes.size()) break;
        texts.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return texts;
}

// The rows of a counters file by key: "VERSION_3.00", N, root and a CRC in
// 28 bytes, N nodes of 16 bytes ({key, balance, left, right}), a CRC, then
// N rows of `counters` int64 values.
inline std::map<uint32_t, std::vector<int64_t>> ReadCounters(const std::string& path,
                                                             uint32_t counters) {
    const std::string bytes = FileBytes(path);
    std::map<uint32_t, std::vector<int64_t>> rows;
    if (bytes.size() < 28) return rows;
    const uint32_t nodes = U32At(bytes, 16);
    const size_t rowsAt = 28 + 16 * size_t(nodes) + 4;
    for (uint32_t n = 1; n < nodes; ++n) {
        std::vector<int64_t>& row = rows[U32At(bytes, 28 + 16 * size_t(n))];
        for (uint32_t c = 0; c < counters; ++c)
            row.push_back(I64At(bytes, rowsAt + (size_t(n) * counters + c) * 8));
    }
    return rows;
}

// What a ".main" file says: its records, and whether every check word is
// right (the CRC of the record from offset 8 in every 1024th record of the
// file, 0 in all others).
struct RecordFile {
    uint32_t records = 0;
    bool wholeRecords = false;
    bool checkWordsRight = true;
    uint32_t checkedBlocks = 0;
};
inline RecordFile ReadRecordFile(const std::string& path, uint32_t recordSize) {
    const std::string bytes = FileBytes(path);
    RecordFile file;
    file.records = uint32_t(bytes.size() / recordSize);
    file.wholeRecords = bytes.size() % recordSize == 0;
    for (uint32_t r = 0; r < file.records; ++r) {
        const size_t at = size_t(r) * recordSize;
        uint32_t expected = 0;
        if ((r + 1) % kRecordsPerWriteBuffer == 0) {
            expected = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 8),
                                      recordSize - 8));
            ++file.checkedBlocks;
        }
        if (U32At(bytes, at + 4) != expected) file.checkWordsRight = false;
    }
    return file;
}
