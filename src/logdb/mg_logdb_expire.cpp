// Expiry of log hours, and the purge preview.
#include "logdb/mg_logdb_expire.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/mg_file.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logdb_figures.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"

namespace {

ExpireDatabaseHooks g_hooks;

// The kinds of a day found by a scan (bits of the preview's map).
constexpr uint8_t kMainDay = 1;
constexpr uint8_t kVideoDay = 2;

// True when one of the 24 hours of `day` is in the hour list of that kind.
// The caller holds ltcProfileModify.
bool DayHasListedHour(const ProfileContext* context, int64_t day, bool video) {
    for (int64_t hour = day; hour < day + kHoursPerDay; ++hour)
        if (IsLogHourRegistered(context, hour, video)) return true;
    return false;
}

// True for "." and ".." and for the database's own files.
bool SkippedEntry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strstr(name, ".set") ||
           strstr(name, ".dat") || strstr(name, ".ini");
}

// The day of a name that is one unsigned number with nothing after it.
bool ReadDayName(const char* name, uint32_t* day) {
    unsigned value = 0;
    char after = 0;
    if (sscanf(name, "%u%c", &value, &after) != 1) return false;
    *day = value;
    return true;
}

// Lists `directory` for expiration and calls visit(name, path, isDirectory)
// for each entry that is not skipped and could be examined; visit returns
// false to end the listing. False when the directory cannot be listed
// (journalled).
template <typename Visit>
bool ListForExpiration(const std::string& directory, bool examine, Visit visit) {
    DirIterator* listing = OpenDir(directory.c_str());
    if (!listing) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Failed to open directory '%s' for expiration (%d)",
                directory.c_str(), errno);
        return false;
    }
    while (const char* name = ReadDir(listing)) {
        if (SkippedEntry(name)) continue;
        const std::string path = directory + name;
        bool isDirectory = false;
        if (examine && !MgxFile_Stat(path.c_str(), nullptr, nullptr, &isDirectory, nullptr)) {
            JOURNAL(JL_NOR, JS_ERRO, JC_DATAB, "Failed to stat path (%s) for expiration",
                    path.c_str());
            continue;
        }
        if (!visit(name, isDirectory)) break;
    }
    CloseDir(listing);
    return true;
}

// Visits every day directory of the database: visit(day, video) returns
// false to stop looking in the current part. Layout-2 databases keep their
// days in "main/" and "video/", others in the database directory. False
// when the database directory cannot be listed.
template <typename Visit>
bool ListDays(const ProfileContext* context, const std::string& root, Visit visit) {
    if (context->databaseType != DBT_V9_2)
        return ListForExpiration(root, true, [&](const char* name, bool isDirectory) {
            uint32_t day = 0;
            if (!isDirectory || !ReadDayName(name, &day)) return true;
            return visit(day, false);
        });
    return ListForExpiration(root, true, [&](const char* name, bool isDirectory) {
        if (!isDirectory) return true;
        const bool video = strcmp(name, "video") == 0;
        if (!video && strcmp(name, "main") != 0) return true;
        ListForExpiration(root + name + "/", false, [&](const char* entry, bool) {
            uint32_t day = 0;
            if (!ReadDayName(entry, &day)) return true;
            return visit(day, video);
        });
        return true;
    });
}

// The database directory of the expiry's path buffer.
std::string Directory(const ExpireDatabaseContext* expire) {
    return std::string(expire->path, size_t(expire->pathLength));
}

// Adds the steps' results up: 31 and 32 go on, anything else ends the run.
bool GoesOn(int result) { return result == RC_STILL_RUNNING || result == RC_JOB_FINISHED; }

}  // namespace

void SetExpireDatabaseHooks(const ExpireDatabaseHooks& hooks) { g_hooks = hooks; }

// ---------------------------------------------------------------------------
// Life of a context
// ---------------------------------------------------------------------------

int ExpireDatabaseContext::Create(ExpireDatabaseContext** out, ProfileContext* context,
                                  int64_t expireBefore, uint32_t maxOperations,
                                  uint32_t maxMilliseconds) {
    if (out) *out = nullptr;
    if (!out || !context) return RC_INVALID_ARGUMENT;
    auto* expire = static_cast<ExpireDatabaseContext*>(calloc(1, sizeof(ExpireDatabaseContext)));
    if (!expire) return RC_OUT_OF_MEMORY;
    expire->context = context;
    expire->expireBefore = expireBefore;
    expire->maxOperations = maxOperations;
    expire->maxMilliseconds = maxMilliseconds;
    if (int result = Init(expire)) {
        Destroy(&expire);
        return result;
    }
    *out = expire;
    return RC_SUCCESS;
}

