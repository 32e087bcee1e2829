// Queue functions: components put work into free slots under the master
// mutex; the system tasks are bound through their components.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_task.h"
#include "core/mg_task_internal.h"

using task_internal::FindFreeSlot;

namespace {

// Fills the first free slot of the table with a cleared record and the
// given fields, state last. Master mutex held. Null when full.
VMTTask* FillSlot(int table, int32_t kind, const char* phaseName, PhaseFunction phase,
                  void* data, TaskState state) {
    // The search comes before any change, so a full table leaves slots and counts as they were.
    VMTTask* task = FindFreeSlot(table);
    if (task == nullptr) return nullptr;
    // Clearing also writes the state. That is allowed because the slot is free and the master
    // mutex keeps other queue functions from picking it.
    VMTTask_Clear(task);
    task->kind = kind;
    task->phase = phase;
    task->phaseName = phaseName;
    task->data = data;
    // A due time equal to the master clock means that a slot queued in a timed wait is already due
    // when the master thread next checks it.
    task->dueTime.store(GlobalContext::GetMasterClock(), std::memory_order_relaxed);
    // The slot is counted before its state is published. Once published, a worker may run the task
    // to its end and lower the count, which must already include it.
    TaskTable_Get(table).inUse->fetch_add(1, std::memory_order_acq_rel);
    // The release store pairs with the acquire load of readers, so whoever sees this state also
    // sees the fields written above.
    task->state.store(state, std::memory_order_release);
    return task;
}

bool Queue(int table, int32_t kind, const char* phaseName, PhaseFunction phase, void* data,
           TaskState state, bool signal) {
    if (TaskEngine_MasterMutex() == nullptr) return false;
    bool ok;
    {
        MasterMutexLock lock;
        ok = FillSlot(table, kind, phaseName, phase, data, state) != nullptr;
        // The master thread is woken even when the table was full. The call stays inside the lock
        // because SignalMaster may only be used by workers and holders of the master mutex.
        if (signal) task_internal::SignalMaster();
    }
    // A slot queued ready is work for a worker now: one that sleeps on the
    // worker event would otherwise find it only at the end of its bound, so
    // that the sort tasks a report splits off would not run side by side.
    if (ok && state == TS_READY) TaskEngine_WakeWorkers(1);
    return ok;
}

// Raises the high-water mark setting to the table's count in use. Runs
// after the master mutex was released; the two locks are never held together.
void RaiseHighWaterMark(const char* path, int table) {
    TaskSettings* settings = TaskEngine_Settings();
    if (settings == nullptr) return;
    settings->LockTree();
    std::string value;
    // FindValue does not create a missing node, so without the setting no mark is kept.
    if (settings->FindValue(path, &value)) {
        // Text that is not a number reads as 0. With "12" stored, 15 slots in use write "15",
        // while 9 leave the setting alone. Comparing and writing under one tree lock keeps two
        // callers from replacing a higher mark with a lower one.
        long stored = strtol(value.c_str(), nullptr, 10);
        int32_t inUse = TaskTable_Get(table).inUse->load(std::memory_order_acquire);
        if (stored < inUse) {
            char text[16];
            snprintf(text, sizeof text, "%d", inUse);
            settings->SetValue(path, text);
        }
    }
    settings->UnlockTree();
}

}  // namespace

// The task starts in a timed wait that is already due, and the signal wakes the master thread
// instead of leaving the slot to its next timer pass.
bool CreateHighPriorityTask(const char* phaseName, PhaseFunction phase, void* data) {
    return Queue(TT_HIGH_PRIORITY, TK_HIGH_PRIORITY, phaseName, phase, data, TS_TIMED_WAIT, true);
}

// Without a signal the task waits for the master thread's timer pass, which comes once a second.
bool CreateMediumPriorityTask(const char* phaseName, PhaseFunction phase, void* data) {
    return Queue(TT_MPW, TK_MEDIUM_PRIORITY, phaseName, phase, data, TS_TIMED_WAIT, false);
}

bool CreateLowPriorityTask(const char* phaseName, PhaseFunction phase, void* data) {
    return Queue(TT_LOW_PRIORITY, TK_LOW_PRIORITY, phaseName, phase, data, TS_TIMED_WAIT, false);
}

// The slot is ready from the start, so a worker can claim it without the master thread taking
// part.
bool CreateReportOutputTask(const char* phaseName, PhaseFunction phase, void* data) {
    return Queue(TT_REPORT_OUTPUT, TK_REPORT_OUTPUT, phaseName, phase, data, TS_READY, false);
}

