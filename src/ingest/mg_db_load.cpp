// Database manager: start-up, loading and unloading requests, and the
// opening and closing of a database's context.
#include <new>

#include "core/mg_file.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_db_optimize_commit.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb_figures.h"
#include "logdb/mg_logdb_repair.h"
#include "logdb/mg_logtable.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace dbmgr {

// Carries databases from start-up through loading and unloading to deletion. A request runs under
// the manager lock, checks configState and runState, sets the new state and queues the Profile
// with the phase to run next. The slow work on files is kept apart in the functions that open and
// close a ProfileContext, which do not take that lock themselves. InitializeAllDatabases has to
// fill the registry from the settings before it can queue loads. A load reserves resources and
// creates the context before its open is queued, so the open can count on profile->context.
void QueueProfile_nolock(Profile* profile, uint32_t phase) {
    ManagerState& s = State();
    // The phase lives in the Profile and the queue is linked through nextWork, so a Profile can
    // stand in the queue once. Queueing one that still waits would overwrite its phase and cut off
    // the entries behind it.
    profile->taskPhase = phase;
    profile->nextWork = nullptr;
    if (s.workTail)
        s.workTail->nextWork = profile;
    else
        s.workHead = profile;
    s.workTail = profile;
    ++profile->pendingWork;
    // The entry is linked in before the wake-up, so the woken task finds it. Until InitializeLists
    // has stored the task the pointer is null, and the entry just waits.
    if (VMTTask* task = s.mainTask.load()) TaskEngine_WakeNow(task);
    MasterThread::Signal();
}

// Starts an unload but does not wait for it; the caller holds the manager lock. An unloaded or
// already unloading database returns before the reason is written, so the reason of the first
// request stays.
void UnloadProfile_nolock(Profile* profile, uint32_t reason) {
    const uint32_t state = profile->runState;
    if (state == PRS_UNLOADED || state == PRS_UNLOADING) return;
    profile->reason = reason;
    if (state == PRS_LOADED || state == PRS_CALCULATING_SIZE) {
        profile->runState = PRS_UNLOADING;
        QueueProfile_nolock(profile, DTP_BEGIN_UNLOAD);
    } else if (state == PRS_LOADING) {
        // The loading task sees it once the open has finished.
        profile->runState = PRS_UNLOADING;
    }
    // States without a branch above, such as PRS_OPTIMIZING, also get here: their reason and
    // version change, but nothing is queued and the state stays.
    TouchDatabasesVersion(profile);
}

// Takes one off the start-up count; the call that brings it from 1 to 0 goes on to wake the
// waiting log sources. With two databases loading, the count is 3 while InitializeAllDatabases
// holds its own share, so three calls are needed and the third does the waking. Calls that find 0
// change nothing.
void EndStartupLoading_nolock() {
    ManagerState& s = State();
    if (s.startupLoading.load() <= 0 || s.startupLoading.fetch_sub(1) != 1) return;
    for (LogReader* reader = s.logSources; reader; reader = reader->next) {
        LogReaderContext* context = reader->context;
        if (context != nullptr && context->task != nullptr && context->startupWait.load())
            TaskEngine_MakeReady(context->task);
    }
}

void TakeUnloadRequests_nolock() {
    // The flag is cleared before the walk. A request that arrives during the walk sets it again,
    // so the next call looks at the registry once more.
    if (!State().unloadRequested.exchange(false)) return;
    // A reason of 0 counts as no request, which leaves the databases that did not ask untouched.
    for (Profile* p = State().registry; p; p = p->next)
        if (uint32_t reason = TakeDatabaseUnloadRequest(p)) UnloadProfile_nolock(p, reason);
}

