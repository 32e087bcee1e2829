// Hour tables: finding and opening a table (GetLogTableCache), closing
// tables for room or when idle, and changing the limits (AdjustLogTable).
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_task.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_strings.h"

namespace {

std::atomic<LogTableOpenObserver> g_openObserver{nullptr};

// ---------------------------------------------------------------------------
// Choosing a table to close
// ---------------------------------------------------------------------------

bool Unreferenced(const LogTableIndex* n) { return n->references.load() == 0; }
int64_t StampOf(const LogTableIndex* n) { return n->useStamp.load(std::memory_order_relaxed); }

// For room: the first unreferenced table from the head, replaced by any
// later unreferenced table of the requested kind with a lower stamp.
LogTableIndex* PickForRoom(ProfileContext* context, bool video) {
    LogTableIndex* candidate = nullptr;
    for (LogTableIndex* n = context->openTablesHead; n; n = n->next) {
        if (!Unreferenced(n)) continue;
        if (!candidate || (bool(n->video) == video && StampOf(n) < StampOf(candidate)))
            candidate = n;
    }
    return candidate;
}

// Idle: among the unreferenced tables unused for more than the minimum age,
// the one with the lowest stamp (the first from the head on a tie).
LogTableIndex* PickIdle(ProfileContext* context) {
    const int64_t now = GlobalContext::GetMasterClock();
    const int64_t age = context->hourTableLimits.minimumIdleAge;
    LogTableIndex* candidate = nullptr;
    for (LogTableIndex* n = context->openTablesHead; n; n = n->next) {
        if (!Unreferenced(n) || now <= n->lastUse.load(std::memory_order_relaxed) + age) continue;
        if (!candidate || StampOf(n) < StampOf(candidate)) candidate = n;
    }
    return candidate;
}

// Left behind: among the unreferenced tables of hours up to `throughHour`
// that keep records and were last used no later than `stamp`, the one with
// the lowest stamp.
LogTableIndex* PickLeftBehind(ProfileContext* context, int64_t throughHour, int64_t stamp) {
    LogTableIndex* candidate = nullptr;
    for (LogTableIndex* n = context->openTablesHead; n && n->hour <= throughHour; n = n->next) {
        if (!Unreferenced(n) || StampOf(n) > stamp || !n->table || !n->table->records) continue;
        if (!candidate || StampOf(n) < StampOf(candidate)) candidate = n;
    }
    return candidate;
}

// Any kind: the unreferenced table with the lowest stamp.
LogTableIndex* PickLeastRecentlyUsed(ProfileContext* context) {
    LogTableIndex* candidate = nullptr;
    for (LogTableIndex* n = context->openTablesHead; n; n = n->next)
        if (Unreferenced(n) && (!candidate || StampOf(n) < StampOf(candidate))) candidate = n;
    return candidate;
}

// Unlinks the table `pick` chooses under the inner lock; its table, or null
// when there is none. A table chosen with no reference gets none later: the
// log entry processor only references tables it finds in the list.
template <class Pick>
LogHourTable* TakeTable(ProfileContext* context, Pick&& pick) {
    ScopedMutexLock inner(context->ltcProfileAccess);
    LogTableIndex* node = pick();
    if (!node) return nullptr;
    LogHourTable* table = node->table;
    RemoveLogTableIndexFromList_nolock(context, node);
    return table;
}

// Steps 4 and 5 of an open: room at the maximum, then idle tables. Closing
// a table writes its buffered records and counters, which refer to dataset
// ids: the datasets are flushed first (once), so that a crash after the
// close never leaves ids on disk that the ".set" files do not hold.
int MakeRoom(ProfileContext* context, bool video, LogTableHandle* handle, int32_t heldStep) {
    const HourTableLimits& limits = context->hourTableLimits;
    bool flushed = false;
    auto close = [&](LogHourTable* table) {
        if (!flushed) FlushDataSets(context, heldStep);
        flushed = true;
        return CloseLogTable(context, table, true);
    };
    while (context->openTableCount >= limits.maximum) {
        LogHourTable* table = TakeTable(context, [&] { return PickForRoom(context, video); });
        if (!table) break;  // every table is in use: open above the maximum
        const int result = close(table);
        if (result != RC_SUCCESS) {
            handle->status = LTS_EVICT_FAILED;
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Unable to close log table for %s", context->handle);
            return result;
        }
    }
    for (int i = 0; i < kMaxIdleClosesPerOpen && context->openTableCount > limits.target; ++i) {
        LogHourTable* table = TakeTable(context, [&] { return PickIdle(context); });
        if (!table) break;
        const int result = close(table);
        if (result != RC_SUCCESS) {
            handle->status = LTS_IDLE_CLOSE_FAILED;
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Unable to close log table for %s", context->handle);
            return result;
        }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Opening a table
// ---------------------------------------------------------------------------

// Journals one failure of an open (all name the database handle when they
// have a "%s") and sets the status.
#define OPEN_FAILED(statusValue, ...)                                                   \
    do {                                                                                \
        *status = (statusValue);                                                        \
        JOURNAL_AT("GetLogTableCache", JL_ALW, JS_ERRO, JC_DATAB, __VA_ARGS__);         \
    } while (0)

LogHourTable* AllocateTable(ProfileContext* context, int64_t hour, bool video) {
    const size_t buffer = size_t(kRecordsPerWriteBuffer) * context->layout.recordSize;
    LogHourTable* table = static_cast<LogHourTable*>(calloc(1, sizeof(LogHourTable) + buffer));
    if (!table) return nullptr;
    memcpy(table->tag, kLogHourTableTag, sizeof table->tag);
    table->hour = hour;
    table->video = video;
    table->writeBuffer = reinterpret_cast<uint8_t*>(table + 1);
    return table;
}

// Opens ".main" for appending and counts its records, cutting off a partial
// record that a crash left at its end: records appended after it would
// otherwise all be read out of step.
int OpenRecords(ProfileContext* context, LogHourTable* table, int32_t* status) {
    char path[kDatabasePathSize] = "";
    FILE* file = nullptr;
    if (OpenDatabaseFile(context, table->hour, DFK_RECORDS, DFM_APPEND, nullptr, &file, path,
                         table->video) != DFR_APPENDING) {
        OPEN_FAILED(LTS_RECORDS_FAILED,
                    "Failed to 'OpenDatabaseFile' for LOG_RECORDS and ENTRY_COUNTERS in the Log "
                    "Hour Table.");
        return kLogTableRecordsFailed;
    }
    // Unbuffered: a failed write then tells exactly what reached the file.
    setvbuf(file, nullptr, _IONBF, 0);
    table->records = file;
    if (fseeko(file, 0, SEEK_END) != 0) {
        OPEN_FAILED(LTS_RECORDS_FAILED, "Failed 'fseeki64' on main file '%s' (%d)", path, errno);
        return kLogTableRecordsFailed;
    }
    const off_t size = ftello(file);
    if (size < 0) {
        OPEN_FAILED(LTS_RECORDS_FAILED, "Failed 'ftelli64' on main file '%s' (%d)", path, errno);
        return kLogTableRecordsFailed;
    }
    const uint64_t recordSize = context->layout.recordSize;
    const uint64_t records = uint64_t(size) / recordSize;
    if (records > UINT32_MAX) {
        OPEN_FAILED(LTS_RECORDS_FAILED, "Main file '%s' holds more records than an hour may (%llu)",
                    path, static_cast<unsigned long long>(records));
        return kLogTableRecordsFailed;
    }
    if (records * recordSize != uint64_t(size)) {
        JOURNAL_AT("GetLogTableCache", JL_ALW, JS_WARN, JC_DATAB,
                   "Cutting a partial record of %llu bytes off the end of main file '%s'",
                   static_cast<unsigned long long>(uint64_t(size) - records * recordSize), path);
        if (!MgxFile_Truncate(file, records * recordSize)) {
            OPEN_FAILED(LTS_RECORDS_FAILED, "Failed to cut main file '%s' to whole records (%d)",
                        path, errno);
            return kLogTableRecordsFailed;
        }
    }
    table->recordCount = uint32_t(records);
    return RC_SUCCESS;
}

// Loads or makes the hour's counters of the datasets. `before`, the same
// datasets' counters of the hour before when it is open (else null), sizes
// each table's key index: hours of a log are alike, and an index grown from
// empty moves every key it holds at each doubling.
int LoadHourCounters(ProfileContext* context, LogHourTable* table,
                     const std::vector<DataSet*>& dataSets, CTree** trees,
                     CTree* const* before) {
    for (size_t i = 0; i < dataSets.size(); ++i) {
        int result = RC_SUCCESS;
        trees[i] = LoadCounters(context, table->hour, dataSets[i], &result, table->video, false,
                                true);
        if (!trees[i] && result == RC_SUCCESS) result = RC_OUT_OF_MEMORY;
        if (result != RC_SUCCESS) return result;
        if (before && before[i]) CTreeReserveIndex(trees[i], CTreeCount(before[i]));
    }
    return RC_SUCCESS;
}

// The open table of the hour before `table`'s, of the same part; null when
// there is none. The caller holds the outer lock, under which no table
// closes.
const LogHourTable* HourBefore(ProfileContext* context, const LogHourTable* table) {
    ScopedMutexLock inner(context->ltcProfileAccess);
    const LogTableIndex* found = FindLogTableIndex_nolock(context, table->hour - 1, table->video);
    return found ? found->table : nullptr;
}

// Gives the table its day: the listed day table of its day and kind gets a
// reference; unreferenced day tables met before it are saved and closed;
// none listed: a new one at the head. *opening is set when the failure was
// the new day table's. Needs the inner lock.
int AttachDay_nolock(ProfileContext* context, LogHourTable* table, bool* opening) {
    const int64_t dayNumber = DayOfHour(table->hour);
    LogDay** link = &context->openDays;
    while (LogDay* day = *link) {
        if (day->day == dayNumber && bool(day->video) == bool(table->video)) {
            day->references.fetch_add(1);
            table->day = day;
            return RC_SUCCESS;
        }
        if (day->references.load() == 0) {
            // Saved while still listed, so a failure leaves it for a later try.
            const int result = SaveLogDay(context, day);
            if (result != RC_SUCCESS) {
                JOURNAL_AT("GetLogTableCache", JL_ALW, JS_ERRO, JC_DATAB,
                           "Unable to close log day for %s", context->handle);
                return result;
            }
            *link = day->next;
            CloseLogDay(context, day, false);
            continue;
        }
        link = &day->next;
    }
    LogDay* day = nullptr;
    const int result = OpenLogDay(context, dayNumber, table->video, &day);
    if (result != RC_SUCCESS) {
        JOURNAL_AT("GetLogTableCache", JL_ALW, JS_ERRO, JC_DATAB, "Unable to open log day for %s",
                   context->handle);
        *opening = true;
        return result;
    }
    day->next = context->openDays;
    context->openDays = day;
    table->day = day;
    return RC_SUCCESS;
}

// Steps 9 to 15 of an open, for a table whose marker exists. On failure the
// half-built table is closed with saving (which removes the marker), unless
// a derived file was refused (see `refused`).
int BuildTable(ProfileContext* context, LogHourTable* table, int32_t* status,
               LogTableIndex** out) {
    int result = RC_SUCCESS;
    auto fail = [&](int code) {
        CloseLogTable(context, table, true);
        return code;
    };
    // A derived file refused as damaged would be refused again at every
    // open: the hour keeps its marker, so that the load after the unload
    // rebuilds its files from the records, and nothing of the half-built
    // table is saved over them.
    auto refused = [&](int code) {
        if (code == RC_OUT_OF_MEMORY) return fail(code);
        table->derivedRefused = 1;
        CloseLogTable(context, table, false);
        return code;
    };
    const uint32_t counters = context->layout.counterCount;
    table->hourSums = static_cast<int64_t*>(calloc(counters ? counters : 1, sizeof(int64_t)));
    if (!table->hourSums) {
        OPEN_FAILED(LTS_NO_MEMORY_SUMS, "Failed to 'malloc' hours sums needed for the Log Hour Table.");
        return fail(RC_OUT_OF_MEMORY);
    }
    FILE* sums = nullptr;
    if (OpenDatabaseFile(context, table->hour, DFK_HOUR_SUMS, DFM_READ, nullptr, &sums, nullptr,
                         table->video) == DFR_OPENED) {
        if (ReadHourSums(sums, table->hourSums, counters) < counters)
            memset(table->hourSums, 0, counters * sizeof(int64_t));
        fclose(sums);
    }
    const size_t singles = context->singleDataSets.size(), multis = context->multiDataSets.size();
    table->singleCounters = static_cast<CTree**>(calloc(singles ? singles : 1, sizeof(CTree*)));
    if (!table->singleCounters) {
        OPEN_FAILED(LTS_NO_MEMORY_SINGLE,
                    "Failed to 'malloc' the 'apCounters' memory in the Log Hour Table.");
        return fail(RC_OUT_OF_MEMORY);
    }
    table->multiCounters = static_cast<CTree**>(calloc(multis ? multis : 1, sizeof(CTree*)));
    if (!table->multiCounters) {
        OPEN_FAILED(LTS_NO_MEMORY_MULTI,
                    "Failed to 'malloc' the 'apMultiFieldCounters' memory in the Log Hour Table.");
        return fail(RC_OUT_OF_MEMORY);
    }
    if (context->saveDetailData && (result = OpenRecords(context, table, status)) != RC_SUCCESS)
        return fail(result);
    const LogHourTable* before = HourBefore(context, table);
    if ((result = LoadHourCounters(context, table, context->singleDataSets,
                                   table->singleCounters,
                                   before ? before->singleCounters : nullptr)) != RC_SUCCESS) {
        OPEN_FAILED(LTS_SINGLE_COUNTERS_FAILED,
                    "Failed to 'LoadCounters' for single fields in the Log Hour Table.");
        return refused(result);
    }
    if ((result = LoadHourCounters(context, table, context->multiDataSets,
                                   table->multiCounters,
                                   before ? before->multiCounters : nullptr)) != RC_SUCCESS) {
        OPEN_FAILED(LTS_MULTI_COUNTERS_FAILED,
                    "Failed to 'LoadCounters' for multi-fields in the Log Hour Table.");
        return refused(result);
    }
    result = OpenStringBag(&table->stringBag, context, table->hour, table->video);
    // A bag without its file would store nothing, and the hour, which is
    // found at load by its ".bag", would vanish with its records.
    if (result == RC_SUCCESS && !table->stringBag->file) result = RC_OPEN_FAILED;
    if (result != RC_SUCCESS) {
        OPEN_FAILED(LTS_STRING_BAG_FAILED, "Failed to 'OpenStringBag' in the Log Hour Table.");
        return fail(result);
    }
    // A new index only for an hour without records: an hour whose index was
    // lost is read whole rather than through an index that misses records.
    table->userIndex =
        LoadUserIndex(context, table->hour, table->recordCount == 0, table->video, &result);
    if (result != RC_SUCCESS) {
        OPEN_FAILED(LTS_USER_INDEX_FAILED, "Failed to 'LoadUserIndex' in the Log Hour Table.");
        return refused(result);
    }
    bool dayOpening = false;
    {
        ScopedMutexLock inner(context->ltcProfileAccess);
        result = AttachDay_nolock(context, table, &dayOpening);
    }
    if (result != RC_SUCCESS) return dayOpening ? refused(result) : fail(result);
    LogTableIndex* node = NewLogTableIndex(table);
    if (!node) {
        OPEN_FAILED(LTS_NO_MEMORY_NODE,
                    "Failed to 'malloc' memory for the node to queue the Log Hour Table");
        return fail(RC_OUT_OF_MEMORY);
    }
    {
        ScopedMutexLock inner(context->ltcProfileAccess);
        result = InsertLogTableIndexIntoList_nolock(context, node);
    }
    if (result != RC_SUCCESS) {
        OPEN_FAILED(LTS_INSERT_FAILED, "'InsertLogTableIndexIntoList_nolock' failed with return code of %d",
                    result);
        delete node;
        return fail(result);
    }
    *out = node;
    return RC_SUCCESS;
}

// Steps 6 to 15 of an open.
int OpenTable(ProfileContext* context, int64_t hour, bool video, int32_t* status,
              LogTableIndex** out) {
    LogHourTable* table = AllocateTable(context, hour, video);
    if (!table) {
        OPEN_FAILED(LTS_NO_MEMORY_TABLE,
                    "Failed to 'malloc' structure memory needed for the Log Hour Table.");
        return RC_OUT_OF_MEMORY;
    }
    const bool listed = IsLogHourRegistered(context, hour, video) ||
                        (video ? AddVideoLogHour(context, hour, true)
                               : AddMainLogHour(context, hour, true));
    if (!listed) {
        OPEN_FAILED(LTS_NO_MEMORY_TABLE, "Failed to grow the log hour list for the Log Hour Table.");
        free(table);
        return RC_OUT_OF_MEMORY;
    }
    // The marker goes first: from here on a crash leaves it for the repair.
    char path[kDatabasePathSize] = "";
    FILE* marker = nullptr;
    if (OpenDatabaseFile(context, hour, DFK_IN_PROGRESS, DFM_WRITE, nullptr, &marker, path,
                         video) != DFR_CREATED) {
        OPEN_FAILED(LTS_MARKER_FAILED,
                    "Failed to create the in-progress marker '%s' for the Log Hour Table.", path);
        free(table);
        return RC_OPEN_FAILED;
    }
    fclose(marker);
    return BuildTable(context, table, status, out);
}

#undef OPEN_FAILED

// Gives the caller the node: two references (handle and slot), a use noted,
// and the references the handle and the slot held before given back.
void HandOut(ProfileContext* context, LogTableIndex* node, int32_t status, LogTableHandle* slot,
             LogTableHandle* handle) {
    node->references.fetch_add(2);
    TouchLogTableIndex(context, node);
    LogTableHandle previousSlot = *slot;
    LogTableHandle previousHandle = *handle;
    *handle = MakeLogTableHandle(node, status);
    *slot = *handle;
    ReleaseLogTableHandle(&previousSlot);
    ReleaseLogTableHandle(&previousHandle);
}

}  // namespace

void SetLogTableOpenObserver(LogTableOpenObserver observer) { g_openObserver.store(observer); }

int GetLogTableCache(ProfileContext* context, LogTableHandle* slot, int64_t hour,
                     LogTableHandle* handle, bool video, int32_t heldStep) {
    if (!context || !slot || !handle) return RC_INVALID_ARGUMENT;
    ScopedMutexLock outer(context->ltcProfileModify);
    {
        ScopedMutexLock inner(context->ltcProfileAccess);
        if (LogTableIndex* found = FindLogTableIndex_nolock(context, hour, video)) {
            HandOut(context, found, LTS_FOUND, slot, handle);
            return RC_SUCCESS;
        }
    }
    ReleaseLogTableHandle(handle);
    *handle = {nullptr, nullptr, hour, LTS_NONE, uint8_t(video)};
    int result = MakeRoom(context, video, handle, heldStep);
    if (result != RC_SUCCESS) return result;
    LogTableIndex* node = nullptr;
    result = OpenTable(context, hour, video, &handle->status, &node);
    if (result != RC_SUCCESS) {
        RequestDatabaseUnload(context, uint32_t(result == 8 || result == 9 ? RC_FILE_FORMAT : result));
        return result;
    }
    if (LogTableOpenObserver observer = g_openObserver.load())
        observer(context, hour, video, node->table->recordCount);
    HandOut(context, node, LTS_OPENED, slot, handle);
    return RC_SUCCESS;
}

namespace {

// The hour tables of CloseLeftHourTables.
int CloseLeftTables(ProfileContext* context, int64_t throughHour) {
    // The datasets are flushed without the outer lock: a log entry processor
    // may wait for it while it holds the step lock the flush needs. A table
    // used after the flush may hold ids the flush did not write; every use
    // raises the table's stamp past the one taken here, so it stays open.
    const auto stamp = int64_t(context->useStamp.load());
    {
        ScopedMutexLock outer(context->ltcProfileModify);
        ScopedMutexLock inner(context->ltcProfileAccess);
        if (context->openTableCount <= context->hourTableLimits.minimum ||
            !PickLeftBehind(context, throughHour, stamp))
            return RC_SUCCESS;
    }
    FlushDataSets(context);
    ScopedMutexLock outer(context->ltcProfileModify);
    while (context->openTableCount > context->hourTableLimits.minimum) {
        LogHourTable* table =
            TakeTable(context, [&] { return PickLeftBehind(context, throughHour, stamp); });
        if (!table) break;
        const int result = CloseLogTable(context, table, true);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Unable to close log table for %s", context->handle);
            return result;
        }
    }
    return RC_SUCCESS;
}

// An unreferenced day table whose last hour is at or before `throughHour`;
// null when there is none. Needs the inner lock.
LogDay* PickLeftDay_nolock(ProfileContext* context, int64_t throughHour) {
    for (LogDay* day = context->openDays; day; day = day->next)
        if (day->day + kHoursPerDay - 1 <= throughHour && day->references.load() == 0) return day;
    return nullptr;
}

// The day tables of CloseLeftHourTables. Such a day was saved when its last
// hour closed; one whose save failed then is saved here again, while still
// listed, and stays for a later try when it fails once more (the unload is
// requested, as for a table that fails to close). A reader may
// take a day while it is saved (under the inner lock only); it then stays.
// The caller holds the outer lock, so no hour table attaches meanwhile.
int CloseLeftDays(ProfileContext* context, int64_t throughHour) {
    for (;;) {
        LogDay* day = nullptr;
        {
            ScopedMutexLock inner(context->ltcProfileAccess);
            day = PickLeftDay_nolock(context, throughHour);
        }
        if (!day) return RC_SUCCESS;
        const int result = SaveLogDay(context, day);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Unable to close log day for %s", context->handle);
            RequestDatabaseUnload(context, uint32_t(result));
            return result;
        }
        ScopedMutexLock inner(context->ltcProfileAccess);
        if (day->references.load() != 0) continue;
        LogDay** link = &context->openDays;
        while (*link != day) link = &(*link)->next;
        *link = day->next;
        CloseLogDay(context, day, false);
    }
}

}  // namespace

