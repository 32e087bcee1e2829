// The web API under /api/: scripts name a user and password on every call
// (request parameters; no browser session), are admitted or refused with
// fixed statuses and messages, and describe whole reports in request
// parameters.
//
// Every /api/ handler first applies `responseFormat` (ParseResponseFormat),
// so its refusals come back in the form the script asked for, then the
// route settings (CheckRouteSettings): a disabled API is off for every
// route, and while HTTPS is required no route looks at a password that
// came over plain HTTP.
//
// Settings preferences.webapi (read on every call; a missing node is
// created, a missing or unparsable key takes its default): `enabled`
// (true), `requireAdmin` (false; only /api/create), `requireHttps` (true),
// `maxConcurrentReports` (10; see WebAPIRegistry::HasRoom).
//
// Failures are HttpExceptions; InvokeWebHandler turns them into the error
// reply. Functions documented as "tree locked" expect the caller to hold
// the settings-tree lock; the others take what they need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/mg_http_response.h"
#include "web/mg_web_request.h"
#include "web/mg_webapi_field.h"

class LockedReportData;
struct ReportData;

class CfgNode;

// The preferences.webapi keys and their defaults.
struct WebAPISettings {
    bool enabled = true;
    bool requireAdmin = false;
    bool requireHttps = true;
    int maxConcurrentReports = 10;
};

// Limits of a report request.
constexpr size_t kWebAPIMaxSummaryFields = 3;
constexpr size_t kWebAPIMaxColumns = 30;
// The use kind under which a web API request holds a database's context.
constexpr int32_t kWebAPIContextUse = 4;

// The refusals of the route settings and of /api/create's admission.
constexpr const char* kWebAPIDisabledText =
    "The Web API feature is disabled.  Please contact your Tallyvane administrator.";
constexpr const char* kWebAPIAdminOnlyText =
    "Tallyvane has been configured such that only administrators can run webapi reports.";
constexpr const char* kWebAPIHttpsText = "HTTPS is required for webapi reports.";

// What a checked report request is made of, collected step by step by the
// parameter readers below (in /api/create's order).
struct WebAPIReportParams {
    bool showLast = false;
    bool videoReport = false;
    std::vector<std::string> summarizeBy;
    std::vector<std::string> columns;
    // The report's column names in column order: summarizeBy, then columns.
    std::vector<std::string> fieldNames;
    int32_t rows[3] = {1000, 0, 0};
    uint32_t format = 3;  // 3 PDF, 2 CSV
    uint32_t action = 4;  // 4 archive, 3 download, 2 e-mail
};

// The first child of `parent` whose `label` child holds exactly `label`
// (roles and databases are named by their labels); null when none. Tree
// locked.
CfgNode* ChildByLabel(CfgNode* parent, const std::string& label);
// Whether the user's roles (GetRolesNode) hold the role handle.
bool UserHoldsRole(const char* userNode, const std::string& role);

class WebAPI {
public:
    // ---- admission -------------------------------------------------------
    // Reads preferences.webapi (creating the node when missing).
    static WebAPISettings ReadSettings();
    // The checks of every /api/ route, before any credential is read:
    // `enabled` false: 401 kWebAPIDisabledText; `requireHttps` true on a
    // plain connection: 400 kWebAPIHttpsText. Returns the settings.
    static WebAPISettings CheckRouteSettings(const WebRequest& request);
    // `username` and `password` (either empty, or refused: a bare 401);
    // the password is encoded as the settings store it and checked by
    // ValidateUser, which fills the request's user fields (cleared first:
    // a browser session sent along grants nothing); then the user's
    // user_info is rebuilt (PopulateUserInfo).
    static void ValidateUser(WebRequest& request, HttpResponse& response, std::string& user,
                             bool& admin);
    // ValidateUser, then `role` (by label; "_admin" for an administrator)
    // and `database` (by label): 400 "Missing required parameter role",
    // 400 "Role not found: %s", 401 "User does not have access to role: %s"
    // (non-administrators must hold the role), 400 "Missing required
    // parameter database", 400 "Database not found: %s", 401 "The role (%s)
    // does not have access to the database (%s)", 500 "Role, database, or
    // user handle too long.". On success role and database are handles and
    // are also in the request.
    static void ValidateAuthorization(WebRequest& request, HttpResponse& response,
                                      std::string& user, bool& admin, std::string& role,
                                      std::string& database);
    // Tree locked. 401 "Role does not have access to field %s" unless the
    // role may use the field.
    static void ValidateAccess(const DatabaseField& field, const std::string& role,
                               const std::string& database);

    // ---- parameters ------------------------------------------------------
    // `responseFormat`: empty or "plain" 0, "html" 1, "xml" 2; any other
    // value leaves the response's format (JSON).
    static void ParseResponseFormat(WebRequest& request, HttpResponse& response);
    // columns.<index> with `dbfield` = field and `visible` = "true".
    static void AddReportColumn(CfgNode* columns, int index, const std::string& field);
    // Tree locked. showLast, columns and summarizeBy, videoReport, the
    // summary fields, rows, the columns: fills `params` and adds `columns`,
    // the row limits and `type` to the definition root.
    static void ParseReportFields(WebRequest& request, CfgNode* root, const std::string& role,
                                  const std::string& database, WebAPIReportParams& params);
    // Tree locked. `sort`: `sort_field` and `sort_direction` when given.
    static void ParseSortParam(WebRequest& request, CfgNode* root, const std::string& role,
                               const std::string& database);
    // `label` (400 "Missing required parameter label" when empty) and the
    // fixed children read_only, group, is_temp_report, is_webapi_report.
    static void ParseLabelParam(WebRequest& request, CfgNode* root);
    // `action`, then `format`, into their codes.
    static void ParseDeliveryParams(WebRequest& request, WebAPIReportParams& params);
    // 400 "Too many columns; Max number of columns=30" past 30 columns.
    static void CheckColumnCount(const WebAPIReportParams& params);
    // `graphType` and `graphColumns` into `graphs` and `showChart`; a chart
    // only for one-level PDF reports, its columns named among fieldNames.
    // The total column count is not used.
    static void ParseGraphParams(WebRequest& request, CfgNode* root,
                                 const std::vector<std::string>& fieldNames, int totalColumns,
                                 bool multiLevel, uint32_t format);
    // `to`, `cc`, `bcc`, `subject`, `body` of the e-mail context from
    // emailTo (required), emailCC, emailBCC, emailSubject, emailBody. A
    // recipient or subject holding CR or LF is refused (400): it would
    // forge mail header lines.
    static void ParseEmailParams(WebRequest& request, CfgNode* context);

