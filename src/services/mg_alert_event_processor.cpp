// Alert event processor system task (stand-in: bind, sleep, wake, end).
#include "services/mg_alert_event_processor.h"

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"

namespace {
struct AlertContext {
    VMTEvent event;
};
AlertContext g_context;
constexpr int64_t kAlertSleepSeconds = 3600;
}  // namespace

bool AlertEventProcessor::ClassInit() {
    if (g_context.event.lock != nullptr) return true;
    return VMTEvent::Init(&g_context.event);
}

void AlertEventProcessor::ClassFini() {
    if (g_context.event.lock != nullptr) VMTEvent::Fini(&g_context.event);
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
    if (TaskEngine_IsShuttingDown()) return PR_DONE;
    MgxCritSec_Enter(g_context.event.lock);
    g_context.event.wakePending = 0;
    g_context.event.sleeping = 1;
    task->dueTime.store(GlobalContext::GetMasterClock() + kAlertSleepSeconds);
    MgxCritSec_Leave(g_context.event.lock);
    return PR_TIMED_WAIT;
}
