// Scheduler system task (stand-in) and the services' task registration.
#include "services/mg_schedule.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_shutdown.h"
#include "ingest/mg_ingest_services.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_explicit_proxy.h"
#include "settings/mg_cfg_node.h"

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

// ---------------------------------------------------------------------------
// Schedule calendar (stand-in: part of the frequency types)
// ---------------------------------------------------------------------------

namespace {

// The largest start time taken as seconds; larger ones are milliseconds.
constexpr int64_t kLargestStartSeconds = INT32_MAX;

// Adds step seconds to reference at least once and until the result is
// not before now; 0 for a negative result.
int64_t NextInterval(int64_t reference, int64_t step, int64_t now) {
    int64_t t = reference;
    do {
        t += step;
    } while (t < now);
    return t >= 0 ? t : 0;
}

// The "every" child as a number of at least 1, or 0 (journalled).
int EveryValue(CfgNode* every, const char* name, const char* unit) {
    int n = 0;
    if (!every->GetNodeValue(n)) n = 0;
    if (n < 1)
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                "Event '%s' (scheduled every 'n' %s) has an invalid 'every' node", name, unit);
    return n < 1 ? 0 : n;
}

// "hour" without "every": the next listed minute after the reference's
// minute, this hour or the next.
int64_t NextListedMinute(CfgNode* frequency, const char* name, int64_t reference) {
    CfgNode* minutes = frequency->FindChild("minute");
    if (minutes == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Hourly scheduled event '%s' is missing the 'minute' node",
                name);
        return 0;
    }
    if (!minutes->HasChildren()) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Hourly scheduled event '%s' has no 'minute' child node",
                name);
        return 0;
    }
    time_t t = time_t(reference);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "Event '%s' failed calling 'localtime(&tNextRunTime)'",
                name);
        return 0;
    }
    int smallest = INT_MAX;
    int smallestAfter = INT_MAX;
    int index = 0;
    for (CfgNode* child = minutes->GetFirstChild(index); child;
         child = minutes->GetNextChild(index)) {
        int minute = -1;
        if (!child->GetNodeValue(minute)) minute = -1;
        if (minute < 0) {
            JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                    "Hourly scheduled event '%s' has an invalid 'minute' child node", name);
            return 0;
        }
        if (minute < smallest) smallest = minute;
        if (minute > local.tm_min && minute < smallestAfter) smallestAfter = minute;
    }
    if (smallestAfter != INT_MAX) return reference + int64_t(smallestAfter - local.tm_min) * 60;
    return reference + int64_t(smallest - local.tm_min) * 60 + 3600;
}

}  // namespace

int64_t Scheduler::GetNextRunTime(CfgNode* event, int64_t now) {
    if (event == nullptr) return 0;
    const char* name = event->Name().c_str();
    time_t tNow = time_t(now);
    tm local{};
    if (localtime_r(&tNow, &local) == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "Event '%s' failed calling 'localtime(&tNow)'", name);
        return 0;
    }
    int64_t reference = now;
    bool stored = false;
    if (CfgNode* next = event->FindChild("next_run_time")) {
        int64_t value = -1;
        if (next->GetNodeValue(value) && value >= 0) {
            if (value == 0) return 0;
            if (value > now) return value;
            reference = value;
            stored = true;
        }
    }
    CfgNode* frequency = event->FindChild("frequency");
    if (frequency == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Event '%s' is missing the 'frequency' node", name);
        return 0;
    }
    CfgNode* start = stored ? nullptr : frequency->FindChild("start");
    if (start != nullptr) {
        int64_t value = -1;
        if (!start->GetNodeValue(value)) value = -1;
        if (value > kLargestStartSeconds) {
            value /= 1000;
            start->SetNodeValue(std::to_string(value).c_str());
        }
        if (value < 1 || value > kLargestStartSeconds) {
            JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                    "Event '%s' contains an invalid 'frequency.start' time", name);
            return 0;
        }
        int64_t candidate = value == 1 ? now : value;
        if (candidate >= now) return candidate;
        reference = candidate;
    }
    CfgNode* type = frequency->FindChild("type");
    if (type == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Event '%s' is missing the 'frequency.type' node", name);
        return 0;
    }
    std::string kind = type->Value().substr(0, 99);
    CfgNode* every = frequency->FindChild("every");
    if (kind == "once") return 0;
    if (kind == "minute") {
        if (every == nullptr) {
            JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                    "Event '%s' (scheduled every 'n' minutes) is missing the 'every' node", name);
            return 0;
        }
        int n = EveryValue(every, name, "minutes");
        return n > 0 ? NextInterval(reference, int64_t(n) * 60, now) : 0;
    }
    if (kind == "hour" && every != nullptr) {
        int n = EveryValue(every, name, "hours");
        return n > 0 ? NextInterval(reference, int64_t(n) * 3600, now) : 0;
    }
    if (kind == "hour") return NextListedMinute(frequency, name, reference);
    JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
            "Event '%s' contains an unrecognized/unimplemented 'frequency.type' value (%s)", name,
            kind.c_str());
    return 0;
}

void Services_RegisterTaskHooks() {
    TaskServiceHooks hooks;
    hooks.alertAssociate = &AlertEventProcessor::AssociateTask;
    hooks.alertDisassociate = &AlertEventProcessor::DisassociateTask;
    hooks.schedulerAssociate = &Scheduler::AssociateTask;
    hooks.schedulerDisassociate = &Scheduler::DisassociateTask;
    TaskEngine_RegisterServiceHooks(hooks);

    IngestServiceHooks ingest;
    ingest.acquireCloudDownloadReservation = &AcquireCloudDownloadReservation;
    ingest.releaseLogSourceReservation = &ReleaseLogSourceReservation;
    ingest.resourceLimitationText = &ResourceLimitationText;
    ingest.readExplicitProxySettings = &ReadExplicitProxySettings;
    ingest.getNextRunTime = &Scheduler::GetNextRunTime;
    Ingest_RegisterServiceHooks(ingest);
}