bool CreateReportSortTask(const char* phaseName, PhaseFunction phase, void* data) {
    return Queue(TT_REPORT_SORT, TK_REPORT_SORT, phaseName, phase, data, TS_READY, false);
}

bool CreateReportQueryTask(const char* phaseName, PhaseFunction phase, void* data) {
    return Queue(TT_REPORT_FILTER, TK_REPORT_FILTER, phaseName, phase, data, TS_READY, false);
}

bool CreateReportInitTask(const char* phaseName, PhaseFunction phase, void* data) {
    bool ok = Queue(TT_UI_REPORT, TK_UI_REPORT, phaseName, phase, data, TS_TIMED_WAIT, false);
    // The mark is brought up to date even when the task was refused. With all 400 slots busy it
    // can therefore reach 400. The result returned is that of the queueing alone.
    RaiseHighWaterMark(kUIMaxReportsPath, TT_UI_REPORT);
    return ok;
}

bool CreateScheduledReportInitTask(const char* phaseName, PhaseFunction phase, void* data) {
    bool ok = Queue(TT_SCHEDULED_REPORT, TK_SCHEDULED_REPORT, phaseName, phase, data,
                    TS_TIMED_WAIT, false);
    RaiseHighWaterMark(kScheduledMaxReportsPath, TT_SCHEDULED_REPORT);
    return ok;
}

static bool CreateMPWHandler(VMTTask** out, const char* phaseName, PhaseFunction phase) {
    // The caller's pointer is nulled first, so the early return below also leaves it null.
    if (out != nullptr) *out = nullptr;
    if (TaskEngine_MasterMutex() == nullptr) return false;
    MasterMutexLock lock;
    VMTTask* task = FillSlot(TT_MPW, TK_MEDIUM_PRIORITY, phaseName, phase, nullptr, TS_TIMED_WAIT);
    // The pointer names a slot in a static table. Once the task has ended, the same slot may hold
    // another task.
    if (out != nullptr) *out = task;
    task_internal::SignalMaster();
    return task != nullptr;
}

bool CreateDatabaseHandlerTask(VMTTask** task) {
    return CreateMPWHandler(task, "PhasedDatabaseHandler",
                            TaskEngine_IngestHooks().phasedDatabaseHandler);
}

bool CreateCloudDownloadTask(VMTTask** task) {
    return CreateMPWHandler(task, "PhasedCloudDownloadHandler",
                            TaskEngine_IngestHooks().phasedCloudDownloadHandler);
}

