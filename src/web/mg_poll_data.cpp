/*
 * Answers a browser's poll by writing the requested sections into one JSON object. ReadPollRequest
 * first turns the parameters into a PollRequest or throws, and GetPollData then walks through the
 * sections in order, each printing its value through the shared JSONBuilder. The sections read
 * state that other threads may change: the settings and volatile trees under ScopedTreeLock,
 * report slots through LockedReportData, and the atomic repair flags. Finished reports, finished
 * dashboard exports and the end of a repair are used up by being reported, so the checks must stay
 * ahead of the sections.
 */
#include "web/mg_poll_data.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_string_tokenizer.h"
#include "core/mg_utility.h"
#include "pdf/mg_pdf_dashboard.h"
#include "reports/mg_archive.h"
#include "reports/mg_output.h"
#include "reports/mg_report_guards.h"
#include "services/mg_diag_upload.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_http_response.h"
#include "web/mg_poll_status.h"
#include "web/mg_request_parse.h"
#include "web/mg_running_lists.h"

namespace {

// Marks an entry of changedPaths that asks about a report's data instead of a settings path. It
// has a hyphen, while the reply members of PrintReportData start with "reportData_".
constexpr const char kReportDataStalePrefix[] = "reportData-";
// Sends a reportData token to the dashboard exports; tokens without it are read as numeric report
// ids.
constexpr const char kDashboardExportPrefix[] = "ovr_";
constexpr const char kEmailTestPath[] = "preferences.alert_settings.email.test";
// UploadDiags / PollDiags: the upload tool still runs.
constexpr int kDiagStillRunning = 31;

// The parameters of one poll, all read and checked before any section runs.
struct PollRequest {
    bool doAuth = false;
    std::string changedPaths;
    std::string changedSince;
    bool alertTestResult = false;
    bool listReports = false;
    bool listUsers = false;
    std::string uploadDiags;
    bool repairStatus = false;
    std::string reportData;
    bool systemOverview = false;
    bool databaseOverview = false;
    bool systemResources = false;
    std::string optimisation;
    std::string logSources;
};

// The rejected value goes to the journal only; the exception carries a fixed text, and
// InvokeWebHandler turns it into the 400 reply.
[[noreturn]] void Refuse(const char* parameter, const std::string& value, const char* message) {
    JOURNAL(JL_ALW, JS_WARN, JC_WEBSE, "GetPollData received invalid %s value: %s", parameter,
            value.c_str());
    throw HttpException(__FILE__, __LINE__, "GetPollData").WithMessage(400, "%s", message);
}

PollRequest ReadPollRequest(const WebRequest& request) {
    // A flag is set by any non-empty value, so "doAuth=0" asks for it just as "doAuth=1" does.
    auto given = [&](const char* name) { return !GetRequestParam(request, name).empty(); };
    PollRequest poll;
    poll.doAuth = given("doAuth");
    poll.changedPaths = GetRequestParam(request, "changedPaths");
    // Without changedPaths the stamp has no use and is not read, so a malformed changedSince on
    // its own is ignored and not refused.
    if (!poll.changedPaths.empty()) poll.changedSince = GetRequestParam(request, "changedSince");
    poll.alertTestResult = given("getalerttestresult");
    // For a user who is not an administrator the two lists count as not requested: the members are
    // missing from the reply, and the other sections are still served.
    poll.listReports = given("listreports") && request.m_bAdmin;
    poll.listUsers = given("listusers") && request.m_bAdmin;
    // The upload tool runs with the server's rights: only administrators
    // follow it.
    if (request.m_bAdmin) poll.uploadDiags = GetRequestParam(request, "uploaddiags");
    poll.repairStatus = given("databaseRepairStatus");
    poll.reportData = GetRequestParam(request, "reportData");
    poll.systemOverview = given("systemOverview");
    poll.databaseOverview = given("databaseOverview");
    poll.systemResources = given("systemResources");
    poll.optimisation = GetRequestParam(request, "percentageOptimizationCompleted");
    poll.logSources = GetRequestParam(request, "logsourceinfo");

    if (!IsConfigPathList(poll.changedPaths))
        Refuse("changePaths", poll.changedPaths, "invalid changedPaths value");
    if (!IsAllDigits(poll.changedSince))
        Refuse("changedSince", poll.changedSince, "invalid changedSince value");
    // Letters and the underscore are needed for "ovr_" export ids, the comma separates several ids
    // in one poll.
    if (!IsAlnumUnderscoreOr(poll.reportData, ','))
        Refuse("reportData", poll.reportData, "invalid report data value");
    if (!IsIdentifierList(poll.optimisation))
        Refuse("percentageOptimizationCompleted", poll.optimisation,
               "invalid percentageOptimizationCompleted value");
    if (!IsIdentifierList(poll.logSources))
        Refuse("logsourceinfo", poll.logSources, "invalid logsourceinfo value");
    return poll;
}

// The session's report slot by the token's leading digits, held; null when
// the id names none of the requester's live reports.
std::unique_ptr<LockedReportData> HoldReport(const std::string& token,
                                             const ReportRequester& requester) {
    // Parsed wide so the range test comes before the narrowing: without it, 4294967297 would turn
    // into id 1 as an int32_t. Text after the digits is ignored ("12abc" is 12), and a token
    // without leading digits gives 0.
    const long long id = strtoll(token.c_str(), nullptr, 10);
    if (id < 0 || id > kReportIdMax) return nullptr;
    try {
        // The returned object keeps the slot locked until the caller's pointer is destroyed. The
        // constructor reports an unusable id by exception, which becomes null here, so callers
        // have one case to handle.
        return std::make_unique<LockedReportData>(int32_t(id), requester);
    } catch (const LockedReportDataException&) {
        return nullptr;
    }
}

void PrintError(JSONBuilder& json, const char* text) {
    json.object().key("error").append(text, true).endObject();
}

// A finished report's result. The slot lock is held.
void PrintReportResult(JSONBuilder& json, ReportData* report) {
    // The action decides first: a download or archive answers with the name and label of its
    // archive entry, not its contents, and neither `failed` nor resultText is looked at for it.
    // For other actions failure comes before the text, because resultText then holds the error
    // message.
    if (report->action == RA_DOWNLOAD || report->action == RA_ARCHIVE) {
        const cArchive* archive = report->output ? report->output->Archive() : nullptr;
        if (archive && !archive->entryName.empty())
            json.object()
                .key("guid").append(archive->entryName.c_str(), true)
                .key("report").append(archive->reportLabel.c_str(), true)
                .endObject();
        else
            PrintError(json, "No Data");
    } else if (report->failed) {
        // A failed report may have no text at all; the error is then an empty string, not a null
        // pointer.
        PrintError(json, report->resultText.m_pData ? report->resultText.m_pData : "");
    } else if (report->resultText.m_nLength > 0) {
        json.append(report->resultText.m_pData, false);
    } else {
        PrintError(json, "No Data");
    }
}

// {"percent_done": -1} while the tool runs, else 100 and 0 (success) or 1.
void PrintDiagUploadStatus(JSONBuilder& json, const std::string& value) {
    const size_t colon = value.find(':');
    // The second test refuses a value made of colons alone, which would leave the tokenizer
    // nothing to return.
    if (colon == std::string::npos || value.find_first_not_of(':') == std::string::npos) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "unable to find ':' in %s", value.c_str());
        PrintError(json, "unable to find ':'");
        return;
    }
    StringTokenizer tokens(value, ":");
    const std::string sr = tokens.NextToken();
    // The process id is what follows the first colon: "12345:678" gives "12345" as the first token
    // and 678 here.
    const long long pid = strtoll(value.c_str() + colon + 1, nullptr, 10);
    // A poll only follows an upload the server started: a process id of 0
    // (or one out of range) is never taken as "start a new one".
    const uint32_t processId = pid > 0 && pid <= INT_MAX ? uint32_t(pid) : 0;
    const int result = diagUpload::PollDiags(sr.c_str(), processId);
    json.object().key("percent_done");
    if (result == kDiagStillRunning)
        json.appendInt(-1);
    else
        json.appendInt(100).key("result").appendInt(result == 0 ? 0 : 1);
    json.endObject();
}

