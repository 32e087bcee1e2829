// The log entry processors' system tasks. (Stand-in: binding, sleeping and
// waking work; the processing of log entries comes with the ingestion
// subsystem.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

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
    // The number of processor tasks, read by ClassInit from
    // preferences.server.log_entry_processor_task_count: 0 (or unset) means
    // the processor count of the global context; at least 1, at most
    // kMaxLogEntryProcessors.
    static uint32_t TaskCount();
    // Clamps a configured count as ClassInit does.
    static uint32_t TaskCountRule(int configured, unsigned processors);
};
