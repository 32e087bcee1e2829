// The log entry processor's tasks: class set-up, binding, the phase function
// with its states, sleeping and waking, suspending and holding.
#include "ingest/mg_log_entry_processor.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_shutdown.h"
#include "ingest/mg_lep_internal.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"

namespace lep {

Processor g_processor;

namespace {

// A task that sleeps is due at this time until it is woken.
constexpr int64_t kSleepUntilWoken = INT64_MAX;

void ShutdownCallback(void*, bool) { WakeLogEntryProcessors(); }

bool ShuttingDownWithNothingLeft() {
    return TaskEngine_IsShuttingDown() && g_processor.queued.load() == 0 && NoDatabaseLoaded();
}

}  // namespace

PhaseResult GoToSleep(ProcessorSlot& slot, VMTTask* task) {
    slot.awakeAgain.store(1);
    g_processor.active.fetch_sub(1);
    const bool freshWork = g_processor.freshWork.exchange(0) != 0;
    MgxCritSec_Enter(slot.event.lock);
    if (slot.event.wakePending || freshWork) {
        slot.event.wakePending = 0;
        slot.event.sleeping = 0;
        MgxCritSec_Leave(slot.event.lock);
        return PR_YIELD;
    }
    slot.event.sleeping = 1;
    task->dueTime.store(kSleepUntilWoken);
    MgxCritSec_Leave(slot.event.lock);
    return PR_TIMED_WAIT;
}

namespace {

// Wakes `slot`'s task when it sleeps; true when it did.
bool WakeIfSleeping(ProcessorSlot& slot) {
    MgxCritSec_Enter(slot.event.lock);
    const bool sleeping = slot.event.task && slot.event.sleeping;
    if (sleeping) {
        slot.event.sleeping = 0;
        slot.event.wakePending = 0;
        TaskEngine_WakeNow(slot.event.task);
    }
    MgxCritSec_Leave(slot.event.lock);
    return sleeping;
}

// ---------------------------------------------------------------------------
// Flushes
// ---------------------------------------------------------------------------

// Flush bit of a resume point: everything is saved and the point written.
constexpr uint32_t kFlushResumePoint = 4;
// Seconds of log time past an hour's end after which its tables are saved
// ahead of the flush: lines of several appliances interleave around an
// hour's turn, and a table saved too soon would only be saved again.
constexpr int64_t kLeftHourMargin = 600;

// What a marker batch asks to flush now: the marker values seen that name
// something new in the database, when the database has no other batch
// queued or in progress and, for datasets, no log source uses it, or, for
// hour tables, no file source is in a run. A resume point a source waits
// for flushes both, whatever else holds (mg_log_resume_point.h).
uint32_t DueFlush(ProfileContext* db, uint32_t markers) {
    const uint32_t wanted = markers & db->newDataFlags.load();
    const bool alone =
        std::atomic_ref<uint32_t>(db->workQueued).load() == 0 && db->workInProgress.load() == 1;
    if (!alone) return 0;
    if (ResumePointDue(db)) return LEM_ALL | kFlushResumePoint;
    uint32_t due = 0;
    const bool sourcesUse = db->directorySourceUses.load() != 0 ||
                            db->ftpSourceUses.load() != 0 ||
                            db->pushSourceUses.load() != 0;
    if ((wanted & LEM_DATASETS) && !sourcesUse) due |= LEM_DATASETS;
    if ((wanted & LEM_HOUR_TABLES) && db->readingSources.load() == 0) due |= LEM_HOUR_TABLES;
    return due;
}

// The flush itself, while every task holds the database. The datasets are
// always written before the hour tables, whose records and counters refer
// to their ids.
void Flush(ProfileContext* db, uint32_t due) {
    if (due == 0) return;
    FlushDataSets(db);
    db->newDataFlags.fetch_and(~uint32_t(LEM_DATASETS));
    if (!(due & LEM_HOUR_TABLES)) return;
    const int result = FlushLogTable(db);
    db->newDataFlags.fetch_and(~uint32_t(LEM_HOUR_TABLES));
    if ((due & kFlushResumePoint) && result == RC_SUCCESS) WriteResumePoint(db);
}

// True when every bound task holds the database.
bool EveryTaskHolds(const ProfileContext* db) {
    for (ProcessorSlot& slot : g_processor.slots) {
        MgxCritSec_Enter(slot.event.lock);
        const bool bound = slot.event.task != nullptr;
        MgxCritSec_Leave(slot.event.lock);
        if (bound && db->taskHolds[slot.index].load() == 0) return false;
    }
    return true;
}

void HoldForFlush(ProcessorSlot& slot, ProfileContext* db) {
    db->taskHolds[slot.index].fetch_add(1);
    db->readHold.fetch_add(1);
    g_processor.heldDatabases.fetch_add(1);
    g_processor.suspendRequests.fetch_add(1);
    WakeAllTasks();
}

void ReleaseFlushHold(ProfileContext* db) {
    g_processor.suspendRequests.fetch_sub(1);
    g_processor.heldDatabases.fetch_sub(1);
    if (db->readHold.fetch_sub(1) == 1) WakeGateWaiters();
    LowerTaskHolds(db);
    WakeAllTasks();
}

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------

// Saves the hour tables the log has left behind by kLeftHourMargin: one
// task, after the batch that moved the newest entry time past an hour's
// end and the margin. The tables' last batches are done by then, so they
// are seldom still referenced, and the disk takes their files while the
// log is still read. Then those beyond the minimum count of open tables
// are closed: a log read in bulk would otherwise keep every hour it passed
// in memory.
void SaveHoursLeftBehind(ProfileContext* db) {
    const int64_t newest = db->newestEntryTime.load(std::memory_order_relaxed);
    const int64_t through = (newest - kLeftHourMargin) / kSecondsPerHour - 1;
    int64_t saved = db->leftHoursSaved.load(std::memory_order_relaxed);
    if (through <= saved || !db->leftHoursSaved.compare_exchange_strong(saved, through)) return;
    if (SaveLeftHourTables(db, through) == RC_SUCCESS) CloseLeftHourTables(db, through);
}

// After the final step of a batch: a marker batch is kept (with the final
// step's lock) in LPS_FLUSH_WAIT, holding the database when a flush is due;
// any other batch is released.
void FinishBatch(ProcessorSlot& slot, WORK_NODE* node, uint32_t markers) {
    ProfileContext* db = node->database;
    if (markers != 0) {
        slot.heldBatch = node;
        slot.markerBits = markers;
        slot.flushHold = DueFlush(db, markers) != 0;
        if (slot.flushHold) HoldForFlush(slot, db);
        slot.state.store(LPS_FLUSH_WAIT);
        return;
    }
    ++slot.nodeCounter;
    if (slot.nodeCounter % kSpinUpInterval == 0) {
        const uint32_t active = g_processor.active.load();
        if (active < g_processor.bound.load() &&
            g_processor.queued.load() > uint64_t(active) * kBatchesPerAwakeTask)
            WakeFirstSleepingTask();
    }
    db->newDataFlags.fetch_or(LEM_ALL);
    ReleaseWorkNode(node);
    SaveHoursLeftBehind(db);
}

// State 2: up to kBatchesPerRun batch steps. Returns the phase result, or -1
// when the state changed and the phase goes on with the new state.
int Run(ProcessorSlot& slot, VMTTask* task) {
    for (uint32_t n = 0; n < kBatchesPerRun; ++n) {
        if (g_processor.suspendRequests.load() > 0) {
            if (g_processor.heldDatabases.load() > 0) TakeHolds(slot.index);
            if (g_processor.suspenderPlace.load() != 0) {
                g_processor.suspended.fetch_add(1);
                slot.state.store(LPS_SUSPENDED);
                // The party that asked waits for every task to get here.
                DatabaseManager::WakeWaitingTasks();
                return -1;
            }
        }
        // This look at the queues sees every batch queued before the flag
        // is cleared; those queued after set it again.
        if (g_processor.freshWork.load() != 0) g_processor.freshWork.store(0);
        WORK_NODE* node = DequeueWorkNode(slot.index);
        if (!node) {
            // Nothing this task may take: the batches queued wait for steps
            // other tasks run. It sleeps rather than looking again, which
            // would keep a worker from every other task (a database's
            // unload among them); the task that gives a step back wakes a
            // sleeper when batches wait for that step (OfferStep).
            if (ShuttingDownWithNothingLeft()) {
                slot.state.store(LPS_FINISHING);
                return -1;
            }
            slot.nodeCounter = 0;
            return GoToSleep(slot, task);
        }
        if (node->step == 0 && node->table.hour != 0 && !ObtainHourTable(node)) {
            ReleaseWorkNode(node);
            continue;
        }
        // The batch goes on through its next steps on this task while they
        // are free and its turn, with its entries still in this processor's
        // cache; each step counts towards the run.
        uint32_t markers = RunProcessingStep(node);
        while (n + 1 < kBatchesPerRun && !node->database->steps[node->step].finalStep &&
               ContinueWithNextStep(node, slot.index)) {
            ++n;
            markers = RunProcessingStep(node);
        }
        if (!node->database->steps[node->step].finalStep) {
            AddPhaseNode(node);
            continue;
        }
        FinishBatch(slot, node, markers);
        if (slot.state.load() == LPS_FLUSH_WAIT) return PR_YIELD;
    }
    return PR_YIELD;
}

// Waits in state 3 until the task that raises the last hold wakes it
// (TakeHolds), or kFlushWaitSeconds at most. It stays counted as active:
// the flush it waits for ends with every task woken.
PhaseResult SleepUntilEveryTaskHolds(ProcessorSlot& slot, VMTTask* task) {
    MgxCritSec_Enter(slot.event.lock);
    if (slot.event.wakePending) {
        slot.event.wakePending = 0;
        MgxCritSec_Leave(slot.event.lock);
        return PR_YIELD;
    }
    slot.event.sleeping = 1;
    task->dueTime.store(GlobalContext::GetMasterClock() + kFlushWaitSeconds);
    MgxCritSec_Leave(slot.event.lock);
    return PR_TIMED_WAIT;
}

// State 3: the kept marker batch. A due flush waits until every task holds
// the database, then runs; either way the batch is released.
PhaseResult FlushWait(ProcessorSlot& slot, VMTTask* task) {
    WORK_NODE* node = slot.heldBatch;
    ProfileContext* db = node->database;
    // This look serves every wake that came before it (its own hold's
    // among them), and a wait that timed out no longer sleeps.
    MgxCritSec_Enter(slot.event.lock);
    slot.event.sleeping = 0;
    slot.event.wakePending = 0;
    MgxCritSec_Leave(slot.event.lock);
    if (db->readHold.load() > 0) {
        TakeHolds(slot.index);
        if (!EveryTaskHolds(db)) return SleepUntilEveryTaskHolds(slot, task);
    }
    if (slot.flushHold) {
        Flush(db, DueFlush(db, slot.markerBits));
        ReleaseFlushHold(db);
    }
    slot.heldBatch = nullptr;
    slot.markerBits = 0;
    slot.flushHold = 0;
    ReleaseWorkNode(node);
    slot.state.store(LPS_RUNNING);
    return PR_YIELD;
}

PhaseResult Finish(ProcessorSlot& slot, VMTTask* task) {
    JOURNAL(JL_DEB, JS_INFO, JC_LEP, "##### Log Entry Processor (%u) is finished #####",
            slot.index);
    MgxCritSec_Enter(slot.event.lock);
    VMTTask* bound = slot.event.task;
    const bool mine = bound == task && bound->kind == TK_LOG_ENTRY_PROCESSOR &&
                      bound->data == &slot &&
                      (bound->state.load() == TS_RUNNING || MasterThread::IsStartingUp());
    if (mine) {
        slot.event.task = nullptr;
        slot.kind = 0;
    }
    MgxCritSec_Leave(slot.event.lock);
    if (!bound) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP, "'LogEntryProcessor' (%u) cannot cleanup NULL 'VMTTask'",
                slot.index);
        return PR_DONE;
    }
    if (!mine) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "'LogEntryProcessor' (%u) cannot cleanup 'VMTTask' that does not belong to it or "
                "is in an invalid state",
                slot.index);
        return PR_DONE;
    }
    if (!slot.awakeAgain.load()) g_processor.active.fetch_sub(1);
    g_processor.bound.fetch_sub(1);
    return PR_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Waking
