// The GET and POST route tables. Every route of the browser application and
// the web API stands here.
#include <cstring>

#include "core/mg_json_builder.h"
#include "web/mg_admin_actions.h"
#include "web/mg_data_store_read.h"
#include "web/mg_data_store_write.h"
#include "web/mg_db_actions.h"
#include "web/mg_file_mgmt.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_poll_data.h"
#include "web/mg_report_data.h"
#include "web/mg_report_mgmt.h"
#include "web/mg_running_lists.h"
#include "web/mg_user_info.h"
#include "web/mg_web_login.h"
#include "web/mg_web_queries.h"
#include "web/mg_web_server_info.h"
#include "web/mg_webapi.h"

namespace {

// Compares the whole path, case included, row by row: "/purgeDatabase" finds its handler,
// "/purgedatabase" or a path with its query string still attached does not. Were a path listed
// twice, the first row would win.
WebHandler Lookup(const RouteEntry* table, const char* path) {
    if (!path) return nullptr;
    // The row with the null path is the only stop, so it must stay last in each table; without it
    // the scan would run past the array.
    for (const RouteEntry* row = table; row->path; ++row)
        if (strcmp(row->path, path) == 0) return row->handler;
    // A null path and an unknown one give the same null result.
    return nullptr;
}

}  // namespace

// Rows may stand in any order as long as the null row ends the table. "/mydatastore" is here and
// in the POST table with different handlers, so the method decides which one runs.
const RouteEntry GetRouteTable[] = {
    {"/serverinfo.js", ServeServerInfoJs},
    {"/closereportdata", CloseReportData},
    {"/fieldvaluelist", GetFieldValueList},
    {"/getalerttestresult", GetAlertTestResult},
    {"/getfilemgmt", FileMgmt::GetFileMgmt},
    {"/getusermgmt", GetUserMgmt},
    {"/getreportmgmt", GetReportMgmt},
    {"/listreports", ListReports},
    {"/api/create", WebAPI::Create},
    {"/api/status", WebAPI::Status},
    {"/api/cancel", WebAPI::Cancel},
    {"/api/__cancelAll", WebAPI::CancelAll},
    {"/api/download", WebAPI::Download},
    {"/api/listDatabases", WebAPI::ListDatabases},
    {"/api/listFields", WebAPI::ListFields},
    {"/listusers", ListUsers},
    {"/getlogsourcehistory", GetLogSourceHistory},
    {"/getreportdata", GetReportData},
    {"/viewsavedreport", ServeSavedReport},
    {"/downloadsavedreport", DownloadSavedReport},
    {"/getservervalue", GetServerValue},
    {"/uploaddiags", UploadDiags},
    {"/updateCheck", UpdateCheck},
    {"/heartbeatData", HeartBeat},
    {"/ldapgroups", GetLDAPGroupList},
    {"/loadlogsource", LoadLogSource},
    {"/loaddatabase", LoadDatabase},
    {"/myroledatabases", GetMyRoleDatabases},
    {"/mydatastore", ServeMyDataStore},
    {"/restart_server", RestartServer},
    {"/shutdown_server", ShutdownServer},
    {"/sslvalidate", SSLValidate},
    {"/testalertemail", TestAlertEmail},
    {"/testcloudauth", TestCloudAuth},
    {"/unloadlogsource", UnloadLogSource},
    {"/unloaddatabase", UnloadDatabase},
    {"/optimizedatabase", OptimizeDatabase},
    {"/changedbdirectory", ChangeDBDirectory},
    {"/setjournallevel", SetJournalLevel},
    {"/serveupjournal", ServeUpJournal},
    {"/clearactionlog", ClearActionLog},
    {"/getPurgeDatabaseInfo", GetPurgeDatabaseInfo},
    {"/purgeDatabase", PurgeDatabase},
    {"/cancelmovedatabase", CancelMoveDatabase},
    {nullptr, nullptr},
};

const RouteEntry PostRouteTable[] = {
    {"/auth", PostAuth},
    {"/mydatastore", SaveMyDataStore},
    {"/testldap", TestLDAPSettings},
    {"/filemgmt", PostFileMgmt},
    {"/getpolldata", GetPollData},
    {nullptr, nullptr},
};

// The extra one is the null row. A route added or removed without changing the count stops the
// build; the POST table's 5 routes and null row make 6, so kPostRouteCount must be 5.
static_assert(sizeof GetRouteTable / sizeof GetRouteTable[0] == kGetRouteCount + 1);
static_assert(sizeof PostRouteTable / sizeof PostRouteTable[0] == kPostRouteCount + 1);

WebHandler LookupGetHandler(const char* path) { return Lookup(GetRouteTable, path); }
WebHandler LookupPostHandler(const char* path) { return Lookup(PostRouteTable, path); }

// Goes by the path alone, without the method or the tables. "/auth" and "/serverinfo.js" must
// match whole, while "/api/" is a prefix: "/api/status" and even an unrouted "/api/x" give true,
// "/api" gives false. A route added under "/api/" is therefore exempt at once. Unlike the lookups,
// this needs a non-null path, since strcmp reads it unchecked.
bool RouteNeedsNoSession(const char* path) {
    return strcmp(path, "/auth") == 0 || strcmp(path, "/serverinfo.js") == 0 ||
           strncmp(path, "/api/", 5) == 0;
}
