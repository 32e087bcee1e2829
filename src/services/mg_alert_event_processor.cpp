// The alert event processor: class set-up, the task's binding and phases,
// the two queues and what a cycle does with their events.
#include "services/mg_alert_event_processor.h"

#include <cinttypes>
#include <exception>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_memcallback.h"
#include "core/mg_shutdown.h"
#include "services/mg_alert_email.h"
#include "services/mg_alert_limits.h"
#include "services/mg_alert_queue.h"
#include "services/mg_alert_settings.h"
#include "settings/mg_cfg_node.h"

namespace {

// The one record behind the task. Its address goes into task->data, and DisassociateTask and
// PhaseFunc_Shutdown compare against it to tell whether a slot is bound to this processor.
struct AlertContext {
    int32_t kind = TK_NONE;
    int32_t phase = APH_STARTUP;
    VMTTask* task = nullptr;
    VMTEvent event{};
    // Raised by Handle when a reload, a refresh or a trigger changed the live settings, and
    // lowered again by SaveWhenChanged once they are saved.
    bool settingsChanged = false;
};
AlertContext g_context;
// Set before the set-up steps run, so ClassFini also undoes a ClassInit that stopped halfway.
bool g_classInitDone = false;
// Filled by other threads and emptied by the alert task; the ring inside may be touched only while
// the queue's own lock is held.
AlertQueue_Protected* s_pExternalQueue_Protected = nullptr;
// Has no lock: the functions that push to it and pop from it are meant for the alert task alone.
AlertQueue_Simple* s_pInternalQueue_Simple = nullptr;

// Registered as a shutdown callback, so a stop ends the task's sleep instead of waiting up to a
// whole polling interval.
void WakeAlertProcessor(void*, bool) { AlertEventProcessor::Wake(); }

// A dropped test e-mail command still owns its recipients' node.
void DropEvent(AlertEvent* event) {
    // Other events own nothing, so dropping them needs no work.
    if (event->kind == AEK_COMMAND && event->command == ACC_TEST_EMAIL)
        CfgNode::DeleteNode(&event->argument);
}

// Pops event by event before the slots are released, because finalizing the ring alone would leave
// the nodes of queued test e-mails without an owner.
void DropAll(AlertQueue_Simple* ring) {
    AlertEvent event;
    while (ring->Pop(&event)) DropEvent(&event);
    ring->Finalize();
}

// Takes the head of the external queue; false when it is empty. When it
// is now empty, a sleep or a pending wake has nothing more to wait for.
bool TakeExternal(AlertEvent* event) {
    AlertQueue_Protected* queue = s_pExternalQueue_Protected;
    if (!queue) return false;
    // Held until the function returns. A producer pushes and wakes under this same lock, so no
    // push can fall between the test for empty and the clearing of the wake flags; without that,
    // the wake of a fresh event could be wiped out.
    std::lock_guard<std::mutex> hold(queue->lock);
    if (!queue->ring.Pop(event)) return false;
    if (queue->ring.Empty()) {
        // Second lock, taken inside the queue lock in the same order as in
        // QueueAlertEvent_Protected. Reversing the order in either place could deadlock the two.
        MgxCritSec_Enter(g_context.event.lock);
        g_context.event.sleeping = 0;
        g_context.event.wakePending = 0;
        if (g_context.task) g_context.task->dueTime.store(GlobalContext::GetMasterClock());
        MgxCritSec_Leave(g_context.event.lock);
    }
    return true;
}

// Callers pass triggers and every-cycle commands, which carry no node, so an event refused here
// leaves nothing to destroy.
bool PushInternal(const AlertEvent& event) {
    AlertQueue_Simple* queue = s_pInternalQueue_Simple;
    if (!queue) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT,
                "'QueueAlertEvent_Simple' cannot succeed because 's_pInternalQueue_Simple' is NULL");
        return false;
    }
    if (!queue->Push(event)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "Failed to queue internal alert");
        return false;
    }
    return true;
}

// The note in queued is made only after the push succeeded. When it failed, the same command
// arriving from another thread is not taken as covered and still gets its chance.
bool QueueCommand(int code, bool* queued) {
    AlertEvent event{};
    event.kind = AEK_COMMAND;
    event.command = code;
    if (!PushInternal(event)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_ALERT,
                "Failed adding every-cycle command to the internal alerts queue");
        return false;
    }
    if (queued) queued[code] = true;
    return true;
}

