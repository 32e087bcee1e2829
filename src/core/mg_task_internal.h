// Shared state of the task engine's own source files; not for other callers.
#pragma once

#include <atomic>

#include "core/mg_master_thread.h"
#include "core/mg_task.h"

namespace task_internal {

// The wake-up descriptor of the master thread (eventfd), or -1.
extern std::atomic<int> g_wakeFd;
// The worker event (auto-reset).
extern MgxHandle g_workerEvent;
// Set while the master thread drains the tables; the end event (auto-reset)
// is set then whenever a task ends, and whenever a worker stops.
extern std::atomic<bool> g_draining;
extern MgxHandle g_endEvent;
extern std::atomic<int32_t> g_workersRunning;
extern std::atomic<int32_t> g_workersAwake;
// Set while MasterThread::Run_Init runs, left set when it fails.
extern std::atomic<bool> g_startingUp;

// Wakes the master thread without taking the master mutex: only for callers
// that cannot race the close of the wake-up descriptor (the workers, which
// are stopped before it is closed, and holders of the master mutex).
void SignalMaster();

// The first free slot of the table (state 0), or null. Master mutex held.
VMTTask* FindFreeSlot(int table);

}  // namespace task_internal
