// The alert event processor: all alert handling of the server runs on one
// system task (kind 2). Other threads never act on alerts themselves: they
// queue an AlertEvent (QueueAlertEvent_Protected and the three command
// entry points) or wake the task.
//
// A cycle of the task: Startup (once) -> ReceiveAlertEvents (what other
// threads queued, plus the every-cycle commands reload, refresh and check,
// into the internal queue) -> ProcessAlertEvents (one event per run) ->
// KeepMemoryUpToDate (the memory watcher's thresholds; the settings are
// saved when the cycle changed them) -> sleep for the polling interval
// (30 s, growing by 30 s per cycle up to 300 s; 30 s while all log sources
// are held unloaded) -> QueueAlert -> ReceiveAlertEvents ... A shutdown at
// any phase goes to Shutdown, which saves changed settings and ends.
//
// The limit checks and reactions are in mg_alert_limits.h, the e-mails in
// mg_alert_email.h, the settings record in mg_alert_settings.h.
#pragma once

#include <cstdint>

#include "core/mg_task.h"
#include "services/mg_alert_event.h"
#include "services/mg_resource_manager.h"

// The sleep between cycles: it starts at the step and grows by it each
// cycle up to the cap; a stored interval at or above the cap is kept.
constexpr int64_t kAlertPollingStepSeconds = 30;
constexpr int64_t kAlertPollingCapSeconds = 300;

// Phases of the task (AlertEventProcessor::Phase()).
enum AlertPhase : int32_t {
    APH_STARTUP = 0,
    APH_RECEIVING = 1,
    APH_PROCESSING = 2,
    APH_KEEPING_MEMORY = 3,
    APH_SLEEPING = 4,
    APH_SHUTTING_DOWN = 5,
};

class AlertEventProcessor {
public:
    // Reads and completes the alert settings (saving them when validation
    // changed anything), sets up the memory reserve of their size, the
    // resource manager, the task event and both queues, and registers the
    // wake-up in the shutdown callbacks. False (journalled) at the first
    // failure; the server then does not start. A second call returns true.
    static bool ClassInit();
    // Undoes ClassInit. Events still queued are dropped; a test e-mail
    // command among them has its node destroyed. Every resource reservation
    // must have been given back. Tolerates no ClassInit.
    static void ClassFini();
    // Binds the slot (kind 2, "AlertEventProcessor::Startup").
    static bool AssociateTask(VMTTask* task);
    // True when not bound or its slot has been freed (or, during a failed
    // start, is still bound to it); false while it runs.
    static bool DisassociateTask();
    // Ends the task's sleep now, or, while it works, makes its next sleep
    // return at once. Nothing while no task is bound. Any thread.
    static void Wake();

    static PhaseResult PhaseFunc_Startup(VMTTask* task);
    static PhaseResult PhaseFunc_ReceiveAlertEvents(VMTTask* task);
    static PhaseResult PhaseFunc_ProcessAlertEvents(VMTTask* task);
    static PhaseResult PhaseFunc_KeepMemoryUpToDate(VMTTask* task);
    static PhaseResult PhaseFunc_QueueAlert(VMTTask* task);
    static PhaseResult PhaseFunc_Shutdown(VMTTask* task);

    // Moves what other threads queued into the internal queue with the
    // every-cycle commands (alert task).
    static void ReceiveAlertEvent();
    // Handles the internal queue's head event; false when it was empty
    // (alert task).
    static bool ProcessAlertEvent();
    // Brings the memory watcher's thresholds in step with the physical
    // memory limits (alert task; mg_alert_limits.cpp).
    static void KeepMemoryUpToDate();

    // The task's phase (AlertPhase) and whether this cycle changed the
    // live settings.
    static int32_t Phase();
    static bool SettingsChanged();
};

// Queues a copy of the event for the alert task and wakes it. False, with
// the event lost, when the processor is not set up or all
// kAlertExternalQueueSlots slots are taken (journalled). Never blocks; any
// thread.
bool QueueAlertEvent_Protected(const AlertEvent& event);
// Queues the test e-mail to the recipients of `node` (children to, cc, bc).
// True: the node belongs to the alert processor, which reports the outcome
// under preferences.alert_settings.email.test of the volatile tree. False:
// nothing was queued and the node is still the caller's.
bool QueueAlertCommand_TestEmail(CfgNode* node);
// Have the alert task reread its settings / measure its resources again.
bool QueueAlertCommand_ReloadSettings();
bool QueueAlertCommand_RefreshResources();

// Queues a trigger on the internal queue (alert task): a memory-style
// trigger of `type`, or a descriptor trigger (type 1) with a copy of the
// budget. False (journalled) when the queue is missing or full.
bool QueueAlertEvent_Simple(int type, int severity, int action, bool replay, uint64_t threshold,
                            uint64_t current, uint64_t total);
bool QueueAlertEvent_Simple(int severity, int action, const FileDescriptorData& descriptors);
// Queues the commands 2, 3 and 0 in that order on the internal queue,
// setting queued[code] for each that went in (queued may be null). Returns
// how many went in.
int AddCommandPerformedEveryCycle(bool* queued);

// Copies up to `max` events of the internal queue, head first, and returns
// how many there are (tests).
uint32_t AlertInternalQueue_Copy(AlertEvent* out, uint32_t max);
