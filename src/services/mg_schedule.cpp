// The scheduler's system task, its scan of the schedule, the start and the
// completion of runs, and the actions of the built-in event types.
#include "services/mg_schedule.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_result.h"
#include "core/mg_shutdown.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_scheduled_report.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_explicit_proxy.h"
#include "services/mg_heartbeat.h"
#include "services/mg_update.h"
#include "services/mg_webapi_cleanup_hook.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"

namespace {

// Phase states of the task.
enum SchedulerPhase : int { SP_STARTING = 0, SP_SCANNING = 1, SP_SHUTTING_DOWN = 2 };

// State of the single scheduler task. The fields are atomic because WakeUp and the time getters
// may run on other threads during a scan. The address of the one instance, kept in task->data,
// also marks a task as the scheduler's own.
struct SchedulerContext {
    std::atomic<int> taskKind{TK_NONE};
    std::atomic<int> phase{SP_STARTING};
    std::atomic<VMTTask*> task{nullptr};
    std::atomic<int64_t> previousScanStart{0};
    std::atomic<int64_t> scanStart{0};
    std::atomic<int64_t> scanEnd{0};
    std::atomic<int64_t> nextScan{0};
};
SchedulerContext g_scheduler;
bool g_classInitDone = false;
// Raised by RequestStop and ClassFini. The task tests it on entering its start-up and scan phases
// and before each event of a scan; nothing interrupts a phase from outside.
std::atomic<bool> g_stopping{false};

int64_t Clock() { return GlobalContext::GetMasterClock(); }

// The shutdown callback: the task sees the stop at its next phase, which
// is made due now.
void StopScheduler(void* /*context*/, bool /*flag*/) {
    // The flag must be up before the task is woken. The other way round, the task could run one
    // more scan, see no stop and wait for its next due time.
    Scheduler::RequestStop();
    Scheduler::WakeUp();
}

// An event type's action: the type word (matched as a prefix without
// regard to case), the task's phase name and its phase function.
struct EventAction {
    const char* type;
    const char* label;
    PhaseFunction action;
};
// Named arrays, not literals at each use, because StartRecords compares the label's address and
// not its text.
constexpr const char kGenerateLabel[] = "[Generate]";
constexpr const char kExpireLabel[] = "[Expire]";
// The first two rows have no phase function: StartRecords recognises them by label and sends them
// to starters of their own. The others run as tasks with the action given here.
const EventAction kEventActions[] = {
    {"report", kGenerateLabel, nullptr},
    {"expire_database", kExpireLabel, nullptr},
    {"delete_expired_mgps", "DatabaseManager::DeleteExpiredMGPs", &DatabaseManager::DeleteExpiredMGPs},
    {"backup_settings", "BackupSettings", &Scheduler::PhaseFunc_BackupSettings},
    {"cleanup_webapi", "CleanupWebAPI", &Scheduler::PhaseFunc_CleanupWebAPI},
    {"update_version_check", "UpdateCheck", &Scheduler::PhaseFunc_UpdateCheck},
    {"heart_beat_upload", "HeartBeat", &Scheduler::PhaseFunc_HeartBeat},
};

// The first row whose word begins the type wins, so "Report_daily" is a "report". A new word that
// begins with an existing one must stand before it in the table.
const EventAction* FindAction(const std::string& type) {
    for (const EventAction& a : kEventActions)
        if (strncasecmp(type.c_str(), a.type, strlen(a.type)) == 0) return &a;
    return nullptr;
}

bool BeginsWithNoCase(const std::string& text, const char* word) {
    return strncasecmp(text.c_str(), word, strlen(word)) == 0;
}

std::string ChildText(CfgNode* event, const char* name) {
    CfgNode* child = event->FindChild(name);
    return child ? child->Value().substr(0, kScheduleTextSize) : std::string();
}

// A missing child and an unreadable value both give 0, which the scan takes as no slot
// (next_run_time) or as never run (last_run_time).
int64_t ChildTime(CfgNode* event, const char* name) {
    CfgNode* child = event->FindChild(name);
    int64_t value = 0;
    if (child == nullptr || !child->GetNodeValue(value)) value = 0;
    return value;
}

// Unlike the event type, the word is matched with regard to case: "high" gives 3, but "High" falls
// through to 1, as does a missing priority.
int PriorityOf(CfgNode* event) {
    const std::string word = ChildText(event, "priority");
    if (word.compare(0, 6, "medium") == 0) return 2;
    if (word.compare(0, 4, "high") == 0) return 3;
    return 1;
}

// Slots at or before the last run were started already (a next run time
// recomputed from an old frequency.start after a restart lands there):
// moves the stored next run time past them without starting anything.
// Returns the first slot after the last run (or one not before now).
int64_t SkipSlotsAlreadyRun(CfgNode* event, CfgNode* next, int64_t slot, int64_t lastRun,
                            int64_t now) {
    while (slot != 0 && slot <= lastRun && slot <= now) {
        // Written back before the following slot is asked for, so that the event handed to
        // GetNextRunTime already carries the slot being left behind.
        next->SetNodeValue(slot);
        const int64_t following = Scheduler::GetNextRunTime(event, now);
        // A calendar that does not move forward (a daylight-saving fold)
        // is left to the next scan rather than spun on here.
        if (following != 0 && following <= slot) return following;
        slot = following;
    }
    return slot;
}

// Makes the record of a due event: a detached copy, its priority and
// action. Null when the event cannot start (its runStatus says why).
ScheduledEventData* PrepareStart(CfgNode* event, const std::string& type) {
    const char* name = event->Name().c_str();
    // The run goes on after the scan has let go of the tree lock, so it works on a copy of its
    // own. ScheduledEventDone later puts that copy back into the schedule.
    CfgNode* copy = event->CloneNodeIntoTree(nullptr, nullptr);
    if (copy == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Unable to clone scheduled event %s", name);
        // Replaces the "running" that the scan has just set. A "failed" event is tried again at
        // its next slot, whereas a "running" one would be passed over.
        event->SetChildValue("runStatus", "failed");
        return nullptr;
    }
    auto* record = new (std::nothrow) ScheduledEventData;
    if (record == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                "Failed duplicating scheduled event data for task creation (%s)", name);
        // No record holds the copy yet, so it has to be freed here.
        CfgNode::DeleteNode(&copy);
        event->SetChildValue("runStatus", "failed");
        return nullptr;
    }
    record->eventCopy = copy;
    record->done = &Scheduler::ScheduledEventDone;
    record->priority = PriorityOf(event);
    const EventAction* action = FindAction(type);
    if (action == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                "Ignoring the Scheduled event %s as the 'type' field is missing", name);
        // The scan passes over "invalid" events, so the event stays idle until its status changes,
        // though its next run time keeps moving on.
        event->SetChildValue("runStatus", "invalid");
        delete record;
        return nullptr;
    }
    record->action = action->action;
    record->label = action->label;
    return record;
}

