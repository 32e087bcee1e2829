// Hour tables: the hour lists, the open-table list and handles, and saving,
// flushing and closing tables. Opening tables and making room for them are
// in mg_logtable_cache.cpp.
#include "logdb/mg_logtable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_run_spread.h"
#include "core/mg_thread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_file_rewrite.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_strings.h"

// ---------------------------------------------------------------------------
// Hour lists
// ---------------------------------------------------------------------------

namespace {

bool AddLogHour(std::vector<int64_t>& list, int64_t hour, bool sort) {
    const int64_t time = HourStartTime(hour);
    try {
        if (list.size() == list.capacity()) list.reserve(list.capacity() + kHourListGrowth);
    } catch (const std::bad_alloc&) {
        return false;
    }
    list.push_back(time);  // room was made above: never throws
    if (sort && list.size() > 1 && time < list[list.size() - 2]) std::sort(list.begin(), list.end());
    return true;
}

}  // namespace

bool AddMainLogHour(ProfileContext* context, int64_t hour, bool sort) {
    return AddLogHour(context->mainHours, hour, sort);
}

bool AddVideoLogHour(ProfileContext* context, int64_t hour, bool sort) {
    return AddLogHour(context->videoHours, hour, sort);
}

bool IsLogHourRegistered(const ProfileContext* context, int64_t hour, bool video) {
    const std::vector<int64_t>& list = video ? context->videoHours : context->mainHours;
    return std::binary_search(list.begin(), list.end(), HourStartTime(hour));
}

// ---------------------------------------------------------------------------
// The file-descriptor budget
// ---------------------------------------------------------------------------

namespace {

void DefaultBudget(LogHourBudget* budget) {
    *budget = {kDefaultLogTableMaxCount, kDefaultLogTableTargetCount, kDefaultLogTableMinCount,
               kDefaultLogTableMinAge};
}

std::atomic<LogHourBudgetSource> g_budgetSource{DefaultBudget};

}  // namespace

void SetLogHourBudgetSource(LogHourBudgetSource source) {
    g_budgetSource.store(source ? source : DefaultBudget);
}

void CopyLogHourBudget(ProfileContext* context) {
    LogHourBudget budget;
    g_budgetSource.load()(&budget);
    context->hourTableLimits = {budget.maximum, budget.minimum, budget.target, budget.minimumAge};
}

// ---------------------------------------------------------------------------
// The open-table list and handles
// ---------------------------------------------------------------------------

LogTableIndex* NewLogTableIndex(LogHourTable* table) {
    LogTableIndex* node = new (std::nothrow) LogTableIndex{};
    if (!node) return nullptr;
    memcpy(node->tag, kLogTableIndexTag, sizeof node->tag);
    node->self = node;
    node->table = table;
    node->hour = table ? table->hour : 0;
    node->status = LTS_OPENED;
    node->video = table ? table->video : 0;
    return node;
}

int InsertLogTableIndexIntoList_nolock(ProfileContext* context, LogTableIndex* node) {
    if (!node) return RC_INVALID_ARGUMENT;
    for (LogTableIndex* n = context->openTablesHead; n; n = n->next)
        if (n->hour == node->hour && n->video == node->video) return kLogTableAlreadyListed;
    LogTableIndex* head = context->openTablesHead;
    LogTableIndex* tail = context->openTablesTail;
    LogTableIndex* before = nullptr;  // insert before this node; null: after the tail
    if (!head) {
        context->openTablesHead = context->openTablesTail = node;
        node->next = node->previous = nullptr;
        ++context->openTableCount;
        return RC_SUCCESS;
    }
    if (node->hour < head->hour || (node->hour == head->hour && node->video != head->video)) {
        before = head;
    } else if (node->hour > tail->hour ||
               (node->hour == tail->hour && node->video != tail->video)) {
        before = nullptr;
    } else {
        before = head;
        while (before && before->hour < node->hour) before = before->next;
    }
    if (before) {
        node->next = before;
        node->previous = before->previous;
        if (before->previous)
            before->previous->next = node;
        else
            context->openTablesHead = node;
        before->previous = node;
    } else {
        node->previous = tail;
        node->next = nullptr;
        tail->next = node;
        context->openTablesTail = node;
    }
    ++context->openTableCount;
    return RC_SUCCESS;
}

