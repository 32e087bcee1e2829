// Task slots and tables: the static tables with their counters, freeing and
// result application, the engine's access to context, settings and hooks,
// and VMTEvent.
#include <cstring>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_shutdown.h"
#include "core/mg_task.h"
#include "core/mg_task_internal.h"

namespace {

// Holds the task slots in fixed static arrays, one per table, and moves a slot on after each phase
// run. Workers reach slots through the table rows, run a phase and pass its result to
// TaskEngine_ApplyResult, which frees the slot, readies it or puts it in a wait;
// TaskEngine_MakeReady ends a timed wait from another thread. The slot's atomic state is the
// hand-over point between threads, so the order of stores around it matters.
VMTTask g_highPriority[kHighPrioritySlots];
VMTTask g_webRequest[kWebRequestSlots];
VMTTask g_reportOutput[kReportOutputSlots];
VMTTask g_reportSort[kReportSortSlots];
VMTTask g_reportFilter[kReportFilterSlots];
VMTTask g_uiReport[kUIReportSlots];
VMTTask g_scheduledReport[kScheduledReportSlots];
VMTTask g_mpw[kMPWSlots];
VMTTask g_logEntry[kLogEntrySlots];
VMTTask g_mgLink[kMGLinkSlots];
VMTTask g_ftpSource[kFTPSourceSlots];
VMTTask g_directorySource[kDirectorySourceSlots];
VMTTask g_lowPriority[kLowPrioritySlots];

// A worker ends its scan after seeing as many occupied slots as this count says, so a count that
// is too low hides ready tasks.
std::atomic<int32_t> g_inUse[kTaskTableCount];
std::atomic<int32_t> g_lastClaimed[kTaskTableCount];
std::atomic<int32_t> g_waitingWeb, g_waitingMGLink, g_waitingFTP;
std::atomic<int32_t> g_sharedLogSources;

// Free slots hold socket "none" (all bits set), which static zero does not.
struct SlotInitialiser {
    SlotInitialiser() {
        for (int t = 0; t < kTaskTableCount; ++t) {
            const TaskTableInfo& info = TaskTable_Get(t);
            for (int i = 0; i < info.size; ++i) VMTTask_Clear(&info.slots[i]);
        }
    }
};

// Rows are looked up by TT_ value, so their order has to follow those constants. Only the
// web-request, MG link and FTP source rows have a waiting counter, matching the kinds that
// WaitsOnSockets admits.
const TaskTableInfo kTables[kTaskTableCount] = {
    {"high-priority", g_highPriority, kHighPrioritySlots, &g_inUse[0], nullptr, &g_lastClaimed[0]},
    {"web-request", g_webRequest, kWebRequestSlots, &g_inUse[1], &g_waitingWeb, &g_lastClaimed[1]},
    {"report-output", g_reportOutput, kReportOutputSlots, &g_inUse[2], nullptr, &g_lastClaimed[2]},
    {"report-sort", g_reportSort, kReportSortSlots, &g_inUse[3], nullptr, &g_lastClaimed[3]},
    {"report-filter", g_reportFilter, kReportFilterSlots, &g_inUse[4], nullptr, &g_lastClaimed[4]},
    {"UI report", g_uiReport, kUIReportSlots, &g_inUse[5], nullptr, &g_lastClaimed[5]},
    {"scheduled-report", g_scheduledReport, kScheduledReportSlots, &g_inUse[6], nullptr,
     &g_lastClaimed[6]},
    {"MPW", g_mpw, kMPWSlots, &g_inUse[7], nullptr, &g_lastClaimed[7]},
    {"log-entry", g_logEntry, kLogEntrySlots, &g_inUse[8], nullptr, &g_lastClaimed[8]},
    {"MG link", g_mgLink, kMGLinkSlots, &g_inUse[9], &g_waitingMGLink, &g_lastClaimed[9]},
    {"FTP source", g_ftpSource, kFTPSourceSlots, &g_inUse[10], &g_waitingFTP, &g_lastClaimed[10]},
    {"directory source", g_directorySource, kDirectorySourceSlots, &g_inUse[11], nullptr,
     &g_lastClaimed[11]},
    {"low-priority", g_lowPriority, kLowPrioritySlots, &g_inUse[12], nullptr, &g_lastClaimed[12]},
};

// Defined after kTables and the slot arrays, because objects in one source file are initialised in
// order and the constructor uses both.
SlotInitialiser g_slotInitialiser;

std::atomic<bool (*)()> g_isShuttingDown{nullptr};
std::atomic<TaskSettings*> g_settings{nullptr};
TaskWebHooks g_webHooks;
TaskIngestHooks g_ingestHooks;
TaskServiceHooks g_serviceHooks;
bool g_taskClassInitDone = false;

}  // namespace

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

