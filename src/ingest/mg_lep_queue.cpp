// The log entry processor's batches and queues: a reader's batches, the
// database work queues, the step rings and the holds a task takes.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/mg_handoff_pool.h"
#include "core/mg_journal.h"
#include "core/mg_task_wait_list.h"
#include "core/mg_thread.h"
#include "ingest/mg_lep_internal.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"

namespace lep {

namespace {

// The context's work-queue and ring counters are plain words; the tasks
// that do not hold the lock guarding one read it (and the ring's two sides
// change its pending count) through these.
std::atomic_ref<uint32_t> WorkQueued(ProfileContext* db) {
    return std::atomic_ref<uint32_t>(db->workQueued);
}
std::atomic_ref<uint32_t> Pending(ProfileContext* db, uint32_t step) {
    return std::atomic_ref<uint32_t>(db->stepRings[step].pending);
}
std::atomic_ref<uint32_t> ReadPosition(ProfileContext* db, uint32_t step) {
    return std::atomic_ref<uint32_t>(db->stepRings[step].readPosition);
}

void DecrementIfPositive(std::atomic<uint32_t>& count) {
    uint32_t value = count.load();
    while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
    }
}

// A zeroed batch of the database's size for `hour` and part; null
// (journalled) when memory runs out.
WORK_NODE* NewWorkNode(ProfileContext* db, LogReaderQueue* reader, int64_t hour, bool video) {
    void* block = TakeHandoffBlock(db->workNodeSize);
    if (!block) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP, "Failed to allocate memory for a new WORK_NODE");
        return nullptr;
    }
    memset(block, 0, db->workNodeSize);
    auto* node = static_cast<WORK_NODE*>(block);
    node->database = db;
    node->reader = reader;
    node->values = reinterpret_cast<uint32_t*>(static_cast<char*>(block) + kWorkNodeFixedSize);
    node->table.hour = hour;
    node->table.video = video;
    node->video = video;
    return node;
}

// Queues the reader's (non-empty) batch of `part` and empties it. 2 when
// memory runs out (the batch stays).
int QueueBatch(LogReaderQueue* reader, int part, uint32_t wakeCount) {
    LogEntryBatch& batch = reader->batches[part];
    WORK_NODE* node = NewWorkNode(reader->database, reader, batch.hour, part == 1);
    if (!node) return RC_OUT_OF_MEMORY;
    memcpy(node->entries, batch.entries, batch.count * sizeof(LogEntry*));
    node->count = batch.count;
    node->bytes = reader->database->workNodeSize;
    const size_t entryBytes = LogEntrySize(reader->database->layout);
    for (uint32_t i = 0; i < batch.count; ++i)
        if (!IsMarkerEntry(batch.entries[i])) node->bytes += entryBytes + batch.entries[i]->textBytes;
    batch.count = 0;
    batch.hour = 0;
    reader->inFlight.fetch_add(1, std::memory_order_relaxed);
    g_processor.queuedBytes.fetch_add(node->bytes);
    EnqueueWorkNode(node, wakeCount);
    return RC_SUCCESS;
}

// Whether the batch that step `step` runs has a place to go next: the final
// step's batches leave the pipeline, the others need room in the next ring.
bool NextRingHasRoom(ProfileContext* db, uint32_t step) {
    return db->steps[step].finalStep || step + 1 >= db->stepCount ||
           Pending(db, step + 1).load(std::memory_order_acquire) < kStepRingSize;
}

// From the rings of a database whose work is in progress: the batch at the
// read position of the highest step that has one and whose next ring has
// room, with that step's lock held.
WORK_NODE* TakeFromRings(ProfileContext* db) {
    for (uint32_t step = db->stepCount; step-- > 1;) {
        if (Pending(db, step).load(std::memory_order_acquire) == 0) continue;
        if (!db->TryLockStep(step)) continue;
        // Looked at again under the lock: another task may have emptied the
        // ring since, and the slot at the read position is then the one the
        // step below writes next, at any moment.
        if (Pending(db, step).load(std::memory_order_acquire) == 0) {
            db->UnlockUnusedStep(step);
            continue;
        }
        StepRing& ring = db->stepRings[step];
        WORK_NODE* node = db->stepRingNodes[step][ring.readPosition];
        if (node && NextRingHasRoom(db, step)) {
            db->stepRingNodes[step][ring.readPosition] = nullptr;
            const uint32_t next = ring.readPosition + 1;
            ReadPosition(db, step).store(next == kStepRingSize ? 0 : next,
                                         std::memory_order_relaxed);
            Pending(db, step).fetch_sub(1, std::memory_order_release);
            return node;
        }
        db->UnlockUnusedStep(step);
    }
    return nullptr;
}