// A command already queued in this cycle is covered by it. Test e-mails are
// never covered: each browser request waits for its own result.
bool CoveredThisCycle(const AlertEvent& event, bool* queued) {
    // The range test also protects the index into queued. Triggers and unknown codes are not
    // covered and pass on to the internal queue.
    if (event.kind != AEK_COMMAND || event.command < 0 || event.command >= kAlertCommandCount)
        return false;
    if (event.command == ACC_TEST_EMAIL) return false;
    if (queued[event.command]) return true;
    // The first command of a code leaves its note here, so a second one in the same cycle is
    // dropped.
    queued[event.command] = true;
    return false;
}

// Runs one event on the alert task. The flag settingsChanged is only ever raised here, so a later
// event that changes nothing cannot hide an earlier change from the save at the end of the cycle.
void Handle(AlertEvent* event) {
    if (event->kind == AEK_COMMAND) {
        switch (event->command) {
        case ACC_CHECK_LIMITS:
            CheckAllResourceLimits();
            return;
        case ACC_TEST_EMAIL:
            // Takes the address of the pointer because the node's ownership goes with the call.
            RunAlertTestEmail(&event->argument);
            return;
        case ACC_RELOAD_SETTINGS:
            if (AlertSettings_Reload()) g_context.settingsChanged = true;
            return;
        case ACC_REFRESH_RESOURCES:
            if (AlertSettings_RefreshResources()) g_context.settingsChanged = true;
            return;
        default:
            return;
        }
    }
    const AlertReaction reaction = ReactToAlertTrigger(*event);
    if (reaction.changed) g_context.settingsChanged = true;
    // Brings the next checks forward after a hard limit changed. KeepMemoryUpToDate adds its step
    // before the sleep, so an interval of 300 s becomes 0 here and the next sleep lasts 30 s.
    if (reaction.flagChanged) LiveAlertSettings().pollingInterval = 0;
}

// Every phase but the shutdown looks for the server's stop first.
bool GoToShutdownWhenStopping(VMTTask* task) {
    // Only redirects the task; the caller must return PR_RUN_AGAIN at once, or it would go on with
    // the phase and could overwrite the redirection with its own GoTo.
    if (!TaskEngine_IsShuttingDown()) return false;
    g_context.phase = APH_SHUTTING_DOWN;
    task->phaseName = "AlertEventProcessor::Shutdown";
    task->phase = &AlertEventProcessor::PhaseFunc_Shutdown;
    return true;
}

// Moves both records of the phase together: the number that Phase() reports and the name and
// function in the slot.
void GoTo(VMTTask* task, int32_t phase, const char* name, PhaseFunction function) {
    g_context.phase = phase;
    task->phaseName = name;
    task->phase = function;
}

void Unbind() {
    // Other threads reach the task through event.task, so it is taken away under the event lock,
    // before the context forgets the task.
    MgxCritSec_Enter(g_context.event.lock);
    g_context.event.task = nullptr;
    g_context.event.sleeping = 0;
    g_context.event.wakePending = 0;
    MgxCritSec_Leave(g_context.event.lock);
    g_context.kind = TK_NONE;
    g_context.task = nullptr;
}

// Lowering the flag after the save keeps a stop from saving twice: when KeepMemoryUpToDate has
// just saved and then goes to shutdown, the call there finds nothing to do.
void SaveWhenChanged() {
    if (!g_context.settingsChanged) return;
    AlertSettings_Save();
    g_context.settingsChanged = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class set-up
// ---------------------------------------------------------------------------

bool AlertEventProcessor::ClassInit() {
    if (g_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_ALERT, "'sm_bClassInitDone' is already true");
        return true;
    }
    // Starts from a clean context; the event in it has no lock until VMTEvent::Init, and Wake does
    // nothing while that is so.
    g_context = AlertContext{};
    g_classInitDone = true;
    // Has to come first, since the size of the memory reserve is read from the loaded settings.
    AlertSettings_Load();
    // A changed size takes effect at the next start.
    if (InitMemoryReserve(LiveAlertSettings().reservedMemory) == 2) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "'AlertEventProcessor' failed configuring memory reserve");
        return false;
    }
    if (!ResourceManager_Init()) return false;
    // From here on failures simply return; what was built so far stays for ClassFini, which tests
    // each queue and the event lock before releasing them.
    if (!VMTEvent::Init(&g_context.event)) return false;
    s_pExternalQueue_Protected = new (std::nothrow) AlertQueue_Protected;
    if (!s_pExternalQueue_Protected) {
        JOURNAL(JL_NOR, JS_ERRO, JC_ALERT, "'AlertEventProcessor' failed creating external queue");
        return false;
    }
    if (!s_pExternalQueue_Protected->ring.Setup(kAlertExternalQueueSlots)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_ALERT, "'AlertEventProcessor' failed setup on external queue");
        return false;
    }
    s_pInternalQueue_Simple = new (std::nothrow) AlertQueue_Simple;
    if (!s_pInternalQueue_Simple) {
        JOURNAL(JL_NOR, JS_ERRO, JC_ALERT, "'AlertEventProcessor' failed creating internal queue");
        return false;
    }
    if (!s_pInternalQueue_Simple->Setup(kAlertInternalQueueSlots)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_ALERT, "'AlertEventProcessor' failed setup on internal queue");
        return false;
    }
    // Registered last, when the event and both queues exist, so a shutdown callback cannot meet a
    // half-built processor.
    ShutdownController::sm_cblShutdown.Add(&WakeAlertProcessor, nullptr, false);
    return true;
}