int CloseLeftHourTables(ProfileContext* context, int64_t throughHour) {
    const int result = CloseLeftTables(context, throughHour);
    if (result != RC_SUCCESS) return result;
    ScopedMutexLock outer(context->ltcProfileModify);
    return CloseLeftDays(context, throughHour);
}

int AdjustLogTable(ProfileContext* context, int maximum, int target, int minimumAge) {
    if (!context) return RC_INVALID_ARGUMENT;
    ScopedMutexLock outer(context->ltcProfileModify);
    HourTableLimits& limits = context->hourTableLimits;
    bool maximumChanged = false;
    if (maximum >= 1 && uint32_t(maximum) != limits.maximum) {
        limits.maximum = uint32_t(maximum);
        maximumChanged = true;
    }
    if (target > 0) limits.target = uint32_t(target);
    if (minimumAge > 0) limits.minimumIdleAge = uint32_t(minimumAge);
    if (!maximumChanged) return RC_SUCCESS;
    const bool shuttingDown = TaskEngine_IsShuttingDown();
    while (!shuttingDown && context->openTableCount > limits.maximum) {
        LogHourTable* table = TakeTable(context, [&] { return PickLeastRecentlyUsed(context); });
        if (!table) break;
        const int result = CloseLogTable(context, table, true);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_UNDEF, "Unable to close log table for %s", context->handle);
            RequestDatabaseUnload(context, uint32_t(result));
            return RC_FAILURE;
        }
    }
    if (context->openTableCount <= limits.maximum) return RC_SUCCESS;
    if (!shuttingDown)
        JOURNAL(JL_ALW, JS_WARN, JC_UNDEF,
                "Could not reduce the count of log hours for database (%s) to its new maximum "
                "(%u > %u)",
                context->handle, context->openTableCount, limits.maximum);
    return RC_MORE_WORK;
}