// Starts the records of one scan, from the front of the list, with no lock
// held; frees whatever record is still held afterwards.
void StartRecords(ScheduledEventData* list) {
    while (ScheduledEventData* record = list) {
        // The link is read and cleared before the record is handed over, because afterwards it may
        // belong to a task and must not be touched.
        list = record->next;
        record->next = nullptr;
        // Compares addresses, which is reliable because the table holds these very arrays. The
        // label served only for routing and is cleared before the starter gets the record.
        if (record->label == kGenerateLabel) {
            record->label = nullptr;
            InitiateScheduledReport(record);
        } else if (record->label == kExpireLabel) {
            record->label = nullptr;
            Scheduler::InitiateExpireDatabase(record);
        } else {
            Scheduler::InitiateScheduledEvent(&record);
        }
        // Frees the records of reports and expiries and those whose task could not be created.
        // When a task took the record, InitiateScheduledEvent has set this pointer to null and
        // nothing happens.
        delete record;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Class set-up and the task
// ---------------------------------------------------------------------------

bool Scheduler::ClassInit() {
    // A second pass would register the shutdown callback twice, so a repeated call only warns and
    // reports success.
    if (g_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_SCHED, "'sm_bClassInitDone' is already true");
        return true;
    }
    ShutdownController::sm_cblShutdown.Add(&StopScheduler, nullptr, false);
    // ClassFini leaves the flag raised; without this reset, a scheduler set up again would shut
    // down in its first phase.
    g_stopping = false;
    g_classInitDone = true;
    InitializeStaticEvents();
    InitRunStatus_NextRunTime();
    return true;
}

void Scheduler::ClassFini() {
    // Removed first, so that the callback no longer writes to the state being reset below.
    ShutdownController::sm_cblShutdown.Remove(&StopScheduler, nullptr);
    g_scheduler.taskKind = TK_NONE;
    g_scheduler.phase = SP_STARTING;
    g_scheduler.task = nullptr;
    g_scheduler.previousScanStart = 0;
    g_scheduler.scanStart = 0;
    g_scheduler.scanEnd = 0;
    g_scheduler.nextScan = 0;
    g_stopping = true;
    g_classInitDone = false;
}

void Scheduler::RequestStop() { g_stopping = true; }

bool Scheduler::IsStopping() { return g_stopping.load(); }

bool Scheduler::AssociateTask(VMTTask* task) {
    // There is one context for one task. A second task would share its scan times and phase, so
    // the first has to be released before another is bound.
    if (g_scheduler.task.load() != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "'Scheduler' cannot setup non-NULL 'VMTTask'");
        return false;
    }
    task->kind = TK_SCHEDULER;
    task->socket = MGX_INVALID_SOCKET;
    task->dueTime.store(Clock());
    task->counter = 0;
    task->phaseName = "Scheduler::Startup";
    task->phase = &Scheduler::PhaseFunc_Startup;
    // This address is what DisassociateTask and PhaseFunc_Shutdown compare to recognise the task
    // as theirs.
    task->data = &g_scheduler;
    g_scheduler.taskKind = TK_SCHEDULER;
    g_scheduler.task = task;
    g_scheduler.nextScan = Clock();
    return true;
}

