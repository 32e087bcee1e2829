// Database figures from disk.
#include "logdb/mg_logdb_figures.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"

namespace {

// Running totals of one disk scan. DredgeDatabaseValuesFromDisk creates them at zero and passes
// them down through ScanDirectory, ScanDay and AddHourRequests, which only add to them, so several
// directories can feed one result.
struct Figures {
    int64_t dataSetBytes = 0;
    int64_t requests = 0;
};

// `length` must be strlen(name). The length test comes first, so the pointer never lands before
// the start of a name shorter than the suffix.
bool EndsWith(const char* name, size_t length, const char* suffix) {
    const size_t n = strlen(suffix);
    return length >= n && strcmp(name + length - n, suffix) == 0;
}

// Adds one hour's request count read from its sums file to a total. The
// file is derived data and may be damaged: a negative count is left out
// (journalled) and the total stops at the largest value rather than
// overflowing, so no damaged hour can turn the database's figure negative.
// The journal entry goes under the caller's name and component.
void AddRequestCount(int64_t requests, const char* path, const char* caller,
                     JournalComponent component, int64_t* total) {
    // Leaving negative counts out also keeps the overflow test below valid: a total that starts at
    // 0 never goes negative, so INT64_MAX - *total cannot overflow. With a total of INT64_MAX - 5
    // and a count of 10, 10 > 5 holds and the total becomes INT64_MAX.
    if (requests < 0) {
        JOURNAL_AT(caller, JL_ALW, JS_ERRO, component,
                   "Ignoring the damaged request count %lld of hour sums '%s'",
                   static_cast<long long>(requests), path);
        return;
    }
    *total = requests > INT64_MAX - *total ? INT64_MAX : *total + requests;
}

// The request count of one hour-sums file, added to the figures.
void AddHourRequests(const char* path, Figures* figures) {
    FILE* file = MgxFile_Fopen(path, "rb");
    if (!file) {
        JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_ALW, JS_ERRO, JC_DBMGR,
                   "Failed to open log hour '%s'", path);
        return;
    }
    int64_t requests = 0;
    // Only one counter is read, from the start of the file. A failed seek or a short read is
    // journalled and leaves the figures unchanged, and the file is closed on each of these paths.
    if (fseek(file, 0, SEEK_SET) != 0)
        JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_DEB, JS_WARN, JC_DBMGR,
                   "Failed to seek in log hour '%s'", path);
    else if (ReadHourSums(file, &requests, 1) != 1)
        JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_DEB, JS_WARN, JC_DBMGR,
                   "Failed to read counter in log hour '%s'", path);
    else
        AddRequestCount(requests, path, "DredgeDatabaseValuesFromDisk", JC_DBMGR,
                        &figures->requests);
    fclose(file);
}

// The ".sum" files of one day directory; 6 when a path does not fit. A
// directory that cannot be listed (a file of a numeric name) adds nothing.
int ScanDay(const char* day, Figures* figures) {
    // `day` must end in "/", because file names are appended to it directly.
    DirIterator* listing = OpenDir(day);
    if (!listing) return RC_SUCCESS;
    int result = RC_SUCCESS;
    while (const char* name = ReadDir(listing)) {
        const size_t length = strlen(name);
        if (length <= 4 || !EndsWith(name, length, ".sum")) continue;
        char path[kDatabasePathSize];
        const int written = snprintf(path, sizeof path, "%s%s", day, name);
        // snprintf returns the length the full path needs without its terminator, so a result
        // equal to the buffer size already means a truncated path.
        if (written < 0 || size_t(written) >= sizeof path) {
            JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_ALW, JS_ERRO, JC_DBMGR,
                       "Insufficient buffer to hold path '%s%s'", day, name);
            result = RC_FILE_FORMAT;
            // Leaves the loop instead of returning, so that the listing is still closed.
            break;
        }
        AddHourRequests(path, figures);
    }
    CloseDir(listing);
    return result;
}

