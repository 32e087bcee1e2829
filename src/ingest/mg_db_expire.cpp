// The database expiry job and its entry points (DatabaseManager::
// ExpireDatabase, DatabaseManager::PurgeLogLineBasedOnDate, Profile_Expire).
#include "ingest/mg_db_expire.h"

#include <ctime>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_shutdown.h"
#include "core/mg_thread.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_logdb_expire.h"
#include "logdb/mg_logdb_figures.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace {

// The cast holds because AssociateTask stores the job in the slot's data; Shutdown nulls data
// after freeing the job, so no phase may run on the slot after that.
ExpireDatabaseJob* JobOf(VMTTask* task) { return static_cast<ExpireDatabaseJob*>(task->data); }

// Reads through job->context, so Initiate fills that field before it calls InstanceSetup, whose
// error messages use this label.
std::string LabelOf(const ExpireDatabaseJob* job) {
    return job->context->Label();
}

// The server's shutdown callback of a running job.
void OnServerShutdown(void* job, bool /*flag*/) {
    // Only the atomic flag is touched here, since the other fields belong to the job's task. The
    // stop takes effect when a phase is next entered, so a run of the expiry already under way is
    // not cut short by it.
    static_cast<ExpireDatabaseJob*>(job)->shutdown.store(1);
}

// Leaves task->phase alone, so the same phase is entered again once the time has come: with the
// master clock at 1000 and a wait of 1, the task is due at 1001.
PhaseResult WaitSeconds(VMTTask* task, int64_t seconds) {
    task->dueTime.store(GlobalContext::GetMasterClock() + seconds);
    return PR_TIMED_WAIT;
}

// Only switches the phase. A caller that has suspended the processors or holds the database must
// undo that first, because Shutdown does neither; the expiry context and the server callback are
// left to InstanceCleanup.
PhaseResult EnterShutdown(VMTTask* task, ExpireDatabaseJob* job) {
    job->phase = EJP_SHUTDOWN;
    task->phaseName = "ExpireDatabaseJob::Shutdown";
    task->phase = &ExpireDatabaseJob::Shutdown;
    return PR_RUN_AGAIN;
}

// Instance set-up: the shutdown callback and the expiry context.
bool InstanceSetup(ExpireDatabaseJob* job, int64_t expireBefore) {
    if (job->setUp) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR, "'ExpireDatabaseJob' (%s) is already setup",
                LabelOf(job).c_str());
    }
    if (!ShutdownController::sm_cblShutdown.Add(&OnServerShutdown, job, false)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) failed creating shutdown callback", LabelOf(job).c_str());
        return false;
    }
    job->expireBefore = expireBefore;
    const int result =
        ExpireDatabaseContext::Create(&job->expiry, job->context, expireBefore,
                                      kExpireUnlimitedOperations, kExpireRunMilliseconds);
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) failed to acquire context (%d)", LabelOf(job).c_str(),
                result);
        // Initiate frees the job after a failed set-up, so a callback left registered here would
        // later write to freed memory.
        ShutdownController::sm_cblShutdown.Remove(&OnServerShutdown, job);
        return false;
    }
    // Set last, so that InstanceCleanup undoes only a set-up that went all the way; the failing
    // paths above undo their own part.
    job->setUp = 1;
    return true;
}

void InstanceCleanup(ExpireDatabaseJob* job) {
    if (!job->setUp) {
        JOURNAL(JL_NOR, JS_WARN, JC_EXPIR, "'ExpireDatabaseJob' (%s) is already cleaned-up",
                LabelOf(job).c_str());
        return;
    }
    // Null after ExpireProcessing has destroyed a finished expiry; still present when a shutdown
    // ended the job early or its task could not be created.
    if (job->expiry) ExpireDatabaseContext::Destroy(&job->expiry);
    job->expireBefore = 0;
    // Has to precede FreeJob, because the registered callback carries the raw job pointer.
    ShutdownController::sm_cblShutdown.Remove(&OnServerShutdown, job);
    job->setUp = 0;
}

