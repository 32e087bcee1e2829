// Database manager: class set-up, the registry and its access, status and
// information of databases, the adjustments and sums over all databases,
// the two background checks, and the loaded list.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/mg_file.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_cloud_download.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_logdb_expire.h"
#include "logdb/mg_logtable.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"

namespace dbmgr {

// Keeps the registry of databases and answers what others ask about them. The shared ManagerState
// is guarded mainly by the manager lock: a caller finds a Profile by handle, has its use counted
// and gets the context, and gives the use back with the same kind. Sums and checks over all
// databases walk the same registry, copying what they need where slow work follows. The loaded
// list has a lock of its own and can be read without it. ClassInit has to run first, and ClassFini
// takes everything down in reverse dependency order.
ManagerState& State() {
    // Constructed on the first call, which C++ makes safe between threads, so users do not depend
    // on the order of static initialisation.
    static ManagerState state;
    return state;
}

// Compares the text of the handles, so `handle` must not be null; the public methods test that
// before they call. The result stays valid only while the manager lock keeps the Profile
// registered.
Profile* FindProfile_nolock(const char* handle) {
    for (Profile* p = State().registry; p; p = p->next)
        if (p->handle == handle) return p;
    return nullptr;
}

void RemoveFromRegistry_nolock(Profile* profile) {
    // Walks the links rather than the entries, so the head needs no case of its own. The Profile
    // is unlinked but not deleted, and one that is not registered changes nothing.
    for (Profile** link = &State().registry; *link; link = &(*link)->next) {
        if (*link != profile) continue;
        *link = profile->next;
        profile->next = nullptr;
        return;
    }
}

void WakeAllProcessors() {
    for (uint32_t i = 0; i < kMaxLogEntryProcessors; ++i) LogEntryProcessor::Wake(i);
}

// Takes the settings-tree lock, often while the manager lock is held. The manager lock therefore
// comes first, and code holding the tree lock must not wait for it.
void TouchDatabasesVersion(Profile* profile) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    profile->changeVersion = root->TouchChildVersion(kDatabasesNode);
}

void TouchLogSourcesVersion() {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    root->TouchChildVersion(kLogSourcesAssignedPath);
}

// Takes no lock: the caller holds the settings-tree lock for as long as it uses the node. Null
// means either no settings tree or no such database.
CfgNode* FindDatabaseNode(const char* handle) {
    CfgNode* root = CfgTree::sm_settingsTree;
    return root ? root->FindChildPath({kDatabasesNode, handle}) : nullptr;
}

}  // namespace dbmgr

using namespace dbmgr;

namespace {

// The storage asked to unload a database (any thread, any lock held): note
// it and make the main database task due, which takes it.
void OnUnloadRequested(Profile* /*profile*/) {
    // Set before the task is made due, so the run this causes finds the flag. Both are atomic
    // stores, which is why no lock is needed here.
    State().unloadRequested.store(true);
    if (VMTTask* task = State().mainTask.load()) task->dueTime.store(0);
}

// The counter of a use kind, or null for kinds that are not counted.
uint32_t* ProfileUseCounter(Profile* profile, int useKind) {
    // These counters are plain integers, so they are changed only under the manager lock.
    switch (useKind) {
    case TK_WEB_REQUEST:
        return &profile->webUses;
    case TK_REPORT_OUTPUT:
    case TK_REPORT_SORT:
    case TK_REPORT_FILTER:
    case TK_UI_REPORT:
    case TK_SCHEDULED_REPORT:
        return &profile->reportUses;
    case TK_SCHEDULER:
        return &profile->backgroundUses;
    default:
        return nullptr;
    }
}

// Atomic, unlike the counters above, because ReleaseLogSourceContext lowers them without the
// manager lock.
std::atomic<uint32_t>* SourceUseCounter(ProfileContext* context, int useKind) {
    switch (useKind) {
    case TK_MG_LINK:
        return &context->pushSourceUses;
    case TK_FTP_SOURCE:
        return &context->ftpSourceUses;
    case TK_DIRECTORY_SOURCE:
        return &context->directorySourceUses;
    default:
        return nullptr;
    }
}

// The two look-ups share no kind, so one acquisition raises at most one counter. A kind that
// neither knows leaves no trace, and its holder does not show up as a user.
void CountUse(Profile* profile, int useKind) {
    if (uint32_t* counter = ProfileUseCounter(profile, useKind)) ++*counter;
    if (std::atomic<uint32_t>* counter = SourceUseCounter(profile->context, useKind))
        counter->fetch_add(1);
}

// Lowers a count that a release finds at 0 no further: the registry stays
// usable when a holder gives back more than it took.
void DropUse(uint32_t* counter) {
    if (*counter > 0) --*counter;
}
void DropUse(std::atomic<uint32_t>* counter) {
    uint32_t value = counter->load();
    // A failed exchange reloads `value`, so the test for 0 is repeated. If two threads release a
    // count of 1, one stores 0 and the other reads that 0 and stops, instead of wrapping round to
    // the largest number.
    while (value > 0 && !counter->compare_exchange_weak(value, value - 1)) {
    }
}

}  // namespace