void AlertEventProcessor::ClassFini() {
    if (!g_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_ALERT, "'sm_bClassInitDone' is already false");
        return;
    }
    // Taken out first, so that no shutdown callback wakes the event while it is being torn down.
    ShutdownController::sm_cblShutdown.Remove(&WakeAlertProcessor, nullptr);
    if (s_pInternalQueue_Simple) DropAll(s_pInternalQueue_Simple);
    delete s_pInternalQueue_Simple;
    s_pInternalQueue_Simple = nullptr;
    if (s_pExternalQueue_Protected) {
        {
            // The inner block ends the guard before the delete below. The mutex is part of the
            // queue, and destroying it while it is locked would be undefined behaviour.
            std::lock_guard<std::mutex> hold(s_pExternalQueue_Protected->lock);
            DropAll(&s_pExternalQueue_Protected->ring);
        }
        delete s_pExternalQueue_Protected;
        s_pExternalQueue_Protected = nullptr;
    }
    // The lock pointer shows whether ClassInit got as far as the event.
    if (g_context.event.lock) VMTEvent::Fini(&g_context.event);
    ResourceManager_Fini();
    FiniMemoryReserve();
    // Also clears the event's lock pointer, so a later Wake returns without touching anything.
    g_context = AlertContext{};
    g_classInitDone = false;
}

bool AlertEventProcessor::AssociateTask(VMTTask* task) {
    // There is one context and so one task; a second slot is refused until the first has been
    // unbound.
    if (g_context.task != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "'AlertEventProcessor' cannot setup non-NULL 'VMTTask'");
        return false;
    }
    g_context.kind = TK_ALERT_PROCESSOR;
    g_context.task = task;
    g_context.phase = APH_STARTUP;
    g_context.settingsChanged = false;
    task->claim.store(0);
    task->wakeEarly = 0;
    task->kind = TK_ALERT_PROCESSOR;
    task->socket = MGX_INVALID_SOCKET;
    // Due at once, so the startup phase does not wait for a timer.
    task->dueTime.store(GlobalContext::GetMasterClock());
    task->counter = 0;
    task->phaseName = "AlertEventProcessor::Startup";
    task->phase = &AlertEventProcessor::PhaseFunc_Startup;
    task->data = &g_context;
    // The event learns of the task last, under its lock, when the slot is completely filled. A
    // wake from another thread therefore does not meet a slot without phase or data.
    MgxCritSec_Enter(g_context.event.lock);
    g_context.event.task = task;
    g_context.event.sleeping = 0;
    g_context.event.wakePending = 0;
    MgxCritSec_Leave(g_context.event.lock);
    return true;
}

bool AlertEventProcessor::DisassociateTask() {
    VMTTask* task = g_context.task;
    // The normal end: PhaseFunc_Shutdown has already unbound the task.
    if (task == nullptr) return true;
    // A freed slot may have been left without the shutdown phase having run, so the context still
    // points to it and has to let go.
    bool freed = task->state.load() == TS_FREE;
    // While the server is starting up, a slot that is not free is let go too, but only if its
    // kind, phase and data show that it is still this processor's.
    bool bound = task->kind == TK_ALERT_PROCESSOR && task->phase != nullptr &&
                 task->data == &g_context;
    if (!freed && !(MasterThread::IsStartingUp() && bound)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT,
                "'AlertEventProcessor' cannot cleanup 'VMTTask' that does not belong to it or is "
                "in an invalid state");
        return false;
    }
    Unbind();
    return true;
}