// Sizes the database, reserves for that size, creates the context and queues the open. It does not
// test configState or runState, so callers do that first, under the manager lock. RC_SUCCESS means
// the open is queued, not that the database is loaded.
int LoadProfile_nolock(Profile* profile) {
    ManagerState& s = State();
    // A 0 in either figure means it is not known yet. Both are kept in the Profile, so a later
    // load can skip reading them from the files.
    if (profile->dbMemory.load() == 0 || profile->dbRequests.load() == 0) {
        int64_t bytes = 0, requests = 0;
        int result = DredgeDatabaseValuesFromDisk(profile, &bytes, &requests);
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to read database files for '%s:%s'",
                    profile->label.Get().c_str(), profile->mainPath.c_str());
            // A bad file format is lasting: Profile_Load refuses a corrupt database from now on.
            // After other read failures configState is unchanged and a later load can try again.
            if (result == RC_FILE_FORMAT) profile->configState = PCS_CORRUPT;
            return result;
        }
        profile->dbMemory.store(bytes);
        profile->dbRequests.store(requests);
    }
    int result = Ingest_AcquireDatabaseReservation(profile->dbMemory.load(),
                                                   profile->dbRequests.load(), &profile->reservation);
    // Stored for failures too, since status queries report it: RC_FD_LIMIT, for instance, becomes
    // "fds_exceeded" in DatabaseReasonWord.
    profile->reason = uint32_t(result);
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "System resource limitation (%s) prevented load for database '%s'",
                Ingest_ResourceLimitationText(result), profile->label.Get().c_str());
        return result;
    }
    auto* context = new (std::nothrow) ProfileContext(profile);
    if (!context) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate context for database '%s'",
                profile->label.Get().c_str());
        // The reservation is already held here, so this exit has to give it back or the resources
        // would stay booked for a database that is not loading.
        Ingest_ReleaseDatabaseReservation(&profile->reservation);
        profile->reason = RC_OUT_OF_MEMORY;
        return RC_OUT_OF_MEMORY;
    }
    // The context and the state are in place before queueing, because queueing wakes the task that
    // works on them.
    profile->context = context;
    profile->runState = PRS_LOADING;
    QueueProfile_nolock(profile, DTP_OPEN);
    s.contextCount.fetch_add(1);
    // Joins the start-up count only while start-up still holds it above 0. A load requested later
    // therefore does not make log sources wait again.
    if (s.startupLoading.load() > 0) s.startupLoading.fetch_add(1);
    profile->reason = RC_SUCCESS;
    TouchDatabasesVersion(profile);
    return RC_SUCCESS;
}

}  // namespace dbmgr

namespace {

// Writes "enable" into a database that a load enabled (failures journalled;
// the load goes on).
void WriteEnabled(Profile* profile) {
    // One lock covers finding, changing and committing the node, so other holders of the tree lock
    // cannot alter it in between.
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    // The journal calls below use a bare pointer into this text, so the string has to live as long
    // as the function.
    const std::string labelCopy = profile->label.Get();
    const char* label = labelCopy.c_str();
    const char* handle = profile->handle.c_str();
    CfgNode* node = FindDatabaseNode(handle);
    if (!node)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find node for database '%s:%s'", label, handle);
    else if (!node->SetChildValue(kDatabaseStateKey, "enable"))
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to modify node for database '%s:%s'", label,
                handle);
    else if (!node->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for database '%s:%s'", label,
                handle);
}

}  // namespace

