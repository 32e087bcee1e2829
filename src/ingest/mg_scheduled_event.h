// One started run of a schedule event, as the scheduler hands it to the code
// that carries the run out (an action task, the expiry job, the report
// engine). It lives here, below those layers, so that each of them can
// finish a run without knowing the scheduler.
//
// Ownership: the scheduler allocates the record when a scan finds the event
// due. The record owns a detached copy of the event node until it hands the
// copy on (to the expiry job) or the done callback keeps it (putting it back
// into the schedule). The fields from `eventCopy` on form the completion
// holder: the done callback receives a pointer to `eventCopy` and nulls it
// when it keeps the copy. Whoever holds the record last frees it, together
// with a copy still held.
#pragma once

#include <cstring>

#include "core/mg_task.h"
#include "settings/mg_cfg_node.h"

// The record's tag; its first byte becomes "!" just before it is freed, so
// a stale pointer shows in a core dump.
constexpr const char kScheduledEventTag[] = "=SEVDAT";

// Reports the end of a run: *eventHolder is the event copy; code 1
// completed, 2 failed, 3 failed and delete the event (any other: failed).
using ScheduledEventDoneFn = void (*)(CfgNode** eventHolder, int code);

struct ScheduledEventData {
    char tag[sizeof(kScheduledEventTag)];
    ScheduledEventData* next = nullptr;  // the scan's start list
    // The completion holder starts here.
    CfgNode* eventCopy = nullptr;
    ScheduledEventDoneFn done = nullptr;
    int priority = 1;                    // 1 low, 2 medium, 3 high
    PhaseFunction action = nullptr;      // null for report and expiry runs
    const char* label = nullptr;         // a constant text: the task's phase name

    ScheduledEventData() { memcpy(tag, kScheduledEventTag, sizeof(tag)); }
    ~ScheduledEventData() {
        tag[0] = '!';
        if (eventCopy) CfgNode::DeleteNode(&eventCopy);
    }
    ScheduledEventData(const ScheduledEventData&) = delete;
    ScheduledEventData& operator=(const ScheduledEventData&) = delete;
};

// The end of every action task: reports `code` for the run whose record is
// the task's data, frees the record (and a copy the callback left) and
// clears the task's data. Returns PR_DONE for the phase to return. A task
// without a record (run outside the scheduler) just ends.
inline PhaseResult FinishScheduledAction(VMTTask* task, int code) {
    auto* record = task ? static_cast<ScheduledEventData*>(task->data) : nullptr;
    if (record == nullptr) return PR_DONE;
    if (record->done) record->done(&record->eventCopy, code);
    delete record;
    task->data = nullptr;
    return PR_DONE;
}