// Turns a stored reason into a fixed word; codes without a word of their own come out as "error".
const char* DatabaseReasonWord(uint32_t reason) {
    switch (reason) {
    case RC_SUCCESS:
        return "none";
    case RC_OUT_OF_MEMORY:
        return "memory_exceeded";
    case RC_FD_LIMIT:
        return "fds_exceeded";
    case RC_INVALID_SETTING:
        return "invalid_setting";
    case RC_DISABLED:
        return "disabled";
    default:
        return "error";
    }
}

// ---------------------------------------------------------------------------
// Class set-up
// ---------------------------------------------------------------------------

bool DatabaseManager::ClassInit() {
    ManagerState& s = State();
    // The manager lock doubles as the mark that the class is set up, so a second call changes
    // nothing.
    if (s.managerLock) return true;
    s.managerLock = new (std::nothrow) Mutex;
    if (!s.managerLock || !s.managerLock->IsValid()) {
        ClassFini();
        return false;
    }
    s.loadedListLock = new (std::nothrow) Mutex;
    if (!s.loadedListLock || !s.loadedListLock->IsValid()) {
        ClassFini();
        return false;
    }
    // Set again here because the state outlives ClassFini; a new set-up would otherwise start with
    // the flag of the last shutdown.
    s.unloadingAll = false;
    s.startupLoading = 0;
    s.unloadRequested = false;
    // Registered last, when both locks exist, because a status query takes the manager lock.
    SetDatabaseUnloadRequestListener(&OnUnloadRequested);
    SetDatabaseStatusLookup(&DatabaseManager::GetDatabaseStatus);
    return true;
}

// The callbacks are withdrawn first, so no query comes in while the lists are taken apart. Log
// sources go before databases, since a reader points at its Profile, and the locks go last.
bool DatabaseManager::ClassFini() {
    CloudDownload_Fini();
    ManagerState& s = State();
    SetDatabaseStatusLookup(nullptr);
    SetDatabaseUnloadRequestListener(nullptr);
    // Reservations are given back under the manager lock, which comes
    // before the resource manager's.
    DatabaseManager::Lock();
    while (LogReader* reader = s.logSources) {
        s.logSources = reader->next;
        // A context stays only when the source's task never ran.
        LogReader::CloseLogReaderContext(reader);
        Ingest_ReleaseLogSourceReservation(&reader->reservation);
        delete reader;
    }
    while (Profile* profile = s.registry) {
        s.registry = profile->next;
        // A context stays only when the database task never ran (a start
        // that failed before the master thread): nothing shares it.
        if (profile->context) {
            // The datasets are freed here too (keepDataSets is false), because nobody else holds
            // them.
            Profile_CloseProfileContext(profile, false);
            delete profile->context;
            profile->context = nullptr;
            s.contextCount.fetch_sub(1);
        }
        Ingest_ReleaseDatabaseReservation(&profile->reservation);
        delete profile;
    }
    // Has to be released before it is deleted below; from there on the method works without it.
    DatabaseManager::Unlock();
    s.loaded = nullptr;
    s.workHead = s.workTail = nullptr;
    s.taskCount = 0;
    s.mainTask = nullptr;
    // GetDatabaseList returns one malloc block, so a single free takes the handles along; a null
    // list is fine.
    free(s.slowList);
    s.slowList = nullptr;
    s.slowCursor = 0;
    delete s.loadedListLock;
    s.loadedListLock = nullptr;
    delete s.managerLock;
    s.managerLock = nullptr;
    return true;
}

// Does nothing before ClassInit and after ClassFini, when there is no lock. ClassFini relies on
// that after a set-up that failed early.
void DatabaseManager::Lock() {
    if (State().managerLock) State().managerLock->Lock();
}