// Decides whether a database may load; the caller holds the manager lock. `enable` lets a disabled
// database load, while a corrupt one or one marked for deletion is refused either way.
int Profile_Load(Profile* profile, bool enable) {
    const uint32_t config = profile->configState;
    if (config == PCS_CORRUPT || config == PCS_DELETE || (config == PCS_DISABLE && !enable))
        return RC_WRONG_STATE;
    const uint32_t state = profile->runState;
    // A repeated request succeeds without a second context or a second reservation.
    if (state == PRS_LOADING || state == PRS_LOADED) return RC_SUCCESS;
    // A database being moved belongs to its move until the move loads it.
    if (state == PRS_UNLOADING || state == PRS_OPTIMIZING || state == PRS_MOVING ||
        state == PRS_MOVED || state == PRS_CALCULATING_SIZE || state == PRS_DELETING)
        return RC_WRONG_STATE;
    // A load queued during shutdown would leave a context behind the
    // database tasks, which end once their queue is empty.
    if (State().unloadingAll.load()) return RC_WRONG_STATE;
    int result = LoadProfile_nolock(profile);
    // The setting changes only after the load was accepted. If the reservation is refused, the
    // database stays disabled in memory and in the settings.
    if (result == RC_SUCCESS && enable && profile->configState == PCS_DISABLE) {
        profile->configState = PCS_ENABLE;
        WriteEnabled(profile);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

int DatabaseManager::InitializeLists() {
    ManagerState& s = State();
    VMTTask* task = nullptr;
    if (!CreateDatabaseHandlerTask(&task)) return RC_FAILURE;
    // QueueProfile_nolock wakes the task through mainTask, so it is stored before the first
    // database is added.
    s.mainTask.store(task);
    ++s.taskCount;

    int result = RC_SUCCESS;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root) {
        ScopedTreeLock lock(root);
        if (CfgNode* databases = root->FindChild(kDatabasesNode)) {
            int i;
            for (CfgNode* child = databases->GetFirstChild(i); child;
                 child = databases->GetNextChild(i)) {
                if (s.unloadingAll.load()) {
                    result = RC_DISABLED;
                    break;
                }
                // The call gets the address of a copy, so whatever it does to that pointer,
                // `child` still marks the loop's place.
                CfgNode* holder = child;
                result = AddDatabase(&holder, kAddAtStartup);
                // An entry with invalid settings is skipped, and the reset below keeps it from
                // being reported. Other failures end start-up.
                if (result != RC_SUCCESS && result != RC_INVALID_SETTING) break;
                result = RC_SUCCESS;
            }
        }
        CfgNode* assigned = root->FindPath(kLogSourcesAssignedPath, false);
        bool deleted = false;
        // Walks from the last child to the first, because obsolete sources are deleted on the way:
        // removing child 4 does not shift children 3 to 0, which are still to come.
        for (int i = assigned ? assigned->GetChildCount() - 1 : -1; result == RC_SUCCESS && i >= 0;
             --i) {
            CfgNode* child = assigned->GetChildByIndex(i);
            CfgNode* holder = child;
            int added = AddLogSource(&holder, kAddAtStartup);
            if (added == RC_SUCCESS || added == RC_INVALID_SETTING) continue;
            if (added == kObsoletePushSource) {
                delete child;
                deleted = true;
                continue;
            }
            result = added;
        }
        // One commit covers the deletions of the whole loop. Its failure is journalled but does
        // not stop start-up.
        if (deleted && !assigned->CommitNode())
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed to commit deleted nodes for obsolete MGP log sources");
    }
    if (result != RC_SUCCESS) {
        // Takes back what was added so far. Readers go before databases because reader->database
        // points at a Profile, and the queue is emptied before the Profiles it links are freed.
        while (LogReader* reader = s.logSources) {
            s.logSources = reader->next;
            delete reader;
        }
        s.workHead = s.workTail = nullptr;
        while (Profile* profile = s.registry) {
            s.registry = profile->next;
            delete profile;
        }
    }
    return result;
}

// Builds the registry and queues the loads in one stretch under the manager lock, then creates the
// background checks. The databases open later, on the database task.
int DatabaseManager::InitializeAllDatabases() {
    ManagerState& s = State();
    {
        DatabaseManagerLock lock;
        int result = InitializeLists();
        if (result != RC_SUCCESS) return result;
        // A share held by start-up itself. Without it the count would be 0 during the loop below,
        // and LoadProfile_nolock would not add its loads to it.
        s.startupLoading.fetch_add(1);
        if (GlobalContext::sm_bRepairNeeded.load()) {
            const char* text = "Database repair is needed -- now underway";
            if (Ingest_SendAlertEmail(text, "Database Repair Is Needed", "Now Underway") != 0)
                JOURNAL(JL_ALW, JS_WARN, JC_DBMGR,
                        "Alert is NOT configured correctly -- could not send Alert email: '%s'",
                        text);
            JOURNAL(JL_ALW, JS_INFO, JC_DBMGR, "%s", text);
        }
        // Shares the repair progress evenly over the registered databases, enabled or not: with
        // four of them, each step is a quarter of kRepairProgressShare. The test for 0 avoids a
        // division by zero.
        int count = 0;
        for (Profile* p = s.registry; p; p = p->next) ++count;
        if (count > 0) GlobalContext::sm_fRepairPercentStep.store(kRepairProgressShare / float(count));
        for (Profile* p = s.registry; p; p = p->next) {
            const uint32_t state = p->runState;
            if (p->configState != PCS_ENABLE || state == PRS_LOADING || state == PRS_LOADED ||
                state == PRS_UNLOADING || state == PRS_OPTIMIZING || state == PRS_MOVING)
                continue;
            // The result is not looked at, so one database that cannot load does not keep the
            // others from loading.
            LoadProfile_nolock(p);
        }
        // Gives back the share taken above. If no load was queued, this is the call that reaches 0
        // and wakes the log sources.
        EndStartupLoading_nolock();
    }
    // The manager lock has been released by now; both checks take it themselves in their runs.
    if (!CreateLowPriorityTask("PhasedDatabaseFastCheck", &DatabaseManager::PhasedDatabaseFastCheck,
                               nullptr) ||
        !CreateLowPriorityTask("PhasedDatabaseSlowCheck", &DatabaseManager::PhasedDatabaseSlowCheck,
                               nullptr)) {
        // The loads queued above are not taken back on this failure.
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to schedule database background tasks");
        return RC_FAILURE;
    }
    LoadCloudDownloadTask();
    return RC_SUCCESS;
}

int DatabaseManager::StartupLoadingCount() { return State().startupLoading.load(); }

// Counts the contexts made by LoadProfile_nolock. The one that Profile_GetDBInfo_WithoutLoadingDB
// creates is not added.
int DatabaseManager::ContextCount() { return State().contextCount.load(); }

// Set by UnloadAllDatabases and cleared in ClassInit, so it stays true for the rest of a shutdown.
bool DatabaseManager::IsUnloading() { return State().unloadingAll.load(); }

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

int DatabaseManager::LoadDatabase(const char* handle) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    // Passing true means that a load by handle also enables a disabled database and saves that in
    // the settings.
    return profile ? Profile_Load(profile, true) : RC_NOT_FOUND;
}