// ---------------------------------------------------------------------------

bool WakeFirstSleepingTask() {
    // A task waiting to flush sleeps too, but would take no new work.
    for (ProcessorSlot& slot : g_processor.slots)
        if (slot.state.load() != LPS_FLUSH_WAIT && WakeIfSleeping(slot)) return true;
    return false;
}

void WakeAllTasks() {
    for (ProcessorSlot& slot : g_processor.slots)
        if (slot.event.lock) VMTEvent::Wake(&slot.event);
}

void WakeFlushWaiters() {
    for (ProcessorSlot& slot : g_processor.slots)
        if (slot.event.lock && slot.state.load() == LPS_FLUSH_WAIT) VMTEvent::Wake(&slot.event);
}

}  // namespace lep

using lep::g_processor;
using lep::ProcessorSlot;

void WakeLogEntryProcessors() { lep::WakeAllTasks(); }

// ---------------------------------------------------------------------------
// Class set-up and binding
// ---------------------------------------------------------------------------

namespace {

void ResetProcessor() {
    for (uint32_t i = 0; i < kMaxLogEntryProcessors; ++i) {
        ProcessorSlot& slot = g_processor.slots[i];
        slot.kind = 0;
        slot.state.store(LPS_STARTING);
        slot.index = i;
        slot.nodeCounter = 0;
        slot.event.task = nullptr;
        slot.event.wakePending = 0;
        slot.event.sleeping = 0;
        slot.awakeAgain.store(0);
        slot.heldBatch = nullptr;
        slot.markerBits = 0;
        slot.flushHold = 0;
        g_processor.lastDatabase[i].store(nullptr);
    }
    g_processor.taskCount = 0;
    g_processor.threshold = 0;
    for (std::atomic<uint32_t>* count :
         {&g_processor.bound, &g_processor.active, &g_processor.suspendRequests,
          &g_processor.heldDatabases, &g_processor.suspenderPlace, &g_processor.suspended,
          &g_processor.queued, &g_processor.freshWork})
        count->store(0);
    g_processor.queuedBytes.store(0);
    g_processor.bytesLimit = kQueuedBytesLimit;
}

}  // namespace