void DatabaseManager::Unlock() {
    if (State().managerLock) State().managerLock->Unlock();
}

// ---------------------------------------------------------------------------
// Access
// ---------------------------------------------------------------------------

int DatabaseManager::AcquireDatabaseContext(const char* handle, int useKind, ProfileContext** out) {
    if (!out) return RC_INVALID_ARGUMENT;
    *out = nullptr;
    if (!handle) return RC_INVALID_ARGUMENT;
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    // A loading database has a context as well, but it is still being filled, so only PRS_LOADED
    // will do.
    if (profile->runState != PRS_LOADED || !profile->context) return RC_WRONG_STATE;
    // Counted before the manager lock is released, so an unload that starts afterwards already
    // sees this user.
    CountUse(profile, useKind);
    *out = profile->context;
    return RC_SUCCESS;
}

// `useKind` must be the one given to the acquisition; another kind would lower the wrong counter
// and leave the right one raised. Waiting tasks are woken because an unload may be waiting for
// this use to end.
void DatabaseManager::ReleaseDatabaseContext(ProfileContext* context, int useKind) {
    if (!context) return;
    DatabaseManagerLock lock;
    if (uint32_t* counter = ProfileUseCounter(context->owner, useKind)) DropUse(counter);
    if (std::atomic<uint32_t>* counter = SourceUseCounter(context, useKind)) DropUse(counter);
    WakeWaitingTasks();
}

int DatabaseManager::AcquireLogSourceContext(LogReader* reader) {
    if (!reader || !reader->database) return RC_INVALID_ARGUMENT;
    ProfileContext* context = nullptr;
    // reader->kind picks the counter, and ReleaseLogSourceContext uses it again, so it must not
    // change in between.
    int result =
        AcquireDatabaseContext(reader->database->handle.c_str(), reader->kind, &context);
    // Also stored on failure, when it is null, so a later release finds nothing to give back.
    reader->databaseContext = context;
    return result;
}

// Runs without the manager lock, which is enough for the atomic source counters but would not be
// for those in the Profile. Clearing databaseContext makes a second call harmless.
void DatabaseManager::ReleaseLogSourceContext(LogReader* reader) {
    if (!reader || !reader->databaseContext) return;
    if (std::atomic<uint32_t>* counter = SourceUseCounter(reader->databaseContext, reader->kind))
        DropUse(counter);
    reader->databaseContext = nullptr;
    WakeWaitingTasks();
}

// ---------------------------------------------------------------------------
// Status, information, list
// ---------------------------------------------------------------------------

int DatabaseManager::GetDatabaseStatus(const char* handle, DatabaseStatus* status) {
    if (!handle || !status) return RC_INVALID_ARGUMENT;
    *status = DatabaseStatus{};
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    // Copied under the lock, so the states, the reason and the texts belong to the same moment. An
    // unknown handle leaves the cleared structure.
    status->configState = int32_t(profile->configState);
    status->runState = int32_t(profile->runState);
    status->reason = int32_t(profile->reason);
    CopyBounded(status->label, sizeof status->label, profile->label.Get().c_str());
    CopyBounded(status->directory, sizeof status->directory, profile->rootDirectory.c_str());
    return RC_SUCCESS;
}

