// GET /getreportdata: how the browser runs a report on screen (or archives,
// downloads or mails it). One request starts a new report, shows another
// page or sort order of a report already delivered once (`report_id`), or
// continues a log detail report. The handler never waits: it replies with
// the report id at once, and the rows reach the browser through the poll.
//
// A report id is looked up only for its own user (or an administrator):
// another user's id reads as a released report, and the request builds a
// new report of its own instead.
//
// Failures the browser tells apart are HttpException with status 200 and
// one of the texts below; a busy report or a failed re-queue is a plain
// 200 reply {"error": "report busy" | "queueTaskFailed"}.
#pragma once

#include <cstdint>
#include <string>

#include "reports/mg_reports.h"
#include "web/mg_web_request.h"

class CfgNode;
class HttpResponse;

constexpr const char* kMissingUserOrDatabase = "missing user or database";
constexpr const char* kMissingReportDefinition = "missing report definition";
constexpr const char* kMissingLogDetailDefinition = "missing log detail report definition";
constexpr const char* kInvalidReportDefinition = "invalid report definition";
constexpr const char* kFailedSetUpReport = "failed SetUpReport";
constexpr const char* kFailedCreateReportInitTask = "failed CreateReportInitTask";
constexpr const char* kInvalidFilter = "invalid filter";
constexpr const char* kReportBusy = "report busy";
// A field name, and the text of one filter item's values, hold at most
// this many bytes.
constexpr size_t kFilterTextMax = 511;

void GetReportData(WebRequest& request, HttpResponse& response);

// `format`: "pdf" 3, "csv" 2, else 1; `action`: "email" 2, "archive" 4,
// "download" 3, else 1 (exact comparisons).
void GetReportFormatAndAction(const WebRequest& request, uint32_t* format, uint32_t* action);

// Fills the detached ad-hoc filter node from the filter text: items split
// at ',', each a field name, ':' (must match one value) or '|' (must match
// none) and '&'-separated Base64 values, as fieldfilters.<n>.{fieldname,
// matches, values.<i>}, and type "and" for more than one item. An item
// without ':' or '|', without values, or with a name or value text over
// kFilterTextMax bytes is refused: HttpException 200 "invalid filter".
void ParseFilterParameter(const std::string& text, CfgNode* filter);
// Copies flt_start, flt_end and, when flt_relative_unit is given, the unit
// with flt_start_relative and flt_end_relative into the filter node (each
// only when given).
void AddFilterDateRange(const WebRequest& request, CfgNode* filter);

// The role's check of a definition: every column must have a dbfield the
// role's field list lets through (FieldListAllows), or else be a group
// column; so must the definition's own `sort_field` and the fields of its
// `filter.fieldfilters`. False when either node is missing, the definition
// has no columns or the settings no dbfields. The caller holds the
// settings-tree lock.
bool ValidateReportColumns(CfgNode* definition, CfgNode* fieldList);

// The new-report reply: report_id, percent_done, reportDefinition and
// (but for log detail) inflated_totals. The slot's lock is held.
void WriteNewReportReply(const ReportData* report, HttpResponse& response);

// Holds a newly claimed slot (its lock held) while the handler fills it:
// a holder that is not dropped releases the report and the lock.
class ReportDataClaim {
public:
    explicit ReportDataClaim(ReportData* report) : m_report(report) {}
    ~ReportDataClaim();
    ReportDataClaim(const ReportDataClaim&) = delete;
    ReportDataClaim& operator=(const ReportDataClaim&) = delete;
    // The report now belongs to its phases (its lock already given back).
    void Drop() { m_report = nullptr; }

private:
    ReportData* m_report;
};