const TaskTableInfo& TaskTable_Get(int table) { return kTables[table]; }

// Kinds may share a table: the scheduler runs from the MPW slots. An unlisted kind gives -1, which
// must not be used as an index.
int TaskTable_ForKind(int32_t kind) {
    switch (kind) {
        case TK_HIGH_PRIORITY: case TK_ALERT_PROCESSOR: return TT_HIGH_PRIORITY;
        case TK_EXPIRE_DATABASE: case TK_LOW_PRIORITY: return TT_LOW_PRIORITY;
        case TK_WEB_REQUEST: return TT_WEB_REQUEST;
        case TK_REPORT_OUTPUT: return TT_REPORT_OUTPUT;
        case TK_REPORT_SORT: return TT_REPORT_SORT;
        case TK_REPORT_FILTER: return TT_REPORT_FILTER;
        case TK_UI_REPORT: return TT_UI_REPORT;
        case TK_SCHEDULED_REPORT: return TT_SCHEDULED_REPORT;
        case TK_MEDIUM_PRIORITY: case TK_SCHEDULER: return TT_MPW;
        case TK_LOG_ENTRY_PROCESSOR: return TT_LOG_ENTRY;
        case TK_MG_LINK: return TT_MG_LINK;
        case TK_FTP_SOURCE: return TT_FTP_SOURCE;
        case TK_DIRECTORY_SOURCE: return TT_DIRECTORY_SOURCE;
        default: return -1;
    }
}

std::atomic<int32_t>& TaskTable_SharedLogSourceCount() { return g_sharedLogSources; }

bool TaskTable_Contains(int table, const VMTTask* task) {
    const TaskTableInfo& info = kTables[table];
    return task >= info.slots && task < info.slots + info.size;
}

static void WriteFreeFields(VMTTask* task) {
    task->claim.store(0, std::memory_order_relaxed);
    task->phase = nullptr;
    task->wakeEarly = 0;
    task->wakeRequested.store(0, std::memory_order_relaxed);
    task->kind = TK_NONE;
    task->socket = MGX_INVALID_SOCKET;
    task->dueTime.store(0, std::memory_order_relaxed);
    task->counter = 0;
    task->data = nullptr;
    task->phaseName = nullptr;
    memset(task->peerAddress, 0, sizeof task->peerAddress);
}

// State goes last, with release: FindFreeSlot reads it with acquire, so whoever finds TS_FREE sees
// the emptied fields. Stored first, it would let the clearing overwrite a new owner's values.
void VMTTask_Free(VMTTask* task) {
    WriteFreeFields(task);
    task->state.store(TS_FREE, std::memory_order_release);
}

void VMTTask_Clear(VMTTask* task) {
    task->state.store(TS_FREE, std::memory_order_relaxed);
    WriteFreeFields(task);
}

// Finding a slot does not reserve it: the state stays TS_FREE until the caller changes it, so
// callers have to exclude one another. Null means the table is full.
VMTTask* task_internal::FindFreeSlot(int table) {
    const TaskTableInfo& info = kTables[table];
    for (int i = 0; i < info.size; ++i)
        if (info.slots[i].state.load(std::memory_order_acquire) == TS_FREE) return &info.slots[i];
    return nullptr;
}

static bool WaitsOnSockets(int32_t kind) {
    return kind == TK_WEB_REQUEST || kind == TK_MG_LINK || kind == TK_FTP_SOURCE;
}