// The repair after an unclean shutdown: in progress, or its end, which only
// the first poll to see it reports.
void PrintDatabaseRepairStatus(JSONBuilder& json) {
    // With no repair pending, nothing is written, not even the key. That is why this function
    // prints its own key, while GetPollData does so for sections that always have a value.
    if (!GlobalContext::sm_bRepairNeeded.load()) return;
    if (!GlobalContext::sm_bRepairDone.load()) {
        json.key("databaseRepairStatus").object()
            .key("message").append("databaseRepairInProgress", true)
            .key("percentComplete").appendInt(int32_t(GlobalContext::sm_fRepairPercentDone.load()))
            .endObject();
        return;
    }
    bool pending = true;
    // Two polls can both get this far; the exchange lets just one of them turn the flag from true
    // to false and report the end, and the other writes nothing. The key must therefore not be
    // printed before it.
    if (!GlobalContext::sm_bRepairNeeded.compare_exchange_strong(pending, false)) return;
    const bool failed = GlobalContext::sm_bRepairFailed.load();
    json.key("databaseRepairStatus").object()
        .key("message").append(failed ? "databaseRepairFailed" : "databaseRepairComplete", true)
        .endObject();
}

}  // namespace

void PrintChangedPaths(JSONBuilder& json, const std::string& paths, const std::string& since,
                       const ReportRequester& requester) {
    // An empty `since` parses as 0, which makes any node with a stamp above 0 count as changed.
    const uint64_t sinceStamp = strtoull(since.c_str(), nullptr, 10);
    CfgNode* root = CfgTree::sm_settingsTree;
    uint32_t rootStamp = 0;
    if (root) {
        ScopedTreeLock lock(root);
        // Taken before the paths are examined and returned as changedTime. Read afterwards, it
        // could already cover a change made behind the loop's back, and a client passing it as the
        // next `since` would miss that change.
        rootStamp = root->GetVersion();
    }
    json.object().key("changedTime").appendUnsigned(rootStamp).key("changedPaths").array();
    // Skips the whole list, "reportData-" entries included, unless the root is newer than `since`.
    // With since 40 and a root at 42, a node at 41 is listed and one at 40 is not. Without a
    // settings tree the stamp stays 0, so the array comes out empty.
    if (sinceStamp < rootStamp) {
        StringTokenizer tokens(paths, ",");
        while (tokens.HasMoreTokens()) {
            const std::string path = tokens.NextToken();
            bool changed = false;
            if (path.rfind(kReportDataStalePrefix, 0) == 0) {
                // Gets just the part after the prefix, "17" for "reportData-17", and is called
                // without the tree lock.
                changed = IsReportDataStale(path.c_str() + strlen(kReportDataStalePrefix), requester);
            } else if (root) {
                // Locked anew for each path, so a long list does not hold the settings tree
                // throughout.
                ScopedTreeLock lock(root);
                const CfgNode* node = root->FindPath(path.c_str(), false);
                changed = node && node->GetVersion() > sinceStamp;
            }
            if (changed) json.append(path.c_str(), true);
        }
    }
    json.endArray().endObject();
}