int RemoveLogTableIndexFromList_nolock(ProfileContext* context, LogTableIndex* node) {
    if (!node) return RC_INVALID_ARGUMENT;
    LogTableIndex* n = context->openTablesHead;
    while (n && n != node) n = n->next;
    if (!n) return RC_NOT_FOUND;
    if (node->previous)
        node->previous->next = node->next;
    else
        context->openTablesHead = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        context->openTablesTail = node->previous;
    --context->openTableCount;
    node->tag[0] = '!';
    delete node;
    return RC_SUCCESS;
}

LogTableIndex* FindLogTableIndex_nolock(ProfileContext* context, int64_t hour, bool video) {
    for (LogTableIndex* n = context->openTablesTail; n && n->hour >= hour; n = n->previous)
        if (n->hour == hour && bool(n->video) == video) return n;
    return nullptr;
}

void TouchLogTableIndex(ProfileContext* context, LogTableIndex* index) {
    index->lastUse.store(GlobalContext::GetMasterClock(), std::memory_order_relaxed);
    index->useStamp.store(int64_t(context->useStamp.fetch_add(1, std::memory_order_relaxed) + 1),
                          std::memory_order_relaxed);
}

LogTableHandle MakeLogTableHandle(LogTableIndex* index, int32_t status) {
    return {index, index->table, index->hour, status, index->video};
}

void ReleaseLogTableHandle(LogTableHandle* handle) {
    if (handle->index) handle->index->references.fetch_sub(1, std::memory_order_acq_rel);
    *handle = {};
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

namespace {

// Appends the buffered records. The stream is unbuffered, so a failed write
// tells exactly what reached the file; the file is then cut back to the
// records written before, and the buffer kept for the next save.
int WriteBufferedRecords(ProfileContext* context, LogHourTable* table) {
    if (!table->records || table->buffered == 0) return RC_SUCCESS;
    const uint64_t recordSize = context->layout.recordSize;
    const size_t bytes = size_t(table->buffered * recordSize);
    if (fwrite(table->writeBuffer, 1, bytes, table->records) == bytes) {
        table->buffered = 0;
        return RC_SUCCESS;
    }
    clearerr(table->records);
    JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Database Corruption detected in SaveLogTable for %s",
            context->handle);
    const uint64_t before = uint64_t(table->recordCount - table->buffered) * recordSize;
    if (!MgxFile_Truncate(table->records, before))
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB,
                "Failed to cut main file of log hour %u+%u for %s back to %llu bytes (%d)",
                uint32_t(DayOfHour(table->hour)), HourOfDay(table->hour), context->handle,
                static_cast<unsigned long long>(before), errno);
    return RC_FILE_FORMAT;
}

// Replaces ".sum" as a whole. A failure is journalled only, but the table
// then keeps its marker.
void WriteSums(ProfileContext* context, LogHourTable* table) {
    if (!table->hourSums) return;  // a table that failed before it had sums
    char path[kDatabasePathSize] = "";
    const int named = OpenDatabaseFile(context, table->hour, DFK_HOUR_SUMS, DFM_EXISTS, nullptr,
                                       nullptr, path, table->video);
    FileRewrite rewrite;
    if (named < 0 || !RewritePathFits(path, sizeof path) || !rewrite.Open(path)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_DATAB,
                "Failed to 'open-database-file' for hours sums '%s:%s' (%d)", context->handle,
                path, named < 0 ? named : int(DFR_WRITE_FAILED));
        table->saveFailed = 1;
        return;
    }
    if (!WriteHourSums(rewrite.Stream(), table->hourSums, context->layout.counterCount) ||
        !rewrite.Commit()) {
        JOURNAL(JL_NOR, JS_ERRO, JC_DATAB, "Failed to 'fwrite' hours sums '%s'", path);
        table->saveFailed = 1;
    }
}

// The first part of a table's save: the string bag, then the buffered
// records, which hold offsets into it.
int SaveTableRecords(ProfileContext* context, LogHourTable* table) {
    const int result = FlushStringBag(table->stringBag);
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "FlushStringBag for %s FAILED %d", context->handle,
                result);
        return result;
    }
    return WriteBufferedRecords(context, table);
}

// The table's changed counters tables picked into sets[0] (single-field)
// and sets[1] (multi-field), to be written by WriteCountersSets.
int PrepareTableCounters(ProfileContext* context, LogHourTable* table,
                         CountersSetSave (&sets)[2]) {
    return PrepareFieldSets(context, table->singleCounters, table->multiCounters, table->hour,
                            table->video, false, sets);
}

