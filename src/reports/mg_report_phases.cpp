// The entry of the detail and summary phases, which the filter task hands
// the report to; see mg_report_generation.h.
#include "reports/mg_detail_report.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_rptrowlist.h"
#include "reports/mg_summary.h"

PhaseResult ContinueReportAfterFilters(VMTTask* task, ReportData* report) {
    task->data = report;
    if (report->reportType == RPT_LOG_DETAIL) {
        task->phase = &InitDetailReportGeneration;
        task->phaseName = "InitDetailReportGeneration";
    } else {
        task->phase = &PrepareSummaryReportQuery;
        task->phaseName = "PrepareSummaryReportQuery";
    }
    return PR_YIELD;
}