void PrintAlertTestResult(JSONBuilder& json) {
    // A test counts as running while its start lies after its stop. Start 1000 with no stop (-1)
    // is running, stop 1005 ends it, and a new start at 2000 is running again although the old
    // stop is still stored. With these defaults, a missing node or missing times also read as
    // running.
    int64_t start = 0, stop = -1;
    std::string result;
    if (CfgNode* root = CfgTree::sm_volatileTree) {
        // The values are copied into locals under the lock, and the JSON is written after it is
        // released.
        ScopedTreeLock lock(root);
        if (CfgNode* test = root->FindPath(kEmailTestPath, false)) {
            test->GetChildValue_time_Formatted(start, "start_time", 0);
            test->GetChildValue_time_Formatted(stop, "stop_time", -1);
            test->GetChildValue(result, "result", "");
        }
    }
    json.object().key("percent_done");
    if (start > stop)
        json.appendInt(-1);
    else
        json.appendInt(100).key("result").append(result.c_str(), true);
    json.endObject();
}

void PrintDashboardExportStatus(const std::string& exportId, const ReportRequester& requester,
                                JSONBuilder& json) {
    // Only the export's own user sees it; for anyone else it reads as an id
    // that names nothing. Its end is reported once: the look-up frees it.
    const DashboardExportStatus status = PDFDashboardManager::pollInstance(exportId, requester.userName);
    // Reaching 100 percent is not success in itself: an export that was cancelled, or is not
    // marked finished, gets the error, and only the remaining case gives out the guid.
    if (status.found && status.percentDone >= 100) {
        json.object();
        if (status.cancelled || !status.finished)
            json.key("error").append("error creating dashboard pdf, cancelled task", true);
        else
            json.key("guid").append(status.guid.c_str(), true);
        json.endObject();
        return;
    }
    json.object()
        .key("report_id").append(exportId.c_str(), true)
        .key("percent_done").appendDouble(status.found ? status.percentDone : 0, 6)
        .endObject();
}