void AlertEventProcessor::Wake() {
    // The lock pointer is null before ClassInit reached the event and after ClassFini, and a wake
    // is then ignored.
    if (g_context.event.lock != nullptr) VMTEvent::Wake(&g_context.event);
}

int32_t AlertEventProcessor::Phase() { return g_context.phase; }
bool AlertEventProcessor::SettingsChanged() { return g_context.settingsChanged; }

// ---------------------------------------------------------------------------
// Phases
// ---------------------------------------------------------------------------

PhaseResult AlertEventProcessor::PhaseFunc_Startup(VMTTask* task) {
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "Alert Event Processor is STARTING");
    if (GoToShutdownWhenStopping(task)) return PR_RUN_AGAIN;
    // No limits until the first cycle computes them; out-of-memory reports
    // still arrive.
    SetMemoryLimitCallback(&AlertMemoryLimitCallback, nullptr, 0, 0, 0, 0);
    GoTo(task, APH_RECEIVING, "AlertEventProcessor::ReceiveAlertEvents",
         &AlertEventProcessor::PhaseFunc_ReceiveAlertEvents);
    return PR_RUN_AGAIN;
}

PhaseResult AlertEventProcessor::PhaseFunc_ReceiveAlertEvents(VMTTask* task) {
    if (GoToShutdownWhenStopping(task)) return PR_RUN_AGAIN;
    // A cycle begins here. Changes of the previous one were saved in KeepMemoryUpToDate before the
    // sleep.
    g_context.settingsChanged = false;
    ReceiveAlertEvent();
    GoTo(task, APH_PROCESSING, "AlertEventProcessor::ProcessAlertEvents",
         &AlertEventProcessor::PhaseFunc_ProcessAlertEvents);
    return PR_YIELD;
}

PhaseResult AlertEventProcessor::PhaseFunc_ProcessAlertEvents(VMTTask* task) {
    if (GoToShutdownWhenStopping(task)) return PR_RUN_AGAIN;
    // Stays in this phase, one event per run, until the internal queue is empty. Triggers that the
    // limit check pushes land behind it in the same queue and are therefore still handled in this
    // cycle.
    if (!ProcessAlertEvent())
        GoTo(task, APH_KEEPING_MEMORY, "AlertEventProcessor::KeepMemoryUpToDate",
             &AlertEventProcessor::PhaseFunc_KeepMemoryUpToDate);
    return PR_YIELD;
}

PhaseResult AlertEventProcessor::PhaseFunc_KeepMemoryUpToDate(VMTTask* task) {
    if (GoToShutdownWhenStopping(task)) return PR_RUN_AGAIN;
    AlertSettings& live = LiveAlertSettings();
    // Sets the length of the coming sleep. With sources unloaded it stays at 30 s, so that a
    // remedy is noticed soon. Otherwise it grows: 0 becomes 30 and 270 becomes 300, where it
    // stops. The cap is tested before adding, so 280 becomes 310 and stays there.
    if (AlertFlags.load() & AF_LOG_SOURCES_UNLOADED)
        live.pollingInterval = kAlertPollingStepSeconds;
    else if (live.pollingInterval < kAlertPollingCapSeconds)
        live.pollingInterval += kAlertPollingStepSeconds;
    // Follows the processing phase, so the thresholds are computed from the figures that this
    // cycle's refresh measured.
    KeepMemoryUpToDate();
    SaveWhenChanged();
    // Asked again because a stop may have come during the save; the task would otherwise go to
    // sleep first.
    if (GoToShutdownWhenStopping(task)) return PR_RUN_AGAIN;
    // Set before the sleep: this is the phase the task resumes in, whether the time ran out or a
    // wake cut it short.
    GoTo(task, APH_SLEEPING, "AlertEventProcessor::QueueAlert",
         &AlertEventProcessor::PhaseFunc_QueueAlert);
    const int64_t due = GlobalContext::GetMasterClock() + live.pollingInterval;
    // Testing for a pending wake and marking the task as sleeping must be one step under the lock.
    // Otherwise a wake arriving between the two would be missed and its event would wait for the
    // full interval.
    MgxCritSec_Enter(g_context.event.lock);
    if (g_context.event.wakePending) {
        g_context.event.wakePending = 0;
        // With sleeping at 0 the next phase sees this skipped sleep as one that was woken early.
        g_context.event.sleeping = 0;
        MgxCritSec_Leave(g_context.event.lock);
        return PR_YIELD;
    }
    g_context.event.sleeping = 1;
    task->dueTime.store(due);
    MgxCritSec_Leave(g_context.event.lock);
    return PR_TIMED_WAIT;
}

