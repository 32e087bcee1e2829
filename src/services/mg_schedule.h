// The scheduler: every timed thing the server does is an event below the
// top-level settings node "schedule", and the scheduler's system task
// (kind 13) starts each one at its local-time slot.
//
// A scan (ScanScheduleEvents) walks the events under the settings-tree lock,
// stores each event's next run time, marks the due ones "running" with the
// scan time as their last_run_time, copies them out as ScheduledEventData
// records (mg_scheduled_event.h) and only after the lock is released starts
// them: reports through the report engine, expiry through the database
// manager, everything else as a task of the event's priority. The run ends in
// ScheduledEventDone, on whichever thread finished it, which puts the
// (updated) copy back in place of the event and commits "schedule".
//
// Once per slot: a slot at or before the event's last_run_time has already
// been started and is skipped, so a next run time recomputed from an old
// frequency.start after a restart does not run past slots again; a slot
// missed while the server was down runs once. A "running" event is never
// started again until its run reports back (or the next start-up marks it
// failed).
//
// Locks: the settings-tree lock guards "schedule"; no action runs and no
// task is created while it is held. The context's times are atomics written
// by the scan, the completions and WakeUp; the last writer wins.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/mg_task.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_scheduled_event.h"

class CfgNode;

// The top-level settings node of the events, and the event type whose
// "data" is the number of days a database keeps.
constexpr const char kScheduleNode[] = "schedule";
constexpr const char kExpireDatabaseEventType[] = "expire_database";
// A scan whose events include one that runs no more (next run time 0)
// looks again after this long.
constexpr int64_t kSchedulerRetrySeconds = 15;
// An empty schedule is looked at again after this long.
constexpr int64_t kSchedulerIdleSeconds = 86400;
// A stored next run time further ahead than this at start-up is recomputed.
constexpr int64_t kSchedulerStartupAheadSeconds = 3600;
// Texts read from an event ("type", "runStatus", "database") are cut here.
constexpr size_t kScheduleTextSize = 99;

// The frequency types of ScheduledEventSpec (5, weekly, cannot be built
// from a spec: callers pass a frequency node).
enum ScheduleFrequencyType : int {
    SFT_ONCE = 1,
    SFT_MINUTE = 2,
    SFT_HOUR = 3,
    SFT_DAY = 4,
    SFT_MONTH = 6,
    SFT_YEAR = 7,
};

// The days of a 0-based month (12 or more counts into later years) of a
// year given as years since 1900: 28 to 31, February 29 in leap years.
int DaysInMonth(int month, int year);
// Moves t's day of month forward to the next `weekday` (taken modulo 7;
// 0 Sunday), a full week when it is that weekday already unless
// allowSameDay; the time of day stays and the daylight-saving flag becomes
// -1 (left to the conversion).
void AdvanceToWeekday(tm* t, int weekday, bool allowSameDay);

// Whether every value of an event's frequency node lies where the calendar
// gives it a meaning: list values minute 0-59, hour 0-23, day -1 to 31 (0
// is what the data store makes of a day without digits, refused by the
// calendar; a day that is no number reads as -1), dayOfWeek 0-6, month 1-12;
// startingDayOfWeek -6 to 6; "every" from 1 to a century of the type's
// unit ("dayOfWeek": a weekday 1-7). Values that the calendar reads as
// numbers must be numbers. False with the offending child's path below
// the frequency node and its value in *problem. A null node is in range.
bool FrequencyInRange(const CfgNode* frequency, std::string* problem);

class Scheduler {
public:
    // Start-up, once the settings tree is loaded: registers the wake-up in
    // the shutdown callback list, creates the five built-in events and
    // repairs the stored run states (InitRunStatus_NextRunTime). A second
    // call journals "'sm_bClassInitDone' is already true". Always true.
    static bool ClassInit();
    // Removes the wake-up, clears the context and marks the scheduler
    // stopping.
    static void ClassFini();
    // The shutdown callback: the task ends at its next phase.
    static void RequestStop();
    static bool IsStopping();

    // Binds the slot (kind 13, "Scheduler::Startup") and makes the next scan
    // now; false ("'Scheduler' cannot setup non-NULL 'VMTTask'") when a task
    // is bound. Called under the master mutex.
    static bool AssociateTask(VMTTask* task);
    // Lets the slot go once it is freed (or still bound during a failed
    // start-up); false, journalled, otherwise.
    static bool DisassociateTask();
    // Makes the next scan due now.
    static void WakeUp();

    static PhaseResult PhaseFunc_Startup(VMTTask* task);
    static PhaseResult ScanForWork(VMTTask* task);
    static PhaseResult PhaseFunc_Shutdown(VMTTask* task);

    // One pass over the schedule (see the top of this file); starts what is
    // due after releasing the settings-tree lock. The earliest time the
    // schedule needs attention: the smallest next run time, 0 when some due
    // event runs no more, or now + one day for an empty schedule. Takes the
    // settings-tree lock; the caller must not hold it.
    static int64_t ScanScheduleEvents();
    // Starts a non-report, non-expiry run as a task of its priority; on
    // success *record belongs to the task and is nulled. On failure the run
    // is reported failed (the caller still frees the record).
    static void InitiateScheduledEvent(ScheduledEventData** record);
    // Starts the expiry of the event's database for the days in "data".
    // The copy goes to the expiry job when it starts; otherwise the run is
    // reported failed (deleted for a database that no longer exists).
    static void InitiateExpireDatabase(ScheduledEventData* record);
    // The end of a run (see ScheduledEventDoneFn): the copy's next run time
    // and status are updated and it replaces the event in "schedule", or is
    // freed (deleteOnCompletion, code 3). *holder is nulled when the copy
    // was kept. Takes the settings-tree lock.
    static void ScheduledEventDone(CfgNode** holder, int code);

    // The next run time (seconds since 1970) of a node that carries a
    // schedule ("next_run_time" and a "frequency" subtree) from `now`, in
    // the process's local time; 0 when it runs no more or on any error
    // (journalled, SCHED). May rewrite a millisecond frequency.start in
    // seconds. The caller holds the settings-tree lock when the node lies
    // in the settings tree.
    static int64_t GetNextRunTime(CfgNode* event, int64_t now);

    // Replaces schedule.<name> by a new event built from the given
    // ScheduledEventSpec, commits "schedule" and makes the next scan
    // due now. An "expire_database" event whose data reads below one day is
    // not added (the old one is deleted all the same). The commit's result;
    // false without a schedule node or when the event cannot be built.
    // Takes the settings-tree lock (a caller may hold it).
    static bool AddScheduledEvent(const ScheduledEventSpec& spec);

    // Writes the readable copies of the event's times into its
    // "diagnosticInfo". Takes the settings-tree lock.
    static void WriteEventDiagnosticInfo(CfgNode* event);

    // The actions of the built-in event types, run as tasks whose data is
    // the ScheduledEventData; each reports its run and frees the record.
    static PhaseResult PhaseFunc_BackupSettings(VMTTask* task);
    static PhaseResult PhaseFunc_UpdateCheck(VMTTask* task);
    static PhaseResult PhaseFunc_HeartBeat(VMTTask* task);
    static PhaseResult PhaseFunc_CleanupWebAPI(VMTTask* task);

    // The context's times, for tests and diagnostics.
    static int64_t NextScanTime();
    static int64_t ScanStartTime();

private:
    static void InitializeStaticEvents();
    static void InitRunStatus_NextRunTime();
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
