// Giving report slots back and reports saved to the archive.
//
// /closereportdata releases one of the caller's reports (an administrator's
// call may name anyone's); /getreportmgmt lets an administrator cancel any
// running report. /viewsavedreport and /downloadsavedreport send the file of
// an archive record (archives.guids.<guid>: user, location, report, format,
// filelabel) to its owner or an administrator, inline or as an attachment.
// Unknown ids and unusable records all give the same empty 200 reply.
#pragma once

#include <string>

#include "web/mg_web_request.h"

class HttpResponse;

// Ids of dashboard export jobs, which are no report slots.
constexpr const char* kDashboardExportIdPrefix = "ovr_";

void CloseReportData(WebRequest& request, HttpResponse& response);
// Administrators only (401 otherwise); `action` exactly "cancel" releases
// `report_id`, any other action answers an empty text/plain body.
void GetReportMgmt(WebRequest& request, HttpResponse& response);
void ServeSavedReport(WebRequest& request, HttpResponse& response);
void DownloadSavedReport(WebRequest& request, HttpResponse& response);

// Starts (or, while this connection streams it, continues) the transfer of
// the archived file of `guid`; false when the record cannot be used: no or
// an unusable guid, a missing record or child, or another user's record
// for a non-administrator. The settings lock is not held during the
// transfer.
bool ViewSavedReport(WebRequest& request, HttpResponse& response, const std::string& guid, bool attachment);