// Once the counters files are written: they are put in place, then the
// user index and the sums are saved.
int CommitTableSave(ProfileContext* context, LogHourTable* table, CountersSetSave (&sets)[2]) {
    int result = CommitFieldSets(context, sets, "SaveCounters");
    if (result != RC_SUCCESS) return result;
    if (table->userIndex) {
        UserIndexCloseRanges(table->userIndex);
        result = SaveUserIndex(context, table->userIndex, table->hour, table->video);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "SaveUserIndex for %s FAILED %d", context->handle,
                    result);
            return result;
        }
    }
    WriteSums(context, table);
    return RC_SUCCESS;
}

}  // namespace

int SaveLogTable(ProfileContext* context, LogHourTable* table) {
    CountersSetSave sets[2];
    int result = SaveTableRecords(context, table);
    if (result == RC_SUCCESS) result = PrepareTableCounters(context, table, sets);
    if (result == RC_SUCCESS) {
        WriteFieldSets(sets);
        result = CommitTableSave(context, table, sets);
    }
    if (result != RC_SUCCESS) table->saveFailed = 1;
    return result;
}

namespace {

// Days and tables saved at once: each writes files of its own day or hour
// only. First each table's string bag and records; then every
// counters file of them all, spread over the threads with the largest
// first (a day's alone would otherwise be written one set after another
// while the other threads wait); then each day's and table's files put in
// place, and a table's user index and sums. A day is saved with its hours
// still open, so their in-progress markers stand until the day is written
// too. A failure ends the walk (no later save is started, those already
// started finish) and the first failure in list order, days first, counts.
constexpr size_t kSaveTablesThreads = 8;

// One day's or table's part of such a save.
struct FlushSave {
    LogDay* day = nullptr;
    LogHourTable* table = nullptr;
    CountersSetSave sets[2];
    int result = RC_SUCCESS;
};

int SaveTogether(ProfileContext* context, const std::vector<LogDay*>& days,
                 const std::vector<LogTableIndex*>& tables) {
    std::vector<FlushSave> saves;
    std::vector<CountersSetSave*> sets;
    try {
        saves = std::vector<FlushSave>(days.size() + tables.size());
        for (size_t i = 0; i < days.size(); ++i) saves[i].day = days[i];
        for (size_t i = 0; i < tables.size(); ++i) saves[days.size() + i].table = tables[i]->table;
        for (FlushSave& save : saves) sets.insert(sets.end(), {&save.sets[0], &save.sets[1]});
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    std::atomic<bool> failed{false};
    auto spread = [&](auto step) {
        RunSpread(saves.size(), SpreadThreadCount(kSaveTablesThreads), [&](size_t i) {
            if (failed.load(std::memory_order_relaxed)) return;
            FlushSave& save = saves[i];
            save.result = step(save);
            if (save.result == RC_SUCCESS) return;
            if (save.table) save.table->saveFailed = 1;
            failed.store(true, std::memory_order_relaxed);
        });
    };
    spread([context](FlushSave& save) {
        if (save.day) return PrepareLogDaySave(context, save.day, save.sets);
        const int result = SaveTableRecords(context, save.table);
        return result != RC_SUCCESS ? result : PrepareTableCounters(context, save.table, save.sets);
    });
    if (!failed.load(std::memory_order_relaxed)) {
        WriteCountersSets(sets.data(), sets.size());
        spread([context](FlushSave& save) {
            return save.day ? CommitLogDaySave(context, save.sets)
                            : CommitTableSave(context, save.table, save.sets);
        });
    }
    for (const FlushSave& save : saves)
        if (save.result != RC_SUCCESS) return save.result;
    return RC_SUCCESS;
}

// Every open table (from the highest hour down), and every open day when
// the database keeps no records. With records, a day that still has an open
// hour is rebuilt from the records by the repair after an unclean end (the
// hour's marker stands), and its last hour to close saves it: its counters,
// the largest files of all, are not written again at every flush. Without
// records the repair keeps the files as they are, so the day is saved with
// its hours.
int SaveOpenTablesAndDays(ProfileContext* context) {
    std::vector<LogDay*> days;
    std::vector<LogTableIndex*> tables;
    try {
        if (!context->saveDetailData)
            for (LogDay* day = context->openDays; day; day = day->next) days.push_back(day);
        for (LogTableIndex* n = context->openTablesTail; n; n = n->previous) tables.push_back(n);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    return SaveTogether(context, days, tables);
}

// Journals a failed flush or save of open tables and requests the unload.
int ReportFailedSave(ProfileContext* context, int result) {
    if (result == RC_FILE_FORMAT)
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Corruption detected in writing log table file for %s",
                context->handle);
    else if (result == RC_OUT_OF_MEMORY)
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Out of memory when writing log table file for %s",
                context->handle);
    else
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Return code of %d when writing log table file for %s",
                result, context->handle);
    RequestDatabaseUnload(context, uint32_t(result));
    return result;
}

