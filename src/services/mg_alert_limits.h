// When a limit of a watched resource is raised or cleared, and what
// follows. Disk storage and physical memory are polled once a cycle;
// database memory and out-of-memory come from the memory watcher, whose
// thresholds follow the physical memory limits; the descriptor warning is
// repeated while it stays raised.
//
// Each limit is a two-state machine with one percentage point of
// hysteresis: it is raised when usage reaches its upper bound, cleared when
// usage falls to its lower bound (or the limit is disabled while raised),
// and raised again (replayed) every replay interval while usage stays above
// the lower bound. A raise or clear is an AlertEvent that a handler applies
// to the live AlertSettings: it records the state, sets or clears the
// AlertFlags bit of a hard limit, journals an "ALERT" line and mails when
// the settings ask for it. The first newly raised hard limit unloads every
// log source once (AF_LOG_SOURCES_UNLOADED); when the last hard limit has
// cleared the journal says they may be loaded again.
//
// Everything here runs on the alert task except AlertMemoryLimitCallback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/mg_alert_event.h"

// Journal texts (ALWAYS) of the reactions.
inline constexpr char kAlertReleaseLine[] =
    "*** LOG SOURCES SYSTEM-WIDE may now be loaded manually\n"
    "Serious alert condition(s) have been remedied ***";

// Where the reactions unload the log sources; tests install a recorder.
struct AlertReactionHooks {
    void (*unloadAllLogSources)(int reason);
};
AlertReactionHooks DefaultAlertReactionHooks();
void SetAlertReactionHooks(const AlertReactionHooks& hooks);

// Queues a raise or clear of the hard (severity 0) or soft limit of
// `type` when the measurement asks for one. True while the limit is raised
// or was just raised (the caller then skips the soft limit).
bool CheckResourceLimit(int64_t now, int type, int severity);
// The check command: disk storage and physical memory, hard before soft;
// the replay of a raised descriptor warning.
void CheckAllResourceLimits();

// The memory watcher's four thresholds (bytes of footprint; 0 = none).
struct MemoryWatcherThresholds {
    uint64_t hardLimit;
    uint64_t hardResume;
    uint64_t softLimit;
    uint64_t softResume;
};
// The thresholds that let the database memory grow until physical memory
// use would reach the physical memory limits: footprint - used + total x
// percent / 100, worked out signed. A threshold is never below the current
// footprint (when the rest of the machine already uses more than the
// limit's share, the limit is reached now) and never 0; a percent of 0 or
// less gives 0 (no limit).
MemoryWatcherThresholds ComputeMemoryWatcherThresholds(uint64_t total, uint64_t used,
                                                       uint64_t footprint, double hardUpper,
                                                       double hardLower, double softUpper,
                                                       double softLower);

// The memory watcher's callback: queues a database-memory (kinds 0, 1) or
// out-of-memory (kind 2) trigger on the external queue. Any thread; never
// blocks, never allocates. Returns 0.
int AlertMemoryLimitCallback(void* context, int kind, int action);

// Apply one trigger to the live settings; true when the limit's state
// changed (or a replay was accepted).
bool HandleAlert_GenericMemory(AlertEvent* trigger);
bool HandleAlert_FileDescriptors(AlertEvent* trigger);

// What a trigger changed, for the processor's cycle.
struct AlertReaction {
    bool changed;      // the settings changed (save them)
    bool flagChanged;  // a watched AlertFlags bit changed (poll again soon)
};
// The handler of the trigger's type and the reactions of its table:
// remedy line, unload of all log sources once, and for database memory the
// same trigger applied again as physical memory. Types other than 0, 1, 4,
// 5, 6 are ignored.
AlertReaction ReactToAlertTrigger(const AlertEvent& trigger);
// After every event: when no hard limit is raised any more but the log
// sources are held unloaded, let them go and journal kAlertReleaseLine.
void ReleaseLogSourcesWhenRemedied();

// The journal texts of a trigger, cut to size - 1 (a text, never a format:
// journal it through "%s").
const char* FormatMemoryAlert(char* buffer, size_t size, const AlertEvent& trigger);
const char* FormatFileDescriptorAlert(char* buffer, size_t size, const AlertEvent& trigger);

// The database-memory total read by AlertMemoryLimitCallback, published by
// the alert task.
void PublishDatabaseMemoryTotal(double total);