// Deletes the event along with the job, so a path that leaves the event with the caller must null
// job->event beforehand, as the failures in Initiate do.
void FreeJob(ExpireDatabaseJob* job) {
    CfgNode::DeleteNode(&job->event);
    delete job;
}

// The callback's status for the job's last result.
int CompletionStatus(int32_t result) {
    if (result == RC_SUCCESS) return ECS_DONE;
    // Also the result an interrupted expiry keeps: a job stopped between two runs still carries
    // RC_MORE_WORK from the last one, and its callback hears ECS_UNFINISHED.
    if (result == RC_MORE_WORK) return ECS_UNFINISHED;
    return ECS_FAILED;
}

// The last run has given its result: the figures from the hours that
// remain, and the hold lifted. (A table that failed to close asked for the
// database's unload; the database task acts on that.)
void FinishExpiry(ExpireDatabaseJob* job) {
    // Runs before the release, while the database's log sources are still paused. ExpireProcessing
    // comes here after a failed run as well as a successful one, so the hold is lifted either way.
    DredgeDBRequestsFromDisk(job->context);
    LogEntryProcessor::ReleaseDatabaseHold(job->context);
}

}  // namespace

// Neither Initiate nor the phases check that the hooks are registered, so this belongs before the
// first job is started.
void ExpireDatabase_RegisterStorageHooks() {
    ExpireDatabaseHooks hooks;
    hooks.expireLogSourceStats = &ExpireLogSourceStatsFromDisk;
    hooks.loadLogSourceStats = &LoadLogSourceStatsFromDisk;
    hooks.refreshResources = &Ingest_WakeAlertProcessor;
    SetExpireDatabaseHooks(hooks);
}

// ---------------------------------------------------------------------------
// Starting and binding
// ---------------------------------------------------------------------------

bool ExpireDatabaseJob::Initiate(ProfileContext* context, int64_t expireBefore, CfgNode* event,
                                 ExpireCompletionCallback callback) {
    const std::string labelCopy = context->Label();
    const char* label = labelCopy.c_str();
    // Held until the function returns. Two callers therefore cannot both find expireJob null, and
    // a new task that reaches Shutdown at once has to wait there before it can clear the pointer.
    ScopedMutexLock reduce(context->reduceDatabase);
    if (context->expireJob) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "Cannot initiate new expire database task for database '%s' because one is "
                "still in progress",
                label);
        return false;
    }
    // Zero is refused along with negative times; the smallest time accepted is 1.
    if (expireBefore <= 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "Cannot initiate new expire database task for database '%s' because expiration "
                "time (%d) is invalid",
                label, int(expireBefore));
        return false;
    }
    auto* job = new (std::nothrow) ExpireDatabaseJob;
    if (!job) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "Cannot initiate new expire database task for database '%s' because memory "
                "could not be allocated",
                label);
        return false;
    }
    job->event = event;
    job->callback = callback;
    job->context = context;
    if (!InstanceSetup(job, expireBefore)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "Cannot initiate new expire database task for database '%s' because "
                "InstanceSetup failed",
                label);
        // The failed InstanceSetup left setUp at 0 and withdrew its own callback, so this call
        // only journals its warning and returns.
        InstanceCleanup(job);
        job->event = nullptr;  // the caller keeps it
        FreeJob(job);
        return false;
    }
    // Must come before the task is created, because AssociateTask finds the job through this
    // pointer and returns false when it is null.
    context->expireJob = job;
    if (MasterThread::CreateExpireDatabaseJobTask(context)) {
        JOURNAL(JL_DEB, JS_INFO, JC_EXPIR, "'MasterThread::CreateExpireDatabaseJobTask' success (%s)",
                label);
        return true;
    }
    // Called while expireJob is still set: DisassociateTask reaches the job through it, and with a
    // null pointer would return true without letting go of anything.
    MasterThread::DeleteExpireDatabaseJobTask(context);
    context->expireJob = nullptr;
    JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR, "'MasterThread::CreateExpireDatabaseJobTask' failure (%s)",
            label);
    // Here the set-up did succeed, so this destroys the expiry context and removes the server
    // callback before the job is freed.
    InstanceCleanup(job);
    job->event = nullptr;
    FreeJob(job);
    return false;
}