    // Tree locked. The report's own parameters in /api/create's order: the
    // fields, sort, label, filters, delivery, the column count and the
    // chart, into `root` and `params`; the first refusal throws.
    static void ParseReportDefinition(WebRequest& request, CfgNode* root, const std::string& role,
                                      const std::string& database, WebAPIReportParams& params);

    // ---- routes ----------------------------------------------------------
    // GET /api/listDatabases: the database labels a role may name, one a
    // line ("_admin", in any case, lists all for administrators).
    static void ListDatabases(WebRequest& request, HttpResponse& response);
    // GET /api/listFields: six headed sections of the field names a role
    // may use in a database.
    static void ListFields(WebRequest& request, HttpResponse& response);
    // GET /api/create: admission, the report parameters in their fixed
    // order (the first failure answers), then, under the registry lock, the
    // limit, the e-mail context, the start of the report and its registry
    // entry. Answers the report's status reply (WriteReportStatus), after
    // the definition's settings text when `debug` is exactly "true".
    static void Create(WebRequest& request, HttpResponse& response);
    // GET /api/status: the status reply of one of the caller's reports
    // (any report for an administrator); keeps its registry entry alive.
    static void Status(WebRequest& request, HttpResponse& response);
    // GET /api/cancel: releases one of the caller's reports and drops its
    // registry entry.
    static void Cancel(WebRequest& request, HttpResponse& response);
    // GET /api/__cancelAll: administrators only; releases every report of
    // every loaded database and empties the registry.
    static void CancelAll(WebRequest& request, HttpResponse& response);
    // GET /api/download: streams the archived file of one of the caller's
    // reports as an attachment. The engine calls it again for every further
    // block; those calls find the request authenticated and continue the
    // open file.
    static void Download(WebRequest& request, HttpResponse& response);

    // ---- filters and dates ----------------------------------------------
    // Tree locked. Adds `filter` to the definition root from
    // dateRelativeUnit, dateStart, dateEnd and filter0..filter9 (read up to
    // the first absent one); each filter's field must exist, be allowed for
    // the role and be `filterable`. Values pass unchanged to the report
    // engine, whose filter reader confines "filter_file:" names to the
    // filter-file directory.
    static void ParseFilterParams(WebRequest& request, CfgNode* root, const std::string& role,
                                  const std::string& database);
    // One date parameter into `child` of `filter`: true when it was a
    // number (with `relative`, a negative count is stored as its absolute
    // value); false when absent or an ISO 8601 date and time (stored as
    // seconds since the epoch). Anything else, or a relative value that is
    // no number: 400 with `message`.
    static bool ParseDateParam(WebRequest& request, CfgNode* filter, const char* parameter,
                               const char* child, bool relative, const char* message);
    // The human-readable sentence of the date and filter parameters (field
    // names replaced by their labels); empty for an operator it cannot
    // read or an end date without a start. Never throws for bad text.
    static std::string BuildFilterDescription(WebRequest& request);

    // ---- reports ---------------------------------------------------------
    // Claims a slot over `database` (a loaded database's handle; otherwise
    // the context guard's exception), sets it up from `definition` with the
    // role's filter for the database, hands it `email` (owned by the report
    // from then on; null for other actions) and queues its first phase.
    // An empty role is the administrator's role. Returns the running report
    // with its slot unlocked; on failure nothing is claimed and `email` is
    // still the caller's. HttpException 500 on failure.
    static ReportData* StartReportGeneration(CfgNode* definition, uint32_t format,
                                             uint32_t action, const std::string& user,
                                             const std::string& database, std::string role,
                                             bool showLast, CfgNode* email, bool videoReport);
    // The status reply of the held report in the form `responseFormat`
    // asks for (plain for any value but "xml" and "html"). Stamps the
    // report's registry entry when it has one (never makes one) and records
    // its first completion. The caller holds the registry lock, then the
    // slot.
    static void WriteReportStatus(const LockedReportData& slot, WebRequest& request,
                                  HttpResponse& response);
};

// The status word of a report state: "Unknown", "Running", "Complete", or
// "Failed" for a finished report whose generation or delivery failed.
const char* WebAPIStatusWord(const ReportData* report);

// The whole text as a signed 32-bit decimal: an optional sign and digits,
// nothing before, between or after; false otherwise or when out of range.
bool ParseStrictInt32(const std::string& text, int32_t* value);

// `reportId` as a signed 32-bit decimal (optional sign, nothing else);
// otherwise 400 "Invalid value for parameter reportId: %s".
int32_t ParseReportIdParam(const std::string& text);

// A report's completion callback: frees the e-mail context it is handed
// (the report's or its delivery's) and clears the pointer, so a report
// released before its delivery leaves nothing behind.
void WebAPIReportDone(void** context, int code);