bool LogEntryProcessor::ClassInit() {
    if (g_processor.classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_LEP, "'sm_bClassInitDone' is already true");
        return true;
    }
    ResetProcessor();
    for (ProcessorSlot& slot : g_processor.slots) {
        if (VMTEvent::Init(&slot.event)) continue;
        for (ProcessorSlot& made : g_processor.slots)
            if (made.event.lock) VMTEvent::Fini(&made.event);
        return false;
    }
    ShutdownController::sm_cblShutdown.Add(&lep::ShutdownCallback, nullptr, false);
    SetLogTableOpenObserver(&NoteLogTableOpened);
    ProfileContext::SetStepReleaseObserver(&lep::OfferStep);
    int configured = 0;
    if (TaskSettings* settings = TaskEngine_Settings()) {
        std::string value;
        settings->LockTree();
        if (settings->FindValue(kSettingLogEntryProcessorTaskCount, &value))
            configured = atoi(value.c_str());
        settings->UnlockTree();
    }
    g_processor.taskCount = TaskCountRule(configured, GlobalContext::GetProcessorCount());
    g_processor.threshold = g_processor.taskCount * kQueueThresholdPerTask;
    g_processor.classInitDone = true;
    return true;
}

uint32_t LogEntryProcessor::TaskCountRule(int configured, unsigned processors) {
    uint32_t count = configured != 0 ? uint32_t(configured) : processors;
    if (count == 0) count = 1;
    return count > kMaxLogEntryProcessors ? kMaxLogEntryProcessors : count;
}

