// The log entry processors' system tasks. (Stand-in: binding, sleeping and
// waking work; the processing of log entries comes with the ingestion
// subsystem.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

struct ProfileContext;

constexpr uint32_t kMaxLogEntryProcessors = 32;
// Where the processor task count is configured.
inline constexpr char kSettingLogEntryProcessorTaskCount[] =
    "preferences.server.log_entry_processor_task_count";

class LogEntryProcessor {
public:
    // Creates the 32 wake-up records; false when a lock cannot be created.
    static bool ClassInit();
    static void ClassFini();
    // Binds the slot to processor index (kind 14, "PhasedLogEntryProcessor").
    static bool AssociateTask(uint32_t index, VMTTask* task);
    // True when the processor has no task, or its slot has been freed (or,
    // during a failed start, is still bound to it); false while it runs.
    static bool DisassociateTask(uint32_t index);
    // Wakes processor index (new entries queued, or shutdown).
    static void Wake(uint32_t index);
    static PhaseResult PhasedLogEntryProcessor(VMTTask* task);
    static uint32_t ActiveTasks();

    // ---- suspending and holding (the database task's unload, expiry jobs) ----
    // One party at a time may suspend the processors: it takes the suspender
    // place (false: another party has it; retry a second later), raises the
    // suspend request and wakes every task, then waits in timed waits until
    // AllSuspended. To hold a database it then calls HoldDatabase and
    // ResumeAfterSuspend: the processors run again but none takes work of
    // the held database until ReleaseDatabaseHold. A party that only needs
    // the processors still (the unload) calls ClearCurrentDatabase and
    // ResumeAfterSuspend. None of these blocks.
    static bool TakeSuspenderPlace();
    static void RaiseSuspendRequest();  // and wakes every task
    static bool AllSuspended();         // every bound task is suspended
    // Forgets every task's reference to the database (its last database of
    // the rotation). Only while every task is suspended.
    static void ClearCurrentDatabase(const ProfileContext* context);
    // Raises the database's read hold, every per-task hold and the held
    // count. Only while every task is suspended.
    static void HoldDatabase(ProfileContext* context);
    // Lowers the suspend request, gives up the suspender place and wakes
    // every task.
    static void ResumeAfterSuspend();
    // Lowers what HoldDatabase raised and wakes every task.
    static void ReleaseDatabaseHold(ProfileContext* context);
    // The number of processor tasks, read by ClassInit from
    // preferences.server.log_entry_processor_task_count: 0 (or unset) means
    // the processor count of the global context; at least 1, at most
    // kMaxLogEntryProcessors.
    static uint32_t TaskCount();
    // Clamps a configured count as ClassInit does.
    static uint32_t TaskCountRule(int configured, unsigned processors);
};
