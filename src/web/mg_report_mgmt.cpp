// Report release, cancel and saved reports (mg_report_mgmt.h).
#include "web/mg_report_mgmt.h"

#include <cstdlib>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_utility.h"
#include "reports/mg_report_guards.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_admin_check.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_serve_file.h"

namespace {

// The record's text child, when present.
bool ChildText(CfgNode* record, const char* name, std::string* out) {
    const CfgNode* child = record->FindChild(name);
    if (!child) return false;
    if (out) *out = child->Value();
    return true;
}

}  // namespace

void CloseReportData(WebRequest& request, HttpResponse&) {
    const std::string id = GetRequestParam(request, "report_id");
    if (id.empty() || id.rfind(kDashboardExportIdPrefix, 0) == 0) return;
    const long long value = strtoll(id.c_str(), nullptr, 10);
    if (value < 0 || value > kReportIdMax) return;
    try {
        LockedReportData slot(int32_t(value), ReportRequester{request.m_szUserNode, request.m_bAdmin});
        ReleaseReportData(slot.Get());
    } catch (const LockedReportDataException&) {
        // Already gone, reused, or another user's: nothing to release.
    }
}

void GetReportMgmt(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "GetReportMgmt");
    const std::string action = GetRequestParam(request, "action");
    if (action == "cancel") {
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Cancelling Report %s", GetRequestParam(request, "report_id").c_str());
        CloseReportData(request, response);
        return;
    }
    response.SetContentType("text/plain; charset=UTF-8");
}

bool ViewSavedReport(WebRequest& request, HttpResponse&, const std::string& guid, bool attachment) {
    if (guid.empty()) return false;
    if (request.m_pFile) {
        DownloadFile(&request, nullptr, nullptr, attachment);
        return true;
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    std::string location, label;
    {
        ScopedTreeLock lock(root);
        // The guid names one element of the archive's path.
        CfgNode* record = IsPlainNodeName(guid) ? root->FindChildPath({"archives", "guids", guid}) : nullptr;
        if (!record) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Requested invalid archive: %s", guid.c_str());
            return false;
        }
        std::string owner;
        if (!ChildText(record, "user", &owner)) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "No user registered with this archive: %s", guid.c_str());
            return false;
        }
        if (!request.m_bAdmin && owner != request.m_szUserNode) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "User cannot access this archive: %s", guid.c_str());
            return false;
        }
        if (!ChildText(record, "location", &location)) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "No location in this archive record: %s", guid.c_str());
            return false;
        }
        if (!ChildText(record, "report", nullptr) || !ChildText(record, "format", nullptr) ||
            !ChildText(record, "filelabel", &label))
            return false;
    }
    DownloadFile(&request, location.c_str(), label.c_str(), attachment);
    return true;
}

void ServeSavedReport(WebRequest& request, HttpResponse& response) {
    ViewSavedReport(request, response, GetRequestParam(request, "guid"), false);
}

void DownloadSavedReport(WebRequest& request, HttpResponse& response) {
    ViewSavedReport(request, response, GetRequestParam(request, "guid"), true);
}