bool Scheduler::DisassociateTask() {
    VMTTask* task = g_scheduler.task;
    // Nothing bound counts as success, so releasing twice does no harm.
    if (task == nullptr) return true;
    const bool freed = task->state.load() == TS_FREE;
    const bool bound = task->kind == TK_SCHEDULER && task->phase != nullptr &&
                       task->data == &g_scheduler;
    // Accepted are a task that is already free and, while the master thread is starting up, one
    // that still carries the scheduler's marks. Otherwise the binding stays as it is and the
    // caller gets false.
    if (!freed && !(MasterThread::IsStartingUp() && bound)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                "'Scheduler' cannot cleanup 'VMTTask' that does not belong to it or is in an "
                "invalid state");
        return false;
    }
    g_scheduler.taskKind = TK_NONE;
    g_scheduler.task = nullptr;
    return true;
}

void Scheduler::WakeUp() {
    // Set even when no task is bound. Until the next scan plans anew, ScheduledEventDone wakes the
    // task again only for a run time earlier than this moment.
    g_scheduler.nextScan = Clock();
    if (VMTTask* task = g_scheduler.task) TaskEngine_WakeNow(task);
}

int64_t Scheduler::NextScanTime() { return g_scheduler.nextScan; }
int64_t Scheduler::ScanStartTime() { return g_scheduler.scanStart; }

namespace {
// Only switches the phase. The binding is cleared by PhaseFunc_Shutdown, which PR_RUN_AGAIN brings
// on next.
PhaseResult EnterShutdown(VMTTask* task) {
    g_scheduler.phase = SP_SHUTTING_DOWN;
    task->phaseName = "Scheduler::Shutdown";
    task->phase = &Scheduler::PhaseFunc_Shutdown;
    return PR_RUN_AGAIN;
}
}  // namespace

PhaseResult Scheduler::PhaseFunc_Startup(VMTTask* task) {
    JOURNAL(JL_DEB, JS_INFO, JC_SCHED, "Scheduler task starting");
    // A stop may arrive between binding the task and its first phase; the schedule is then not
    // scanned at all.
    if (g_stopping) return EnterShutdown(task);
    g_scheduler.phase = SP_SCANNING;
    task->phaseName = "Scheduler::ScanForWork";
    task->phase = &Scheduler::ScanForWork;
    return PR_RUN_AGAIN;
}

PhaseResult Scheduler::ScanForWork(VMTTask* task) {
    if (g_stopping) return EnterShutdown(task);
    g_scheduler.previousScanStart = g_scheduler.scanStart.load();
    const int64_t start = Clock();
    g_scheduler.scanStart = start;
    const int64_t due = ScanScheduleEvents();
    g_scheduler.scanEnd = Clock();
    // ScanScheduleEvents returns 0 when GetNextRunTime gave 0 for some event, as 0 wins every
    // minimum. Used as a due time, it would lie in the past, so the wait is counted from the start
    // of this scan instead.
    const int64_t next = due != 0 ? due : start + kSchedulerRetrySeconds;
    g_scheduler.nextScan = next;
    task->dueTime.store(next);
    return PR_TIMED_WAIT;
}

