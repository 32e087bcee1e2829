// Detail reports (report type 6, "log_detail"): the raw log records of a
// database within the report's range and filters, one row per record,
// oldest hour first (the main part's hours, then the video part's) and in
// file order within an hour.
//
// Three phases hand the report on, so that no phase holds a worker long:
//   "InitDetailReportGeneration" (the filter task) lists the hours and sets
//     up the buffers -> "LoadDetailReportData" (report-query tasks) reads
//     about kDetailRecordsPerRead records per run into the row buffer until
//     it holds the row limit or the hours are done -> "OutputDetailReport"
//     (a report-output task) writes up to row limit - 1 rows and, when more
//     are wanted, queues the load again; the row that did not fit the
//     output run becomes the first row of the next batch.
// When the filters name one user of the database's user-index field (a
// single must-match clause with one id in the first filter set), an hour
// is read only over that user's record ranges from the hour's ".uix"; an
// hour without a readable index is read in full.
//
// Rows. A row holds the record's time (int64 seconds: the hour's start plus
// the record's second) followed by the record's bytes after its 8-byte
// head, so a row has the record's size and the record's layout
// (MainRecordValue and DecodeMainRecordCounters read it). The row buffer
// holds row limit rows and, after them, one byte per row: 1 when the row
// came from the video part (its string-bag texts are in that part's bag).
//
// Data-read gate. Only one report phase at a time reads hour files
// (GlobalContext::sm_nDataReadGate, taken 0 -> 1 by compare-exchange and
// released by a decrement, shared with the summary merge); a load run that
// finds it taken yields and runs again.
//
// The phases use the report's own fields without the slot lock; the hour
// lists are read under the context's ltcProfileModify.
#pragma once

#include <cstdint>

#include "core/mg_task.h"
#include "reports/mg_reports.h"
#include "reports/mg_summary.h"

// Rows a detail report loads at most before an output run: the row limit
// is first-level rows + 1 for a first-level row count in 1..999, else this.
constexpr int32_t kDetailRowLimit = 1001;
// Records are read from an hour file kDetailRecordsPerRead at a time
// (mg_summary.h, shared with the counters built from detail), and a load
// run ends after the read that brings it to that many.
// The share of progress the load spreads over the hours.
constexpr float kDetailLoadPercent = 97.0f;

// The row limit of a report with this first-level row count.
int32_t DetailRowLimit(int32_t firstLevelRows);

// The steps of the phases, without queueing (the phases and the benchmark
// use them).
// Lists the hours, notes the user-index shortcut and allocates the buffers;
// *load is false when nothing is to be read (no hour, or an unknown user).
// 0, 1 an hour that cannot be broken down, 2 out of memory.
int SetUpDetailReport(ReportData* report, bool* load);
// One load run (the caller holds the data-read gate): true when the loading
// is finished (the row buffer holds the row limit, or all hours are read).
bool LoadDetailRecords(ReportData* report);

// Phase "InitDetailReportGeneration" (task data: the report, after the
// filter phases). Lists the item's hours (in the range, passing the hour
// filters), notes the user-index shortcut, allocates the read and row
// buffers and queues "LoadDetailReportData"; without hours, or for a user
// the dataset does not hold, queues the output at once. A failure fails
// the report (1 an hour that cannot be broken down, 2 out of memory, 38 a
// full table). Returns PR_DONE.
PhaseResult InitDetailReportGeneration(VMTTask* task);

// Phase "LoadDetailReportData" (task data: the report). PR_YIELD while the
// gate is taken or the loading is not finished; PR_DONE once the output is
// queued (or the report ended).
PhaseResult LoadDetailReportData(VMTTask* task);

// Phase "OutputDetailReport" (task data: the report). Writes the stored
// rows, then ends the report or queues the next load. Returns PR_DONE.
PhaseResult OutputDetailReport(VMTTask* task);
