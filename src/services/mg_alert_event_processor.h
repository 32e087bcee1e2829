// The alert event processor's system task, its settings and its resource
// manager (mg_resource_manager.h). (Binding, sleeping and waking work; alert
// events and the resource checks of each cycle come with the processor.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

#include "services/mg_resource_manager.h"

class CfgNode;

class AlertEventProcessor {
public:
    // Reads and completes the alert settings (saving them when validation
    // changed anything), sets up the memory reserve of their size, sets up
    // the resource manager (open-stream limit, log-hours limits) and
    // registers the wake-up in the shutdown callbacks; false when the
    // reserve or a lock cannot be set up. A second call returns true.
    static bool ClassInit();
    // Undoes ClassInit (the reserve is freed, the resource manager's locks
    // destroyed: every reservation must have been given back). Tolerates no
    // ClassInit.
    static void ClassFini();
    // Binds the slot (kind 2, "AlertEventProcessor::Startup").
    static bool AssociateTask(VMTTask* task);
    // True when not bound or its slot has been freed (or, during a failed
    // start, is still bound to it); false while it runs.
    static bool DisassociateTask();
    static void Wake();
    static PhaseResult PhaseFunc_Startup(VMTTask* task);
};

// Queues the test e-mail command with a detached node holding `to`, `cc`
// and `bc`. True when queued: the node then belongs to the alert processor,
// which reports below preferences.alert_settings.email.test of the volatile
// tree. False otherwise, and the caller keeps the node. (The processor
// cannot send alert e-mail yet, so nothing is queued.)
bool QueueAlertCommand_TestEmail(CfgNode* recipients);
