// The scheduler's system task and the registration of the services' task
// bindings. (Stand-in: the scheduler scans no events yet.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

// The scheduler looks for due events this often.
constexpr int64_t kSchedulerScanSeconds = 60;

class Scheduler {
public:
    // Binds the slot (kind 13, "Scheduler::Startup") and makes the next scan now.
    static bool AssociateTask(VMTTask* task);
    static bool DisassociateTask();
    static PhaseResult PhaseFunc_Startup(VMTTask* task);
    static int64_t NextScanTime();
};

// Hands the alert processor's and the scheduler's bindings to the task engine.
void Services_RegisterTaskHooks();