// RC_SUCCESS means that the handle is known. The unload itself runs later on the database task, or
// not at all if the state does not allow it.
int DatabaseManager::UnloadDatabase(const char* handle, uint32_t reason) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    UnloadProfile_nolock(profile, reason);
    return RC_SUCCESS;
}

// The lock is held from the first unload until the flag is set. A LoadDatabase call therefore
// either came earlier and is unloaded here, or comes later and is refused by Profile_Load.
void DatabaseManager::UnloadAllDatabases() {
    DatabaseManagerLock lock;
    for (Profile* p = State().registry; p; p = p->next) UnloadProfile_nolock(p, RC_SUCCESS);
    State().unloadingAll.store(true);
    // The main task ends once the queue is empty: let it find out now.
    if (VMTTask* task = State().mainTask.load()) TaskEngine_WakeNow(task);
    WakeBackgroundChecks_nolock();
}

// ---------------------------------------------------------------------------
// Opening and closing a context
// ---------------------------------------------------------------------------

namespace {

// A path whose stat fails counts as no directory, so a missing root and a plain file give the
// caller the same answer.
bool IsDirectory(const std::string& path) {
    bool directory = false;
    return MgxFile_Stat(path.c_str(), nullptr, nullptr, &directory, nullptr) && directory;
}

// The database's node in the settings; null (journalled) when it has none.
// The caller holds the settings-tree lock.
CfgNode* DatabaseNodeOf(const ProfileContext* context) {
    CfgNode* database = FindDatabaseNode(context->handle);
    if (!database)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to obtain node for database '%s:%s'",
                context->Label().c_str(), context->handle);
    return database;
}

// The first half of the settings read under the settings-tree lock: options,
// field and log-field tables, statistics, processing, the hour-table budget
// and the layout. `loading` reads the options only a load uses.
int ReadDefinitions(ProfileContext* context, bool loading) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    ScopedTreeLock lock(root);
    CfgNode* database = DatabaseNodeOf(context);
    if (!database) return RC_INVALID_SETTING;
    ReadDatabaseOptions(context, database);
    // Each step runs only if the ones before it succeeded, and the first failure is what the
    // caller gets.
    int result = BuildDatabaseFieldTable(context, database);
    if (result == RC_SUCCESS) result = BuildLogFieldTable(context, database);
    if (result == RC_SUCCESS) result = ReadStatisticsOptions(context, database);
    if (result != RC_SUCCESS) return result;
    if (loading) {
        ReadPersistHandlesOption(context, database);
    } else {
        // Nothing here extracts users, and the ".set" files stay closed.
        for (LogFieldRow& row : context->logFields) row.flags &= ~LFF_EXTRACT_USER_ONLY;
        context->persistDataSetFileHandles = 0;
    }
    result = ReadLogProcessingOptions(context, database);
    if (result != RC_SUCCESS) return result;
    // The row flags and options are settled above, before the layout is computed from the context.
    CopyLogHourBudget(context);
    return ComputeFieldLayout(context);
}