bool ExpireDatabaseJob::AssociateTask(ProfileContext* context, VMTTask* task) {
    ExpireDatabaseJob* job = context->expireJob;
    if (!job) return false;
    if (job->m_pTask != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) cannot setup non-NULL 'm_pTask' (VMTTask)",
                LabelOf(job).c_str());
        return false;
    }
    job->taskKind = TK_EXPIRE_DATABASE;
    job->phase = EJP_STARTUP;
    task->claim.store(0);
    task->wakeEarly = 0;
    task->kind = TK_EXPIRE_DATABASE;
    task->socket = MGX_INVALID_SOCKET;
    // Due at the current clock, so the first phase need not wait.
    task->dueTime.store(GlobalContext::GetMasterClock());
    task->counter = 0;
    // Besides feeding JobOf, this is the proof of ownership that DisassociateTask and Shutdown
    // compare with the job.
    task->data = job;
    task->phaseName = "ExpireDatabaseJob::Startup";
    task->phase = &ExpireDatabaseJob::Startup;
    job->m_pTask = task;
    return true;
}

bool ExpireDatabaseJob::DisassociateTask(ProfileContext* context) {
    ExpireDatabaseJob* job = context->expireJob;
    if (!job || !job->m_pTask) return true;
    VMTTask* task = job->m_pTask;
    // A freed slot belongs to nobody any more; a slot still bound to the job
    // may only be let go while the master thread never got going.
    const bool freed = task->state.load() == TS_FREE;
    const bool bound =
        task->kind == TK_EXPIRE_DATABASE && task->phase != nullptr && task->data == job;
    // A free slot passes at any time, a bound one only during start-up. A job that is running
    // normally gets false here and drops its own m_pTask in Shutdown.
    if (!freed && !(MasterThread::IsStartingUp() && bound)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) cannot cleanup 'm_pTask' (VMTTask) that does not "
                "belong to it or is in an invalid state",
                LabelOf(job).c_str());
        return false;
    }
    // Clears the job's side only; the slot's fields stay as they are.
    job->m_pTask = nullptr;
    job->taskKind = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Phases
// ---------------------------------------------------------------------------

PhaseResult ExpireDatabaseJob::Startup(VMTTask* task) {
    ExpireDatabaseJob* job = JobOf(task);
    // Nothing is held yet, so there is nothing to undo before the switch.
    if (job->shutdown.load()) return EnterShutdown(task, job);
    JOURNAL(JL_DEB, JS_INFO, JC_EXPIR, "##### Starting ExpireDatabaseJob (%s) #####",
            LabelOf(job).c_str());
    job->phase = EJP_SUSPEND_STARTING;
    task->phaseName = "ExpireDatabaseJob::SuspendStarting";
    task->phase = &ExpireDatabaseJob::SuspendStarting;
    return PR_RUN_AGAIN;
}

PhaseResult ExpireDatabaseJob::SuspendStarting(VMTTask* task) {
    ExpireDatabaseJob* job = JobOf(task);
    if (job->shutdown.load()) return EnterShutdown(task, job);
    // One party at a time: other expiry jobs and the database task's unload.
    if (!LogEntryProcessor::TakeSuspenderPlace()) return WaitSeconds(task, kExpireSuspendWaitSeconds);
    // Raised only by the party that got the place. From here on each way out of the suspension,
    // finished or shut down, has to go through ResumeAfterSuspend.
    LogEntryProcessor::RaiseSuspendRequest();
    job->phase = EJP_SUSPEND_FINISHING;
    task->phaseName = "ExpireDatabaseJob::SuspendFinishing";
    task->phase = &ExpireDatabaseJob::SuspendFinishing;
    return PR_YIELD;
}

