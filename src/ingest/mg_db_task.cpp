// Database manager: the database task (PhasedDatabaseHandler), which loads,
// unloads and deletes the databases of its work queue, one phase at a time.
#include <cinttypes>
#include <climits>

#include "core/mg_file.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_task_wait_list.h"
#include "core/mg_thread.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_logday.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace {

// A phase that goes straight on with the Profile's next phase.
constexpr int kNextPhase = -1;
// A phase that waits for a change (Wait): the task stays listed.
constexpr int kWaitForChange = -2;

// Database tasks that may wait, for WakeWaitingTasks. A task is listed for
// the whole of a run, before its phases look at anything, and stays listed
// while it waits: a change that comes after a look ends the wait that look
// leads to. A task is unlisted when a run ends in anything but such a
// wait, so a listed slot is always still that task's. Lives as long as the
// process: processors and sources may wake waiters until its end.
TaskWaitList& Waiters() {
    static TaskWaitList* waiters = new TaskWaitList;
    return *waiters;
}

// The phase waits: it runs again a second later, at the same phase, or
// sooner when what it waits for changes (WakeWaitingTasks).
int Wait(VMTTask* task) {
    task->dueTime.store(GlobalContext::GetMasterClock() + kDatabaseTaskWaitSeconds);
    return kWaitForChange;
}

// Phase 10, manager lock held: the task is done with the Profile.
int Finish_nolock(VMTTask* task, Profile* profile) {
    profile->taskPhase = DTP_DONE;
    if (profile->pendingWork > 0) --profile->pendingWork;
    task->data = nullptr;
    return PR_YIELD;
}

Profile* TakeWork_nolock() {
    ManagerState& s = State();
    Profile* profile = s.workHead;
    if (!profile) return nullptr;
    s.workHead = profile->nextWork;
    if (!s.workHead) s.workTail = nullptr;
    profile->nextWork = nullptr;
    return profile;
}

// No queued work: the main task sleeps until work is queued or the log
// storage asks for an unload; helpers, and every task once all databases
// are being unloaded, end.
PhaseResult NoWork_nolock(VMTTask* task) {
    ManagerState& s = State();
    const bool main = task == s.mainTask.load();
    if (s.unloadingAll.load() || !main) {
        if (main) s.mainTask.store(nullptr);
        --s.taskCount;
        return PR_DONE;
    }
    task->dueTime.store(INT64_MAX);
    // A request noted after this task looked for requests: its wake-up may
    // have come before the line above.
    if (s.unloadRequested.load()) task->dueTime.store(GlobalContext::GetMasterClock());
    return PR_TIMED_WAIT;
}

// ---------------------------------------------------------------------------
// Phases
// ---------------------------------------------------------------------------

int Open(VMTTask* task, Profile* profile) {
    ManagerState& s = State();
    Ingest_WakeAlertProcessor();
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Loading database '%s'", profile->label.Get().c_str());
    const int result = Profile_OpenProfileContext(profile);
    DatabaseManagerLock lock;
    EndStartupLoading_nolock();
    if (profile->runState == PRS_LOADING) {
        profile->reason = uint32_t(result);
        if (result == RC_SUCCESS) {
            profile->runState = PRS_LOADED;
            JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Loaded database '%s:%s'",
                    profile->label.Get().c_str(), profile->handle.c_str());
            // Nothing else uses the context before it joins the loaded list.
            ProfileContext* context = profile->context;
            JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                    "Database '%s:%s' holds %" PRId64
                    " requests in %zu main and %zu video hours, "
                    "%" PRId64 " bytes of datasets in memory, %" PRId64
                    " bytes of datasets and %" PRId64 " bytes in all on disk",
                    profile->label.Get().c_str(), profile->handle.c_str(),
                    profile->dbRequests.load(), context->mainHours.size(),
                    context->videoHours.size(), profile->dbMemory.load(),
                    profile->dbDiskDataSets.load(), profile->dbDisk.load());
            TouchDatabasesVersion(profile);
            DatabaseManager::AddToLoadedList(profile);
            bool touched = false;
            for (LogReader* reader = s.logSources; reader; reader = reader->next) {
                if (reader->database != profile) continue;
                if (reader->configState != 0)
                    LogReader::Load(reader, false);
                else
                    touched = true;
            }
            if (touched) TouchLogSourcesVersion();
            return Finish_nolock(task, profile);
        }
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Error %d loading database '%s:%s'", result,
                profile->label.Get().c_str(), profile->handle.c_str());
        if (result == RC_FILE_FORMAT) profile->configState = PCS_CORRUPT;
        profile->runState = PRS_UNLOADING;
        TouchDatabasesVersion(profile);
    }
    profile->taskPhase = DTP_BEGIN_UNLOAD;
    return kNextPhase;
}

