// The log entry processor: the system tasks that write parsed log entries
// into the log databases.
//
// Log readers hand entries over one by one (QueueLogEntry). The processor
// gathers them into batches of up to kWorkNodeEntries entries of one reader,
// one hour and one part (main or video), and queues each batch (WORK_NODE,
// mg_work_node.h) on its database's work queue. Up to
// kMaxLogEntryProcessors tasks (kind 14) take the batches and run each
// through the database's processing steps (mg_db_fields.h): one step per
// dataset, the string-bag step, and the final record step that writes the
// ".main" record, the hour sums and the user index.
//
// Pipeline. The steps of one database form a pipeline: each step runs on at
// most one task at a time (its step lock), and after each step the batch
// moves into the next step's ring of kStepRingSize batches; a step is only
// run when the next ring has room, so a database holds at most that many
// batches per step. When the next step's ring is empty and its lock free,
// the batch goes on to that step at once on the same task instead, with
// its entries still in that processor's cache. Different steps of a
// database, and different databases, run on different tasks at once;
// batches keep their order through every step, so ids are handed out in
// the order entries arrive.
//
// Tasks. Each task visits the loaded databases (DatabaseManager's loaded
// list) in rotation, runs up to kBatchesPerRun batch steps per run and sleeps
// when it finds nothing while the queue is short. The number of awake tasks
// follows the queue (kBatchesPerAwakeTask): a sleeping task is woken by new
// batches (once kBatchesPerAwakeTask are queued, or the threshold, or at
// once for a flush), by a busy task every kSpinUpInterval-th batch, by
// holds and suspensions and at shutdown. Waking makes the task ready at
// once (TaskEngine_MakeReady): left to the master thread's timer pass, once
// a second, a woken task idled for up to a second while batches piled up.
//
// Flush markers. A marker (LEM_* below) travels in a batch of its own (hour
// 0). When the final step meets it and the database has no other batch
// queued or in progress, the task holds the database (as below) and, once
// every task holds it, flushes the datasets and then the hour tables: the
// datasets always first, so no record or counters file on disk refers to
// an id the ".set" files lack.
//
// Suspending and holding (database unload, expiry jobs). One party at a
// time suspends the processors: it takes the suspender place (false:
// another party has it; retry a second later), raises the suspend request
// and wakes every task, then waits in timed waits until AllSuspended. To
// hold a database it then calls HoldDatabase and ResumeAfterSuspend: the
// processors run again but none takes work of the held database (its
// batches stay queued) until ReleaseDatabaseHold. A party that only needs
// the processors still (the unload) calls ClearCurrentDatabase and
// ResumeAfterSuspend. None of these blocks.
//
// Reading pauses (the log reader's read gate, ReadGateClosed) while the
// work nodes queued or in progress over all databases exceed the threshold
// (task count x kQueueThresholdPerTask) or hold more than kQueuedBytesLimit
// bytes, or while the database is held. A
// paused reader's task sleeps, listed as a gate waiter, until the queue
// falls to the threshold or a hold is lifted.
//
// Failures of a database's files never stop a task: the batch is released
// (its entries freed), the failure journalled and the database's unload
// requested (RequestDatabaseUnload); the database task acts on it.
//
// Journal component: "LEP  ".
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mg_task.h"
#include "ingest/mg_logentry.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_logtable.h"

class ProfileContext;

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

constexpr uint32_t kMaxLogEntryProcessors = 32;
// Where the processor task count is configured.
inline constexpr char kSettingLogEntryProcessorTaskCount[] =
    "preferences.server.log_entry_processor_task_count";
