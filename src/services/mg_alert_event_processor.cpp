// Alert event processor system task (bind, sleep, wake, end), its class
// set-up with the alert settings and the resource manager.
#include "services/mg_alert_event_processor.h"

#include <cinttypes>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_memcallback.h"
#include "core/mg_shutdown.h"
#include "services/mg_alert_settings.h"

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
    AlertSettings_Load();
    // A changed size takes effect at the next start.
    const uint64_t reserve = LiveAlertSettings().reservedMemory;
    if (InitMemoryReserve(reserve) == 2) {
        JOURNAL(JL_ALW, JS_CRIT, JC_ALERT,
                "Failed to set up the emergency memory reserve (%" PRIu64 " bytes)", reserve);
        return false;
    }
    if (!ResourceManager_Init()) {
        FiniMemoryReserve();
        return false;
    }
    if (!VMTEvent::Init(&g_context.event)) {
        ResourceManager_Fini();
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
    ResourceManager_Fini();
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

bool QueueAlertCommand_TestEmail(CfgNode*) { return false; }