PhaseResult Scheduler::PhaseFunc_Shutdown(VMTTask* task) {
    JOURNAL(JL_DEB, JS_INFO, JC_SCHED, "Scheduler task finished");
    VMTTask* bound = g_scheduler.task;
    if (bound == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "'Scheduler' cannot cleanup NULL 'VMTTask'");
        return PR_DONE;
    }
    const bool running = bound->state.load() == TS_RUNNING || TaskEngine_IsShuttingDown();
    // The binding is cleared only for the very task that is running this phase. A mismatch is
    // journalled and the phase still ends, leaving the binding to whoever holds it.
    if (bound != task || !running || bound->kind != TK_SCHEDULER || bound->phase == nullptr ||
        bound->data != &g_scheduler) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                "'Scheduler' cannot cleanup 'VMTTask' that does not belong to it or is in an "
                "invalid state");
        return PR_DONE;
    }
    g_scheduler.taskKind = TK_NONE;
    g_scheduler.task = nullptr;
    return PR_DONE;
}

// ---------------------------------------------------------------------------
// The scan
// ---------------------------------------------------------------------------

int64_t Scheduler::ScanScheduleEvents() {
    // The longest the task sleeps: each event can only lower this value, and an empty or missing
    // schedule leaves it as it is.
    int64_t result = Clock() + kSchedulerIdleSeconds;
    ScheduledEventData* startList = nullptr;
    {
        CfgNode* root = CfgTree::sm_settingsTree;
        if (root == nullptr) return result;
        ScopedTreeLock lock(root);
        CfgNode* schedule = root->FindChild(kScheduleNode);
        if (schedule == nullptr) return result;
        bool changed = false;
        int index = 0;
        // A stop ends the walk early, but events already prepared are still started below and the
        // changes made so far are committed.
        for (CfgNode* event = schedule->GetFirstChild(index); event && !g_stopping;
             event = schedule->GetNextChild(index)) {
            const int64_t now = Clock();
            CfgNode* next = event->FindChild("next_run_time");
            // An event seen for the first time only gets its run time, even if that is already
            // due. It also enters the minimum, so the next scan comes in time to start it.
            if (next == nullptr) {
                const int64_t first = GetNextRunTime(event, now);
                event->AddNode("next_run_time", first);
                WriteEventDiagnosticInfo(event);
                result = std::min(result, first);
                changed = true;
                continue;
            }
            const int64_t slot = ChildTime(event, "next_run_time");
            // An event without the "enabled" child counts as enabled.
            bool enabled = true;
            if (CfgNode* e = event->FindChild("enabled")) e->GetNodeValue(enabled);
            // Events without a slot and disabled ones are neither started nor moved forward, and
            // they do not influence when the next scan comes.
            if (slot < 1 || !enabled) continue;
            if (slot > now) {
                result = std::min(result, slot);
                continue;
            }
            const int64_t lastRun = ChildTime(event, "last_run_time");
            int64_t following = GetNextRunTime(event, now);
            // Example: last run 1000, slot 900, now 1200, and the following slot is 960. That one
            // is skipped too; if 1020 comes next, it is stored, and the next scan starts it
            // because it is later than the last run.
            if (slot <= lastRun) following = SkipSlotsAlreadyRun(event, next, following, lastRun, now);
            // Moved forward before any start is attempted, so that a start that fails or is passed
            // over does not find the same slot due again.
            next->SetNodeValue(following);
            result = std::min(result, following);
            changed = true;
            if (slot <= lastRun) continue;
            const std::string type = ChildText(event, "type");
            const std::string status = ChildText(event, "runStatus");
            // A slot that comes due while the previous run is still going is dropped, not queued,
            // as the next run time has already moved on.
            if (BeginsWithNoCase(status, "running") || BeginsWithNoCase(status, "invalid"))
                continue;
            // Set before PrepareStart clones the event, so the copy carries this status and last
            // run time. The time returns to the tree with the copy; without it, the slot would not
            // be known as run.
            event->SetChildValue("runStatus", "running");
            event->SetChildValue("last_run_time", now);
            WriteEventDiagnosticInfo(event);
            if (ScheduledEventData* record = PrepareStart(event, type)) {
                // Added at the front, so the events of one scan start in the reverse order of the
                // schedule.
                record->next = startList;
                startList = record;
            }
        }
        // One commit covers the changes of the whole scan, still under the tree lock.
        if (changed) schedule->CommitNode();
    }
    // Called after the block has released the tree lock. Starting an expiry calls into
    // DatabaseManager, whose lock comes before the settings-tree lock in the lock order, and a
    // failed start takes the tree lock again in ScheduledEventDone.
    StartRecords(startList);
    return result;
}