PhaseResult ExpireDatabaseJob::SuspendFinishing(VMTTask* task) {
    ExpireDatabaseJob* job = JobOf(task);
    if (job->shutdown.load()) {
        // The request is already raised, so leaving without this would keep the processors
        // suspended for a job that has ended.
        LogEntryProcessor::ResumeAfterSuspend();
        return EnterShutdown(task, job);
    }
    // The request stays raised during the wait, so processors that have already stopped remain so
    // until the rest follow.
    if (!LogEntryProcessor::AllSuspended()) return WaitSeconds(task, kExpireSuspendWaitSeconds);
    // The hold must be in place before the processors resume; in the reverse order one of them
    // could go back to work on this database while its hours are being deleted.
    LogEntryProcessor::HoldDatabase(job->context);
    LogEntryProcessor::ResumeAfterSuspend();
    JOURNAL(JL_NOR, JS_INFO, JC_EXPIR, "Expiring database '%s'", LabelOf(job).c_str());
    job->phase = EJP_EXPIRE_PROCESSING;
    task->phaseName = "ExpireDatabaseJob::ExpireProcessing";
    task->phase = &ExpireDatabaseJob::ExpireProcessing;
    return PR_YIELD;
}

PhaseResult ExpireDatabaseJob::ExpireProcessing(VMTTask* task) {
    ExpireDatabaseJob* job = JobOf(task);
    if (job->shutdown.load()) {
        // The hold was taken in SuspendFinishing and Shutdown does not lift it, so without this
        // the database's log sources would stay paused.
        LogEntryProcessor::ReleaseDatabaseHold(job->context);
        return EnterShutdown(task, job);
    }
    const std::string labelCopy = LabelOf(job);
    const char* label = labelCopy.c_str();
    // Tested before Run, while the state still shows that the delay has just ended; this makes the
    // message appear on entry to the second pass.
    if (job->expiry->state == ES_BETWEEN_PASSES)
        JOURNAL(JL_NOR, JS_INFO, JC_EXPIR, "Expiring database '%s' (second pass)", label);
    // Kept in the job because Shutdown, a later phase, turns it into the callback's status.
    job->result = ExpireDatabaseContext::Run(job->expiry);
    if (job->result == RC_MORE_WORK) {
        // More work within a pass only yields. Once the first pass is over, the state is
        // ES_BETWEEN_PASSES and the timed wait below applies instead.
        if (job->expiry->state != ES_BETWEEN_PASSES) return PR_YIELD;
        JOURNAL(JL_NOR, JS_INFO, JC_EXPIR,
                "Expiring database '%s' (delay a few seconds before second pass)", label);
        return WaitSeconds(task, kExpireSecondPassDelaySeconds);
    }
    // Read now because the context that holds the count is destroyed on the next line. Leftover
    // directories cause a warning only: the result stays RC_SUCCESS and the callback is told
    // ECS_DONE.
    const int unfinished = job->expiry->unfinishedBatches;
    ExpireDatabaseContext::Destroy(&job->expiry);
    if (job->result != RC_SUCCESS)
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR, "Failed to expire database '%s' (%d)", label,
                job->result);
    else if (unfinished > 0)
        JOURNAL(JL_ALW, JS_WARN, JC_EXPIR,
                "Expired database '%s' (one or more day directories [%d] were not completely "
                "removed)",
                label, unfinished);
    else
        JOURNAL(JL_NOR, JS_INFO, JC_EXPIR, "Expired database '%s'", label);
    FinishExpiry(job);
    return EnterShutdown(task, job);
}

