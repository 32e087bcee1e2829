// POST /getpolldata: what every open page of the browser application asks
// again and again. The request names the sections it wants; the reply is
// one object with a member per requested section, in a fixed order:
// changedPaths, getalerttestresult, listreports, listusers, uploaddiags,
// databaseRepairStatus, reportData_<id>..., systemOverview,
// databaseOverview, systemResources, percentageOptimizationCompleted_<h>...,
// logsourceinfo_<h>... (doAuth renews the session and writes nothing).
//
// A poll hands a finished report's result out exactly once, and other
// polls see that it happened: so every parameter is checked before any
// section is computed, and a malformed one (400) never follows a delivered
// result, a cleared repair status or a freed export.
#pragma once

#include <string>

#include "reports/mg_reports.h"
#include "web/mg_web_request.h"

class HttpResponse;
class JSONBuilder;

void GetPollData(WebRequest& request, HttpResponse& response);

// {"changedTime": <root stamp>, "changedPaths": [...]}: the settings paths
// of the ','-list whose node is newer than `since` (decimal, 0 when
// empty), and "reportData-<id>" entries whose report data went stale.
void PrintChangedPaths(JSONBuilder& json, const std::string& paths, const std::string& since,
                       const ReportRequester& requester);
// {"percent_done": -1} while the test e-mail runs, else
// {"percent_done": 100, "result": <text>}.
void PrintAlertTestResult(JSONBuilder& json);
// The member of one report id (its leading digits) for the requester:
// progress while it runs; once finished, its result, which is then marked
// delivered under the same hold of the slot lock; "Report ID Not
// Available" for an id that names none of the requester's live reports.
void PrintReportData(JSONBuilder& json, const std::string& token, const ReportRequester& requester);
// The member of a dashboard export id ("ovr_..."): its progress, or its
// result once (the export is then freed). Another user's export reads as
// an id that names none.
void PrintDashboardExportStatus(const std::string& exportId, const ReportRequester& requester,
                                JSONBuilder& json);