uint32_t SourceUses(const ProfileContext* context) {
    return context->directorySourceUses.load() + context->ftpSourceUses.load() +
           context->pushSourceUses.load();
}

int BeginUnload(Profile* profile) {
    ProfileContext* context = profile->context;
    if (!context) {
        profile->taskPhase = DTP_CLOSE;
        return kNextPhase;
    }
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Unloading database '%s'", profile->label.Get().c_str());
    {
        DatabaseManagerLock lock;
        if (SourceUses(context) > 0) {
            // A database disabled by the user does not disable its sources.
            const int reason = profile->reason == RC_DISABLED ? 0 : int(profile->reason);
            bool touched = false;
            for (LogReader* reader = State().logSources; reader; reader = reader->next) {
                if (reader->database != profile) continue;
                if (reader->configState != 0)
                    LogReader::RequestUnload(reader, reason);
                else
                    touched = true;
            }
            if (touched) TouchLogSourcesVersion();
        }
    }
    Ingest_CancelDatabaseReports(context);
    if (context->reduceDatabase) {
        ScopedMutexLock reduce(context->reduceDatabase);
        if (context->expireJob) context->expireJob->shutdown.store(1);
    }
    profile->taskPhase = DTP_WAIT_SOURCES;
    return kNextPhase;
}

int WaitForSources(VMTTask* task, Profile* profile) {
    if (SourceUses(profile->context) > 0) return Wait(task);
    // What the last sources left in memory reaches the disk before the
    // database leaves the loaded list.
    if (profile->context->inLoadedList) LogEntryProcessor::QueueDatabaseFlush(profile->context);
    profile->taskPhase = DTP_WAIT_DRAIN;
    return kNextPhase;
}

int WaitForDrain(VMTTask* task, Profile* profile) {
    ProfileContext* context = profile->context;
    if (context->reduceDatabase) {
        ScopedMutexLock reduce(context->reduceDatabase);
        if (context->expireJob) return Wait(task);
    }
    if (context->inLoadedList) {
        uint32_t queued = 0;
        {
            ScopedMutexLock work(context->workList);
            queued = context->workQueued;
        }
        if (queued > 0 || context->workInProgress.load() > 0) return Wait(task);
        // One party at a time suspends the processors (the expiry jobs too).
        if (!LogEntryProcessor::TakeSuspenderPlace()) return Wait(task);
        LogEntryProcessor::RaiseSuspendRequest();
    }
    profile->taskPhase = DTP_LEAVE_LOADED;
    return kNextPhase;
}

int LeaveLoadedList(VMTTask* task, Profile* profile) {
    ProfileContext* context = profile->context;
    if (context->inLoadedList) {
        if (!LogEntryProcessor::AllSuspended()) return Wait(task);
        LogEntryProcessor::ClearCurrentDatabase(context);
        DatabaseManager::RemoveFromLoadedList(profile);
        LogEntryProcessor::ResumeAfterSuspend();
    }
    profile->taskPhase = DTP_WAIT_USERS;
    return kNextPhase;
}

int WaitForUsers(VMTTask* task, Profile* profile) {
    {
        DatabaseManagerLock lock;
        if (profile->webUses > 0 || profile->backgroundUses > 0 || profile->reportUses > 0)
            return Wait(task);
    }
    profile->taskPhase = DTP_CLOSE;
    return kNextPhase;
}

