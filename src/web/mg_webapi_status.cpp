// /api/status, /api/cancel, /api/__cancelAll and /api/download: how a
// script follows, stops and fetches the reports it created.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "reports/mg_output.h"
#include "reports/mg_report_guards.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_report_mgmt.h"
#include "web/mg_request_parse.h"
#include "web/mg_webapi.h"
#include "web/mg_webapi_registry.h"

namespace {

[[noreturn]] void Refuse(const char* function, int status, const std::string& message) {
    // The message goes in as an argument of "%s", so a percent sign in text taken from the request
    // is never read as a format.
    throw HttpException(__FILE__, __LINE__, function).WithMessage(status, "%s", message.c_str());
}

// The status, cancel and create replies share their form: "plain" for
// anything but the two other exact words.
enum class ReplyForm { kPlain, kXml, kHtml };
ReplyForm ReplyFormOf(WebRequest& request) {
    const std::string format = GetRequestParam(request, "responseFormat");
    if (format == "xml") return ReplyForm::kXml;
    if (format == "html") return ReplyForm::kHtml;
    return ReplyForm::kPlain;
}

// A plain reply is one "key:value" a line: a line break in a report name
// would forge further lines.
std::string OneLine(const char* text) {
    std::string line = text ? text : "";
    // Each break character becomes one space, so "a\r\nb" turns into "a", two spaces and "b". A
    // null text has already become an empty string.
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return line;
}

// The report of `id`, held for a user who must own it unless an
// administrator: another user's report is refused (401) rather than
// reported as gone, and a vanished one fails with the guard's message.
struct OwnedReport {
    // The slot is taken with administrator rights so that ownership is decided in the body, with
    // the slot already held, and gets its own 401. If the guard throws, the body never runs; if
    // Refuse throws, the constructed slot member is destroyed and the slot let go.
    OwnedReport(int32_t id, const WebRequest& request, const std::string& idText,
                const char* function)
        : slot(id, ReportRequester{"", true}) {
        const ReportRequester caller{request.m_szUserNode, request.m_bAdmin};
        if (ReportBelongsTo(slot.Get(), caller)) return;
        // Named as the script named itself; a browser session by its node.
        std::string user = GetRequestParam(request, "username");
        if (user.empty()) user = request.m_szUserNode;
        Refuse(function, 401, "User " + user + " does not have access to report " + idText);
    }
    LockedReportData slot;
};

}  // namespace

const char* WebAPIStatusWord(const ReportData* report) {
    // The failure flags are consulted only in the two finished states, so a report that has
    // already failed but is still running reads as "Running". `output` may be null, which by
    // itself does not count as a failure.
    switch (ReportStateOf(report)) {
        case RS_SET_UP:
        case RS_RUNNING:
            return "Running";
        case RS_FINISHED:
        case RS_COMPLETE:
            // A report whose generation or file failed is no result.
            if (report->failed || (report->output && report->output->FileFailed())) return "Failed";
            return "Complete";
        default:
            return "Unknown";
    }
}

int32_t ParseReportIdParam(const std::string& text) {
    // Status tests for a missing id before calling this, to give that case its own message; Cancel
    // and Download pass the parameter straight in.
    int32_t id = 0;
    if (!ParseStrictInt32(text, &id))
        Refuse("WebAPI::ParseReportId", 400, "Invalid value for parameter reportId: " + text);
    return id;
}

void WebAPIReportDone(void** context, int) {
    // The callback takes over the node held in the context. The holder's pointer is cleared before
    // the node is deleted, so it never points at freed memory.
    CfgNode* email = static_cast<CfgNode*>(*context);
    *context = nullptr;
    CfgNode::DeleteNode(&email);
}