// The head of the database's work queue, with step 0's lock held, when
// step 1's ring has room.
WORK_NODE* TakeFromQueue(ProfileContext* db) {
    if (!db->TryLockStep(0)) return nullptr;
    {
        ScopedMutexLock lock(db->workList);
        WORK_NODE* node = db->workHead;
        if (node && (db->stepCount < 2 ||
                     Pending(db, 1).load(std::memory_order_acquire) < kStepRingSize)) {
            db->workHead = node->next;
            if (!db->workHead) db->workTail = nullptr;
            node->next = nullptr;
            // In progress before it leaves the queue: a task that tests
            // whether its batch is the database's only one never misses it.
            db->workInProgress.fetch_add(1);
            WorkQueued(db).fetch_sub(1);
            return node;
        }
    }
    db->UnlockUnusedStep(0);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------

void EnqueueWorkNode(WORK_NODE* node, uint32_t wakeCount) {
    ProfileContext* db = node->database;
    ScopedMutexLock lock(db->workList);
    node->next = nullptr;
    if (db->workTail)
        db->workTail->next = node;
    else
        db->workHead = node;
    db->workTail = node;
    WorkQueued(db).fetch_add(1);
    const uint32_t queued = g_processor.queued.fetch_add(1) + 1;
    g_processor.freshWork.store(1);
    if (g_processor.active.load() != 0) return;
    if (wakeCount != 0 && queued != wakeCount && queued != g_processor.threshold) return;
    if (db->readHold.load() > 0) return;
    WakeFirstSleepingTask();
}

WORK_NODE* DequeueWorkNode(uint32_t slot) {
    // Without the loaded-list lock (see DatabaseManager::FirstLoaded): the
    // tasks come here for every step of every batch, and idle ones poll, so
    // that lock was their most contended one.
    Profile* first = DatabaseManager::FirstLoaded();
    // Rotation: start after the database this task served last, at the
    // first one when that is gone or was the last.
    Profile* start = first;
    if (ProfileContext* last = g_processor.lastDatabase[slot].load()) {
        for (Profile* p = first; p; p = p->nextLoaded) {
            if (p->context != last) continue;
            if (p->nextLoaded) start = p->nextLoaded;
            break;
        }
    }
    WORK_NODE* node = nullptr;
    auto visit = [&](auto&& take) {
        for (Profile* p = start; p && !node;) {
            ProfileContext* db = p->context;
            if (db && db->taskHolds[slot].load() == 0) node = take(db);
            if (node) g_processor.lastDatabase[slot].store(db);
            p = p->nextLoaded ? p->nextLoaded : first;
            if (p == start) break;
        }
    };
    // Batches already in the pipeline first, from the last step down, so
    // they leave the database before new ones enter it.
    visit([](ProfileContext* db) {
        return db->workInProgress.load() > 0 ? TakeFromRings(db) : nullptr;
    });
    if (!node) {
        visit([](ProfileContext* db) {
            if (WorkQueued(db).load() == 0 || db->stepLocks[0].IsHeld()) return (WORK_NODE*)nullptr;
            return TakeFromQueue(db);
        });
    }
    if (!node) g_processor.lastDatabase[slot].store(nullptr);
    return node;
}

void AddPhaseNode(WORK_NODE* node) {
    ProfileContext* db = node->database;
    const uint32_t done = node->step;
    const uint32_t next = done + 1;
    StepRing& ring = db->stepRings[next];
    if (ring.writePosition == kStepRingSize) ring.writePosition = 0;
    node->step = next;
    db->stepRingNodes[next][ring.writePosition] = node;
    ++ring.writePosition;
    const uint32_t pending = Pending(db, next).fetch_add(1, std::memory_order_release) + 1;
    if (pending > kStepRingSize)
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "!!!!! Wrote too many phase nodes (%d) into the phase %d queue. {nr=%d,nw=%d} !!!!!",
                int(pending), int(next), int(ReadPosition(db, next).load()),
                int(ring.writePosition));
    db->UnlockStep(done);
}