// Expects a slot still in TS_RUNNING whose claim the worker has already dropped. That state alone
// keeps other workers off, so due times and counters are written before the state that lets others
// in.
void TaskEngine_ApplyResult(VMTTask* task, int result) {
    const int64_t clock = GlobalContext::GetMasterClock();
    switch (result) {
        case PR_DONE: {
            // The kind is read before the slot is freed, because freeing resets it to TK_NONE and
            // the table could no longer be told.
            int table = TaskTable_ForKind(task->kind);
            // A range test on the kind's number: the enumerators from TK_MG_LINK to
            // TK_DIRECTORY_SOURCE have to stay together, or the shared count drifts.
            if (task->kind >= TK_MG_LINK && task->kind <= TK_DIRECTORY_SOURCE)
                g_sharedLogSources.fetch_sub(1, std::memory_order_acq_rel);
            VMTTask_Free(task);
            // The slot is free before the count says so: whoever sees the
            // count below the limit finds a free slot. The master thread
            // leaves the web listeners alone while every web slot is busy;
            // the first one freed wakes it.
            if (table >= 0) {
                const int32_t before = kTables[table].inUse->fetch_sub(1, std::memory_order_acq_rel);
                if (table == TT_WEB_REQUEST && before == kWebRequestSlots) task_internal::SignalMaster();
            }
            if (task_internal::g_draining.load()) MgxEvent_Set(task_internal::g_endEvent);
            return;
        }
        case PR_RUN_AGAIN:
        case PR_YIELD:
            // The worker loop handles PR_RUN_AGAIN itself and scans on; PR_YIELD comes through
            // here and sends it back to the first group. No worker is woken, since that one is
            // awake and keeps scanning.
            task->state.store(TS_READY, std::memory_order_release);
            return;
        case PR_WAIT_READABLE:
        case PR_WAIT_WRITABLE: {
            int table = TaskTable_ForKind(task->kind);
            bool watched = WaitsOnSockets(task->kind) && task->socket != MGX_INVALID_SOCKET;
            if (!watched) {
                // Only web requests, MG link and FTP tasks are watched; any
                // other wait would never end, so it becomes a timed wait.
                JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                        "Task '%s' (kind %d) cannot wait on a socket; waiting until its deadline",
                        task->phaseName ? task->phaseName : "", task->kind);
                task->state.store(TS_TIMED_WAIT, std::memory_order_release);
                return;
            }
            // Counted before the state is published, so whoever sees the wait finds it in the
            // count. The pointer is not null, as each watched kind maps to a table with a waiting
            // counter.
            kTables[table].waiting->fetch_add(1, std::memory_order_acq_rel);
            task->state.store(result == PR_WAIT_READABLE ? TS_WAIT_READABLE : TS_WAIT_WRITABLE,
                              std::memory_order_release);
            task_internal::SignalMaster();
            return;
        }
        case PR_TIMED_WAIT:
            // Shortens the sleep of a wakeEarly task but never lengthens it. If kWakeEarlySeconds
            // were 5 and the clock 1000, a due time of 1060 would become 1005, while 1003 would
            // stay.
            if (task->wakeEarly && task->dueTime.load(std::memory_order_relaxed) >
                                       clock + kWakeEarlySeconds)
                task->dueTime.store(clock + kWakeEarlySeconds, std::memory_order_relaxed);
            // Sequentially consistent with TaskEngine_MakeReady: either its
            // move out of the wait sees the wait, or this look sees its request.
            task->state.store(TS_TIMED_WAIT);
            if (task->wakeRequested.exchange(0) != 0) {
                int32_t waiting = TS_TIMED_WAIT;
                if (task->state.compare_exchange_strong(waiting, TS_READY))
                    TaskEngine_WakeWorkers(1);
            }
            return;
        default:
            JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "Task '%s' returned unknown phase result %d",
                    task->phaseName ? task->phaseName : "", result);
            // The slot keeps its phase, so the same one is tried again: at clock 1000 the due time
            // becomes 1001.
            task->dueTime.store(clock + 1, std::memory_order_relaxed);
            task->state.store(TS_TIMED_WAIT, std::memory_order_release);
            return;
    }
}

// ---------------------------------------------------------------------------
// Context, shutdown access, clock, settings and hooks
// ---------------------------------------------------------------------------

void TaskEngine_SetShutdownAccess(const TaskShutdownAccess& access) {
    g_isShuttingDown.store(access.isShuttingDown);
}

bool TaskEngine_IsShuttingDown() {
    bool (*isShuttingDown)() = g_isShuttingDown.load();
    return isShuttingDown != nullptr && isShuttingDown();
}