// The second half: parser settings, category changes (a load only) and the
// copy of the multi-field dataset definitions.
int ReadParserAndMultiDataSets(ProfileContext* context, bool loading, CfgNode** multi) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    ScopedTreeLock lock(root);
    CfgNode* database = DatabaseNodeOf(context);
    if (!database) return RC_INVALID_SETTING;
    ReadParserSettings(context, root);
    if (loading) {
        ApplyCategoryChanges(context, root);
    } else {
        // Category changes are left out without a load, so these fields get fixed values instead
        // of what the context held before.
        context->mimeTypeCount = 0;
        context->validCategoryFilter = 1;
        context->validWebApplicationFilter = 1;
    }
    return CopyMultiDataSetDefinitions(context, database, multi);
}

}  // namespace

namespace dbmgr {

// Fills a context with its definitions, both for a load and for
// Profile_GetDBInfo_WithoutLoadingDB; profile->context must exist. The settings-tree lock is taken
// once for each half of the settings and is not held while the datasets are built.
int OpenDefinitions(Profile* profile, bool loading) {
    ProfileContext* context = profile->context;
    context->CopyProfileIdentity();
    if (!IsDirectory(profile->rootDirectory)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find directory '%s:%s'",
                profile->label.Get().c_str(), profile->rootDirectory.c_str());
        return RC_NOT_FOUND;
    }
    // An interrupted optimisation is finished or rolled back before any
    // file of the database is read.
    if (loading &&
        RecoverDatabaseOptimization(
            profile->label.Get().c_str(), profile->handle.c_str(),
            {profile->rootDirectory, profile->mainPath, profile->videoPath}) != RC_SUCCESS)
        return RC_FILE_FORMAT;
    int result = context->CreateLocks();
    if (result == RC_SUCCESS) result = ReadDefinitions(context, loading);
    if (result != RC_SUCCESS) return result;
    // SumDatabaseDiskUsage also counts databases that are still loading, so the figure of an
    // earlier load is cleared before the datasets are built.
    if (loading) profile->dbDiskDataSets.store(0);
    result = BuildSingleFieldDataSets(context, loading);
    if (result != RC_SUCCESS) return result;
    LookUpNamedFields(context);
    // Holds a copy, which can be used after the tree lock is gone. It is deleted here when reading
    // fails; otherwise it is handed to BuildMultiFieldDataSets and not touched again.
    CfgNode* multi = nullptr;
    result = ReadParserAndMultiDataSets(context, loading, &multi);
    if (result != RC_SUCCESS) {
        delete multi;
        return result;
    }
    return BuildMultiFieldDataSets(context, multi, loading);
}

}  // namespace dbmgr

// The full open of a load. A failing step returns at once and leaves the context as it is, so
// Profile_CloseProfileContext has to cope with a half-built one.
int Profile_OpenProfileContext(Profile* profile) {
    ProfileContext* context = profile->context;
    int result = OpenDefinitions(profile, true);
    if (result != RC_SUCCESS) return result;
    EstimateDataSetMemory(context);
    // What a kill left beyond the last resume point goes before the hours
    // are discovered, so the repair rebuilds them from what remains.
    ApplyResumePoint(context);
    result = InitializeLogHoursFromDisk(context, false);
    if (result == RC_SUCCESS && context->databaseType == DBT_V9_2)
        result = InitializeLogHoursFromDisk(context, true);
    if (result != RC_SUCCESS) return result;
    ValidateLogSourceStatsFromDisk(context);
    LoadLogSourceStatsFromDisk(context);
    // Measuring walks the directory, so it is done here only if no figure is known.
    // PhasedDatabaseSlowCheck refreshes it later.
    if (profile->dbDisk.load() == 0)
        profile->dbDisk.store(GetDirectorySize(profile->mainPath.c_str(), nullptr));
    result = AppendFinalStep(context);
    // Comes last, so an open that failed on the way does not start a resume point.
    if (result == RC_SUCCESS) StartResumePoint(context);
    return result;
}

