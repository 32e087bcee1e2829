// The dashboard export request: GET /getreportdata with `overview` set to a
// dashboard's name (a saved arrangement of report panes, kept below
// user_info.<user>.roles.<role>.databases.<database>.overviews). The
// handler creates a PDF dashboard export, gives it the dashboard's titles,
// columns and the requester's identity, turns every open pane into a
// report of its own (row cache format) run through the export, starts the
// export and replies at once with its id and progress; the browser follows
// it through the poll and downloads the file from the archive.
//
// The settings-tree lock is held only while settings are read and copied,
// never while a report slot is claimed or a report is handed to the export.
// Journal component WEBSE.
#pragma once

class CfgNode;
class HttpResponse;
class JSONArray;
class PDFDashboardManager;
class ProfileContextGuard;
struct WebRequest;

// Row limits a pane may ask for.
constexpr int kDashboardPaneMinRows = 1;
constexpr int kDashboardPaneMaxRows = 25000;

void GetExportDashboard(WebRequest& request, HttpResponse& response, ProfileContextGuard& database);

// One report per open pane of `items`, each handed to `job`. `roleEntry` is
// a copy of the role's entry for the database (its filter and field list),
// null for an administrator without one; `exportFilter` may be null. A
// pane that cannot be built is journalled and left out.
void GetDashboardConfig(WebRequest& request, ProfileContextGuard& database, CfgNode* roleEntry,
                        CfgNode* exportFilter, PDFDashboardManager* job, const JSONArray* items, bool video);
