// Hour discovery and repair at load.
#include "logdb/mg_logdb_repair.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"

namespace {

// ---------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------

// A day directory: at least 5 characters, no '.' fourth from the end, and
// exactly the "%u" of a day's first hour, the only name its files are
// looked for under.
bool ReadDayName(const char* name, uint32_t* day) {
    // Name tests go from cheap to exact, and *day is written only when all of them pass, so a
    // refused name leaves the caller's value alone.
    const size_t length = strlen(name);
    unsigned value = 0;
    // The length test comes first, so that name[length - 4] cannot index before the start of the
    // string.
    if (length < 5 || name[length - 4] == '.' || sscanf(name, "%u", &value) != 1) return false;
    char canonical[16];
    snprintf(canonical, sizeof canonical, "%u", value);
    // sscanf also accepts leading blanks, a sign, leading zeros and trailing text, so the number
    // is printed again and must give the same name. "480000" passes (20000 * 24); "0480000" and
    // "480000x" fail the comparison, and "480001" fails because it is one hour past a day's start.
    if (strcmp(canonical, name) != 0 || value % kHoursPerDay != 0) return false;
    *day = value;
    return true;
}

// An hour's string bag: "<h>.bag" with h 0..23 written as "%u".
bool ReadBagName(const char* name, uint32_t* hourOfDay) {
    const size_t length = strlen(name);
    unsigned value = 0;
    // A length over 4 keeps name + length - 4 inside the string and leaves at least one character
    // before the suffix.
    if (length <= 4 || strcmp(name + length - 4, ".bag") != 0 ||
        sscanf(name, "%u.bag", &value) != 1 || value >= kHoursPerDay)
        return false;
    char canonical[16];
    snprintf(canonical, sizeof canonical, "%u.bag", value);
    // "7.bag" is printed back unchanged and accepted; "07.bag" reads as 7 too but is printed as
    // "7.bag" and refused, so one hour cannot be found under two names.
    if (strcmp(canonical, name) != 0) return false;
    *hourOfDay = value;
    return true;
}

// Used by the helpers below as well, so the journal names the entry point and not the helper that
// ran out of memory.
void JournalNoHourList() {
    JOURNAL_AT("InitializeLogHoursFromDisk", JL_ALW, JS_ERRO, JC_DATAB,
               "Failed to allocate log hour array");
}

// A report's own hour counters, "<h><fields>_<item>_<report id>.cnt": the
// digits of the hour and the fields, then two numbers each after "_".
bool IsReportCountersName(const char* name) {
    const char* p = name;
    // Moves p past a run of digits and tells whether there was at least one. The checks below rely
    // on p standing just after what has been matched.
    auto digits = [&p] {
        const char* start = p;
        while (*p >= '0' && *p <= '9') ++p;
        return p > start;
    };
    // Traced on "70312_-4_9.cnt": the digits "70312" and "_", an optional minus, "4" and "_", then
    // "9", with exactly ".cnt" left over. "7_12.cnt" fails because "." follows the second number
    // where "_" is required.
    if (!digits() || *p++ != '_') return false;
    if (*p == '-') ++p;
    if (!digits() || *p++ != '_') return false;
    return digits() && strcmp(p, ".cnt") == 0;
}

// Appends the hours of one day directory (unsorted); 2 when the list cannot
// grow. A day directory that cannot be listed adds nothing. With
// `removeReportCounters`, the counters files that reports wrote for
// themselves are deleted: a report deletes them when it is freed, so any
// found while the database loads were left by a run that ended uncleanly.
int ListDay(ProfileContext* context, const char* path, int64_t day, bool video,
            bool removeReportCounters) {
    DirIterator* listing = OpenDir(path);
    // Differs from ListPart, where a directory that cannot be listed is an error: one unreadable
    // day must not stop the database from loading.
    if (!listing) return RC_SUCCESS;
    int result = RC_SUCCESS;
    while (const char* name = ReadDir(listing)) {
        if (removeReportCounters && IsReportCountersName(name)) {
            char file[kDatabasePathSize];
            const int length = snprintf(file, sizeof file, "%s%s", path, name);
            // Removal is best effort: a failure is journalled and the listing goes on, because
            // such a file has no bearing on which hours exist.
            if (length > 0 && size_t(length) < sizeof file && !MgxFile_Remove(file))
                JOURNAL_AT("InitializeLogHoursFromDisk", JL_ALW, JS_WARN, JC_DBMGR,
                           "Failed to remove the report counters file '%s'", file);
            continue;
        }
        uint32_t hourOfDay = 0;
        if (!ReadBagName(name, &hourOfDay)) continue;
        // The day is the number of its first hour, so "7.bag" in day 480000 is hour 480007.
        const int64_t hour = day + hourOfDay;
        // Passing false appends without sorting. Directory order is arbitrary, and ListHours sorts
        // once after the whole part has been read.
        if (!(video ? AddVideoLogHour(context, hour, false) : AddMainLogHour(context, hour, false))) {
            JournalNoHourList();
            result = RC_OUT_OF_MEMORY;
            break;
        }
    }
    CloseDir(listing);
    return result;
}

// Walks the part's entries and hands each day directory to ListDay. The first failure ends the
// walk, but the listing is still closed, which is why the loop breaks and does not return.
int ListPart(ProfileContext* context, const char* part, bool video, bool removeReportCounters) {
    DirIterator* listing = OpenDir(part);
    if (!listing) {
        JOURNAL_AT("InitializeLogHoursFromDisk", JL_DEB, JS_WARN, JC_DBMGR,
                   "Failed to open directory '%s'", part);
        return RC_NOT_FOUND;
    }
    int result = RC_SUCCESS;
    while (const char* name = ReadDir(listing)) {
        uint32_t day = 0;
        if (!ReadDayName(name, &day)) continue;
        char path[kDatabasePathSize];
        // The trailing slash is needed: ListDay appends file names directly to this path.
        const int length = snprintf(path, sizeof path, "%s%s/", part, name);
        if (length < 0 || size_t(length) >= sizeof path) {
            JOURNAL_AT("InitializeLogHoursFromDisk", JL_ALW, JS_ERRO, JC_DBMGR,
                       "Insufficient buffer to hold path '%s%s'", part, name);
            result = RC_FILE_FORMAT;
            break;
        }
        if ((result = ListDay(context, path, day, video, removeReportCounters)) != RC_SUCCESS) break;
    }
    CloseDir(listing);
    return result;
}

// ---------------------------------------------------------------------------
// Repair
// ---------------------------------------------------------------------------

// The database's share of the start-up repair progress for one part.
float PartShare(const ProfileContext* context) {
    // A v9_2 database goes through InitializeLogHoursFromDisk once per part, so each call may add
    // only half: a step of 10 becomes 5 for main and 5 for video.
    const float share = GlobalContext::sm_fRepairPercentStep.load();
    return context->databaseType == DBT_V9_2 ? share / 2 : share;
}

void AdvanceRepairProgress(float amount) {
    if (GlobalContext::sm_bRepairNeeded.load()) GlobalContext::sm_fRepairPercentDone.fetch_add(amount);
}

// Deletes only what the records can restore; the string bag, the records and the marker stay. Day
// counters belong to the whole day, so this must be done for every listed hour of a day or for
// none, otherwise the rebuilt day would lack the hours left out.
void RemoveDerivedFiles(ProfileContext* context, int64_t hour, bool video) {
    OpenDatabaseFile(context, hour, DFK_HOUR_SUMS, DFM_DELETE, nullptr, nullptr, nullptr, video);
    OpenDatabaseFile(context, hour, DFK_USER_INDEX, DFM_DELETE, nullptr, nullptr, nullptr, video);
    for (const std::vector<DataSet*>* list : {&context->singleDataSets, &context->multiDataSets})
        for (const DataSet* dataSet : *list) {
            OpenDatabaseFile(context, hour, DFK_HOUR_COUNTERS, DFM_DELETE, dataSet, nullptr,
                             nullptr, video);
            OpenDatabaseFile(context, hour, DFK_DAY_COUNTERS, DFM_DELETE, dataSet, nullptr,
                             nullptr, video);
        }
}

void RemoveMarkers(ProfileContext* context, const std::vector<int64_t>& hours, bool video) {
    for (int64_t hour : hours)
        OpenDatabaseFile(context, hour, DFK_IN_PROGRESS, DFM_DELETE, nullptr, nullptr, nullptr,
                         video);
}

// Expects a non-empty, ascending list that begins with the first listed hour of a day, as
// InitializeLogHoursFromDisk builds it: hours[0] is read and the progress share is divided by the
// size.
int Repair(ProfileContext* context, const std::vector<int64_t>& hours, bool video) {
    const std::string labelCopy = context->Label();
    const char* label = labelCopy.c_str();
    const char* handle = context->handle;
    if (!context->saveDetailData) {
        JOURNAL_AT("InitializeLogHoursFromDisk", JL_ALW, JS_WARN, JC_DBMGR,
                   "Database '%s:%s' keeps no records: its log hours from %u+%u on keep their "
                   "files as they are",
                   label, handle, uint32_t(DayOfHour(hours[0])), HourOfDay(hours[0]));
        RemoveMarkers(context, hours, video);
        // No hour is rebuilt here, so the part's whole share is added at once.
        AdvanceRepairProgress(PartShare(context));
        return RC_SUCCESS;
    }
    // All deletions come before the first rebuild. The hours of a day add to the same day
    // counters, so deleting while rebuilding would throw away what an earlier hour of that day had
    // just saved, and counters left in place would have the records counted on top of them.
    for (int64_t hour : hours) {
        JOURNAL_AT("InitializeLogHoursFromDisk", JL_ALW, JS_INFO, JC_DBMGR,
                   "Removing files for log hour %u+%u for '%s:%s'", uint32_t(DayOfHour(hour)),
                   HourOfDay(hour), label, handle);
        RemoveDerivedFiles(context, hour, video);
    }
    // With a share of 6 and three hours, each rebuilt hour adds 2.
    const float step = PartShare(context) / float(hours.size());
    for (int64_t hour : hours) {
        JOURNAL_AT("InitializeLogHoursFromDisk", JL_ALW, JS_INFO, JC_DBMGR,
                   "Repairing log hour %u+%u for '%s:%s'", uint32_t(DayOfHour(hour)),
                   HourOfDay(hour), label, handle);
        if (RebuildLogHourFromRecords(context, video, hour) != RC_SUCCESS) {
            GlobalContext::sm_bRepairFailed.store(true);
            JOURNAL_AT("InitializeLogHoursFromDisk", JL_ALW, JS_ERRO, JC_DBMGR,
                       "Database repair failed for '%s%s'", label, handle);
            return RC_FILE_FORMAT;
        }
        AdvanceRepairProgress(step);
    }
    RemoveMarkers(context, hours, video);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Rebuilding one hour
// ---------------------------------------------------------------------------

int CountRecords(ProfileContext* context, LogHourTable* table, FILE* records) {
    const FieldLayout& layout = context->layout;
    const uint32_t recordSize = layout.recordSize;
    uint8_t* scratch = static_cast<uint8_t*>(malloc(size_t(kRebuildRecordsPerRead) * recordSize));
    std::vector<int64_t> counters;
    try {
        counters.resize(layout.counterCount);
    } catch (const std::bad_alloc&) {
        free(scratch);
        return RC_OUT_OF_MEMORY;
    }
    // Tested only after the vector is sized; free accepts null, so the path above is right
    // whichever allocation failed.
    if (!scratch) return RC_OUT_OF_MEMORY;
    LogDay* day = table->day;
    uint32_t number = 0;
    size_t read = 0;
    int result = RC_SUCCESS;
    do {
        // fread counts whole records, so an incomplete one at the end of the file is not
        // processed. A short block ends the loop: 1000 records are read as 400, 400 and 200, while
        // 800 need a third read that returns 0.
        read = fread(scratch, recordSize, kRebuildRecordsPerRead, records);
        // i restarts with each block but number runs on through the file: i = 5 in the second
        // block is record 405, the position given to the user index.
        for (size_t i = 0; i < read && result == RC_SUCCESS; ++i, ++number) {
            const uint8_t* record = scratch + i * recordSize;
            // The subtraction turns the counter field's number into one relative to the first data
            // field: with data from field 2 and counters from field 12, it is 10.
            DecodeMainRecordCounters(record, layout.firstCounterField - layout.firstDataField,
                                     counters.data(), layout.counterCount);
            AddCounterRow(table->hourSums, counters.data(), context);
            // The counters arrays run parallel to the context's dataset lists: index d must mean
            // the same dataset in the context, the table and the day.
            for (size_t d = 0; d < context->singleDataSets.size() && result == RC_SUCCESS; ++d) {
                DataSet* dataSet = context->singleDataSets[d];
                if (AddRecordToCounters(context, record, dataSet, table->singleCounters[d]) ||
                    AddRecordToCounters(context, record, dataSet, day->singleCounters[d]))
                    result = RC_FILE_FORMAT;
            }
            for (size_t d = 0; d < context->multiDataSets.size() && result == RC_SUCCESS; ++d) {
                DataSet* dataSet = context->multiDataSets[d];
                if (AddRecordToCounters(context, record, dataSet, table->multiCounters[d]) ||
                    AddRecordToCounters(context, record, dataSet, day->multiCounters[d]))
                    result = RC_FILE_FORMAT;
            }
            // A negative field number means the database has no field to index by user.
            if (context->userIndexField >= 0)
                UserIndexAddRecord(table->userIndex,
                                   MainRecordValue(context, record, context->userIndexField),
                                   number);
        }
    } while (result == RC_SUCCESS && read == kRebuildRecordsPerRead);
    free(scratch);
    return result;
}

int RebuildTable(ProfileContext* context, LogHourTable* table, bool video, int64_t hour) {
    // The index was deleted with the derived files: an hour with records
    // opens without one, and gets a new, complete one here.
    if (!table->userIndex) {
        // The table owns the index from here on; CloseLogTable frees it, also when the rebuild
        // fails.
        table->userIndex = AllocateUserIndex();
        if (!table->userIndex ||
            UserIndexInit(table->userIndex, kUserIndexInitialNodes, kUserIndexInitialRanges) !=
                RC_SUCCESS)
            return RC_OUT_OF_MEMORY;
    }
    FILE* records = nullptr;
    // Reads through a stream of its own, leaving table->records alone, and closes it below
    // whatever the count returns.
    if (OpenDatabaseFile(context, hour, DFK_RECORDS, DFM_READ, nullptr, &records, nullptr,
                         video) != DFR_OPENED)
        return RC_SUCCESS;  // no records: the hour is rebuilt empty
    const int result = CountRecords(context, table, records);
    fclose(records);
    return result;
}

}  // namespace

namespace {

int ListHours(ProfileContext* context, bool video, int64_t* firstMarked, bool removeReportCounters) {
    *firstMarked = -1;
    try {
        if (context->mainHours.capacity() == 0) context->mainHours.reserve(kHourListInitialCapacity);
        if (context->videoHours.capacity() == 0)
            context->videoHours.reserve(kHourListInitialCapacity);
    } catch (const std::bad_alloc&) {
        JournalNoHourList();
        return RC_OUT_OF_MEMORY;
    }
    // A failure can leave hours that were already found in the list, still unsorted, so the list
    // is usable only after a success.
    int result = ListPart(context, video ? context->videoPath : context->mainPath, video,
                          removeReportCounters);
    if (result != RC_SUCCESS) return result;
    std::vector<int64_t>& list = video ? context->videoHours : context->mainHours;
    // IsLogHourRegistered searches this list by bisection, so it must be in order before anyone
    // uses it.
    std::sort(list.begin(), list.end());
    // unique drops only neighbouring duplicates and so depends on the sort. Duplicates arise when
    // the list already held hours that are listed again.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // The list holds start times in seconds while file lookups take hour numbers: 1728025200 /
    // 3600 is hour 480007. As the list is ascending, the first match is the earliest marked hour.
    auto marked = std::find_if(list.begin(), list.end(), [&](int64_t time) {
        return OpenDatabaseFile(context, time / kSecondsPerHour, DFK_IN_PROGRESS, DFM_EXISTS,
                                nullptr, nullptr, nullptr, video) == DFR_OPENED;
    });
    if (marked != list.end()) *firstMarked = *marked / kSecondsPerHour;
    return RC_SUCCESS;
}

}  // namespace

int ListLogHoursFromDisk(ProfileContext* context, bool video, int64_t* firstMarked) {
    // Reports' counters files are kept here: only while the database loads is it certain that no
    // running report owns them.
    return ListHours(context, video, firstMarked, false);
}

int InitializeLogHoursFromDisk(ProfileContext* context, bool video) {
    int64_t first = -1;
    int result = ListHours(context, video, &first, true);
    if (result != RC_SUCCESS) return result;
    // No marker means nothing to repair, so the part's share of the progress is added in one step.
    if (first < 0) {
        AdvanceRepairProgress(PartShare(context));
        return RC_SUCCESS;
    }
    const std::vector<int64_t>& list = video ? context->videoHours : context->mainHours;
    const int64_t day = DayOfHour(first);
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
            "%s log hour %u+%u was left \"in progress\" when last loaded from '%s:%s'",
            video ? "Video" : "Main", uint32_t(day), HourOfDay(first), context->Label().c_str(),
            context->handle);
    JOURNAL(JL_ALW, JS_INFO, JC_DBMGR, "Repairing %s database for '%s:%s'",
            video ? "video" : "main", context->Label().c_str(), context->handle);
    std::vector<int64_t> hours;
    try {
        // Starts at the day's first hour, not at the marked one, because the day counters are
        // rebuilt from all the day's hours. With 480007 marked and 480002, 480007 and 480030
        // listed, all three are repaired; starting at 480007 would lose the counts of 480002 from
        // day 480000.
        for (auto it = std::lower_bound(list.begin(), list.end(), HourStartTime(day));
             it != list.end(); ++it)
            hours.push_back(*it / kSecondsPerHour);
    } catch (const std::bad_alloc&) {
        JournalNoHourList();
        return RC_OUT_OF_MEMORY;
    }
    return Repair(context, hours, video);
}

