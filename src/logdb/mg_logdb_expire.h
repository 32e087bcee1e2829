// Expiry of log hours, and the purge preview.
//
// A database keeps only the hours at or after its expire-before time. An
// ExpireDatabaseContext removes the older ones in small steps, run again and
// again by the expiry job (mg_db_expire.h) while that job holds the
// database against the log entry processors:
//   0  trim the main and video hour lists: an expired hour stays listed only
//      while an open table of it is referenced (a later expiry takes it)
//   1  close the open tables whose hours are no longer listed, one per step
//   2  scan the day directories for days that hold no listed hour and end at
//      or before the expire-before time (a recent day whose hours failed to
//      be registered is never taken), at most kExpireDaysPerPart per part
//      directory
//   3  delete the batch's day directories (failures silent); a batch that
//      held kExpireRescanDays days or more asks for another scan
//   4  leftovers go to a second pass, else straight to 8
//   5  the run ends here; the job waits kExpireSecondPassDelaySeconds
//      before the next run, so whatever held a file open may let go
//   6, 7  the second pass: scan and delete again, journalling failures
//   8, 9  drop the log-source history of expired hours and recompute the
//      log-source totals (through the registered hooks)
//   10 ask the alert processor to refresh its resource figures
//   11 finished
// A run stops after a step once it has used its milliseconds, so a run of
// the job never takes much longer than its budget; the context keeps its
// state, batch, resume position and running delete job between runs.
//
// A batch in which a day could not be removed completely counts as
// unfinished and ends its pass's scanning (a rescan would only find the
// same days again); the next expiry finds what is left.
//
// Locks (mg_profile_context.h): the trim and the table closing take
// ltcProfileModify and ltcProfileAccess; the scan and each run of a delete
// job hold ltcProfileModify. The caller holds no lock of the context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_result.h"

class NodeStack;
class ProfileContext;
struct LogTableIndex;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Days of one deletion batch: kExpireDaysPerPart from each part directory.
constexpr uint32_t kExpireBatchDays = 14;
constexpr uint32_t kExpireDaysPerPart = 7;
// A batch that held this many days or more is followed by another scan.
constexpr uint32_t kExpireRescanDays = 7;
// The path buffer holds the database directory and this much room for an
// entry name.
constexpr size_t kExpirePathRoom = 262;
// The expiry job waits this long between the two deletion passes.
constexpr int64_t kExpireSecondPassDelaySeconds = 11;
// The purge preview's answer: the stage of a stepwise job is done.
constexpr int kPurgePreviewDone = RC_JOB_FINISHED;

// The states of an ExpireDatabaseContext (see the top of this file).
enum ExpireState : int {
    ES_TRIM_HOUR_LISTS = 0,
    ES_CLOSE_LOG_TABLES = 1,
    ES_SCAN_FIRST_PASS = 2,
    ES_REMOVE_FIRST_PASS = 3,
    ES_END_FIRST_PASS = 4,
    ES_BETWEEN_PASSES = 5,
    ES_SCAN_SECOND_PASS = 6,
    ES_REMOVE_SECOND_PASS = 7,
    ES_EXPIRE_HISTORY = 8,
    ES_RELOAD_HISTORY = 9,
    ES_REFRESH_RESOURCES = 10,
    ES_FINISHED = 11,
};

// What the expiry needs of the layers above the storage: the log-source
// history of the database (ingestion) and the alert processor (services).
// Each may be null (nothing is done then). Register while no expiry runs.
struct ExpireDatabaseHooks {
    // Drops the history records whose hours are no longer stored.
    void (*expireLogSourceStats)(ProfileContext* context) = nullptr;
    // Recomputes the context's log-source totals from the history.
    void (*loadLogSourceStats)(ProfileContext* context) = nullptr;
    // Asks the alert processor to refresh its resource figures.
    void (*refreshResources)() = nullptr;
};
void SetExpireDatabaseHooks(const ExpireDatabaseHooks& hooks);

// ---------------------------------------------------------------------------
// The stepwise expiry
// ---------------------------------------------------------------------------

struct ExpireDatabaseContext {
    int state;                    // ExpireState
    ProfileContext* context;      // borrowed; loaded while the expiry lives
    int64_t expireBefore;         // seconds; hours starting earlier expire
    int64_t pathLength;           // of the database directory in path
    char* path;                   // the directory ("/"-terminated) + kExpirePathRoom
    NodeStack* deleteJob;         // the running directory-delete job, owned
    LogTableIndex* resume;        // the next open table to examine, or null
    // The current batch: next entry, count, day numbers (first hour of the
    // day; 0 once removed) and kinds (0 main, 1 video).
    int batchPosition;
    int batchCount;
    uint32_t batchDays[kExpireBatchDays];
    uint8_t batchKinds[kExpireBatchDays];
    int unfinishedBatches;        // batches that left a day not completely removed
    uint32_t maxOperations;       // per run of a delete job
    uint32_t maxMilliseconds;     // per run
    uint32_t usedMilliseconds;
    uint32_t startTick;

    // Allocates a zeroed context for `context`, stores the arguments and
    // calls Init. 0 (*out set, the caller owns it and frees it with
    // Destroy); 2 out of memory; 28 no database context (*out null).
    static int Create(ExpireDatabaseContext** out, ProfileContext* context, int64_t expireBefore,
                      uint32_t maxOperations, uint32_t maxMilliseconds);
    // Destroys a leftover delete job and path buffer, sets state 0 and
    // builds the path buffer from the database directory. 0, or 2
    // ("Failed allocating memory for expire database full path (%s)").
    static int Init(ExpireDatabaseContext* expire);
    // One run of at most maxMilliseconds (at least one step): 0 finished,
    // 33 more to do (also on entering state 5), or the failing step's
    // code; 1 for an unknown state.
    static int Run(ExpireDatabaseContext* expire);
    // Frees the delete job, the path buffer and the context, and nulls
    // *expire. 0; 28 when *expire is null.
    static int Destroy(ExpireDatabaseContext** expire);

    // The steps (see the top of this file): 31 more in this stage, 32 stage
    // done, or a failure code.
    static int Job_TrimHourLists(ExpireDatabaseContext* expire);
    static int Job_CloseLogTables(ExpireDatabaseContext* expire);
    static int Job_ScanDirectory(ExpireDatabaseContext* expire);
    static int Job_RemoveLogDayDirectories(ExpireDatabaseContext* expire, bool journalFailures,
                                           bool stopOnFailure);
};

// ---------------------------------------------------------------------------
// The purge preview
// ---------------------------------------------------------------------------

// How many log lines a purge of `percent` of a loaded database's oldest
// data would remove (*lines) and where the database would then start
// (*date, seconds: the start of the first day kept, or the end of the last
// day when none is; a purge from that date removes those lines), with the
// database's request total (*total) and its first day (*first, seconds; 0
// when no day directory exists). The target is percent x (total / 100);
// the days' request counts are added up oldest first until the sum reaches
// it, and the day boundary nearer the target is taken (the sum before the
// first day is 0). Always 32. Nothing is
// written when the request total is 0; *lines and *date stay unwritten
// when the target is never reached. Takes ltcProfileModify; the caller may
// hold the database manager's lock, no lock of the context.
int GetStartDateAndLogLinesToBeDeleteForGivenPercentage(ProfileContext* context, int percent,
                                                        uint64_t* lines, uint64_t* total,
                                                        uint64_t* date, uint64_t* first);