// Adds the ".set" files (with `sets`) and the day directories (with `days`)
// of one directory ending in "/".
int ScanDirectory(const char* directory, bool sets, bool days, Figures* figures) {
    DirIterator* listing = OpenDir(directory);
    // Unlike a day directory in ScanDay, a directory that cannot be listed here is an error and
    // ends the whole computation.
    if (!listing) {
        JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_DEB, JS_WARN, JC_DBMGR,
                   "Failed to open directory '%s'", directory);
        return RC_NOT_FOUND;
    }
    int result = RC_SUCCESS;
    while (const char* name = ReadDir(listing)) {
        const size_t length = strlen(name);
        // Drops "." and ".." and guarantees that the index length - 4 below stays inside the name.
        if (length < 5) continue;
        char path[kDatabasePathSize];
        unsigned day = 0;
        // A dot before a three-letter ending marks a file. Testing this first keeps a name such as
        // "480000.dat" out of the day branch, where sscanf would accept its leading digits; a
        // plain "480000" has a digit there and goes on as a day.
        if (name[length - 4] == '.') {
            if (!sets || !EndsWith(name, length, ".set")) continue;
            const int written = snprintf(path, sizeof path, "%s%s", directory, name);
            if (written < 0 || size_t(written) >= sizeof path) {
                JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_ALW, JS_ERRO, JC_DBMGR,
                           "Insufficient buffer to hold path '%s/%s'", directory, name);
                result = RC_FILE_FORMAT;
                break;
            }
            uint64_t size = 0;
            // A dataset whose size is unknown fails the scan, whereas an unreadable sums file
            // merely adds nothing.
            if (!MgxFile_Stat(path, &size, nullptr, nullptr, nullptr)) {
                JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_ALW, JS_ERRO, JC_DBMGR,
                           "Failed to stat database file '%s'", path);
                result = RC_FILE_FORMAT;
                break;
            }
            figures->dataSetBytes += int64_t(size);
        } else if (days && sscanf(name, "%u", &day) == 1) {
            // The trailing "/" is what ScanDay relies on to build its file paths.
            const int written = snprintf(path, sizeof path, "%s%s/", directory, name);
            if (written < 0 || size_t(written) >= sizeof path) {
                JOURNAL_AT("DredgeDatabaseValuesFromDisk", JL_ALW, JS_ERRO, JC_DBMGR,
                           "Insufficient buffer to hold path '%s%s'", directory, name);
                result = RC_FILE_FORMAT;
                break;
            }
            if ((result = ScanDay(path, figures)) != RC_SUCCESS) break;
        }
    }
    CloseDir(listing);
    return result;
}

}  // namespace

// Both outputs are zeroed first and filled only after every scan has succeeded, so a failure
// leaves zeros and not a partial sum.
int DredgeDatabaseValuesFromDisk(const Profile* profile, int64_t* dataSetBytes, int64_t* requests) {
    *dataSetBytes = 0;
    *requests = 0;
    Figures figures;
    int result = RC_SUCCESS;
    if (profile->type == DBT_V9_2) {
        // The datasets lie in the database directory, the days in the parts.
        result = ScanDirectory(profile->rootDirectory.c_str(), true, false, &figures);
        // A part directory that does not exist is passed over, since ScanDirectory would report it
        // as RC_NOT_FOUND. After a failure in one directory the remaining ones are not scanned.
        for (const std::string* part : {&profile->mainPath, &profile->videoPath})
            if (result == RC_SUCCESS && MgxFile_Exists(part->c_str()))
                result = ScanDirectory(part->c_str(), false, true, &figures);
    } else {
        result = ScanDirectory(profile->rootDirectory.c_str(), true, true, &figures);
    }
    if (result != RC_SUCCESS) return result;
    *dataSetBytes = figures.dataSetBytes;
    *requests = figures.requests;
    return RC_SUCCESS;
}

// `hour` is an hour number, not a time in seconds. The count is added to *total, which the caller
// must have initialised; an hour whose sums file cannot be opened or read leaves it unchanged.
void AddListedHourRequests(ProfileContext* context, int64_t hour, bool video, int64_t* total,
                           const char* caller) {
    FILE* file = nullptr;
    char path[kDatabasePathSize] = "";
    if (OpenDatabaseFile(context, hour, DFK_HOUR_SUMS, DFM_READ, nullptr, &file, path, video) !=
        DFR_OPENED)
        return;
    int64_t requests = 0;
    if (fseek(file, 0, SEEK_SET) != 0)
        JOURNAL_AT(caller, JL_DEB, JS_WARN, JC_DATAB,
                   "Failed seek to CI_HITS offset in hour sums '%s'", path);
    else if (ReadHourSums(file, &requests, 1) != 1)
        JOURNAL_AT(caller, JL_DEB, JS_WARN, JC_DATAB,
                   "Failed read of CI_HITS count from hour sums '%s'", path);
    else
        AddRequestCount(requests, path, caller, JC_DATAB, total);
    fclose(file);
}

int DredgeDBRequestsFromDisk(ProfileContext* context) {
    int64_t total = 0;
    {
        // Held over the whole loop because the hour lists are walked here and the expiry's trim
        // erases entries from them under the same lock.
        ScopedMutexLock outer(context->ltcProfileModify);
        // The lists hold seconds, hence the division: an entry of 7200 is hour 2.
        for (bool video : {false, true})
            for (int64_t time : video ? context->videoHours : context->mainHours)
                AddListedHourRequests(context, time / kSecondsPerHour, video, &total,
                                      "DredgeDBRequestsFromDisk");
    }
    // Stored once, after the summing, so a reader of dbRequests never sees a half-built total.
    // Without an owner the sum is dropped.
    if (context->owner) context->owner->dbRequests.store(total);
    return RC_SUCCESS;
}

// A null context counts as 0 items. The sum is built in 64 bits and narrowed to int only on
// return.
int CountDataSetItems(const ProfileContext* context) {
    if (!context) return 0;
    int64_t total = 0;
    for (const std::vector<DataSet*>* list : {&context->singleDataSets, &context->multiDataSets})
        for (const DataSet* dataSet : *list) total += AvlNextIndex(dataSet->tree);
    return int(total);
}