int ExpireDatabaseContext::Init(ExpireDatabaseContext* expire) {
    if (expire->deleteJob) DestroyDirectoryDeleteJob(&expire->deleteJob);
    free(expire->path);
    expire->path = nullptr;
    expire->state = ES_TRIM_HOUR_LISTS;
    const char* directory = expire->context->rootDirectory;
    const size_t length = strlen(directory);
    expire->path = static_cast<char*>(malloc(length + kExpirePathRoom));
    if (!expire->path) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB,
                "Failed allocating memory for expire database full path (%s)", directory);
        return RC_OUT_OF_MEMORY;
    }
    memcpy(expire->path, directory, length + 1);
    if (length == 0 || directory[length - 1] != '/') {
        expire->path[length] = '/';
        expire->path[length + 1] = '\0';
        expire->pathLength = int64_t(length + 1);
    } else {
        expire->pathLength = int64_t(length);
    }
    return RC_SUCCESS;
}

int ExpireDatabaseContext::Destroy(ExpireDatabaseContext** expire) {
    if (!expire || !*expire) return RC_INVALID_ARGUMENT;
    if ((*expire)->deleteJob) DestroyDirectoryDeleteJob(&(*expire)->deleteJob);
    free((*expire)->path);
    free(*expire);
    *expire = nullptr;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

int ExpireDatabaseContext::Run(ExpireDatabaseContext* expire) {
    expire->usedMilliseconds = 0;
    expire->startTick = MgxSystem_GetTickCount();
    ProfileContext* context = expire->context;
    int result = RC_SUCCESS;
    do {
        switch (expire->state) {
        case ES_TRIM_HOUR_LISTS:
            result = Job_TrimHourLists(expire);
            if (result == RC_JOB_FINISHED) expire->state = ES_CLOSE_LOG_TABLES;
            break;
        case ES_CLOSE_LOG_TABLES:
            result = Job_CloseLogTables(expire);
            if (result == RC_JOB_FINISHED) expire->state = ES_SCAN_FIRST_PASS;
            break;
        case ES_SCAN_FIRST_PASS:
        case ES_SCAN_SECOND_PASS:
            result = Job_ScanDirectory(expire);
            if (result == RC_JOB_FINISHED) ++expire->state;
            break;
        case ES_REMOVE_FIRST_PASS:
        case ES_REMOVE_SECOND_PASS: {
            const bool second = expire->state == ES_REMOVE_SECOND_PASS;
            result = Job_RemoveLogDayDirectories(expire, second, false);
            if (result == RC_JOB_FINISHED) {
                bool leftover = false;
                for (int i = 0; i < expire->batchCount; ++i)
                    if (expire->batchDays[i] != 0) leftover = true;
                if (leftover) ++expire->unfinishedBatches;
                // A full batch may have left more days behind; a batch with
                // leftovers would only be found again by another scan.
                if (!leftover && uint32_t(expire->batchCount) >= kExpireRescanDays)
                    expire->state = second ? ES_SCAN_SECOND_PASS : ES_SCAN_FIRST_PASS;
                else
                    expire->state = second ? ES_EXPIRE_HISTORY : ES_END_FIRST_PASS;
            } else if (!GoesOn(result)) {
                result = RC_STILL_RUNNING;  // on with the next day of the batch
            }
            break;
        }
        case ES_END_FIRST_PASS:
            expire->state = expire->unfinishedBatches > 0 ? ES_BETWEEN_PASSES : ES_EXPIRE_HISTORY;
            result = RC_JOB_FINISHED;
            break;
        case ES_BETWEEN_PASSES:
            expire->unfinishedBatches = 0;
            expire->state = ES_SCAN_SECOND_PASS;
            result = RC_JOB_FINISHED;
            break;
        case ES_EXPIRE_HISTORY:
            if (g_hooks.expireLogSourceStats) {
                ScopedMutexLock outer(context->ltcProfileModify);
                g_hooks.expireLogSourceStats(context);
            }
            expire->state = ES_RELOAD_HISTORY;
            result = RC_JOB_FINISHED;
            break;
        case ES_RELOAD_HISTORY:
            if (g_hooks.loadLogSourceStats) {
                ScopedMutexLock outer(context->ltcProfileModify);
                g_hooks.loadLogSourceStats(context);
            }
            expire->state = ES_REFRESH_RESOURCES;
            result = RC_JOB_FINISHED;
            break;
        case ES_REFRESH_RESOURCES:
            if (g_hooks.refreshResources) g_hooks.refreshResources();
            expire->state = ES_FINISHED;
            result = RC_JOB_FINISHED;
            break;
        case ES_FINISHED:
            return RC_SUCCESS;
        default:
            return RC_FAILURE;
        }
        expire->usedMilliseconds = MgxSystem_GetTickCount() - expire->startTick;
    } while (GoesOn(result) && expire->usedMilliseconds < expire->maxMilliseconds &&
             expire->state != ES_BETWEEN_PASSES);
    if (GoesOn(result)) return expire->state == ES_FINISHED ? RC_SUCCESS : RC_MORE_WORK;
    return result;
}

// ---------------------------------------------------------------------------
// The steps
// ---------------------------------------------------------------------------

int ExpireDatabaseContext::Job_TrimHourLists(ExpireDatabaseContext* expire) {
    ProfileContext* context = expire->context;
    ScopedMutexLock outer(context->ltcProfileModify);
    ScopedMutexLock inner(context->ltcProfileAccess);
    for (bool video : {false, true}) {
        std::vector<int64_t>& list = video ? context->videoHours : context->mainHours;
        size_t kept = 0;
        size_t i = 0;
        for (; i < list.size() && list[i] < expire->expireBefore; ++i) {
            // A referenced table is still being read or written: its hour
            // stays until a later expiry.
            LogTableIndex* index =
                FindLogTableIndex_nolock(context, list[i] / kSecondsPerHour, video);
            if (index && index->references.load() > 0) list[kept++] = list[i];
        }
        list.erase(list.begin() + ptrdiff_t(kept), list.begin() + ptrdiff_t(i));
    }
    return RC_JOB_FINISHED;
}

int ExpireDatabaseContext::Job_CloseLogTables(ExpireDatabaseContext* expire) {
    ProfileContext* context = expire->context;
    ScopedMutexLock outer(context->ltcProfileModify);
    ScopedMutexLock inner(context->ltcProfileAccess);
    LogTableIndex* node = context->openTablesHead;
    if (expire->resume) {
        while (node && node != expire->resume) node = node->next;
        if (!node) {
            expire->resume = nullptr;
            return RC_JOB_FINISHED;
        }
    }
    for (; node; node = node->next) {
        if (IsLogHourRegistered(context, node->hour, node->video)) continue;
        if (node->references.load() > 0) continue;  // in use: a later expiry
        LogHourTable* table = node->table;
        LogTableIndex* next = node->next;
        RemoveLogTableIndexFromList_nolock(context, node);
        // The day's counters are not written again once none of its hours
        // is stored any more.
        if (table->day && !DayHasListedHour(context, table->day->day, table->day->video))
            table->day->discard = 1;
        expire->resume = next;
        inner.Unlock();
        const int result = CloseLogTable(context, table, true);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Unable to close log table for '%s' (%d)",
                    context->handle, result);
            RequestDatabaseUnload(context, uint32_t(result));
        }
        return next ? RC_STILL_RUNNING : RC_JOB_FINISHED;
    }
    expire->resume = nullptr;
    return RC_JOB_FINISHED;
}