// Empties a context without deleting it; a null context is a success. An error while closing the
// tables or syncing is kept as the result, but the rest is still released.
int Profile_CloseProfileContext(Profile* profile, bool keepDataSets) {
    ProfileContext* context = profile->context;
    if (!context) return RC_SUCCESS;
    int result = RC_SUCCESS;
    // Without these two locks the open did not get far enough to have log tables to close.
    if (context->ltcProfileModify && context->ltcProfileAccess)
        result = CloseAllLogTables(context, true);
    // The closed tables' files are on disk; the ids they hold go there too
    // before the close counts as clean.
    if (result == RC_SUCCESS) result = SyncDataSets(context);
    // Runs after a failure as well, but is then told that the close was not clean.
    EndResumePoint(context, result == RC_SUCCESS);
    for (std::vector<DataSet*>* list : {&context->singleDataSets, &context->multiDataSets}) {
        // With keepDataSets the objects stay alive and only the pointers are dropped, so the
        // caller must hold its own pointers before calling.
        if (!keepDataSets)
            for (DataSet* dataSet : *list) FreeDataSet(dataSet);
        std::vector<DataSet*>().swap(*list);
    }
    // Swapping with an empty vector also frees the storage, which clear() would keep.
    std::vector<LogFieldRow>().swap(context->logFields);
    std::vector<DatabaseFieldRow>().swap(context->fields);
    std::vector<int64_t>().swap(context->mainHours);
    std::vector<int64_t>().swap(context->videoHours);
    // The locks go last, since closing the tables depends on them. The null left behind makes a
    // second close skip the tables.
    for (Mutex** lock : {&context->workList, &context->reduceDatabase, &context->ltcProfileAccess,
                         &context->ltcProfileModify, &context->logReadersDat}) {
        delete *lock;
        *lock = nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Marking for deletion
// ---------------------------------------------------------------------------

namespace {

// Removes databases.<handle> from the settings at the end of a deletion.
void RemoveDefinition(Profile* profile) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    const char* handle = profile->handle.c_str();
    CfgNode* node = FindDatabaseNode(handle);
    if (!node) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find node for database '%s'", handle);
        return;
    }
    // The parent has to be fetched before the node is deleted, because the commit that makes the
    // removal lasting is done on the parent.
    CfgNode* databases = node->GetParent();
    delete node;
    if (!databases->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit deleted node for database '%s'", handle);
}

// Unlike WriteEnabled, this returns its failures: a deletion must not begin unless the settings
// record it.
int WriteDeleteState(Profile* profile) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    ScopedTreeLock lock(root);
    const char* handle = profile->handle.c_str();
    CfgNode* node = FindDatabaseNode(handle);
    if (!node) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find node for database '%s'", handle);
        return RC_INVALID_SETTING;
    }
    if (!node->SetChildValue(kDatabaseStateKey, "delete")) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to modify node for database '%s'", handle);
        return RC_INVALID_SETTING;
    }
    if (!node->CommitNode()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for database '%s'", handle);
        return RC_INVALID_SETTING;
    }
    return RC_SUCCESS;
}

}  // namespace

// Deletes in two calls. The first marks the database, queues its unload and returns RC_DISABLED,
// meaning it is not gone yet; the call made in phase DTP_DELETE removes the definition and returns
// RC_SUCCESS. Calls in between also get RC_DISABLED.
int Profile_Fini(Profile* profile) {
    if (profile->configState != PCS_DELETE) {
        // Saved before anything is unloaded, so the mark is still there if the process ends
        // halfway.
        int result = WriteDeleteState(profile);
        if (result != RC_SUCCESS) return result;
        profile->configState = PCS_DELETE;
    }
    if (profile->taskPhase == DTP_DELETE) {
        RemoveDefinition(profile);
        return RC_SUCCESS;
    }
    const uint32_t state = profile->runState;
    // The database is already in the hands of its task, and queueing it a second time would
    // disturb the entry it has.
    if (state == PRS_LOADING || state == PRS_UNLOADING || state == PRS_DELETING) return RC_DISABLED;
    // An unloaded database takes this path too, so its deletion runs through the same phases as
    // that of a loaded one.
    profile->runState = PRS_UNLOADING;
    QueueProfile_nolock(profile, DTP_BEGIN_UNLOAD);
    TouchDatabasesVersion(profile);
    return RC_DISABLED;
}
