// The scheduler's system task, the schedule calendar and the registration
// of the services' task bindings. (Stand-in: the scheduler scans no events
// yet, and the calendar knows only part of the frequency types.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

class CfgNode;
struct ScheduledEventSpec;

// The scheduler looks for due events this often.
constexpr int64_t kSchedulerScanSeconds = 60;
// The top-level settings node of the events, and the event type whose
// "data" is the number of days a database keeps.
constexpr const char kScheduleNode[] = "schedule";
constexpr const char kExpireDatabaseEventType[] = "expire_database";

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

    // The next run time (seconds since 1970) of a node that carries a
    // schedule (a "next_run_time" child and a "frequency" subtree), from
    // "now"; 0 when it runs no more or on any error (journalled, SCHED). A
    // stored next_run_time ahead of now is the answer, 0 stops it, an older
    // one is the reference; else frequency.start (1 meaning now, values in
    // milliseconds rewritten as seconds) when ahead of now, or as the
    // reference. Frequency types: "once"; "minute" and "hour" with "every"
    // (intervals from the reference until not before now); "hour" with the
    // "minute" list of minutes 0 to 59 (the next listed minute after the
    // reference's; any other listed value is an error). Other
    // types are refused as unimplemented (stand-in). The caller holds the
    // settings-tree lock when the node lies in the settings tree.
    static int64_t GetNextRunTime(CfgNode* event, int64_t now);

    // Replaces schedule.<wanted.name> by a new event ("description", "type",
    // "data" and "database" when not empty, "deleteOnCompletion", "enabled"
    // "true", "runStatus" "not_run", "priority" "low"/"medium"/"high" for
    // 1/2/3, and a copy of its frequency node), commits the schedule
    // and makes the next scan due now. An "expire_database" event whose data
    // reads below 1 day is not added (the old one is deleted all the same).
    // True when committed (or suppressed); false without a schedule node or
    // on failure. Takes the settings-tree lock (a caller may hold it).
    static bool AddScheduledEvent(const ScheduledEventSpec& wanted);
};

// Deletes every event of the schedule that has, for each of the texts
// given (not null, not empty), the child of the same name ("database",
// "role", "user") with exactly that value; nothing when all three are
// empty. True when nothing was deleted or the schedule was committed; false
// without a schedule node or when the commit failed. Takes the settings-tree
// lock (a caller may hold it); makes the next scan due now.
bool DeleteScheduledEventsFor(const char* database, const char* role, const char* user);

// Hands the alert processor's and the scheduler's bindings to the task
// engine, and what log ingestion calls of the services (reservations, the
// proxy settings, the calendar) to ingestion's hook table.
void Services_RegisterTaskHooks();