// True when a counters table of the table changed since it was saved:
// every entry counted in an hour adds to each of them.
bool HasUnsavedCounts(const ProfileContext* context, const LogHourTable* table) {
    auto dirty = [](CTree* const* trees, size_t count) {
        return trees &&
               std::any_of(trees, trees + count, [](const CTree* t) { return t && t->dirty; });
    };
    return dirty(table->singleCounters, context->singleDataSets.size()) ||
           dirty(table->multiCounters, context->multiDataSets.size());
}

}  // namespace

bool SyncLogTableFiles(ProfileContext* context, LogHourTable* table, bool entries) {
    const uint32_t written = table->recordCount - table->buffered;
    const bool first = !table->syncedSinceOpen;
    bool synced = true;
    if (table->records && (first || written != table->recordsSynced)) {
        // The stream is unbuffered: everything written is in the file.
        synced = MgxFile_Sync(table->records);
        if (synced) table->recordsSynced = written;
    }
    synced = synced && SyncStringBag(table->stringBag) == RC_SUCCESS;
    if (synced && (entries || first)) {
        char path[kDatabasePathSize] = "";
        OpenDatabaseFile(context, table->hour, DFK_IN_PROGRESS, DFM_EXISTS, nullptr, nullptr, path,
                         table->video);
        synced = MgxDir_Sync(GetParentDirectory(path).c_str());
    }
    if (synced) {
        table->syncedSinceOpen = 1;
        return true;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_DATAB,
            "Failed to force the files of log hour %u+%u of '%s' to disk (%d)",
            uint32_t(DayOfHour(table->hour)), HourOfDay(table->hour), context->handle, errno);
    table->saveFailed = 1;
    return false;
}

namespace {

// Syncs the tables' files together: a sync waits for the disk, which takes
// the files of several tables in one go.
bool SyncTablesTogether(ProfileContext* context, const std::vector<LogTableIndex*>& tables) {
    std::atomic<bool> failed{false};
    RunSpread(tables.size(), SpreadThreadCount(kSaveTablesThreads), [&](size_t i) {
        if (!SyncLogTableFiles(context, tables[i]->table, false))
            failed.store(true, std::memory_order_relaxed);
    });
    return !failed.load();
}

}  // namespace