uint32_t LogEntryProcessor::TaskCount() { return g_processor.taskCount; }

void LogEntryProcessor::ClassFini() {
    if (!g_processor.classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_LEP, "'sm_bClassInitDone' is already false");
        return;
    }
    ShutdownController::sm_cblShutdown.Remove(&lep::ShutdownCallback, nullptr);
    SetLogTableOpenObserver(nullptr);
    ProfileContext::SetStepReleaseObserver(nullptr);
    for (ProcessorSlot& slot : g_processor.slots)
        if (slot.event.lock) VMTEvent::Fini(&slot.event);
    ResetProcessor();
    g_processor.classInitDone = false;
}

bool LogEntryProcessor::AssociateTask(uint32_t index, VMTTask* task) {
    if (index >= kMaxLogEntryProcessors || !g_processor.classInitDone) return false;
    ProcessorSlot& slot = g_processor.slots[index];
    MgxCritSec_Enter(slot.event.lock);
    if (slot.event.task != nullptr) {
        MgxCritSec_Leave(slot.event.lock);
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP, "'LogEntryProcessor' (%u) cannot setup non-NULL 'VMTTask'",
                index);
        return false;
    }
    slot.kind = TK_LOG_ENTRY_PROCESSOR;
    slot.state.store(LPS_STARTING);
    slot.nodeCounter = 0;
    slot.awakeAgain.store(1);
    slot.event.wakePending = 0;
    slot.event.sleeping = 0;
    task->claim.store(0);
    task->wakeEarly = 0;
    task->kind = TK_LOG_ENTRY_PROCESSOR;
    task->socket = MGX_INVALID_SOCKET;
    task->dueTime.store(GlobalContext::GetMasterClock());
    task->counter = 0;
    task->phaseName = "PhasedLogEntryProcessor";
    task->phase = &LogEntryProcessor::PhasedLogEntryProcessor;
    task->data = &slot;
    slot.event.task = task;
    MgxCritSec_Leave(slot.event.lock);
    g_processor.bound.fetch_add(1);
    return true;
}

