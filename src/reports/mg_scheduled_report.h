// Scheduled report runs: the scheduler hands every due "report" event to
// InitiateScheduledReport, which checks the event, its authority and its
// database, claims a report slot, sets the report up from the role's and
// the user's settings and queues its first phase on the scheduled-report
// table. From then on the report runs like any other; its delivery reports
// to the scheduler (ActionCompleteCallBack, mg_output.h).
//
// Ownership of the event copy: the ScheduledEventData, then (once queued)
// the report slot's completion context, then the ReportDelivery made at
// delivery, then the scheduler's completion callback, which keeps it in the
// schedule; what the callback leaves is destroyed by the slot's completion
// callback. On every failure before queueing the copy stays with the
// record, which the scheduler frees. The scheduler hears at most once per
// run: "failed" before queueing, or the delivery's outcome after it.
//
// Outcomes of a run that is not queued:
//   F2  the scheduler is told "failed" (and runs the event at its next slot);
//   F1  as F2, journalled "Scheduled report failed against loaded DB" when
//       the database was loaded;
//   D   the event is deleted from the schedule (its database, role, role
//       map or definition is gone), the scheduler is not told;
//   M   the stored event is marked "failed" with its next run time
//       recomputed (its database is unloaded), the scheduler is not told.
#pragma once

#include "ingest/mg_scheduled_event.h"

// Starts the report of a due "report" event, on the scheduler's task with
// no lock held. When the report was queued, record->eventCopy is null (the
// slot owns the copy); otherwise the outcome has been carried out and the
// copy is still the record's.
void InitiateScheduledReport(ScheduledEventData* record);