int SyncOpenLogTables(ProfileContext* context) {
    std::vector<LogTableIndex*> tables;
    try {
        ScopedMutexLock inner(context->ltcProfileAccess);
        for (LogTableIndex* n = context->openTablesHead; n; n = n->next) tables.push_back(n);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    if (SyncTablesTogether(context, tables)) return RC_SUCCESS;
    RequestDatabaseUnload(context, RC_WRITE_FAILED);
    return RC_WRITE_FAILED;
}

int FlushLogTable(ProfileContext* context) {
    JOURNAL(JL_NOR, JS_INFO, JC_DATAB, "Flushing all log tables for database '%s'",
            context->Label().c_str());
    int result = RC_SUCCESS;
    {
        ScopedMutexLock outer(context->ltcProfileModify);
        ScopedMutexLock inner(context->ltcProfileAccess);
        result = SaveOpenTablesAndDays(context);
    }
    if (result == RC_SUCCESS) {
        JOURNAL(JL_NOR, JS_INFO, JC_DATAB, "Flushed all log tables for database '%s'",
                context->Label().c_str());
        return RC_SUCCESS;
    }
    return ReportFailedSave(context, result);
}

int SaveLeftHourTables(ProfileContext* context, int64_t throughHour) {
    ScopedMutexLock outer(context->ltcProfileModify);
    std::vector<LogTableIndex*> picked;
    {
        ScopedMutexLock inner(context->ltcProfileAccess);
        for (LogTableIndex* n = context->openTablesHead; n && n->hour <= throughHour; n = n->next) {
            LogHourTable* table = n->table;
            // Without records a kill's restart could not take the hour back
            // to its resume point: such a table waits for the flush.
            if (!table || !table->records || table->saveFailed || n->references.load() != 0 ||
                !HasUnsavedCounts(context, table))
                continue;
            try {
                picked.push_back(n);
            } catch (const std::bad_alloc&) {
                break;  // the next flush saves the rest
            }
            n->saving = 1;
        }
    }
    if (picked.empty()) return RC_SUCCESS;
    int result = SaveTogether(context, {}, picked);
    if (result == RC_SUCCESS && !SyncTablesTogether(context, picked)) result = RC_WRITE_FAILED;
    {
        ScopedMutexLock inner(context->ltcProfileAccess);
        for (LogTableIndex* n : picked) n->saving = 0;
    }
    return result == RC_SUCCESS ? result : ReportFailedSave(context, result);
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

namespace {

void FreeTrees(CTree** trees, size_t count) {
    if (!trees) return;
    for (size_t i = 0; i < count; ++i) CTreeFree(&trees[i]);
    free(trees);
}

}  // namespace

int CloseLogTable(ProfileContext* context, LogHourTable* table, bool save) {
    if (!table) return RC_SUCCESS;
    int first = RC_SUCCESS;
    auto failed = [&](int result) {
        table->saveFailed = 1;
        if (first == RC_SUCCESS) first = result;
        if (!save) return;
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Error in CloseLogTable() for %s", context->handle);
        RequestDatabaseUnload(context, uint32_t(result));
    };
    if (save && (context->newDataFlags.load() & 1)) {
        const int result = SaveLogTable(context, table);
        if (result != RC_SUCCESS) failed(result);
    }
    if (LogDay* day = table->day) {
        table->day = nullptr;
        // The last hour of a day to close saves the day's counters while its
        // own marker still stands.
        if (day->references.fetch_sub(1) == 1 && save) {
            const int result = SaveLogDay(context, day);
            if (result != RC_SUCCESS) failed(result);
        }
    }
    // Removing the marker says the hour's files are whole: after a power
    // cut they must be, or the hour would be trusted without its records.
    if (!table->saveFailed && !table->derivedRefused && !SyncLogTableFiles(context, table, true))
        failed(RC_WRITE_FAILED);
    UserIndexFree(table->userIndex);
    table->userIndex = nullptr;
    if (table->stringBag) {
        const int result = CloseStringBag(table->stringBag);
        table->stringBag = nullptr;
        if (result != RC_SUCCESS) failed(result);
    }
    FreeTrees(table->multiCounters, context->multiDataSets.size());
    FreeTrees(table->singleCounters, context->singleDataSets.size());
    if (table->records) fclose(table->records);
    free(table->hourSums);
    if (!table->saveFailed && !table->derivedRefused)
        OpenDatabaseFile(context, table->hour, DFK_IN_PROGRESS, DFM_DELETE, nullptr, nullptr,
                         nullptr, table->video);
    else
        JOURNAL(JL_ALW, JS_WARN, JC_DATAB,
                "Log hour %u+%u of '%s:%s' keeps its in-progress marker: %s",
                uint32_t(DayOfHour(table->hour)), HourOfDay(table->hour), context->Label().c_str(),
                context->handle,
                table->saveFailed ? "its files were not all saved"
                                  : "a file derived from its records was refused as damaged, "
                                    "the next load rebuilds it");
    table->tag[0] = '!';
    free(table);
    return first;
}

int CloseAllLogTables(ProfileContext* context, bool save) {
    ScopedMutexLock outer(context->ltcProfileModify);
    ScopedMutexLock inner(context->ltcProfileAccess);
    int last = RC_SUCCESS;
    while (LogTableIndex* node = context->openTablesHead) {
        LogHourTable* table = node->table;
        RemoveLogTableIndexFromList_nolock(context, node);
        const int result = CloseLogTable(context, table, save);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Failed to close log table for database '%s'",
                    context->Label().c_str());
            last = result;
        }
    }
    const int days = CloseAllLogDays(context, save);
    return days != RC_SUCCESS ? days : last;
}