bool LogEntryProcessor::DisassociateTask(uint32_t index) {
    if (index >= kMaxLogEntryProcessors || !g_processor.classInitDone) return true;
    ProcessorSlot& slot = g_processor.slots[index];
    MgxCritSec_Enter(slot.event.lock);
    VMTTask* task = slot.event.task;
    if (task == nullptr) {
        MgxCritSec_Leave(slot.event.lock);
        return true;
    }
    // A freed slot belongs to nobody; one still bound may only be let go
    // while the master thread never got going.
    const bool freed = task->state.load() == TS_FREE;
    const bool mine = task->kind == TK_LOG_ENTRY_PROCESSOR && task->phase != nullptr &&
                      task->data == &slot;
    if (!freed && !(MasterThread::IsStartingUp() && mine)) {
        MgxCritSec_Leave(slot.event.lock);
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "'LogEntryProcessor' (%u) cannot cleanup 'VMTTask' that does not belong to it or "
                "is in an invalid state",
                index);
        return false;
    }
    slot.event.task = nullptr;
    slot.kind = 0;
    MgxCritSec_Leave(slot.event.lock);
    if (!slot.awakeAgain.load()) g_processor.active.fetch_sub(1);
    g_processor.bound.fetch_sub(1);
    return true;
}

void LogEntryProcessor::Wake(uint32_t index) {
    if (index < kMaxLogEntryProcessors && g_processor.slots[index].event.lock != nullptr)
        VMTEvent::Wake(&g_processor.slots[index].event);
}

// ---------------------------------------------------------------------------
// The phase function
// ---------------------------------------------------------------------------