void OfferStep(ProfileContext* db, uint32_t step) {
    // As many tasks awake as the queue keeps busy: the awake ones look for
    // work again after every step they run, so more are woken only while
    // the queue holds more than their share.
    const uint32_t active = g_processor.active.load();
    if (active >= g_processor.bound.load() ||
        g_processor.queued.load() <= uint64_t(active) * kBatchesPerAwakeTask)
        return;
    const bool waiting = step == 0 ? WorkQueued(db).load() != 0
                                   : Pending(db, step).load(std::memory_order_acquire) != 0;
    if (waiting) WakeFirstSleepingTask();
}

bool ContinueWithNextStep(WORK_NODE* node, uint32_t slot) {
    ProfileContext* db = node->database;
    const uint32_t done = node->step;
    const uint32_t next = done + 1;
    if (next >= db->stepCount || db->taskHolds[slot].load() != 0 ||
        g_processor.suspendRequests.load() != 0)
        return false;
    // Only this step feeds the next one's ring, and its lock is held: an
    // empty ring stays empty, so the batch is the next one's turn.
    if (Pending(db, next).load(std::memory_order_acquire) != 0) return false;
    if (!db->TryLockStep(next)) return false;
    if (!NextRingHasRoom(db, next)) {
        db->UnlockUnusedStep(next);
        return false;
    }
    node->step = next;
    db->UnlockStep(done);
    return true;
}

void ReleaseWorkNode(WORK_NODE* node) {
    ProfileContext* db = node->database;
    LogReaderQueue* reader = node->reader;
    for (uint32_t i = 0; i < node->count; ++i)
        if (!IsMarkerEntry(node->entries[i])) FreeLogEntryCopy(node->entries[i]);
    ReleaseLogTableHandle(&node->table);
    db->UnlockStep(node->step);
    const uint64_t bytes = node->bytes;
    GiveHandoffBlock(node);
    // Last: a reader waits for its count to reach 0 before it goes, and the
    // database task for the database's count. A source waiting for its
    // resume point looks again once its batches are all written.
    if (reader && reader->inFlight.fetch_sub(1, std::memory_order_acq_rel) == 1)
        WakeResumePointWaiters(db);
    // The node that brings the queue down to the threshold, or its bytes
    // down to their limit, opens the gate.
    const uint64_t bytesBefore = g_processor.queuedBytes.fetch_sub(bytes);
    const uint64_t limit = g_processor.bytesLimit;
    const bool bytesOpen = bytesBefore > limit && bytesBefore - bytes <= limit;
    if (g_processor.queued.fetch_sub(1) == g_processor.threshold + 1 || bytesOpen) WakeGateWaiters();
    if (db->workInProgress.fetch_sub(1) == 1) DatabaseManager::WakeWaitingTasks();
}

// ---------------------------------------------------------------------------
// Holds
// ---------------------------------------------------------------------------

// Whoever lifts a hold lowers the read hold before the per-task holds, and
// whoever places one raises the per-task holds first: a task that raised
// its own hold and then finds the read hold at 0 lowers it again, so no
// hold outlives the read hold.
void TakeHolds(uint32_t slot) {
    bool raised = false;
    DatabaseManager::LockLoadedList();
    for (Profile* p = DatabaseManager::FirstLoaded(); p; p = p->nextLoaded) {
        ProfileContext* db = p->context;
        if (!db || db->readHold.load() == 0 || db->taskHolds[slot].load() > 0) continue;
        db->taskHolds[slot].fetch_add(1);
        if (db->readHold.load() == 0)
            DecrementIfPositive(db->taskHolds[slot]);
        else
            raised = true;
    }
    DatabaseManager::UnlockLoadedList();
    // A flush waiting for every task's hold looks again now, not a timed
    // wait later.
    if (raised) WakeFlushWaiters();
}

void LowerTaskHolds(ProfileContext* db) {
    for (std::atomic<uint32_t>& hold : db->taskHolds) DecrementIfPositive(hold);
}

