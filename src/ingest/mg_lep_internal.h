// What the log entry processor's files share (mg_log_entry_processor.cpp:
// slots, tasks and holds; mg_lep_queue.cpp: batches and queues;
// mg_lep_steps.cpp: the processing steps). Not for other components.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mg_task.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_work_node.h"

class ProfileContext;

namespace lep {

// One processor slot. Its task's phase changes state, nodeCounter,
// heldBatch and markerBits (one worker at a time runs the task); others only
// read state. The event's lock guards the task pointer and the flags.
struct ProcessorSlot {
    int32_t kind;  // TK_LOG_ENTRY_PROCESSOR while bound
    std::atomic<int32_t> state;
    uint32_t index;
    // Batches finished since the task last slept.
    int32_t nodeCounter;
    VMTEvent event;
    // Set when the task goes to sleep (and when it is bound): its next run
    // counts it as active again.
    std::atomic<uint8_t> awakeAgain;
    // The marker batch kept in LPS_FLUSH_WAIT, the marker values seen in its
    // final step, and whether the task holds its database for a flush.
    WORK_NODE* heldBatch;
    uint32_t markerBits;
    uint8_t flushHold;
};

// Process-wide state; counters change with atomic operations.
struct Processor {
    ProcessorSlot slots[kMaxLogEntryProcessors];
    // Per task, the database it took work from last (rotation start).
    std::atomic<ProfileContext*> lastDatabase[kMaxLogEntryProcessors];
    uint32_t taskCount;
    uint32_t threshold;  // taskCount x kQueueThresholdPerTask
    std::atomic<uint32_t> bound;
    std::atomic<uint32_t> active;
    std::atomic<uint32_t> suspendRequests;
    std::atomic<uint32_t> heldDatabases;
    std::atomic<uint32_t> suspenderPlace;
    std::atomic<uint32_t> suspended;
    // Work nodes queued or in progress over all databases, and the bytes
    // they hold.
    std::atomic<uint32_t> queued;
    std::atomic<uint64_t> queuedBytes;
    uint64_t bytesLimit;  // kQueuedBytesLimit; tests lower it
    // Set by every enqueue before it reads the active count; cleared by a
    // task just before it looks at the queues, and taken by one going to
    // sleep after it lowered that count: an enqueue that woke nobody
    // because this task still counted as awake makes the task look once
    // more instead of sleeping on the batch.
    std::atomic<uint32_t> freshWork;
    bool classInitDone;
};
extern Processor g_processor;

// ---- tasks (mg_log_entry_processor.cpp) ----
// Lowers the active count and sleeps until woken (a timed wait), or runs
// again at once (a yield) when a wake or a batch came while it was awake.
PhaseResult GoToSleep(ProcessorSlot& slot, VMTTask* task);
// Wakes the first bound task that sleeps waiting for work (not one waiting
// to flush); false when none sleeps.
bool WakeFirstSleepingTask();
void WakeAllTasks();
// Makes the tasks of paused readers ready (LogEntryProcessor::ListGateWaiter).
void WakeGateWaiters();
// Wakes the tasks in LPS_FLUSH_WAIT, which wait for every task's hold.
void WakeFlushWaiters();

// ---- batches and queues (mg_lep_queue.cpp) ----
// Appends the batch to its database's work queue and counts it; with no
// task awake, wakes one when `wakeCount` is 0 or the queued count has just
// reached `wakeCount` or the threshold (unless the database is held).
void EnqueueWorkNode(WORK_NODE* node, uint32_t wakeCount);
// The next batch for the task of `slot`, with the step lock of its current
// step held; null when no loaded database has work this task may take.
WORK_NODE* DequeueWorkNode(uint32_t slot);
// Moves the batch into the ring of its next step and releases the lock of
// the step it has just run.
void AddPhaseNode(WORK_NODE* node);
// Installed as the step locks' release observer: whoever has just run a
// step (a task, a report, a flush) gives its lock back, and when batches
// wait for that step (the queue, for step 0), a task sleeps and the queue
// holds more than the awake tasks' share, one is woken. Tasks that find no batch they may take sleep instead of polling,
// so this is what spreads a backed-up pipeline over the tasks and wakes
// them when a step another party held is free again.
void OfferStep(ProfileContext* db, uint32_t step);
// Moves the batch straight on to its next step, whose lock it then holds,
// when that step's ring is empty, its lock free and the ring after it has
// room; false (nothing changed) otherwise.
bool ContinueWithNextStep(WORK_NODE* node, uint32_t slot);
// Gives back the hour-table reference, the step lock of its current step
// and the counts, and frees the entries and the batch.
void ReleaseWorkNode(WORK_NODE* node);
// For every loaded database whose read hold is above 0, raises the task's
// per-task hold unless it is already above 0; a hold raised wakes the
// tasks waiting to flush.
void TakeHolds(uint32_t slot);
// Lowers every per-task hold of the database that is above 0.
void LowerTaskHolds(ProfileContext* database);
// True when the loaded list is empty.
bool NoDatabaseLoaded();

// ---- the processing steps (mg_lep_steps.cpp) ----
// Before step 0 of a batch of entries, with step 0's lock held: finds or
// opens its hour table. False when there is none (journalled; the caller
// releases the batch).
bool ObtainHourTable(WORK_NODE* node);
// Runs the batch's current step over its entries, with the step's lock
// held. Returns the marker values the final step met (0 for other steps).
uint32_t RunProcessingStep(WORK_NODE* node);

}  // namespace lep