namespace {

void FillOptimizeProgress(const Profile* profile, DatabaseInfo* info) {
    // A clock that was set back would give a negative time, which is shown as 0. As an example,
    // 3725 seconds become "01:02:05".
    int64_t elapsed = GlobalContext::GetMasterClock() - profile->optimizeStartTime;
    if (elapsed < 0) elapsed = 0;
    snprintf(info->elapsed, sizeof info->elapsed, "%02d:%02d:%02d", int(elapsed / 3600),
             int(elapsed / 60 % 60), int(elapsed % 60));
    // Finished steps make up 80 points and the sub-steps of the current one 20. With 3 of 4 steps
    // and 1 of 2 sub-steps done, that is 60 + 10 = 70 percent. While either total is 0 the field
    // keeps the 0 it was cleared to, which also avoids dividing by it.
    if (profile->optimizeStepTotal != 0 && profile->optimizeSubStepTotal != 0)
        info->percentDone =
            uint32_t(80 * profile->optimizeStepsDone / profile->optimizeStepTotal) +
            uint32_t(20 * uint64_t(profile->optimizeSubStepsDone) / profile->optimizeSubStepTotal);
}

// The log-source totals and the hour range of a loaded database: with hours
// in both parts the range both cover, else the one part's range.
void FillLoadedFigures(ProfileContext* context, DatabaseInfo* info) {
    {
        // The inner block ends before the next lock is taken, so this function does not hold both
        // at once.
        ScopedMutexLock totals(context->logReadersDat);
        const LogSourceTotals& t = context->logSourceTotals;
        info->fileSessions = t.fileSessions;
        for (uint32_t i = 0; i < kLogSourceSessionCounters; ++i)
            info->sessionCounters[i] = t.file[i] + t.push[i];
    }
    ScopedMutexLock outer(context->ltcProfileModify);
    const std::vector<int64_t>& main = context->mainHours;
    const std::vector<int64_t>& video = context->videoHours;
    // Relies on both lists being in ascending order. Main hours 100 to 200 and video hours 150 to
    // 260 give 150 to 200. Without hours in either part, both fields stay 0.
    if (!main.empty() && !video.empty()) {
        info->firstLogHour = std::max(main.front(), video.front());
        info->lastLogHour = std::min(main.back(), video.back());
    } else if (!main.empty() || !video.empty()) {
        const std::vector<int64_t>& part = main.empty() ? video : main;
        info->firstLogHour = part.front();
        info->lastLogHour = part.back();
    }
}

}  // namespace

int DatabaseManager::GetDatabaseInfo(const char* handle, DatabaseInfo* info) {
    if (!handle || !info) return RC_INVALID_ARGUMENT;
    memset(info, 0, sizeof *info);
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    info->configState = profile->configState;
    info->runState = profile->runState;
    info->reason = profile->reason;
    info->dbRequests = profile->dbRequests.load();
    info->dbMemory = profile->dbMemory.load();
    info->dbDisk = profile->dbDisk.load();
    CopyBounded(info->label, sizeof info->label, profile->label.Get().c_str());
    CopyBounded(info->rootDirectory, sizeof info->rootDirectory, profile->rootDirectory.c_str());
    if (profile->runState == PRS_OPTIMIZING) FillOptimizeProgress(profile, info);
    // Restricted to loaded databases, because the figures need the context's locks and finished
    // hour lists.
    if (profile->runState == PRS_LOADED && profile->context)
        FillLoadedFigures(profile->context, info);
    return RC_SUCCESS;
}

int DatabaseManager::GetDatabaseList(char*** list) {
    if (!list) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get list parameter");
        return RC_INVALID_ARGUMENT;
    }
    *list = nullptr;
    DatabaseManagerLock lock;
    // First pass: measures the handles so that pointers and texts fit into one block. The lock
    // stays held through the second pass, otherwise the registry could outgrow the block.
    size_t count = 0, textBytes = 0;
    for (Profile* p = State().registry; p; p = p->next) {
        ++count;
        textBytes += p->handle.size() + 1;
    }
    if (count == 0) return RC_NOT_FOUND;
    // One pointer more than there are handles, for the null that ends the list. Handles "a" and
    // "bcd" take 3 * 8 + 2 + 4 = 30 bytes with 8-byte pointers. The caller releases everything
    // with one free.
    const size_t pointerBytes = (count + 1) * sizeof(char*);
    auto** block = static_cast<char**>(malloc(pointerBytes + textBytes));
    if (!block) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate list");
        return RC_OUT_OF_MEMORY;
    }
    char* text = reinterpret_cast<char*>(block) + pointerBytes;
    size_t i = 0;
    for (Profile* p = State().registry; p; p = p->next, ++i) {
        block[i] = text;
        memcpy(text, p->handle.c_str(), p->handle.size() + 1);
        text += p->handle.size() + 1;
    }
    block[count] = nullptr;
    *list = block;
    return RC_SUCCESS;
}

int DatabaseManager::GetDBStatusAfterPurgePercentage(const char* handle, int percent,
                                                     uint64_t* lines, uint64_t* total,
                                                     uint64_t* firstDate, uint64_t* purgeDate) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    if (!lines || !total || !firstDate || !purgeDate) return RC_INVALID_ARGUMENT;
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    // A database that is known but not loaded gives RC_NOT_FOUND here, while
    // AcquireDatabaseContext answers RC_WRONG_STATE.
    if (!profile || profile->runState != PRS_LOADED || !profile->context) return RC_NOT_FOUND;
    return GetStartDateAndLogLinesToBeDeleteForGivenPercentage(profile->context, percent, lines,
                                                               total, purgeDate, firstDate);
}