PhaseResult AlertEventProcessor::PhaseFunc_QueueAlert(VMTTask* task) {
    MgxCritSec_Enter(g_context.event.lock);
    // A sleep that ran its full time still has the mark set in KeepMemoryUpToDate. If the mark is
    // gone, the sleep was cut short or skipped, and the settings note that as wokenEarly.
    const bool sleptToTheEnd = g_context.event.sleeping != 0;
    g_context.event.sleeping = 0;
    MgxCritSec_Leave(g_context.event.lock);
    if (!sleptToTheEnd) LiveAlertSettings().wokenEarly = true;
    if (GoToShutdownWhenStopping(task)) return PR_RUN_AGAIN;
    GoTo(task, APH_RECEIVING, "AlertEventProcessor::ReceiveAlertEvents",
         &AlertEventProcessor::PhaseFunc_ReceiveAlertEvents);
    return PR_RUN_AGAIN;
}

PhaseResult AlertEventProcessor::PhaseFunc_Shutdown(VMTTask* task) {
    // The watcher lets go of the callback first, so it stops producing triggers that no cycle
    // would handle any more.
    SetMemoryLimitCallback(nullptr, nullptr, 0, 0, 0, 0);
    SaveWhenChanged();
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "Alert Event Processor is FINISHED");
    if (g_context.task == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "'AlertEventProcessor' cannot cleanup NULL 'VMTTask'");
        return PR_DONE;
    }
    // A server that is still starting up may end the task before its slot counts as running, so
    // that case is accepted as well.
    const bool running = task->state.load() == TS_RUNNING || MasterThread::IsStartingUp();
    if (running && task == g_context.task && task->kind == TK_ALERT_PROCESSOR &&
        task->phase != nullptr && task->data == &g_context) {
        Unbind();
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT,
                "'AlertEventProcessor' cannot cleanup 'VMTTask' that does not belong to it or is "
                "in an invalid state");
    }
    // The task ends even when the slot did not match; the binding is then left as it was, for
    // DisassociateTask to judge.
    return PR_DONE;
}

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------

bool QueueAlertEvent_Protected(const AlertEvent& event) {
    AlertQueue_Protected* queue = s_pExternalQueue_Protected;
    if (!queue) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT,
                "'QueueAlertEvent_Protected' cannot succeed because 's_pExternalQueue_Protected' "
                "is NULL");
        return false;
    }
    {
        // The guard covers the push and the wake only. A full queue is journalled after the block,
        // so other producers do not wait for the journal.
        std::lock_guard<std::mutex> hold(queue->lock);
        if (queue->ring.Push(event)) {
            // The event lock is taken inside the queue lock, never the
            // other way round.
            AlertEventProcessor::Wake();
            return true;
        }
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "Failed to queue external alert immediately");
    return false;
}

namespace {
// The event holds only the pointer. When queueing fails the node is not destroyed here and stays
// with the caller.
bool QueueExternalCommand(int code, CfgNode* node) {
    AlertEvent event{};
    event.kind = AEK_COMMAND;
    event.command = code;
    event.argument = node;
    return QueueAlertEvent_Protected(event);
}
}  // namespace

bool QueueAlertCommand_TestEmail(CfgNode* node) { return QueueExternalCommand(ACC_TEST_EMAIL, node); }
bool QueueAlertCommand_ReloadSettings() { return QueueExternalCommand(ACC_RELOAD_SETTINGS, nullptr); }
bool QueueAlertCommand_RefreshResources() {
    return QueueExternalCommand(ACC_REFRESH_RESOURCES, nullptr);
}

bool QueueAlertEvent_Simple(int type, int severity, int action, bool replay, uint64_t threshold,
                            uint64_t current, uint64_t total) {
    // Zeroed first, so the fields not set below, such as the node and the descriptors, are empty;
    // the handler chooses the format later.
    AlertEvent event{};
    event.kind = AEK_TRIGGER;
    event.type = type;
    event.severity = severity;
    event.action = action;
    event.time = GlobalContext::GetMasterClock();
    event.replay = replay;
    event.threshold = threshold;
    event.current = current;
    event.total = total;
    return PushInternal(event);
}

