// Scheduler system task (stand-in) and the services' task registration.
#include "services/mg_schedule.h"

#include <atomic>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_shutdown.h"
#include "services/mg_alert_event_processor.h"

namespace {
struct SchedulerContext {
    VMTTask* task = nullptr;
    std::atomic<int64_t> nextScan{0};
};
SchedulerContext g_scheduler;
bool g_classInitDone = false;
std::atomic<bool> g_stopping{false};

// Shutdown callback: a sleeping scheduler task is made due at once so that
// it sees the shutdown and ends.
void WakeScheduler(void* /*context*/, bool /*flag*/) {
    if (VMTTask* task = g_scheduler.task) task->dueTime.store(GlobalContext::GetMasterClock());
    MasterThread::Signal();
}
}  // namespace

bool Scheduler::ClassInit() {
    if (g_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_SCHED, "'sm_bClassInitDone' is already true");
        return true;
    }
    ShutdownController::sm_cblShutdown.Add(&WakeScheduler, nullptr, false);
    g_stopping = false;
    g_classInitDone = true;
    return true;
}

void Scheduler::ClassFini() {
    if (!g_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_SCHED, "'sm_bClassInitDone' is already false");
        return;
    }
    ShutdownController::sm_cblShutdown.Remove(&WakeScheduler, nullptr);
    g_stopping = true;
    g_classInitDone = false;
}

bool Scheduler::IsStopping() { return g_stopping.load(); }

bool Scheduler::AssociateTask(VMTTask* task) {
    if (g_scheduler.task != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "'Scheduler' cannot setup non-NULL 'VMTTask'");
        return false;
    }
    task->kind = TK_SCHEDULER;
    task->socket = MGX_INVALID_SOCKET;
    task->dueTime.store(GlobalContext::GetMasterClock());
    task->counter = 0;
    task->phaseName = "Scheduler::Startup";
    task->phase = &Scheduler::PhaseFunc_Startup;
    task->data = &g_scheduler;
    g_scheduler.task = task;
    g_scheduler.nextScan.store(GlobalContext::GetMasterClock());
    return true;
}

bool Scheduler::DisassociateTask() {
    VMTTask* task = g_scheduler.task;
    if (task == nullptr) return true;
    bool freed = task->state.load() == TS_FREE;
    bool bound = task->kind == TK_SCHEDULER && task->phase != nullptr && task->data == &g_scheduler;
    if (!freed && !(MasterThread::IsStartingUp() && bound)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                "'Scheduler' cannot cleanup 'VMTTask' that does not belong to it or is in an "
                "invalid state");
        return false;
    }
    g_scheduler.task = nullptr;
    return true;
}

PhaseResult Scheduler::PhaseFunc_Startup(VMTTask* task) {
    if (TaskEngine_IsShuttingDown()) return PR_DONE;
    // No scheduled events exist yet: look again at the next scan time.
    int64_t next = GlobalContext::GetMasterClock() + kSchedulerScanSeconds;
    g_scheduler.nextScan.store(next);
    task->dueTime.store(next);
    return PR_TIMED_WAIT;
}

int64_t Scheduler::NextScanTime() { return g_scheduler.nextScan.load(); }

void Services_RegisterTaskHooks() {
    TaskServiceHooks hooks;
    hooks.alertAssociate = &AlertEventProcessor::AssociateTask;
    hooks.alertDisassociate = &AlertEventProcessor::DisassociateTask;
    hooks.schedulerAssociate = &Scheduler::AssociateTask;
    hooks.schedulerDisassociate = &Scheduler::DisassociateTask;
    TaskEngine_RegisterServiceHooks(hooks);
}