// ---------------------------------------------------------------------------
// Starting runs
// ---------------------------------------------------------------------------

void Scheduler::InitiateScheduledEvent(ScheduledEventData** holder) {
    ScheduledEventData* record = *holder;
    bool created = false;
    const char* level = "low";
    switch (record->priority) {
    case 3:
        level = "high";
        created = CreateHighPriorityTask(record->label, record->action, record);
        break;
    case 2:
        level = "medium";
        created = CreateMediumPriorityTask(record->label, record->action, record);
        break;
    default:
        created = CreateLowPriorityTask(record->label, record->action, record);
        break;
    }
    // The task now owns the record. Nulling the caller's pointer keeps StartRecords from deleting
    // it under the running task.
    if (created) {
        *holder = nullptr;
        return;
    }
    JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Unable to create the %s priority task for scheduled event %s",
            level, record->eventCopy ? record->eventCopy->Name().c_str() : "");
    // Reports the failure through the normal completion, which replaces "running" by "failed";
    // otherwise later scans would pass over the event.
    record->done(&record->eventCopy, 2);
}

void Scheduler::InitiateExpireDatabase(ScheduledEventData* record) {
    CfgNode* copy = record->eventCopy;
    const std::string name = copy->Name();
    const std::string database = ChildText(copy, "database");
    // A missing or unreadable number of days becomes 0 and is turned down below, since 0 days
    // would put the cutoff at the present moment.
    unsigned days = 0;
    if (CfgNode* data = copy->FindChild("data"); data == nullptr || !data->GetNodeValue(days))
        days = 0;
    if (days == 0) {
        JOURNAL(JL_NOR, JS_WARN, JC_SCHED,
                "Suppressed expiration of zero days for scheduled event %s (%s)", name.c_str(),
                database.c_str());
        // Reported, or the event would stay "running" and never run again.
        record->done(&record->eventCopy, 2);
        return;
    }
    // Widened before multiplying, as 32 bits would overflow beyond 49,710 days. For 30 days the
    // cutoff lies 2,592,000 seconds back.
    const int64_t before = Clock() - int64_t(days) * 86400;
    const int r = DatabaseManager::ExpireDatabase(database.c_str(), before, copy,
                                                  &Scheduler::ScheduledEventDone);
    if (r == RC_SUCCESS) {
        // The copy went along with the expiry, which got ScheduledEventDone as its callback, so
        // the record must let go of it before it is deleted.
        record->eventCopy = nullptr;
        return;
    }
    // The expiry was not started. The status is fetched only to choose the message and the
    // completion code.
    DatabaseStatus status;
    const int found = DatabaseManager::GetDatabaseStatus(database.c_str(), &status);
    int code = 2;
    if (found == RC_SUCCESS && status.configState == PCS_ENABLE && status.runState == PRS_LOADED) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                "Unable to perform database expire for scheduled event %s (%s, %d)", name.c_str(),
                database.c_str(), r);
    } else if (found == RC_SUCCESS) {
        JOURNAL(JL_NOR, JS_WARN, JC_SCHED,
                "Unable to initiate database expire (database not loaded) for scheduled event %s "
                "(%s, %d)",
                name.c_str(), database.c_str(), r);
    } else if (found == RC_NOT_FOUND) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                "Unable to initiate database expire (database non-existent) for scheduled event "
                "%s (%s, %d) -- removing orphaned scheduled event",
                name.c_str(), database.c_str(), r);
        // Code 3 makes ScheduledEventDone drop the event from the schedule, as its database is
        // gone. The other failures keep code 2 and the event stays for its next slot.
        code = 3;
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                "Unable to initiate database expire (internal error) for scheduled event %s (%s, "
                "%d)",
                name.c_str(), database.c_str(), r);
    }
    record->done(&record->eventCopy, code);
}