int RebuildLogHourFromRecords(ProfileContext* context, bool video, int64_t hour) {
    LogTableHandle slot{};
    LogTableHandle handle{};
    // Both handles are released on every path. ReleaseLogTableHandle does nothing to the count of
    // a handle without an index, so this also holds when the lookup filled neither.
    if (GetLogTableCache(context, &slot, hour, &handle, video) != RC_SUCCESS || !handle.table) {
        ReleaseLogTableHandle(&handle);
        ReleaseLogTableHandle(&slot);
        return RC_FILE_FORMAT;
    }
    // Table and node are copied out because releasing a handle clears it.
    LogHourTable* table = handle.table;
    LogTableIndex* node = handle.index;
    // Held until the return, so saving, unlisting and closing are one step for other holders of
    // this lock. ltcProfileAccess is taken inside it, the same order as in FlushLogTable and
    // CloseAllLogTables; reversing it could deadlock.
    ScopedMutexLock outer(context->ltcProfileModify);
    int result = RebuildTable(context, table, video, hour);
    if (result == RC_SUCCESS && SaveLogTable(context, table) != RC_SUCCESS) result = RC_FILE_FORMAT;
    // Must come before the node is removed: releasing decrements the reference count inside the
    // node, and RemoveLogTableIndexFromList_nolock deletes the node.
    ReleaseLogTableHandle(&handle);
    ReleaseLogTableHandle(&slot);
    {
        ScopedMutexLock inner(context->ltcProfileAccess);
        RemoveLogTableIndexFromList_nolock(context, node);
    }
    // Closing saves the day counters when this was the day's last open hour
    // and removes the hour's new marker once everything is on disk; a table
    // that could not be rebuilt keeps it.
    if (result != RC_SUCCESS) table->saveFailed = 1;
    // Frees the table, so it must not be touched afterwards.
    const int closed = CloseLogTable(context, table, true);
    // An earlier failure keeps its own code, so running out of memory in RebuildTable is still
    // reported as such.
    if (result == RC_SUCCESS && closed != RC_SUCCESS) result = RC_FILE_FORMAT;
    return result;
}