// Work nodes queued or in progress per task above which readers pause.
constexpr uint32_t kQueueThresholdPerTask = 600;
// Bytes of work nodes and their entry copies queued or in progress above
// which readers pause too. A reader runs ahead of processors that open
// their hours' tables, and a node threshold alone let it queue over a
// gigabyte of copies (eight tasks: 4,800 nodes of 128 entries of a
// kilobyte or two); the memory they took stays with the process. This
// much is about 270 full nodes of typical lines (120 KB each), more than
// the 32 per task that keep every task awake: a larger backlog adds to the
// server's peak memory, not to the processors' work.
constexpr uint64_t kQueuedBytesLimit = uint64_t(32) << 20;
// Batch steps a task runs per run before it yields to other tasks.
constexpr uint32_t kBatchesPerRun = 64;
// The work that keeps one task busy: the awake tasks follow the work nodes
// queued or in progress in steps of this many: every kSpinUpInterval-th
// finished batch wakes one more task while more than active x this many
// are there, and so does a step given back with batches waiting for it
// (OfferStep); with no task awake, new batches wake one once this many are
// queued. A task that finds nothing it may take sleeps rather than polls. Scaled by the read gate's threshold instead, the
// first task woke only after thousands of batches had piled up, and such
// a backlog then kept one task working on it alone while the others slept.
// 32 batches are 4,096 entries, some milliseconds of a task's work.
constexpr uint32_t kBatchesPerAwakeTask = 32;
constexpr int32_t kSpinUpInterval = 8;
// A task waiting for every task to hold the database it flushes is woken
// by the task that raises a hold; it looks again after this many seconds
// at the latest.
constexpr int64_t kFlushWaitSeconds = 1;

// Flush markers, queued in place of an entry: what the final step flushes.
enum LogEntryMarker : uint32_t {
    LEM_HOUR_TABLES = 1,  // FlushLogTable; also ProfileContext::newDataFlags bit 0
    LEM_DATASETS = 2,     // FlushDataSets; newDataFlags bit 1
    LEM_ALL = 3,
};
// Entry pointers below this value are markers.
constexpr uintptr_t kFirstEntryValue = 4;
// The marker as QueueLogEntry takes it.
inline LogEntry* MarkerEntry(uint32_t marker) {
    return reinterpret_cast<LogEntry*>(uintptr_t(marker));
}
inline bool IsMarkerEntry(const LogEntry* entry) {
    return reinterpret_cast<uintptr_t>(entry) < kFirstEntryValue;
}

// States of a processor slot.
enum ProcessorState : int32_t {
    LPS_STARTING = 0,    // bound, not yet run
    LPS_SUSPENDED = 1,   // counted as suspended; sleeps while the place is taken
    LPS_RUNNING = 2,     // takes and processes batches; sleeps when idle
    LPS_FLUSH_WAIT = 3,  // keeps a marker batch and its final step lock
    LPS_FINISHING = 4,   // unbinds the task
};

// ---------------------------------------------------------------------------
// The reader's side
// ---------------------------------------------------------------------------

// The batch a reader fills for one part.
struct LogEntryBatch {
    LogEntry* entries[kWorkNodeEntries];
    uint32_t count;
    int64_t hour;  // 0 for a batch of markers
};

// The queueing part of a log reader's context, which the reader embeds: its
// main and video batch being filled, the count of its batches in flight and
// its cached hour table. One reader task queues through it at a time; the
// processor tasks lower inFlight and use tableCache (under the step lock of
// the database's first step; only this reader's batches use it).
struct LogReaderQueue {
    LogReaderQueue() = default;
    // Frees the entries of both batches that were never queued and gives
    // back the cached hour table. Only once inFlight is 0, and while the
    // database is still loaded.
    ~LogReaderQueue();
    LogReaderQueue(const LogReaderQueue&) = delete;
    LogReaderQueue& operator=(const LogReaderQueue&) = delete;

    // The database the entries go to (borrowed; set before queueing).
    ProfileContext* database = nullptr;
    LogEntryBatch batches[2] = {};  // [0] main, [1] video
    // Batches queued and not yet released.
    std::atomic<int32_t> inFlight{0};
    // The hour table the reader's batches used last (one reference held).
    LogTableHandle tableCache = {};
};

// ---------------------------------------------------------------------------
// LogEntryProcessor
// ---------------------------------------------------------------------------

class LogEntryProcessor {
public:
    // Zeroes the slots and counters, creates the 32 slot events, registers
    // WakeLogEntryProcessors as a shutdown callback and reads the task count
    // (TaskCountRule) under the settings lock. False when an event cannot be
    // made. A second call journals and returns true.
    static bool ClassInit();
    // Removes the callback, destroys the events, zeroes everything. No task
    // may be bound any more.
    static void ClassFini();