PhaseResult LogEntryProcessor::PhasedLogEntryProcessor(VMTTask* task) {
    ProcessorSlot& slot = *static_cast<ProcessorSlot*>(task->data);
    if (slot.awakeAgain.exchange(0)) {
        g_processor.active.fetch_add(1);
        MgxCritSec_Enter(slot.event.lock);
        slot.event.sleeping = 0;
        MgxCritSec_Leave(slot.event.lock);
    }
    for (;;) {
        switch (slot.state.load()) {
            case LPS_STARTING:
                JOURNAL(JL_DEB, JS_INFO, JC_LEP, "##### Log Entry Processor (%u) is starting #####",
                        slot.index);
                slot.state.store(LPS_RUNNING);
                break;
            case LPS_SUSPENDED:
                if (lep::ShuttingDownWithNothingLeft()) {
                    g_processor.suspended.fetch_sub(1);
                    slot.state.store(LPS_FINISHING);
                    break;
                }
                if (g_processor.suspendRequests.load() > 0) lep::TakeHolds(slot.index);
                if (g_processor.suspenderPlace.load() != 0) return lep::GoToSleep(slot, task);
                g_processor.suspended.fetch_sub(1);
                slot.state.store(LPS_RUNNING);
                break;
            case LPS_RUNNING: {
                const int result = lep::Run(slot, task);
                if (result >= 0) return PhaseResult(result);
                break;
            }
            case LPS_FLUSH_WAIT:
                return lep::FlushWait(slot, task);
            case LPS_FINISHING:
                return lep::Finish(slot, task);
            default:
                slot.state.store(LPS_FINISHING);
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------

uint32_t LogEntryProcessor::QueuedWorkNodes() { return g_processor.queued.load(); }
uint32_t LogEntryProcessor::QueueThreshold() { return g_processor.threshold; }
uint32_t LogEntryProcessor::BoundTasks() { return g_processor.bound.load(); }
uint32_t LogEntryProcessor::ActiveTasks() { return g_processor.active.load(); }
uint32_t LogEntryProcessor::SuspendedTasks() { return g_processor.suspended.load(); }
uint32_t LogEntryProcessor::SleepingTasks() {
    uint32_t sleeping = 0;
    for (ProcessorSlot& slot : g_processor.slots) {
        if (!slot.event.lock) continue;
        MgxCritSec_Enter(slot.event.lock);
        if (slot.event.task && slot.event.sleeping) ++sleeping;
        MgxCritSec_Leave(slot.event.lock);
    }
    return sleeping;
}
int32_t LogEntryProcessor::SlotState(uint32_t index) {
    return index < kMaxLogEntryProcessors ? g_processor.slots[index].state.load() : -1;
}

// ---------------------------------------------------------------------------
// Suspending and holding
// ---------------------------------------------------------------------------

bool LogEntryProcessor::TakeSuspenderPlace() {
    uint32_t free = 0;
    return g_processor.suspenderPlace.compare_exchange_strong(free, 1);
}

void LogEntryProcessor::RaiseSuspendRequest() {
    g_processor.suspendRequests.fetch_add(1);
    lep::WakeAllTasks();
}

bool LogEntryProcessor::AllSuspended() {
    return g_processor.suspended.load() >= g_processor.bound.load();
}

void LogEntryProcessor::ClearCurrentDatabase(const ProfileContext* context) {
    for (auto& last : g_processor.lastDatabase) {
        ProfileContext* expected = const_cast<ProfileContext*>(context);
        last.compare_exchange_strong(expected, nullptr);
    }
}

void LogEntryProcessor::HoldDatabase(ProfileContext* context) {
    // Per-task holds before the read hold (see lep::TakeHolds).
    for (auto& hold : context->taskHolds) hold.fetch_add(1);
    context->readHold.fetch_add(1);
    g_processor.heldDatabases.fetch_add(1);
    g_processor.suspendRequests.fetch_add(1);
}

void LogEntryProcessor::ResumeAfterSuspend() {
    g_processor.suspendRequests.fetch_sub(1);
    g_processor.suspenderPlace.store(0);
    lep::WakeAllTasks();
}

void LogEntryProcessor::ReleaseDatabaseHold(ProfileContext* context) {
    g_processor.heldDatabases.fetch_sub(1);
    g_processor.suspendRequests.fetch_sub(1);
    // The read hold before the per-task holds (see lep::TakeHolds).
    if (context->readHold.fetch_sub(1) == 1) lep::WakeGateWaiters();
    lep::LowerTaskHolds(context);
    lep::WakeAllTasks();
}