bool CreateLogSourceTask(LogSourceTaskLink* reader) {
    if (TaskEngine_MasterMutex() == nullptr) return false;
    MasterMutexLock lock;
    if (reader == nullptr) return false;
    std::atomic<int32_t>& shared = TaskTable_SharedLogSourceCount();
    VMTTask* task = nullptr;
    if (reader->kind == TK_DIRECTORY_SOURCE || reader->kind == TK_FTP_SOURCE) {
        int table = reader->kind == TK_FTP_SOURCE ? TT_FTP_SOURCE : TT_DIRECTORY_SOURCE;
        // A new source needs room for one more: at 499 it is admitted and makes 500, at 500 it is
        // refused. Check and increment share one hold of the mutex, so two callers cannot both
        // take the last place.
        if (shared.load(std::memory_order_acquire) >= kLogSourceSharedLimit) return false;
        task = FindFreeSlot(table);
        if (task == nullptr) return false;
        VMTTask_Clear(task);
        TaskTable_Get(table).inUse->fetch_add(1, std::memory_order_acq_rel);
        task->socket = MGX_INVALID_SOCKET;
        task->peerAddress[0] = '\0';
        shared.fetch_add(1, std::memory_order_acq_rel);
    } else if (reader->kind == TK_MG_LINK) {
        // The connection was counted when it was accepted; its handshake
        // phase is running on this slot and converts it in place.
        task = reader->task;
        if (task == nullptr || !TaskTable_Contains(TT_MG_LINK, task)) return false;
        // This connection is already in the shared count, hence the different comparison: a count
        // of 500 includes it and passes, 501 is refused.
        if (shared.load(std::memory_order_acquire) > kLogSourceSharedLimit) return false;
        // The socket changes owner here. Clearing the slot's copy leaves the reader as the one
        // holder.
        reader->socket = task->socket;
        task->socket = MGX_INVALID_SOCKET;
    } else {
        return false;
    }
    task->kind = reader->kind;
    task->data = reader;
    task->dueTime.store(GlobalContext::GetMasterClock(), std::memory_order_relaxed);
    task->phaseName = "PhasedLogSource";
    task->phase = TaskEngine_IngestHooks().phasedLogSource;
    // The link back is set before a new slot is published, so the reader already knows its slot
    // when the phase first runs.
    reader->task = task;
    // An MG link slot is still running its handshake phase, and its worker sets the state from
    // that phase's result. Writing a timed wait here could let a second worker claim the slot
    // meanwhile.
    if (reader->kind != TK_MG_LINK) task->state.store(TS_TIMED_WAIT, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// System tasks
// ---------------------------------------------------------------------------

namespace {

// Unlike FillSlot, this sets only kind, due time, count and state. The bind call must supply the
// phase and whatever data it needs before it returns true, because the slot is published right
// after.
template <typename Bind>
bool CreateSystemTask(int table, int32_t kind, const char* component, Bind bind) {
    if (TaskEngine_MasterMutex() == nullptr) return false;
    {
        MasterMutexLock lock;
        VMTTask* task = FindFreeSlot(table);
        // When bind refuses, the slot is still free and uncounted, so nothing has to be undone
        // here.
        if (task != nullptr && bind(task)) {
            task->kind = kind;
            TaskTable_Get(table).inUse->fetch_add(1, std::memory_order_acq_rel);
            task->dueTime.store(GlobalContext::GetMasterClock(), std::memory_order_relaxed);
            task->state.store(TS_TIMED_WAIT, std::memory_order_release);
            return true;
        }
    }
    // Reached with the mutex released, both for a full table and for a refused bind, so the text
    // does not tell the two apart.
    JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "'%s' could NOT locate available 'VMTTask'", component);
    return false;
}

// Neither the slot nor the in-use count is touched here; the component's unbind does the work. It
// runs without the lock when the master mutex does not exist, so a component can still be detached
// then.
template <typename Unbind>
bool DeleteSystemTask(Unbind unbind) {
    if (TaskEngine_MasterMutex() == nullptr) return unbind();
    MasterMutexLock lock;
    return unbind();
}

}  // namespace

bool MasterThread::CreateAlertEventProcessorTask() {
    auto associate = TaskEngine_ServiceHooks().alertAssociate;
    // An unregistered hook makes bind return false, so creation fails and is journalled. Capturing
    // by reference works because bind is called before CreateSystemTask returns.
    return CreateSystemTask(TT_HIGH_PRIORITY, TK_ALERT_PROCESSOR, "AlertEventProcessor",
                            [&](VMTTask* t) { return associate != nullptr && associate(t); });
}

bool MasterThread::CreateLogEntryProcessorTask(uint32_t processorIndex) {
    auto associate = TaskEngine_IngestHooks().logEntryProcessorAssociate;
    return CreateSystemTask(TT_LOG_ENTRY, TK_LOG_ENTRY_PROCESSOR, "LogEntryProcessor",
                            [&](VMTTask* t) {
                                return associate != nullptr && associate(processorIndex, t);
                            });
}

bool MasterThread::CreateSchedulerTask() {
    auto associate = TaskEngine_ServiceHooks().schedulerAssociate;
    return CreateSystemTask(TT_MPW, TK_SCHEDULER, "Scheduler",
                            [&](VMTTask* t) { return associate != nullptr && associate(t); });
}

bool MasterThread::CreateExpireDatabaseJobTask(void* profileContext) {
    auto associate = TaskEngine_IngestHooks().expireJobAssociate;
    return CreateSystemTask(TT_LOW_PRIORITY, TK_EXPIRE_DATABASE, "ExpireDatabaseJob",
                            [&](VMTTask* t) {
                                return associate != nullptr && associate(profileContext, t);
                            });
}

bool MasterThread::DeleteAlertEventProcessorTask() {
    auto unbind = TaskEngine_ServiceHooks().alertDisassociate;
    // A missing hook counts as success, the reverse of creation: without it there is nothing to
    // detach.
    return DeleteSystemTask([&] { return unbind == nullptr || unbind(); });
}

bool MasterThread::DeleteLogEntryProcessorTask(uint32_t processorIndex) {
    auto unbind = TaskEngine_IngestHooks().logEntryProcessorDisassociate;
    return DeleteSystemTask([&] { return unbind == nullptr || unbind(processorIndex); });
}

bool MasterThread::DeleteSchedulerTask() {
    auto unbind = TaskEngine_ServiceHooks().schedulerDisassociate;
    return DeleteSystemTask([&] { return unbind == nullptr || unbind(); });
}

bool MasterThread::DeleteExpireDatabaseJobTask(void* profileContext) {
    auto unbind = TaskEngine_IngestHooks().expireJobDisassociate;
    // The context is handed to the hook unchanged, as in creation, so both must be given the same
    // one to concern the same job.
    return DeleteSystemTask([&] { return unbind == nullptr || unbind(profileContext); });
}