// ---------------------------------------------------------------------------
// Completion
// ---------------------------------------------------------------------------

void Scheduler::ScheduledEventDone(CfgNode** holder, int code) {
    CfgNode* copy = holder ? *holder : nullptr;
    if (copy == nullptr) return;
    const std::string name = copy->Name();
    // Worked out again at completion, from the copy, and replaces the value that the scan stored
    // before the run began.
    const int64_t next = GetNextRunTime(copy, Clock());
    copy->SetChildValue("next_run_time", next);
    if (CfgNode* diagnostics = copy->FindChild("diagnosticInfo"))
        diagnostics->SetChildValue_time_Formatted("next_run_time", next);
    // Only 1 means success; 2 and 3 are both recorded as "failed", and 3 also removes the event
    // further down.
    if (code == 1) {
        copy->SetChildValue("runStatus", "completed");
    } else {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Scheduled event failed %s", name.c_str());
        copy->SetChildValue("runStatus", "failed");
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    {
        ScopedTreeLock lock(root);
        CfgNode* schedule = root ? root->FindChild(kScheduleNode) : nullptr;
        if (schedule == nullptr) {
            JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                    "unable to complete scheduled event %s because the schedule.cfg node is "
                    "missing",
                    name.c_str());
            return;
        }
        // The finished copy takes the place of the event under the same name, so the old one has
        // to leave before the copy is attached.
        if (CfgNode* old = schedule->FindChild(name.c_str())) CfgNode::DeleteNode(&old);
        bool deleteOnCompletion = false;
        if (CfgNode* flag = copy->FindChild("deleteOnCompletion")) flag->GetNodeValue(deleteOnCompletion);
        // Asked before the code is looked at, so an event marked this way leaves the schedule
        // after a failed run as well.
        if (deleteOnCompletion) {
            CfgNode::DeleteNode(holder);
        } else if (code == 3) {
            JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Scheduled event deleted %s", name.c_str());
            // Once attached, the copy belongs to the tree and the caller's pointer is nulled. If
            // attaching fails, the pointer is left and the copy stays with the caller.
            CfgNode::DeleteNode(holder);
        } else if (schedule->AttachNode(copy) != nullptr) {
            *holder = nullptr;
        }
        // Removal and attachment are committed under one hold of the lock, so no other holder of
        // it sees the schedule between the two.
        schedule->CommitNode();
    }
    // Wakes the task only if this event is due before the planned scan; later times are found by
    // that scan anyway. It runs after the tree lock has been released.
    if (next < g_scheduler.nextScan) WakeUp();
}

// ---------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------

PhaseResult Scheduler::PhaseFunc_BackupSettings(VMTTask* task) {
    CfgTree::MakeBackupCopyOfSettings();
    // ScheduledEventDone records code 1 as "completed".
    return FinishScheduledAction(task, 1);
}

PhaseResult Scheduler::PhaseFunc_UpdateCheck(VMTTask* task) {
    UpdateVersionCheck::retrieveServerInfo();
    return FinishScheduledAction(task, 1);
}

PhaseResult Scheduler::PhaseFunc_HeartBeat(VMTTask* task) {
    // Sending needs consent: without a settings tree or a stored value this stays "false" and
    // nothing is built.
    std::string send = "false";
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        // Held only for reading the setting. Building the heartbeat gathers figures under the
        // database manager's locks, which must not be taken first while the tree lock is held.
        ScopedTreeLock lock(root);
        root->GetChildValue(send, "preferences.update.send_anon_data", "false");
    }
    if (send == "true") BuildHeartbeat(true);
    // Reached whether or not anything was sent, so an installation that has not agreed shows a
    // completed event and not a failed one.
    return FinishScheduledAction(task, 1);
}

PhaseResult Scheduler::PhaseFunc_CleanupWebAPI(VMTTask* task) {
    RunWebAPICleanup();
    return FinishScheduledAction(task, 1);
}

// Hands the task engine and the ingest code their entry points into the services as function
// pointers, so that they can bind the service tasks and reserve resources through these tables.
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
    // Serves the cloud download as well, which has an acquire function of its own but no separate
    // release.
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