void TaskEngine_PostShutdown(int reason) {
    ShutdownController::sm_oController.GenerateIntraProcess_ShutdownRequest(reason);
}

// Keeps the pointer, not a copy, so the settings object has to outlive its use. The getter returns
// null until one is set.
void TaskEngine_SetSettings(TaskSettings* settings) { g_settings.store(settings); }
TaskSettings* TaskEngine_Settings() { return g_settings.load(); }

// Hooks are copied into plain globals without a lock, and the getters return references to them,
// so registration has to finish before other threads read them.
void TaskEngine_RegisterWebHooks(const TaskWebHooks& hooks) { g_webHooks = hooks; }
void TaskEngine_RegisterIngestHooks(const TaskIngestHooks& hooks) { g_ingestHooks = hooks; }
void TaskEngine_RegisterServiceHooks(const TaskServiceHooks& hooks) { g_serviceHooks = hooks; }
const TaskWebHooks& TaskEngine_WebHooks() { return g_webHooks; }
const TaskIngestHooks& TaskEngine_IngestHooks() { return g_ingestHooks; }
const TaskServiceHooks& TaskEngine_ServiceHooks() { return g_serviceHooks; }

// ---------------------------------------------------------------------------
// Class flag and VMTEvent
// ---------------------------------------------------------------------------

void VMTTaskClass::ClassInit() {
    if (g_taskClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_TASK, "'sm_bClassInitDone' is already true");
        return;
    }
    g_taskClassInitDone = true;
}

void VMTTaskClass::ClassFini() {
    if (!g_taskClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_TASK, "'sm_bClassInitDone' is already false");
        return;
    }
    g_taskClassInitDone = false;
}

bool VMTTaskClass::IsInitialised() { return g_taskClassInitDone; }

// A non-null lock marks the event as initialised, so its memory has to start with a null lock. On
// failure the other fields stay untouched.
bool VMTEvent::Init(VMTEvent* event) {
    if (event->lock != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "VMTEvent::Init found pre-existing critical section");
        return false;
    }
    event->lock = MgxCritSec_Create();
    if (event->lock == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "VMTEvent::Init failed to create critical section");
        return false;
    }
    event->task = nullptr;
    event->wakePending = 0;
    event->sleeping = 0;
    return true;
}

void VMTEvent::Fini(VMTEvent* event) {
    if (event->lock == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "VMTEvent::Fini found non-existent critical section");
        return;
    }
    MgxCritSec_Destroy(&event->lock);
}

void VMTEvent::Wake(VMTEvent* event) {
    MgxCritSec_Enter(event->lock);
    // Clearing the sleeping mark makes a second Wake, before the task sleeps again, take the other
    // branch. The pending mark is a flag, not a count: ten wakes without a sleeper leave one.
    if (event->sleeping && event->task != nullptr) {
        event->sleeping = 0;
        event->wakePending = 0;
        TaskEngine_WakeNow(event->task);
    } else {
        event->wakePending = 1;
    }
    MgxCritSec_Leave(event->lock);
}

// True only if this call moved the task from its timed wait to ready. False may still mean that a
// request was left with a running task; in other states nothing is changed.
bool TaskEngine_MakeReady(VMTTask* task) {
    // Only the move out of the timed wait is made here. A task still running
    // its phase may go to sleep on what it saw before the caller's change:
    // the request ends that wait when the result is applied, or, when the
    // result came in meanwhile, the second look finds the wait.
    int32_t state = TS_TIMED_WAIT;
    if (!task->state.compare_exchange_strong(state, TS_READY)) {
        if (state != TS_RUNNING) return false;
        task->wakeRequested.store(1);
        // The failed exchange wrote the state it found into this variable, so the expected value
        // is set anew. If the second try succeeds, a request still set is cleared when a worker
        // next runs the task.
        state = TS_TIMED_WAIT;
        if (!task->state.compare_exchange_strong(state, TS_READY)) return false;
    }
    TaskEngine_WakeWorkers(1);
    return true;
}

void TaskEngine_WakeNow(VMTTask* task) {
    // Stored before the slot becomes ready, so the worker that claims it sees a due time already
    // reached.
    task->dueTime.store(GlobalContext::GetMasterClock(), std::memory_order_relaxed);
    TaskEngine_MakeReady(task);
}
