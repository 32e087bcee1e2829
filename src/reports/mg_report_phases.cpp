// The entry of the detail and summary phases, which the filter task hands
// the report to; see mg_report_generation.h.
#include "reports/mg_detail_report.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_rptrowlist.h"
#include "reports/mg_summary.h"

PhaseResult FinalizeSummaryQuery(VMTTask* task) {
    ReportData* report = static_cast<ReportData*>(task->data);
    const char* name = nullptr;
    PhaseFunction totals = SummaryTotalsPhase(report->reportType, &name);
    task->phase = totals;
    task->phaseName = name;
    return PR_YIELD;
}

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