int ExpireDatabaseContext::Job_ScanDirectory(ExpireDatabaseContext* expire) {
    ProfileContext* context = expire->context;
    expire->batchPosition = 0;
    expire->batchCount = 0;
    ScopedMutexLock outer(context->ltcProfileModify);
    const bool parts = context->databaseType == DBT_V9_2;
    uint32_t takenFromPart[2] = {0, 0};
    ListDays(context, Directory(expire), [&](uint32_t day, bool video) {
        uint32_t& taken = takenFromPart[video ? 1 : 0];
        const uint32_t limit = parts ? kExpireDaysPerPart : kExpireRescanDays;
        if (taken >= limit) return false;
        // Only days that ended by the expire-before time: a recent day whose
        // hours were never listed still holds data that is wanted.
        if ((int64_t(day) + kHoursPerDay) * kSecondsPerHour > expire->expireBefore) return true;
        if (DayHasListedHour(context, day, video)) return true;
        expire->batchDays[expire->batchCount] = day;
        expire->batchKinds[expire->batchCount] = video ? 1 : 0;
        ++expire->batchCount;
        return ++taken < limit;
    });
    return RC_JOB_FINISHED;
}

int ExpireDatabaseContext::Job_RemoveLogDayDirectories(ExpireDatabaseContext* expire,
                                                       bool journalFailures,
                                                       bool stopOnFailure) {
    ProfileContext* context = expire->context;
    if (expire->deleteJob) {
        int result;
        {
            ScopedMutexLock outer(context->ltcProfileModify);
            result = RunDirectoryDeleteJob(expire->deleteJob);
        }
        if (result == RC_MORE_WORK) return RC_STILL_RUNNING;
        // A day counts as removed only when its whole tree went.
        if (result == RC_SUCCESS && expire->deleteJob->ErrorCount() == 0)
            expire->batchDays[expire->batchPosition - 1] = 0;
        DestroyDirectoryDeleteJob(&expire->deleteJob);
        if (result == RC_SUCCESS) return RC_STILL_RUNNING;
        if (journalFailures)
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Failed to remove log hour '%s:%s' (%d)",
                    context->Label().c_str(), expire->path, result);
        return result;
    }
    if (expire->batchPosition >= expire->batchCount) return RC_JOB_FINISHED;
    const int entry = expire->batchPosition++;
    const char* part = "";
    if (context->databaseType == DBT_V9_2)
        part = expire->batchKinds[entry] ? kVideoPartDirectory : kMainPartDirectory;
    snprintf(expire->path + expire->pathLength, kExpirePathRoom, "%s%u", part,
             expire->batchDays[entry]);
    const int result = CreateDirectoryDeleteJob(&expire->deleteJob, expire->path,
                                                expire->maxOperations, expire->maxMilliseconds,
                                                journalFailures, stopOnFailure);
    if (result == RC_SUCCESS) return RC_STILL_RUNNING;
    if (journalFailures)
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Failed to remove log hour '%s:%s' (%d)",
                context->Label().c_str(), expire->path, result);
    return result;
}