    // Binds `task` to processor slot `index` (kind 14, state starting, due
    // now, phase "PhasedLogEntryProcessor"). False when the slot already
    // has a task ("'LogEntryProcessor' (%u) cannot setup non-NULL
    // 'VMTTask'"). The master mutex is held by the caller.
    static bool AssociateTask(uint32_t index, VMTTask* task);
    // True when the slot has no task, or its task has ended (slot freed) or,
    // during a failed start of the master thread, is still bound to it;
    // false (journalled) while it runs or belongs to something else.
    static bool DisassociateTask(uint32_t index);
    // Wakes the task of slot `index` (a sleeping one is made due now, an
    // awake one finds the wake request when it next tries to sleep).
    static void Wake(uint32_t index);
    // The phase function of every processor task; the slot is its data.
    static PhaseResult PhasedLogEntryProcessor(VMTTask* task);

    // ---- queueing (a reader's task; the reader owns `reader`) ----
    // Queues `entry` (a LogEntry, or a marker: MarkerEntry) into the
    // reader's batch of the part (`video`). An entry that is not a copy is
    // copied first; on success the processor owns the copy (or `entry`
    // when it was one). A batch is queued when it holds kWorkNodeEntries
    // entries or when an entry of another hour arrives (markers have hour
    // 0). 0; 2 when memory runs out ("Failed to allocate new log entry",
    // "Failed to allocate memory for a new WORK_NODE"): the entry is then
    // not queued and stays the caller's; 28 for a null entry or reader.
    static int QueueLogEntry(LogReaderQueue* reader, LogEntry* entry, bool video);
    // Queues both partly filled batches, main first, waking a task at once.
    // 0, or 2 when memory runs out (the batch stays in the reader).
    static int FlushLogEntry(LogReaderQueue* reader);
    // When the database's new-data flags are not 0 and a processor task is
    // bound, queues a batch of the single marker LEM_ALL for it. The
    // database task calls it.
    static void QueueDatabaseFlush(ProfileContext* database);

    // ---- the read gate and figures ----
    // True while readers of `database` must pause: too many work nodes are
    // queued or in progress, or the database is held.
    static bool ReadGateClosed(const ProfileContext* database);
    // A reader's task that found the gate closed is listed before it looks
    // again and sleeps in a timed wait; the listed tasks are made ready when
    // the queued work nodes fall to the threshold and when a database's read
    // hold is lifted. Unlisted once it reads on (and when its task ends).
    static void ListGateWaiter(VMTTask* task);
    static void UnlistGateWaiter(VMTTask* task);
    static uint32_t QueuedWorkNodes();
    static uint32_t QueueThreshold();
    static uint32_t BoundTasks();
    static uint32_t ActiveTasks();  // bound tasks that are awake
    static uint32_t SuspendedTasks();
    // Bound tasks asleep on their event (none of them holds a worker).
    static uint32_t SleepingTasks();
    static int32_t SlotState(uint32_t index);  // ProcessorState

    // ---- suspending and holding (see the top of this file) ----
    static bool TakeSuspenderPlace();
    static void RaiseSuspendRequest();  // and wakes every task
    static bool AllSuspended();         // every bound task is suspended
    // Forgets every task's reference to the database (its last database of
    // the rotation). Only while every task is suspended.
    static void ClearCurrentDatabase(const ProfileContext* context);
    // Raises the database's read hold, every per-task hold, the held count
    // and the suspend request. Only while every task is suspended.
    static void HoldDatabase(ProfileContext* context);
    // Lowers the suspend request, gives up the suspender place and wakes
    // every task.
    static void ResumeAfterSuspend();
    // Lowers what HoldDatabase raised and wakes every task.
    static void ReleaseDatabaseHold(ProfileContext* context);

    // The number of processor tasks, read by ClassInit from
    // kSettingLogEntryProcessorTaskCount.
    static uint32_t TaskCount();
    // The task count for a configured value: 0 means the processor count
    // (1 when that is 0); values above kMaxLogEntryProcessors, negative ones
    // too (compared unsigned), become kMaxLogEntryProcessors.
    static uint32_t TaskCountRule(int configured, unsigned processors);
};

// Wakes every bound processor task. The shutdown callback; also for
// components that held a step lock for a while, since processors may have
// gone to sleep finding it taken.
void WakeLogEntryProcessors();
