// Scheduler system task (stand-in) and the services' task registration.
#include "services/mg_schedule.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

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
        // A minute beyond the hour would move the run hours (or years) away.
        if (minute < 0 || minute > 59) {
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

// ---------------------------------------------------------------------------
// Adding and deleting events
// ---------------------------------------------------------------------------

namespace {

// The next scan is due now (an event was added or deleted).
void ScanNow() {
    const int64_t now = GlobalContext::GetMasterClock();
    g_scheduler.nextScan.store(now);
    if (VMTTask* task = g_scheduler.task) task->dueTime.store(now);
}

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

const char* PriorityWord(int priority) {
    switch (priority) {
    case 1:
        return "low";
    case 2:
        return "medium";
    case 3:
        return "high";
    default:
        return nullptr;
    }
}

}  // namespace

bool Scheduler::AddScheduledEvent(const ScheduledEventSpec& wanted) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr || IsEmpty(wanted.name)) return false;
    ScopedTreeLock lock(root);
    CfgNode* schedule = root->FindChild(kScheduleNode);
    if (schedule == nullptr) return false;
    if (CfgNode* old = schedule->FindChild(wanted.name)) delete old;
    const char* type = wanted.type ? wanted.type : "";
    if (strcmp(type, kExpireDatabaseEventType) == 0 && !IsEmpty(wanted.data) && atoi(wanted.data) < 1) {
        JOURNAL(JL_DEB, JS_WARN, JC_SCHED,
                "Scheduler is suppressing an 'expire_database' event that would keep less than "
                "one day (%d) of log lines in the database (%s)",
                atoi(wanted.data), wanted.name);
    } else {
        CfgNode* event = schedule->AddNode(wanted.name, "");
        bool ok = event != nullptr && event->AddNode("description", wanted.description ? wanted.description : "") &&
                  event->AddNode("type", type);
        if (ok && !IsEmpty(wanted.data)) ok = event->AddNode("data", wanted.data) != nullptr;
        if (ok && !IsEmpty(wanted.database)) ok = event->AddNode("database", wanted.database) != nullptr;
        ok = ok && event->AddNode("deleteOnCompletion", wanted.deleteOnCompletion ? "true" : "false") &&
             event->AddNode("enabled", "true") && event->AddNode("runStatus", "not_run");
        if (ok && PriorityWord(wanted.priority))
            ok = event->AddNode("priority", PriorityWord(wanted.priority)) != nullptr;
        if (ok && wanted.frequency != nullptr) {
            CfgNode* copy = wanted.frequency->CloneNodeIntoTree(nullptr, nullptr);
            if (copy == nullptr) {
                JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                        "Scheduler failed cloning 'frequency' tree for '%s' (type:%s)", wanted.name, type);
                ok = false;
            } else if (event->AttachNode(copy) == nullptr) {
                JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                        "Scheduler failed adding cloned 'frequency' tree to '%s' (type:%s)", wanted.name,
                        type);
                delete copy;
                ok = false;
            }
        }
        if (!ok) {
            // A half-made event would run with whatever it lacks.
            delete schedule->FindChild(wanted.name);
            return false;
        }
    }
    const bool committed = schedule->CommitNode();
    ScanNow();
    return committed;
}

bool DeleteScheduledEventsFor(const char* database, const char* role, const char* user) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return false;
    ScopedTreeLock lock(root);
    CfgNode* schedule = root->FindChild(kScheduleNode);
    if (schedule == nullptr) return false;
    const std::pair<const char*, const char*> wanted[] = {
        {"database", database}, {"role", role}, {"user", user}};
    bool deleted = false;
    if (!IsEmpty(database) || !IsEmpty(role) || !IsEmpty(user)) {
        // From the last event to the first: deleting one leaves the
        // positions before it as they were.
        for (int i = schedule->GetChildCount() - 1; i >= 0; --i) {
            CfgNode* event = schedule->GetChildByIndex(i);
            bool matches = true;
            for (const auto& [name, value] : wanted) {
                if (IsEmpty(value)) continue;
                CfgNode* child = event->FindChild(name);
                if (child == nullptr || child->Value() != value) matches = false;
            }
            if (matches) {
                delete event;
                deleted = true;
            }
        }
    }
    const bool result = !deleted || schedule->CommitNode();
    ScanNow();
    return result;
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
    ingest.acquireLogSourceReservation = &AcquireLogSourceReservation;
    ingest.releaseLogSourceReservation = &ReleaseLogSourceReservation;
    ingest.resourceLimitationText = &ResourceLimitationText;
    ingest.readExplicitProxySettings = &ReadExplicitProxySettings;
    ingest.getNextRunTime = &Scheduler::GetNextRunTime;
    ingest.acquireDatabaseReservation = &AcquireDatabaseReservation;
    ingest.releaseDatabaseReservation = &ReleaseDatabaseReservation;
    ingest.wakeAlertProcessor = &AlertEventProcessor::Wake;
    ingest.addScheduledEvent = &Scheduler::AddScheduledEvent;
    ingest.deleteScheduledEventsFor = &DeleteScheduledEventsFor;
    Ingest_RegisterServiceHooks(ingest);
}
