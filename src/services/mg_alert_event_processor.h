// The alert event processor's system task. (Stand-in: binding, sleeping and
// waking work; alert events and resource checks come with the services.)
#pragma once

#include "core/mg_task.h"

class AlertEventProcessor {
public:
    static bool ClassInit();
    static void ClassFini();
    // Binds the slot (kind 2, "AlertEventProcessor::Startup").
    static bool AssociateTask(VMTTask* task);
    // True when not bound or its slot has been freed (or, during a failed
    // start, is still bound to it); false while it runs.
    static bool DisassociateTask();
    static void Wake();
    static PhaseResult PhaseFunc_Startup(VMTTask* task);
};