bool QueueAlertEvent_Simple(int severity, int action, const FileDescriptorData& descriptors) {
    AlertEvent event{};
    event.kind = AEK_TRIGGER;
    event.type = ART_FILE_DESCRIPTORS;
    event.severity = severity;
    event.action = action;
    event.time = GlobalContext::GetMasterClock();
    event.descriptors = descriptors;
    // A descriptor trigger has no replay argument. CheckAllResourceLimits marks its copy through
    // the spare field, and the mark is turned into the event's flag here.
    event.replay = descriptors.spare != 0;
    return PushInternal(event);
}

int AddCommandPerformedEveryCycle(bool* queued) {
    int count = 0;
    // The order matters: the check must run after the limits have been reread and the usage has
    // been measured, or it would judge old figures.
    for (int code : {ACC_RELOAD_SETTINGS, ACC_REFRESH_RESOURCES, ACC_CHECK_LIMITS})
        count += QueueCommand(code, queued) ? 1 : 0;
    return count;
}

uint32_t AlertInternalQueue_Copy(AlertEvent* out, uint32_t max) {
    AlertQueue_Simple* queue = s_pInternalQueue_Simple;
    if (!queue) return 0;
    // Copies at most max events but returns the full count. With 5 events queued and max 3, three
    // are copied and 5 is returned, so the caller must not read out by the returned number alone.
    for (uint32_t i = 0; i < queue->count && i < max; ++i) out[i] = queue->At(i);
    return queue->count;
}

// ---------------------------------------------------------------------------
// A cycle's events
// ---------------------------------------------------------------------------

void AlertEventProcessor::ReceiveAlertEvent() {
    AlertEvent event;
    // Nothing came from other threads, so the cycle consists of the three every-cycle commands.
    if (!TakeExternal(&event)) {
        AddCommandPerformedEveryCycle(nullptr);
        return;
    }
    // Notes for this cycle alone. Example: reload, test e-mail and a trigger wait outside. Reload
    // and refresh are queued first, the waiting reload is dropped as covered, and the internal
    // queue ends up as reload, refresh, test e-mail, trigger, check.
    bool queued[kAlertCommandCount] = {};
    const uint32_t everyCycle = (QueueCommand(ACC_RELOAD_SETTINGS, queued) ? 1u : 0u) +
                                (QueueCommand(ACC_REFRESH_RESOURCES, queued) ? 1u : 0u);
    AlertQueue_Simple* internal = s_pInternalQueue_Simple;
    bool more = true;
    if (CoveredThisCycle(event, queued)) {
        DropEvent(&event);
    } else if (!internal || internal->Full()) {
        JOURNAL(JL_NOR, JS_ERRO, JC_ALERT, "Failed adding an item to the internal alerts queue");
        DropEvent(&event);
        more = false;
    } else {
        internal->Push(event);
    }
    // The count is tested before TakeExternal, so no event is taken out without a place to put it.
    // The bound also ends the loop when producers refill the external queue as fast as it is
    // emptied; what is left waits for the next cycle.
    while (more && internal && internal->count < kAlertExternalQueueSlots + everyCycle &&
           TakeExternal(&event)) {
        if (CoveredThisCycle(event, queued)) {
            DropEvent(&event);
            // A covered command takes no slot, so the loop may go on without the count having
            // grown.
            continue;
        }
        if (!internal->Push(event)) {
            JOURNAL(JL_NOR, JS_ERRO, JC_ALERT,
                    "Failed adding a trigger alert event to the internal alerts queue");
            DropEvent(&event);
            break;
        }
    }
    // Last, so that it sees the effect of the events before it. It needs no note, because nothing
    // is moved in after it.
    QueueCommand(ACC_CHECK_LIMITS, nullptr);
}

bool AlertEventProcessor::ProcessAlertEvent() {
    AlertQueue_Simple* queue = s_pInternalQueue_Simple;
    AlertEvent event;
    // Pop copies the event out and frees its slot, so Handle may push new triggers to the same
    // queue.
    if (!queue || !queue->Pop(&event)) return false;
    // An exception costs only the event that threw it. The function still returns true, and the
    // task goes on with the next event.
    try {
        Handle(&event);
    } catch (const std::exception& e) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT,
                "Caught an exception while processing an alert event (%s)", e.what());
    } catch (...) {
    }
    // A test e-mail that did not get to run still owns its node.
    DropEvent(&event);
    // Asked after every event, because the event just handled may have cleared the last hard
    // limit.
    ReleaseLogSourcesWhenRemedied();
    return true;
}
