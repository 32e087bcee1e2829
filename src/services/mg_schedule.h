// The scheduler's system task and the registration of the services' task
// bindings. (Stand-in: the scheduler scans no events yet.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

// The scheduler looks for due events this often.
constexpr int64_t kSchedulerScanSeconds = 60;

class Scheduler {
public:
    // Class set-up: registers the scheduler's wake-up in the shutdown
    // callback list. A second call journals "'sm_bClassInitDone' is already
    // true"; always true. ClassFini removes it and marks the scheduler
    // stopping; it tolerates a class never set up.
    static bool ClassInit();
    static void ClassFini();
    static bool IsStopping();
    // Binds the slot (kind 13, "Scheduler::Startup") and makes the next scan now.
    static bool AssociateTask(VMTTask* task);
    static bool DisassociateTask();
    static PhaseResult PhaseFunc_Startup(VMTTask* task);
    static int64_t NextScanTime();
};

// Hands the alert processor's and the scheduler's bindings to the task engine.
void Services_RegisterTaskHooks();