PhaseResult ExpireDatabaseJob::Shutdown(VMTTask* task) {
    ExpireDatabaseJob* job = JobOf(task);
    // Copied out because the lock and the clearing of expireJob below go by the context, not the
    // job.
    ProfileContext* context = job->context;
    JOURNAL(JL_DEB, JS_INFO, JC_EXPIR, "##### Finished ExpireDatabaseJob (%s) #####",
            LabelOf(job).c_str());
    // A mismatch in the binding is journalled but does not stop the phase: clean-up, callback and
    // freeing follow in each case.
    if (!job->m_pTask) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) cannot cleanup NULL 'm_pTask' (VMTTask)",
                LabelOf(job).c_str());
    } else if (task->state.load() != TS_RUNNING || task->kind != TK_EXPIRE_DATABASE ||
               task->phase == nullptr || task->data != job) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) cannot cleanup 'm_pTask' (VMTTask) that does not "
                "belong to it or is in an invalid state",
                LabelOf(job).c_str());
    } else {
        job->m_pTask = nullptr;
        job->taskKind = 0;
    }
    // Comes before the callback and the freeing, so by then the server can no longer reach the job
    // through OnServerShutdown.
    InstanceCleanup(job);
    // Passes the address of the event so the callback can take the node and null it; FreeJob
    // deletes what is left. The call is made without reduceDatabase, but expireJob is still set,
    // so a new expiry of this database started from inside the callback would be refused.
    if (job->callback) job->callback(&job->event, CompletionStatus(job->result));
    {
        // Last: once the pointer is clear the database task may close the
        // context, and the job no longer reads it.
        ScopedMutexLock reduce(context->reduceDatabase);
        context->expireJob = nullptr;
    }
    // Safe to do outside the lock, since with expireJob cleared neither Initiate nor
    // DisassociateTask can find the job any more.
    FreeJob(job);
    task->data = nullptr;
    return PR_DONE;
}

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

int Profile_Expire(Profile* profile, int64_t expireBefore, CfgNode* event,
                   ExpireCompletionCallback callback) {
    const std::string labelCopy = profile->label.Get();
    const char* label = labelCopy.c_str();
    const char* handle = profile->handle.c_str();
    // The three tests go from configuration to loading to run state, and each has its own warning
    // although all return RC_WRONG_STATE; the journal tells them apart.
    if (profile->configState != PCS_ENABLE) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Cannot expire database that is not enabled -- state:%d (%s:%s)",
                int(profile->configState), label, handle);
        return RC_WRONG_STATE;
    }
    if (profile->taskPhase.load() != DTP_DONE) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Cannot expire database that is not finished loading -- phase:%d (%s:%s)",
                int(profile->taskPhase.load()), label, handle);
        return RC_WRONG_STATE;
    }
    // The context is tested too because Initiate dereferences it at once.
    if (profile->runState != PRS_LOADED || !profile->context) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Cannot expire database that is not loaded -- status:%d (%s:%s)",
                int(profile->runState), label, handle);
        return RC_WRONG_STATE;
    }
    // RC_SUCCESS means that the job was started, not that anything has been removed. The reasons
    // for a refusal, such as a job in progress or a bad time, all become RC_FAILURE and differ
    // only in the journal.
    return ExpireDatabaseJob::Initiate(profile->context, expireBefore, event, callback)
               ? RC_SUCCESS
               : RC_FAILURE;
}

int DatabaseManager::ExpireDatabase(const char* handle, int64_t expireBefore, CfgNode* event,
                                    ExpireCompletionCallback callback) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    // Stays locked through Profile_Expire, so the profile found here is used under the same lock.
    // Initiate takes reduceDatabase inside it, which puts this lock first in the order.
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    // As with any result other than RC_SUCCESS, the caller still owns event.
    if (!profile) return RC_NOT_FOUND;
    return Profile_Expire(profile, expireBefore, event, callback);
}

int DatabaseManager::PurgeLogLineBasedOnDate(const char* handle, int64_t expireBefore) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    {
        DatabaseManagerLock lock;
        // A first look only, so that an unknown handle returns before the message about expiring
        // is journalled. The lock is dropped while the date is formatted.
        if (!FindProfile_nolock(handle)) return RC_NOT_FOUND;
    }
    // The classic 24-character local date and its newline.
    char when[64] = "";
    const time_t seconds = time_t(expireBefore);
    struct tm local {};
    // For 0 in a UTC zone this gives "Thu Jan  1 00:00:00 1970" and the newline, %e padding the
    // day to two places. If the conversion fails, the text stays empty and the expiry goes on.
    if (localtime_r(&seconds, &local)) strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &local);
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Expiring database older than %s", when);
    DatabaseManagerLock lock;
    // Looked up again because the lock was released in between and the profile may be gone.
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    // With no event and no callback, the outcome of the job shows only in the journal.
    return Profile_Expire(profile, expireBefore, nullptr, nullptr);
}