void PrintReportData(JSONBuilder& json, const std::string& token, const ReportRequester& requester) {
    // The key is written before the token is looked up, so each path below has to write exactly
    // one value, errors included.
    json.key(PollMemberKey("reportData_", token).c_str());
    // Must come before HoldReport, where an "ovr_" token has no leading digits and would be taken
    // for report 0.
    if (token.rfind(kDashboardExportPrefix, 0) == 0) {
        PrintDashboardExportStatus(token, requester, json);
        return;
    }
    // Held until the function returns, covering the progress branch as well as the delivery.
    std::unique_ptr<LockedReportData> slot = HoldReport(token, requester);
    if (!slot) {
        PrintError(json, "Report ID Not Available");
        return;
    }
    ReportData* report = slot->Get();
    // A polled report is in use: the reaper and the staleness test measure
    // idleness from here.
    report->lastTouched = ReportNow();
    if (ReportStateOf(report) != RS_FINISHED) {
        json.object()
            .key("report_id").appendf("%u", report->reportId)
            .key("percent_done").appendDouble(ReportPercentDone(report), 6)
            .endObject();
        return;
    }
    // Read and marked delivered under one hold of the slot lock: of two
    // polls of one finished report, exactly one gets the result.
    PrintReportResult(json, report);
    // Comes after the printing, so a result whose printing throws is not marked as delivered.
    MarkReportResultDelivered(report);
}

void GetPollData(WebRequest& request, HttpResponse& response) {
    // Throws on a malformed parameter before the first section has run or any JSON is written.
    const PollRequest poll = ReadPollRequest(request);
    const ReportRequester requester{request.m_szUserNode, request.m_bAdmin};
    // Writes into the handler's body buffer. If a section throws midway, SendError answers from a
    // buffer of its own, so the half-built object is not sent.
    ResponseJSONBuilder json(response);
    json.object();
    // Just a flag: SendHttpResponse acts on it later, when it extends the stored session and adds
    // the cookie line.
    if (poll.doAuth) request.m_bRenewSession = true;
    if (!poll.changedPaths.empty()) {
        json.key("changedPaths");
        PrintChangedPaths(json, poll.changedPaths, poll.changedSince, requester);
    }
    if (poll.alertTestResult) {
        json.key("getalerttestresult");
        PrintAlertTestResult(json);
    }
    if (poll.listReports) {
        json.key("listreports");
        PrintReports(json);
    }
    if (poll.listUsers) {
        json.key("listusers");
        PrintUsers(json);
    }
    if (!poll.uploadDiags.empty()) {
        json.key("uploaddiags");
        PrintDiagUploadStatus(json, poll.uploadDiags);
    }
    if (poll.repairStatus) PrintDatabaseRepairStatus(json);
    // Each id gets a member of its own, and each slot is released before the next one is looked
    // up, so a poll does not hold two reports at once through this loop.
    StringTokenizer reports(poll.reportData, ",");
    while (reports.HasMoreTokens()) PrintReportData(json, reports.NextToken(), requester);
    if (poll.systemOverview) {
        json.key("systemOverview");
        PrintSystemOverview(json);
    }
    if (poll.databaseOverview) {
        json.key("databaseOverview");
        PrintDatabaseOverview(json);
    }
    if (poll.systemResources) {
        json.key("systemResources");
        PrintSystemResources(json);
    }
    // These two get their lists as they came, empty ones included, and no key is written for them
    // here, unlike the overview sections above.
    PrintOptimizationProgress(json, poll.optimisation);
    PrintLogSourceInfo(json, poll.logSources);
    json.endObject();
}
