// The database expiry job: removes every hour of one database older than
// an expire-before time, without racing the log entry processors or an
// unload.
//
// ExpireDatabaseJob is a phased task in the expire-job table (kind 3):
//   0 Startup             journals the start
//   1 SuspendStarting     takes the processors' suspender place (one party
//                         at a time; a taken place is tried again a second
//                         later) and raises the suspend request
//   2 SuspendFinishing    waits (a second at a time) until every processor
//                         is suspended, holds the database and lets the
//                         processors resume: they go on with other
//                         databases, and the held one's log sources pause
//   3 ExpireProcessing    runs the stepwise expiry (mg_logdb_expire.h) in
//                         runs of kExpireRunMilliseconds, yielding between
//                         them, with a timed wait of
//                         kExpireSecondPassDelaySeconds before the second
//                         deletion pass; then recomputes db_requests from
//                         the remaining hours and lifts the hold
//   4 Shutdown            unbinds the job from its context and task, calls
//                         the completion callback and frees the job
// Every phase first tests the shutdown flag (set by the server's shutdown
// callback and by the database task's unload); when it is set the job
// undoes what it holds at that point and goes to phase 4.
//
// The completion callback (the scheduler's) is told ECS_DONE when the last
// expiry run finished, ECS_UNFINISHED when the job ended before the expiry
// finished (a shutdown or an unload, also before the first run), and
// ECS_FAILED for a failed run.
//
// Ownership and locks. A job exists from Initiate to the end of phase 4 and
// owns its event node and its expiry context; the context's expireJob
// pointer, guarded by the context's reduceDatabase lock, reaches it. The
// database task does not close a context while that pointer is set. The
// job's fields are touched only by its own task, except the shutdown flag.
// The lock order is reduceDatabase, then the master mutex (Initiate creates
// the task while it holds reduceDatabase).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mg_task.h"

class CfgNode;
class ProfileContext;
struct ExpireDatabaseContext;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// One run of the stepwise expiry takes at most this long, and a directory
// delete job has no limit of operations within it.
constexpr uint32_t kExpireRunMilliseconds = 250;
constexpr uint32_t kExpireUnlimitedOperations = 0xFFFFFFFFu;
// A job that finds the suspender place taken, or processors not yet
// suspended, looks again after this many seconds.
constexpr int64_t kExpireSuspendWaitSeconds = 1;

enum ExpireJobPhase : int32_t {
    EJP_STARTUP = 0,
    EJP_SUSPEND_STARTING = 1,
    EJP_SUSPEND_FINISHING = 2,
    EJP_EXPIRE_PROCESSING = 3,
    EJP_SHUTDOWN = 4,
};

// What the completion callback is told.
enum ExpireCompletionStatus : int {
    ECS_UNFINISHED = 0,
    ECS_DONE = 1,
    ECS_FAILED = 2,
};

// Called once at the end of a job that was given an event: *eventHolder is
// the event node, which the job frees after the call unless the callback
// takes it (and nulls the holder).
using ExpireCompletionCallback = void (*)(CfgNode** eventHolder, int status);

// ---------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------

struct ExpireDatabaseJob {
    uint8_t setUp = 0;                 // between instance set-up and clean-up
    std::atomic<uint8_t> shutdown{0};  // see the top of this file
    CfgNode* event = nullptr;          // owned; null when started from the browser
    ExpireCompletionCallback callback = nullptr;
    int32_t result = 33;               // of the last expiry run (33: none finished)
    int32_t taskKind = 0;              // TK_EXPIRE_DATABASE while a task is bound
    int32_t phase = EJP_SHUTDOWN;      // ExpireJobPhase (4 until a task is bound)
    VMTTask* m_pTask = nullptr;
    ProfileContext* context = nullptr;
    int64_t expireBefore = 0;          // seconds since 1970
    ExpireDatabaseContext* expiry = nullptr;  // owned

    // Starts the job of `context` (loaded, its database task done) for the
    // hours before `expireBefore`. True when its task was created: the job
    // then owns `event`. False, journalled, when a job of the context exists,
    // the time is not positive, memory runs out, the set-up fails or no task
    // slot is free; the caller keeps `event` then. Takes the context's
    // reduceDatabase lock, then the master mutex.
    static bool Initiate(ProfileContext* context, int64_t expireBefore, CfgNode* event,
                         ExpireCompletionCallback callback);
    // Binds the context's job to a free slot of the expire-job table (the
    // master thread calls it under the master mutex). False when the job has
    // a task already.
    static bool AssociateTask(ProfileContext* context, VMTTask* task);
    // Lets go of the job's task: true when it had none or the slot is free
    // (or, during a failed start-up, still bound to it); false, journalled,
    // while its task runs.
    static bool DisassociateTask(ProfileContext* context);

    // The phases (see the top of this file).
    static PhaseResult Startup(VMTTask* task);
    static PhaseResult SuspendStarting(VMTTask* task);
    static PhaseResult SuspendFinishing(VMTTask* task);
    static PhaseResult ExpireProcessing(VMTTask* task);
    static PhaseResult Shutdown(VMTTask* task);
};

// Registers what the stepwise expiry calls of ingestion and the services
// (the log-source history and the alert processor's resource refresh).
void ExpireDatabase_RegisterStorageHooks();