// The figures and, after a failure that calls for it, the state word, into
// databases.<handle>.
void WriteBack(Profile* profile) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    const std::string labelCopy = profile->label.Get();
    const char* label = labelCopy.c_str();
    const char* handle = profile->handle.c_str();
    ScopedTreeLock lock(root);
    CfgNode* node = FindDatabaseNode(handle);
    if (!node) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find node for database '%s:%s'", label, handle);
        return;
    }
    const struct {
        const char* key;
        int64_t value;
    } figures[] = {{"db_requests", profile->dbRequests.load()},
                   {"db_memory", profile->dbMemory.load()},
                   {"db_disk_datasets", profile->dbDiskDataSets.load()},
                   {"db_disk", profile->dbDisk.load()}};
    for (const auto& figure : figures)
        if (!node->SetChildValue(figure.key, figure.value))
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to modify %s node for database '%s:%s'",
                    figure.key, label, handle);
    const char* word = nullptr;
    if (profile->configState == PCS_ENABLE && profile->reason == RC_FILE_FORMAT) {
        profile->configState = PCS_CORRUPT;
        word = "corrupt";
    } else if (profile->configState == PCS_ENABLE &&
               (profile->reason == RC_INVALID_SETTING || profile->reason == RC_DISABLED)) {
        profile->configState = PCS_DISABLE;
        word = "disable";
    }
    if (word && !node->SetChildValue(kDatabaseStateKey, word))
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to modify state node for database '%s:%s'", label,
                handle);
    if (!node->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for database '%s:%s'", label,
                handle);
}

int Close(VMTTask* task, Profile* profile) {
    ManagerState& s = State();
    ProfileContext* context = profile->context;
    // The processors flush a database's datasets before it unloads; a
    // database whose open finished gets a last flush here all the same, so
    // that no stored record points at an id its ".set" file lacks.
    if (context && context->stepCount > 0 && context->steps[context->stepCount - 1].finalStep)
        FlushDataSets(context);
    Profile_CloseProfileContext(profile, false);
    DatabaseManagerLock lock;
    if (context) {
        profile->context = nullptr;
        delete context;
        s.contextCount.fetch_sub(1);
        WakeAllProcessors();
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Unloaded database '%s'", profile->label.Get().c_str());
    }
    // A write that failed while the tables closed gives the unload its reason.
    if (uint32_t reason = TakeDatabaseUnloadRequest(profile))
        if (profile->reason == RC_SUCCESS) profile->reason = reason;
    Ingest_ReleaseDatabaseReservation(&profile->reservation);
    Ingest_WakeAlertProcessor();
    if (s.unloadingAll.load() || profile->configState != PCS_DELETE) {
        profile->runState = PRS_UNLOADED;
        WriteBack(profile);
        TouchDatabasesVersion(profile);
        return Finish_nolock(task, profile);
    }
    profile->taskPhase = DTP_DELETE;
    return kNextPhase;
}

// Deletes the log source templates of the database.
void DeleteTemplates(const char* handle) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    CfgNode* templates = root->FindPath(kLogSourceTemplatesPath, false);
    if (!templates) return;
    bool deleted = false;
    for (int i = templates->GetChildCount() - 1; i >= 0; --i) {
        CfgNode* child = templates->GetChildByIndex(i);
        CfgNode* database = child->FindChild("database");
        if (!database || database->Value() != handle) continue;
        delete child;
        deleted = true;
    }
    if (deleted && !templates->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to commit deleted template nodes for database '%s'", handle);
}

// The first run of the deletion, manager lock held.
void StartDeletion_nolock(Profile* profile) {
    const char* handle = profile->handle.c_str();
    profile->runState = PRS_DELETING;
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Deleting database '%s'", profile->label.Get().c_str());
    TouchDatabasesVersion(profile);
    if (!Ingest_DeleteScheduledEventsFor(handle, nullptr, nullptr))
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed deleting scheduled events for database '%s'",
                handle);
    DeleteTemplates(handle);
    for (LogReader** link = &State().logSources; *link;) {
        LogReader* reader = *link;
        if (reader->database != profile) {
            link = &reader->next;
            continue;
        }
        LogReader::Fini(reader);
        *link = reader->next;
        if (profile->logSourceCount > 0) --profile->logSourceCount;
        delete reader;
    }
    int result = CreateDirectoryDeleteJob(&profile->deletionJob, profile->rootDirectory.c_str(),
                                          UINT32_MAX, kDeleteDatabaseMilliseconds, true, false);
    if (result != RC_SUCCESS) {
        profile->reason = uint32_t(result);
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to delete database '%s' (%d)", handle, result);
    }
}