// The caller must hold the registry lock as well as the slot, because Touch and MarkCompleted take
// the registry while the slot is held. That keeps the lock order only when this thread already
// owns the re-entrant mutex, as in Status.
void WebAPI::WriteReportStatus(const LockedReportData& slot, WebRequest& request,
                               HttpResponse& response) {
    const ReportData* report = slot.Get();
    const int32_t id = int32_t(report->reportId);
    const int64_t now = WebAPIClock();
    // Touch returns false for a report without an entry; the completion stamp is then skipped, but
    // the status is still written. The comparison relies on the order of the state values. Failed
    // reports are stamped too, since only the state is tested.
    if (WebAPIRegistry::Touch(id, now) && ReportStateOf(report) >= RS_FINISHED)
        WebAPIRegistry::MarkCompleted(id, now);
    const char* word = WebAPIStatusWord(report);
    // The engine leaves a finished report at 99 (delivery is its last
    // step); a script reads a complete report as all done.
    const double percent = strcmp(word, "Complete") == 0 ? 100.0 : ReportPercentDone(report);
    // Each form treats the report name in its own way: XmlEscape, HtmlEscape or OneLine. The
    // temporary strings live until the ResponsePrintf call ends, so their c_str() pointers stay
    // valid for it.
    switch (ReplyFormOf(request)) {
        case ReplyForm::kXml:
            response.SetContentType("text/xml");
            ResponsePrintf(response,
                           "<result>\n<reportId>%u</reportId>\n<reportName>%s</reportName>\n"
                           "<status>%s</status>\n<percentDone>%.0f</percentDone>\n</result>\n",
                           report->reportId, XmlEscape(report->reportLabel).c_str(),
                           XmlEscape(word).c_str(), percent);
            break;
        case ReplyForm::kHtml:
            response.SetContentType("text/html");
            ResponsePrintf(response,
                           "<html><body><table border=1><tr><td>reportId</td><td>%u</td></tr>"
                           "<tr><td>reportName</td><td>%s</td></tr><tr><td>status</td><td>%s</td>"
                           "</tr><tr><td>percentDone</td><td>%.0f</td></tr></table></body></html>\n",
                           report->reportId, HtmlEscape(report->reportLabel).c_str(),
                           HtmlEscape(word).c_str(), percent);
            break;
        case ReplyForm::kPlain:
            response.SetContentType("text/plain");
            // The plain form names its last key "percent_done", while the XML and HTML forms use
            // "percentDone"; scripts that read either depend on the exact spelling.
            ResponsePrintf(response, "reportId:%u\nreportName:%s\nstatus:%s\npercent_done:%.0f\n",
                           report->reportId, OneLine(report->reportLabel).c_str(), word, percent);
            break;
    }
}

void WebAPI::Status(WebRequest& request, HttpResponse& response) {
    ParseResponseFormat(request, response);
    CheckRouteSettings(request);
    std::string user;
    bool admin = false;
    // `user` and `admin` are not used again here: OwnedReport judges access by the request's own
    // m_szUserNode and m_bAdmin.
    ValidateUser(request, response, user, admin);
    const std::string text = GetRequestParam(request, "reportId");
    if (text.empty())
        Refuse("WebAPI::Status", 400, "Missing required parameter reportId");
    const int32_t id = ParseReportIdParam(text);
    // Taken before the slot to keep the lock order, and needed by WriteReportStatus, which goes
    // back into the registry. Locals are destroyed in reverse, so the slot is released first.
    ScopedMutexLock registry(WebAPIRegistry::GetMutex());
    OwnedReport report(id, request, text, "WebAPI::Status");
    WriteReportStatus(report.slot, request, response);
}

