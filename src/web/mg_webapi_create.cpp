// GET /api/create: admission, then every report parameter in a fixed
// order (the first failure answers), then, as one unit under the registry
// lock, the limit, the start of the report and its registry entry.
#include <cstdio>
#include <new>

#include "core/mg_task.h"
#include "core/mg_xplat.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_guards.h"
#include "reports/mg_report_setup.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "settings/mg_roles.h"
#include "web/mg_request_parse.h"
#include "web/mg_webapi.h"
#include "web/mg_webapi_registry.h"

namespace {

[[noreturn]] void Fail(const char* message) {
    throw HttpException(__FILE__, __LINE__, "WebAPI::StartReportGeneration")
        .WithMessage(500, "%s", message);
}

// A detached settings tree deleted when the request ends, unless released.
struct DetachedTree {
    CfgNode* node = nullptr;
    ~DetachedTree() { CfgNode::DeleteNode(&node); }
};

// The role's filter for the database: roles.<role>.databases.<entry>.filter
// of the entry whose `database` names it; null when there is none (the
// administrator's role has none). Tree locked.
CfgNode* RoleFilter(CfgNode* root, const std::string& role, const std::string& database) {
    CfgNode* entries = root->FindChildPath({kRolesNode, role, "databases"});
    if (!entries) return nullptr;
    int i = 0;
    for (CfgNode* entry = entries->GetFirstChild(i); entry; entry = entries->GetNextChild(i)) {
        CfgNode* handle = entry->FindChild("database");
        if (handle && handle->Value() == database) return entry->FindChild("filter");
    }
    return nullptr;
}

}  // namespace

ReportData* WebAPI::StartReportGeneration(CfgNode* definition, uint32_t format, uint32_t action,
                                          const std::string& user, const std::string& database,
                                          std::string role, bool showLast, CfgNode* email,
                                          bool videoReport) {
    if (role.empty()) role = kAdminRoleName;
    if (user.empty() || database.empty()) Fail("Invalid user or database handle");
    // Keeps the database loaded while the report is claimed and set up; the
    // report holds a use of its own from InitNewReport on.
    ProfileContextGuard context(database.c_str(), kWebAPIContextUse);
    ReportData* report = InitNewReport(context.Get(), format, action, RSRC_WEB_API, user.c_str(),
                                       role.c_str(), videoReport);
    if (!report) Fail("WebAPI::StartReportGeneration => Failed InitNewReport");
    int setUp = 1;
    {
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock lock(root);
        if (root) {
            CfgNode* cost = root->FindChildPath({"databases", database, "cost"});
            CfgNode* statistics =
                root->FindChildPath({"databases", database, "statistics", "miscellaneous"});
            setUp = SetUpReport(report, definition, cost, statistics,
                                RoleFilter(root, role, database), nullptr);
        }
    }
    if (setUp != 0) {
        ReleaseReportData(report);
        UnlockReportData(report);
        Fail("WebAPI::StartReportGeneration => Failed SetUpReport; Probable cause: invalid columns");
    }
    report->showLast = showLast ? 1 : 0;
    report->videoReport = videoReport ? 1 : 0;
    report->completionCallback = &WebAPIReportDone;
    report->completionContext = email;
    SetReportState(report, RS_RUNNING);
    if (!CreateReportInitTask("InitReportGeneration", &InitReportGeneration, report)) {
        // Not queued: the e-mail context stays the caller's.
        report->completionCallback = nullptr;
        report->completionContext = nullptr;
        SetReportState(report, RS_FINISHED);
        ReleaseReportData(report);
        UnlockReportData(report);
        Fail("WebAPI::StartReportGeneration => Failed CreateReportInitTask");
    }
    UnlockReportData(report);
    return report;
}

void WebAPI::ParseReportDefinition(WebRequest& request, CfgNode* root, const std::string& role,
                                   const std::string& database, WebAPIReportParams& params) {
    ParseReportFields(request, root, role, database, params);
    ParseSortParam(request, root, role, database);
    ParseLabelParam(request, root);
    ParseFilterParams(request, root, role, database);
    ParseDeliveryParams(request, params);
    CheckColumnCount(params);
    ParseGraphParams(request, root, params.fieldNames,
                     int(params.summarizeBy.size() + params.columns.size()),
                     params.summarizeBy.size() > 1, params.format);
}

void WebAPI::Create(WebRequest& request, HttpResponse& response) {
    const char* const function = "WebAPI::Create";
    ParseResponseFormat(request, response);
    const WebAPISettings settings = CheckRouteSettings(request);
    std::string user, role, database;
    bool admin = false;
    ValidateAuthorization(request, response, user, admin, role, database);
    if (settings.requireAdmin && !admin)
        throw HttpException(__FILE__, __LINE__, function)
            .WithMessage(401, "%s", kWebAPIAdminOnlyText);
    InitFieldLabelMap();

    char name[33];
    MgxRandomHexName(name);
    DetachedTree definition;
    definition.node = CfgNode::CreateNode(name, "", nullptr, nullptr);
    if (!definition.node)
        throw HttpException(__FILE__, __LINE__, function)
            .WithMessage(400, "Invalid memory allocation; creation of configuration node failed");
    WebAPIReportParams params;
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        ParseReportDefinition(request, definition.node, role, database, params);
        const std::string filterString = GetRequestParam(request, "filterString");
        AddNodeOrThrow(definition.node, "exportFilterString",
                       filterString.empty() ? BuildFilterDescription(request) : filterString);
        if (GetRequestParam(request, "debug") == "true") {
            std::string text;
            if (!WriteCfgTree(definition.node, text)) throw std::bad_alloc();
            // The server's console: standard error, beside the journal's
            // own console lines.
            fputs(text.c_str(), stderr);
            if (SBAppend(response.m_pBody, text.c_str()) != 0) throw std::bad_alloc();
        }
    }

    // The limit, the start and the entry are one unit: two creates cannot
    // both take the last free place.
    ScopedMutexLock registry(WebAPIRegistry::GetMutex());
    if (!WebAPIRegistry::HasRoom(settings.maxConcurrentReports))
        throw HttpException(__FILE__, __LINE__, function)
            .WithMessage(
                400,
                "Too many concurrent webapi reports.  Tallyvane restricts to %d concurrent "
                "webapi reports.",
                settings.maxConcurrentReports);
    DetachedTree email;
    if (params.action == RA_EMAIL) {
        email.node = CfgNode::CreateNode("EventContext", "", nullptr, nullptr);
        if (!email.node) throw std::bad_alloc();
        ParseEmailParams(request, email.node);
    }
    ReportData* report =
        StartReportGeneration(definition.node, params.format, params.action, user, database, role,
                              params.showLast, email.node, params.videoReport);
    email.node = nullptr;  // the report's now
    const int32_t id = int32_t(report->reportId);
    LockedReportData slot(id, ReportRequester{user.c_str(), admin});
    WriteReportStatus(slot, request, response);
    WebAPIRegistry::Set(id, WebAPIReportEntry{uint32_t(id), WebAPIClock(), kWebAPINotCompleted});
}