int Delete(VMTTask* task, Profile* profile) {
    ManagerState& s = State();
    {
        DatabaseManagerLock lock;
        if (profile->runState != PRS_DELETING) StartDeletion_nolock(profile);
        // At shutdown the deletion stops where it is: the state word is still
        // "delete", so the next start deletes the database again.
        if (s.unloadingAll.load()) return Finish_nolock(task, profile);
    }
    const std::string labelCopy = profile->label.Get();
    const char* label = labelCopy.c_str();
    const char* handle = profile->handle.c_str();
    if (NodeStack* job = profile->deletionJob) {
        const int result = RunDirectoryDeleteJob(job);
        if (result == RC_MORE_WORK) return PR_YIELD;
        if (result != RC_SUCCESS) {
            {
                DatabaseManagerLock lock;
                profile->reason = uint32_t(result);
            }
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to delete database '%s:%s' (%d)", label,
                    handle, result);
        } else if (job->ErrorCount() > 0) {
            JOURNAL(JL_ALW, JS_WARN, JC_DBMGR,
                    "Deleted database '%s:%s' (one or more files/directories [%u] were not "
                    "completely removed)",
                    label, handle, unsigned(job->ErrorCount()));
        } else {
            JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Deleted database '%s:%s'", label, handle);
        }
    }
    DatabaseManagerLock lock;
    RemoveFromRegistry_nolock(profile);
    Profile_Fini(profile);
    delete profile;
    task->data = nullptr;
    return PR_YIELD;
}

int RunPhase(VMTTask* task, Profile* profile) {
    switch (profile->taskPhase) {
    case DTP_START:
        profile->taskPhase = DTP_OPEN;
        return kNextPhase;
    case DTP_OPEN:
        return Open(task, profile);
    case DTP_BEGIN_UNLOAD:
        return BeginUnload(profile);
    case DTP_WAIT_SOURCES:
        return WaitForSources(task, profile);
    case DTP_WAIT_DRAIN:
        return WaitForDrain(task, profile);
    case DTP_LEAVE_LOADED:
        return LeaveLoadedList(task, profile);
    case DTP_WAIT_USERS:
        return WaitForUsers(task, profile);
    case DTP_CLOSE:
        return Close(task, profile);
    case DTP_DELETE:
        return Delete(task, profile);
    default: {
        DatabaseManagerLock lock;
        return Finish_nolock(task, profile);
    }
    }
}

// One run of a database task: takes work when it has none, then runs the
// Profile's phases until one returns.
int RunHandler(VMTTask* task) {
    auto* profile = static_cast<Profile*>(task->data);
    if (!profile) {
        ManagerState& s = State();
        DatabaseManagerLock lock;
        // This task holds no lock of a context: the unload requests of the
        // log storage can be acted on.
        TakeUnloadRequests_nolock();
        profile = TakeWork_nolock();
        if (!profile) return NoWork_nolock(task);
        if (s.workHead && s.taskCount < kMaxDatabaseTasks) {
            VMTTask* helper = nullptr;
            if (CreateDatabaseHandlerTask(&helper)) ++s.taskCount;
        }
        task->data = profile;
    }
    for (;;) {
        const int result = RunPhase(task, profile);
        if (result != kNextPhase) return result;
    }
}

}  // namespace

void DatabaseManager::WakeWaitingTasks() {
    Waiters().WakeAll();
}

PhaseResult DatabaseManager::PhasedDatabaseHandler(VMTTask* task) {
    Waiters().List(task);
    const int result = RunHandler(task);
    if (result == kWaitForChange) return PR_TIMED_WAIT;
    Waiters().Unlist(task);
    return PhaseResult(result);
}