// ---------------------------------------------------------------------------
// The purge preview
// ---------------------------------------------------------------------------

int GetStartDateAndLogLinesToBeDeleteForGivenPercentage(ProfileContext* context, int percent,
                                                        uint64_t* lines, uint64_t* total,
                                                        uint64_t* date, uint64_t* first) {
    const int64_t requests = context->owner ? context->owner->dbRequests.load() : 0;
    if (requests == 0) return kPurgePreviewDone;
    const int64_t target = int64_t(percent) * (requests / 100);
    *total = uint64_t(requests);

    ScopedMutexLock outer(context->ltcProfileModify);
    std::string root = context->rootDirectory;
    if (root.empty() || root.back() != '/') root += '/';
    std::map<uint32_t, uint8_t> days;
    ListDays(context, root, [&](uint32_t day, bool video) {
        days[day] |= video ? kVideoDay : kMainDay;
        return true;
    });
    // Times in the day numbers' own 32-bit arithmetic.
    *first = days.empty() ? 0 : uint64_t(uint32_t(days.begin()->first * 3600u));
    // The date answered is where the database would start after the purge:
    // the browser purges from it, and a purge removes the days that end by
    // it, so it is the first hour of the first day kept (the end of the
    // last day when none is kept), never the first hour of a day removed.
    int64_t sum = 0;
    for (auto it = days.begin(); it != days.end(); ++it) {
        const uint32_t day = it->first;
        const int64_t before = sum;
        for (bool video : {false, true}) {
            if (!(it->second & (video ? kVideoDay : kMainDay))) continue;
            for (uint32_t hour = day; hour < day + kHoursPerDay; ++hour)
                if (IsLogHourRegistered(context, hour, video))
                    AddListedHourRequests(context, hour, video, &sum, "GetPerHourLogLines");
        }
        if (sum >= target) {
            uint32_t kept = day;
            if (target - before < sum - target) {
                *lines = uint64_t(before);
            } else {
                *lines = uint64_t(sum);
                const auto next = std::next(it);
                kept = next != days.end() ? next->first : day + kHoursPerDay;
            }
            *date = uint64_t(uint32_t(kept * 3600u));
            break;
        }
    }
    return kPurgePreviewDone;
}
