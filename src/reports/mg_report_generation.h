// The frame of a report's run: the first phase "InitReportGeneration", which
// records the start and hands over to the filter phases, and the common end
// of every run, CompleteReportGeneration (directly, or through
// FailReportGeneration with a result code).
//
// The phase chain of a report (each on the task table named):
//   "InitReportGeneration" (report-init; queued by the caller that set the
//   slot to state 2) -> "GenerateFilters" (report-query, mg_filter.h) ->
//   "InitDetailReportGeneration" (type 6) or "PrepareSummaryReportQuery"
//   (types 1 to 5) -> ... -> CompleteReportGeneration.
// Every phase that works on the report's data first tests the release-
// requested flag; when set it calls CompleteReportGeneration(report, false,
// null), which frees the slot, and ends its task.
#pragma once

#include <cstddef>

#include "core/mg_task.h"
#include "reports/mg_reports.h"

// The run record: at most this many bytes with its terminator.
constexpr size_t kReportRunRecordSize = 1024;
constexpr const char* kRunRecordOverflowText = "Overflowed SYSLOG output buffer";

// Error keywords of failed reports (the result text of a failed slot).
constexpr const char* kReportKeywordNoMemory = "noMemory";
constexpr const char* kReportKeywordLdapConnect = "ldapConnectFailed";
constexpr const char* kReportKeywordLdapNotFound = "ldapNotFound";
constexpr const char* kReportKeywordLdapReply = "ldapReplyFailed";
constexpr const char* kReportKeywordLdapRequest = "ldapRequestFailed";
constexpr const char* kReportKeywordQueueFailed = "queueTaskFailed";
constexpr const char* kReportKeywordFailed = "reportFailed";

// Phase "InitReportGeneration" (task data: the ReportData, in state 2):
// journals "Report Generation Start: %s", starts the run (generation time,
// tasks in flight 1, a negative first-level row count bounded by the
// action's maximum), and queues "GenerateFilters" on a report-query task
// with a new filter state over the current query item's filter values. A
// state that cannot be made (2) or queued (38) fails the report. Always
// returns PR_DONE.
PhaseResult InitReportGeneration(VMTTask* task);

// Ends a run: records the elapsed time and, once per run, writes the audit
// entry "RPT001" and journals "Report Generation End: %s". Then, under the
// slot lock (the caller holds none): a report whose release was requested is
// freed; otherwise the writer delivers (cOutput::Finalize), progress 99,
// tasks in flight 0, state 3, and a failed report gets its keyword
// ("reportFailed" when null) as result text. A scheduled report is then
// freed; a failed, dashboard, e-mail, download or archive report keeps only
// its request and result text (FreeReportResults).
void CompleteReportGeneration(ReportData* report, bool failed, const char* keyword);

// Journals "Report Generation Failed: ..." and completes the report with the
// keyword of `code` (code 0: completes without failure). Returns 0, the
// PhaseResult with which the failing phase ends its task.
int FailReportGeneration(ReportData* report, int code);

// The keyword of a result code ("" for 0).
const char* ReportErrorKeyword(int code);

// The run record of the report's start (end false) or end into `record`
// (kReportRunRecordSize bytes): the full record, cut at 1023 characters
// when only its columns part does not fit, or the short form
// reportName="<label> ( <id> )" with the warning journalled when the rest
// does not fit.
void BuildReportRunRecord(const ReportData* report, bool end, char* record);

// ---------------------------------------------------------------------------
// The phases after the filters
// ---------------------------------------------------------------------------
// The detail phases start with InitDetailReportGeneration
// (mg_detail_report.h), the summary phases with PrepareSummaryReportQuery
// (mg_summary.h).
PhaseResult InitDetailReportGeneration(VMTTask* task);
PhaseResult PrepareSummaryReportQuery(VMTTask* task);

// Moves the task that resolved the filters on to the report's next phase
// (by report type) and returns the result its phase function should return.
PhaseResult ContinueReportAfterFilters(VMTTask* task, ReportData* report);