// ---------------------------------------------------------------------------
// Over all databases
// ---------------------------------------------------------------------------

bool DatabaseManager::AdjustAllLogTables(int maximum, int target, int minimumAge) {
    if (State().unloadingAll.load() || !State().managerLock) return false;
    DatabaseManagerLock lock;
    bool allDone = true;
    for (Profile* p = State().registry; p; p = p->next) {
        if (p->runState != PRS_LOADED) continue;
        // A failure is remembered, but the walk goes on, so one table that cannot be adjusted does
        // not hold up the other databases.
        if (!p->context || AdjustLogTable(p->context, maximum, target, minimumAge) != RC_SUCCESS)
            allDone = false;
    }
    // A table that failed to close asked for its database's unload, which
    // made the database task due: it acts on the request. Not here: the
    // resource manager calls this under its locks, and the unload takes the
    // settings-tree lock, which comes before them.
    return allDone;
}

// Adds up the figures of the loading and loaded databases whose root lies on the same volume as
// `directory`. The numbers are copied under the manager lock first; the totals are therefore those
// of that moment.
int DatabaseManager::SumDatabaseDiskUsage(const char* directory, int64_t* dataSetBytes,
                                          int64_t* memoryBytes) {
    if (!directory || !dataSetBytes || !memoryBytes) return RC_INVALID_ARGUMENT;
    *dataSetBytes = 0;
    *memoryBytes = 0;
    if (!State().managerLock) return RC_FAILURE;
    struct Entry {
        std::string root;
        int64_t dataSets;
        int64_t memory;
    };
    std::vector<Entry> entries;
    // Growing the vector may throw while the lock is held; unwinding releases the lock before the
    // error code is returned.
    try {
        DatabaseManagerLock lock;
        for (Profile* p = State().registry; p; p = p->next)
            if (p->runState == PRS_LOADING || p->runState == PRS_LOADED)
                entries.push_back({p->rootDirectory, p->dbDiskDataSets.load(), p->dbMemory.load()});
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    // "The same volume" is the same file system, not a common path prefix:
    // "/data/db2" does not lie below "/data/db". The look-ups run outside
    // the lock.
    uint64_t volume = 0;
    // With an unknown volume nothing can be matched, and the caller gets two zeros and RC_SUCCESS.
    if (!MgxFile_GetDeviceId(directory, &volume)) return RC_SUCCESS;
    for (const Entry& e : entries) {
        uint64_t device = 0;
        // A root whose device cannot be found out is left out of the sums rather than failing the
        // call.
        if (!MgxFile_GetDeviceId(e.root.c_str(), &device) || device != volume) continue;
        *dataSetBytes += e.dataSets;
        *memoryBytes += e.memory;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Background checks
// ---------------------------------------------------------------------------

namespace {

// A background check's sleep: listed (manager lock) for UnloadAllDatabases,
// unless the unload has begun, which the check then sees at once.
PhaseResult SleepBackgroundCheck(VMTTask* task, VMTTask** listed, int64_t seconds) {
    // UnloadAllDatabases sets its flag and wakes the listed tasks under this same lock. Either it
    // finds the task listed here, or this code sees the flag and makes the task due at once, so
    // the wake-up is not lost.
    DatabaseManagerLock lock;
    task->dueTime.store(GlobalContext::GetMasterClock() + seconds);
    if (State().unloadingAll.load()) task->dueTime.store(GlobalContext::GetMasterClock());
    *listed = task;
    return PR_TIMED_WAIT;
}

// The end of a background check: no longer listed.
PhaseResult EndBackgroundCheck(VMTTask** listed) {
    // Under the lock, so WakeBackgroundChecks_nolock cannot pick up the pointer while the task is
    // ending.
    DatabaseManagerLock lock;
    *listed = nullptr;
    return PR_DONE;
}

}  // namespace

void dbmgr::WakeBackgroundChecks_nolock() {
    ManagerState& s = State();
    // An entry is null before the first sleep of a check and after its end.
    for (VMTTask* task : {s.fastCheckTask, s.slowCheckTask})
        if (task != nullptr) TaskEngine_WakeNow(task);
}

// Renews the memory estimate of the loaded databases on each run, then sleeps for
// kFastCheckSeconds. The whole walk happens under the manager lock.
PhaseResult DatabaseManager::PhasedDatabaseFastCheck(VMTTask* task) {
    if (TaskEngine_IsShuttingDown()) return EndBackgroundCheck(&State().fastCheckTask);
    {
        DatabaseManagerLock lock;
        // A database still loading grows its dataset arrays on the database
        // task outside this lock; its open makes its own estimate at the end.
        for (Profile* p = State().registry; p; p = p->next)
            if (p->runState == PRS_LOADED && p->context) EstimateDataSetMemory(p->context);
    }
    return SleepBackgroundCheck(task, &State().fastCheckTask, kFastCheckSeconds);
}

// Measures the disk use of one database per run and yields in between; the list and the cursor in
// ManagerState carry the position over. With two loaded databases, the first two runs measure one
// each, and the third finds the closing null, frees the list and sleeps.
PhaseResult DatabaseManager::PhasedDatabaseSlowCheck(VMTTask* task) {
    ManagerState& s = State();
    if (TaskEngine_IsShuttingDown()) {
        free(s.slowList);
        s.slowList = nullptr;
        return EndBackgroundCheck(&s.slowCheckTask);
    }
    if (!s.slowList) {
        // With an empty registry there is no list, so the handle below is null and the check goes
        // straight to its rest.
        if (GetDatabaseList(&s.slowList) != RC_SUCCESS) s.slowList = nullptr;
        s.slowCursor = 0;
    }
    const char* handle = s.slowList ? s.slowList[s.slowCursor] : nullptr;
    if (!handle) {
        free(s.slowList);
        s.slowList = nullptr;
        // A round that measured at least one database is followed by kSlowCheckRestSeconds, a
        // round without any by kSlowCheckIdleSeconds.
        const int64_t rest = s.slowMeasured > 0 ? kSlowCheckRestSeconds : kSlowCheckIdleSeconds;
        s.slowMeasured = 0;
        return SleepBackgroundCheck(task, &s.slowCheckTask, rest);
    }
    // Moves on before the acquisition, so a database that cannot be acquired is passed over
    // instead of being tried again in each run.
    ++s.slowCursor;
    ProfileContext* context = nullptr;
    // The list holds copies of the handles, so one may have been removed or unloaded since; the
    // look-up then fails and the next run takes the next handle.
    if (AcquireDatabaseContext(handle, TK_SCHEDULER, &context) != RC_SUCCESS) return PR_YIELD;
    // The background use keeps the database (and its paths) until released.
    ++s.slowMeasured;
    Profile* profile = context->owner;
    // Walking the directory can take long, so it runs without the manager lock, protected by the
    // use count alone.
    profile->dbDisk.store(GetDirectorySize(profile->mainPath.c_str(), nullptr));
    ReleaseDatabaseContext(context, TK_SCHEDULER);
    return PR_YIELD;
}

// ---------------------------------------------------------------------------
// The loaded list
// ---------------------------------------------------------------------------

void DatabaseManager::LockLoadedList() { State().loadedListLock->Lock(); }

void DatabaseManager::UnlockLoadedList() { State().loadedListLock->Unlock(); }

// The acquire pairs with the release store in AddToLoadedList: a reader that sees a new head also
// sees its nextLoaded.
Profile* DatabaseManager::FirstLoaded() { return State().loaded.load(std::memory_order_acquire); }

// The Profile must not be in the list yet. Adding the current head again would make its nextLoaded
// point to itself, and a walk would not end.
void DatabaseManager::AddToLoadedList(Profile* profile) {
    ScopedMutexLock lock(State().loadedListLock);
    profile->nextLoaded = State().loaded.load();
    if (profile->context) profile->context->inLoadedList = 1;
    // Published whole: a walk without the lock sees the list before or after.
    State().loaded.store(profile, std::memory_order_release);
}

// Takes the Profile out under the list lock; one that is not in the list changes nothing.
// `previous` stays null for the head, in which case the list's start is moved instead of a
// neighbour's link.
void DatabaseManager::RemoveFromLoadedList(Profile* profile) {
    ScopedMutexLock lock(State().loadedListLock);
    Profile* previous = nullptr;
    for (Profile* p = State().loaded.load(); p; previous = p, p = p->nextLoaded) {
        if (p != profile) continue;
        if (previous)
            previous->nextLoaded = profile->nextLoaded;
        else
            State().loaded.store(profile->nextLoaded);
        profile->nextLoaded = nullptr;
        if (profile->context) profile->context->inLoadedList = 0;
        return;
    }
}
