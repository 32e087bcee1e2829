// Alert event processor system task (stand-in: bind, sleep, wake, end).
#include "services/mg_alert_event_processor.h"

#include <algorithm>
#include <cinttypes>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_memcallback.h"
#include "core/mg_shutdown.h"

namespace {
struct AlertContext {
    VMTEvent event;
    bool watchingMemory = false;  // the task's memory callback is installed
};
AlertContext g_context;
constexpr int64_t kAlertSleepSeconds = 3600;

void WakeAlertProcessor(void*, bool) { AlertEventProcessor::Wake(); }

// Memory reports arrive on whichever thread grows or trims a space: only
// wake the task, never allocate or block. Returning 0 has the watcher
// record each report once.
int OnMemoryLimit(void*, int, int) {
    AlertEventProcessor::Wake();
    return 0;
}
}  // namespace

bool AlertEventProcessor::ClassInit() {
    if (g_context.event.lock != nullptr) return true;
    if (InitMemoryReserve(kAlertMemoryReserveBytes) == 2) {
        JOURNAL(JL_ALW, JS_CRIT, JC_ALERT, "Failed to set up the emergency memory reserve (%" PRIu64 " bytes)",
                kAlertMemoryReserveBytes);
        return false;
    }
    if (MgxSystem_SetMaxOpenFiles(kAlertMaxOpenStreams) < kAlertMaxOpenStreams)
        JOURNAL(JL_NOR, JS_WARN, JC_ALERT, "Could not raise the limit of open files to %ld",
                kAlertMaxOpenStreams);
    if (!VMTEvent::Init(&g_context.event)) {
        FiniMemoryReserve();
        return false;
    }
    ShutdownController::sm_cblShutdown.Add(&WakeAlertProcessor, nullptr, false);
    return true;
}

void AlertEventProcessor::ClassFini() {
    if (g_context.event.lock == nullptr) return;
    ShutdownController::sm_cblShutdown.Remove(&WakeAlertProcessor, nullptr);
    VMTEvent::Fini(&g_context.event);
    FiniMemoryReserve();
}

bool AlertEventProcessor::AssociateTask(VMTTask* task) {
    if (g_context.event.task != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "'AlertEventProcessor' cannot setup non-NULL 'VMTTask'");
        return false;
    }
    task->claim.store(0);
    task->wakeEarly = 0;
    task->kind = TK_ALERT_PROCESSOR;
    task->socket = MGX_INVALID_SOCKET;
    task->dueTime.store(GlobalContext::GetMasterClock());
    task->counter = 0;
    task->phaseName = "AlertEventProcessor::Startup";
    task->phase = &AlertEventProcessor::PhaseFunc_Startup;
    task->data = &g_context;
    MgxCritSec_Enter(g_context.event.lock);
    g_context.event.task = task;
    MgxCritSec_Leave(g_context.event.lock);
    return true;
}

bool AlertEventProcessor::DisassociateTask() {
    VMTTask* task = g_context.event.task;
    if (task == nullptr) return true;
    bool freed = task->state.load() == TS_FREE;
    bool bound = task->kind == TK_ALERT_PROCESSOR && task->phase != nullptr &&
                 task->data == &g_context;
    if (!freed && !(MasterThread::IsStartingUp() && bound)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT,
                "'AlertEventProcessor' cannot cleanup 'VMTTask' that does not belong to it or is "
                "in an invalid state");
        return false;
    }
    MgxCritSec_Enter(g_context.event.lock);
    g_context.event.task = nullptr;
    MgxCritSec_Leave(g_context.event.lock);
    return true;
}

void AlertEventProcessor::Wake() {
    if (g_context.event.lock != nullptr) VMTEvent::Wake(&g_context.event);
}

PhaseResult AlertEventProcessor::PhaseFunc_Startup(VMTTask* task) {
    if (TaskEngine_IsShuttingDown()) {
        if (g_context.watchingMemory) SetMemoryLimitCallback(nullptr, nullptr, 0, 0, 0, 0);
        g_context.watchingMemory = false;
        return PR_DONE;
    }
    if (!g_context.watchingMemory) {
        // No limits until the alert settings give them; out-of-memory
        // reports still arrive.
        SetMemoryLimitCallback(&OnMemoryLimit, &g_context, 0, 0, 0, 0);
        g_context.watchingMemory = true;
    }
    MgxCritSec_Enter(g_context.event.lock);
    g_context.event.wakePending = 0;
    g_context.event.sleeping = 1;
    task->dueTime.store(GlobalContext::GetMasterClock() + kAlertSleepSeconds);
    MgxCritSec_Leave(g_context.event.lock);
    return PR_TIMED_WAIT;
}

// ---------------------------------------------------------------------------
// Resource manager (stand-in: every reservation is granted)
// ---------------------------------------------------------------------------

int AcquireDatabaseReservation(int64_t dataSetBytes, int64_t requests, ResourceReservation** out) {
    const uint64_t bytes = dataSetBytes > 0 ? uint64_t(dataSetBytes) : 0;
    *out = new (std::nothrow) ResourceReservation{bytes + bytes / 4, kDatabaseReservedDescriptors,
                                                  requests > 0 ? uint64_t(requests) : 0};
    return *out != nullptr ? 0 : 2;
}

void ReleaseDatabaseReservation(ResourceReservation** holder) {
    if (holder == nullptr) return;
    delete *holder;
    *holder = nullptr;
}

int AcquireCloudDownloadReservation(ResourceReservation** out) {
    *out = new (std::nothrow) ResourceReservation{kCloudDownloadReservedMemory,
                                                  kCloudDownloadReservedDescriptors, 0};
    return *out != nullptr ? 0 : 2;
}

int AcquireLogSourceReservation(int kind, ResourceReservation** out) {
    const int32_t descriptors = kLogSourceReservedDescriptors + (kind == TK_DIRECTORY_SOURCE ? 1 : 0);
    uint64_t memory =
        uint64_t(std::max(0, GlobalContext::GetHoldBufferSize())) + kLogSourceReplyBufferBytes;
    if (kind == TK_MG_LINK || kind == TK_FTP_SOURCE)
        memory += uint64_t(std::max(0, GlobalContext::GetReceiveBufferSize()));
    *out = new (std::nothrow) ResourceReservation{memory, descriptors, 0};
    return *out != nullptr ? 0 : 2;
}

void ReleaseLogSourceReservation(ResourceReservation** holder) {
    if (holder == nullptr) return;
    delete *holder;
    *holder = nullptr;
}

const char* ResourceLimitationText(int code) {
    switch (code) {
    case 2:
        return "Physical Memory Limit Exceeded";
    case 3:
        return "File Descriptor Limit Exceeded";
    case 16:
        return "Disk Storage Limit Exceeded";
    default:
        return "Unspecified Error";
    }
}
