// GET /api/create: admission, then every report parameter in a fixed
// order (the first failure answers), then the registry's limit.
#include <new>

#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_request_parse.h"
#include "web/mg_webapi.h"
#include "web/mg_webapi_registry.h"

namespace {

// A detached settings tree deleted when the request ends.
struct DetachedTree {
    CfgNode* node = nullptr;
    ~DetachedTree() { CfgNode::DeleteNode(&node); }
};

}  // namespace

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
        ParseReportFields(request, definition.node, role, database, params);
        ParseSortParam(request, definition.node, role, database);
        ParseLabelParam(request, definition.node);
        ParseDeliveryParams(request, params);
        CheckColumnCount(params);
        ParseGraphParams(request, definition.node, params.fieldNames,
                         int(params.summarizeBy.size() + params.columns.size()),
                         params.summarizeBy.size() > 1, params.format);
    }

    ScopedMutexLock registry(WebAPIRegistry::GetMutex());
    if (!WebAPIRegistry::HasRoom(settings.maxConcurrentReports))
        throw HttpException(__FILE__, __LINE__, function)
            .WithMessage(
                400,
                "Too many concurrent webapi reports.  Tallyvane restricts to %d concurrent "
                "webapi reports.",
                settings.maxConcurrentReports);
    DetachedTree email;
    if (params.action == 2) {
        email.node = CfgNode::CreateNode("EventContext", "", nullptr, nullptr);
        if (!email.node) throw std::bad_alloc();
        ParseEmailParams(request, email.node);
    }
    // Starting the report is not served yet: nothing was started, and the
    // script is told so rather than handed an id.
    throw HttpException(__FILE__, __LINE__, function).WithStatus(503);
}

void WebAPI::NotServedYet(WebRequest& request, HttpResponse& response) {
    ParseResponseFormat(request, response);
    CheckRouteSettings(request);
    throw HttpException(__FILE__, __LINE__, "WebAPI::NotServedYet").WithStatus(503);
}