void WebAPI::Cancel(WebRequest& request, HttpResponse& response) {
    ParseResponseFormat(request, response);
    CheckRouteSettings(request);
    std::string user;
    bool admin = false;
    ValidateUser(request, response, user, admin);
    const std::string text = GetRequestParam(request, "reportId");
    const int32_t id = ParseReportIdParam(text);
    ScopedMutexLock registry(WebAPIRegistry::GetMutex());
    OwnedReport report(id, request, text, "WebAPI::Cancel");
    // Release and erasure happen under both locks, so neither the sweep nor a limit check sees one
    // without the other. Erase's result is ignored because a report without an entry can be
    // cancelled here too. If OwnedReport throws, the entry stays for the sweep.
    ReleaseReportData(report.slot.Get());
    WebAPIRegistry::Erase(id);
    const char* const message = "Successfully canceled report ";
    // The reply echoes the id as the script wrote it, not the parsed number.
    switch (ReplyFormOf(request)) {
        case ReplyForm::kXml:
            response.SetContentType("text/xml");
            ResponsePrintf(response,
                           "<result>\n<status>success</status>\n<message>%s%s</message>\n</result>",
                           message, XmlEscape(text.c_str()).c_str());
            break;
        case ReplyForm::kHtml:
            response.SetContentType("text/html");
            ResponsePrintf(response,
                           "<html><body><table border=1><tr><td>status</td><td>success</td></tr>"
                           "<tr><td>message</td><td>%s%s</td></tr></table></body></html>",
                           HtmlEscape(message).c_str(), HtmlEscape(text.c_str()).c_str());
            break;
        case ReplyForm::kPlain:
            response.SetContentType("text/plain");
            ResponsePrintf(response, "status:success\nmessage:%s%s\n", message, text.c_str());
            break;
    }
}

void WebAPI::CancelAll(WebRequest& request, HttpResponse& response) {
    const char* const function = "WebAPI::CancelAll";
    ParseResponseFormat(request, response);
    response.SetContentType("text/plain; charset=UTF-8");
    CheckRouteSettings(request);
    std::string user;
    bool admin = false;
    ValidateUser(request, response, user, admin);
    if (!admin) Refuse(function, 400, "Only an admin can cancel all reports.");
    // The names are copied so that the settings-tree lock can be dropped at the end of the block.
    // The registry is taken after that, and the lock order forbids taking it while the tree is
    // held.
    std::vector<std::string> handles;
    {
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock lock(root);
        CfgNode* databases = root ? root->FindChild("databases") : nullptr;
        if (!databases) Refuse(function, 500, "Could not read database list.");
        int i = 0;
        for (CfgNode* child = databases->GetFirstChild(i); child;
             child = databases->GetNextChild(i))
            handles.push_back(child->Name());
    }
    // Held from the first cancellation through EraseAll, so a caller that joins its limit check,
    // start and insertion under this lock cannot slip a new entry in between and have it wiped.
    ScopedMutexLock registry(WebAPIRegistry::GetMutex());
    for (const std::string& handle : handles) {
        try {
            // The guard lives for one iteration, so the loop holds one database context at a time.
            ProfileContextGuard context(handle.c_str(), kWebAPIContextUse);
            CancelDatabaseReports(context.Get());
        } catch (const ProfileContextException&) {
            // A database that is not loaded holds no reports: the others
            // are still cancelled and the registry still emptied.
        }
    }
    WebAPIRegistry::EraseAll();
    ResponsePrintf(response, "%s", "Successfully canceled all reports");
}

void WebAPI::Download(WebRequest& request, HttpResponse& response) {
    ParseResponseFormat(request, response);
    CheckRouteSettings(request);
    // Later blocks of the same transfer (and a browser session) arrive
    // authenticated.
    if (!request.m_bAuthenticated) {
        std::string user;
        bool admin = false;
        ValidateUser(request, response, user, admin);
    }
    const std::string text = GetRequestParam(request, "reportId");
    const int32_t id = ParseReportIdParam(text);
    // Ownership is checked on every call, including those that skipped ValidateUser above. Only
    // the slot is locked, so registry operations must not be added below this point.
    OwnedReport report(id, request, text, "WebAPI::Download");
    const cArchive* archive = report.slot->output ? report.slot->output->Archive() : nullptr;
    // The name is copied and stays empty when the report has no output or no archive. A false
    // result from ViewSavedReport becomes the 500 reply.
    const std::string guid = archive ? archive->entryName : std::string();
    if (!ViewSavedReport(request, response, guid, true))
        Refuse("WebAPI::Download", 500, "Failed to download report");
}