bool NoDatabaseLoaded() {
    DatabaseManager::LockLoadedList();
    const bool none = DatabaseManager::FirstLoaded() == nullptr;
    DatabaseManager::UnlockLoadedList();
    return none;
}

// ---------------------------------------------------------------------------
// Readers paused at the read gate
// ---------------------------------------------------------------------------

namespace {

// Lives as long as the process: processors may wake waiters until its end.
TaskWaitList& GateWaiters() {
    static TaskWaitList* waiters = new TaskWaitList;
    return *waiters;
}

}  // namespace

void WakeGateWaiters() { GateWaiters().WakeAll(); }

}  // namespace lep

void LogEntryProcessor::ListGateWaiter(VMTTask* task) { lep::GateWaiters().List(task); }
void LogEntryProcessor::UnlistGateWaiter(VMTTask* task) { lep::GateWaiters().Unlist(task); }

// ---------------------------------------------------------------------------
// The queue operations of readers and the database task
// ---------------------------------------------------------------------------

using lep::g_processor;

LogReaderQueue::~LogReaderQueue() {
    for (LogEntryBatch& batch : batches)
        for (uint32_t i = 0; i < batch.count; ++i)
            if (!IsMarkerEntry(batch.entries[i])) FreeLogEntryCopy(batch.entries[i]);
    ReleaseLogTableHandle(&tableCache);
}

int LogEntryProcessor::QueueLogEntry(LogReaderQueue* reader, LogEntry* entry, bool video) {
    if (!reader || !reader->database || !entry) return RC_INVALID_ARGUMENT;
    const int part = video ? 1 : 0;
    LogEntryBatch& batch = reader->batches[part];
    const bool marker = IsMarkerEntry(entry);
    const int64_t hour = marker ? 0 : HourNumberOfTime(entry->time);
    const uint32_t wakeCount = kBatchesPerAwakeTask;
    // A full batch is left only by a queueing that ran out of memory.
    if (batch.count == kWorkNodeEntries || (batch.count > 0 && batch.hour != hour)) {
        if (lep::QueueBatch(reader, part, wakeCount) != RC_SUCCESS) return RC_OUT_OF_MEMORY;
    }
    LogEntry* queued = entry;
    if (!marker && !entry->copy) {
        queued = CopyLogEntry(entry, reader->database);
        if (!queued) {
            JOURNAL(JL_ALW, JS_ERRO, JC_LEP, "Failed to allocate new log entry");
            return RC_OUT_OF_MEMORY;
        }
    } else if (!marker) {
        // A copy is taken as it is, a lent one too.
        TakeLentLogEntry(entry);
    }
    if (batch.count == 0) batch.hour = hour;
    batch.entries[batch.count++] = queued;
    // The entry is taken; a full batch that cannot be queued now is queued
    // by the next call or flush.
    if (batch.count == kWorkNodeEntries) lep::QueueBatch(reader, part, wakeCount);
    return RC_SUCCESS;
}

int LogEntryProcessor::FlushLogEntry(LogReaderQueue* reader) {
    if (!reader || !reader->database) return RC_INVALID_ARGUMENT;
    for (int part = 0; part < 2; ++part)
        if (reader->batches[part].count > 0 && lep::QueueBatch(reader, part, 0) != RC_SUCCESS)
            return RC_OUT_OF_MEMORY;
    return RC_SUCCESS;
}

void LogEntryProcessor::QueueDatabaseFlush(ProfileContext* database) {
    // With no processor task bound (a server without ingestion, or after
    // the tasks ended) the marker would wait forever and keep the database
    // task from unloading; closing the database saves the same data.
    if (database->newDataFlags.load() == 0 || lep::g_processor.bound.load() == 0) return;
    WORK_NODE* node = lep::NewWorkNode(database, nullptr, 0, false);
    if (!node) return;
    node->entries[0] = MarkerEntry(LEM_ALL);
    node->count = 1;
    lep::EnqueueWorkNode(node, 0);
}

bool LogEntryProcessor::ReadGateClosed(const ProfileContext* database) {
    return g_processor.queued.load() > g_processor.threshold ||
           g_processor.queuedBytes.load() > g_processor.bytesLimit ||
           (database && database->readHold.load() > 0);
}
