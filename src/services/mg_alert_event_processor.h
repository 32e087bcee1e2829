// The alert event processor's system task. (Stand-in: binding, sleeping and
// waking work; alert events and resource checks come with the services.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

// Size of the emergency memory reserve, released when memory runs out so
// the server can still journal and shut down.
constexpr uint64_t kAlertMemoryReserveBytes = 8u * 1024 * 1024;
// The process may hold this many open C streams (log files, hour files).
constexpr long kAlertMaxOpenStreams = 2048;

class AlertEventProcessor {
public:
    // Sets up the memory reserve, raises the open-stream limit and registers
    // the wake-up in the shutdown callbacks; false when the reserve or the
    // lock cannot be set up. A second call returns true.
    static bool ClassInit();
    // Undoes ClassInit (the reserve is freed). Tolerates no ClassInit.
    static void ClassFini();
    // Binds the slot (kind 2, "AlertEventProcessor::Startup").
    static bool AssociateTask(VMTTask* task);
    // True when not bound or its slot has been freed (or, during a failed
    // start, is still bound to it); false while it runs.
    static bool DisassociateTask();
    static void Wake();
    static PhaseResult PhaseFunc_Startup(VMTTask* task);
};
