// /listreports, /listusers, /getlogsourcehistory and the list writers the
// poll shares.
#include "web/mg_running_lists.h"

#include <openssl/sha.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_report_guards.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_web_login.h"

namespace {

// True for an administrator; otherwise journals the refusal and the
// handler answers its empty 200 reply.
bool AdministratorListing(const WebRequest& request, const char* handler) {
    if (request.m_bAdmin) return true;
    JOURNAL(JL_ALW, JS_INFO, JC_WEBSE, "Non-admin attempted %s: %s", handler, request.m_szUserNode);
    // Nothing has been written to the response here, so a handler must return at once on false,
    // before it opens its first JSON object.
    return false;
}

// Reads the slot's fields directly, so the caller must hold that slot's lock for the whole call,
// as PrintReports does.
void PrintReportItem(JSONBuilder& json, const ReportData* report) {
    json.object()
        .key("report_id").appendUnsigned(report->reportId)
        .key("state").appendInt(ReportStateOf(report))
        .key("percent_done").appendDouble(ReportPercentDone(report), 6)
        .key("user").append(report->userName, true)
        .key("role").append(report->role, true)
        .key("report").append(report->reportLabel, true)
        .key("source").appendInt(int32_t(report->source))
        .key("isDashboard").append(report->dashboard ? "true" : "false", true)
        .key("format").appendInt(int32_t(report->format))
        .key("action").appendInt(int32_t(report->action));
    json.key("startTime");
    json.append(std::to_string(report->generationTime).c_str(), false);
    // The database key is left out, not sent empty, when the report has no database context, so
    // readers of the list must expect it to be missing.
    if (report->databaseContext) json.key("database").append(report->databaseContext->handle, true);
    json.endObject();
}

// Session times are 64-bit: a session renewed after 2038 still has a login.
int64_t LastLoginMs(const CfgNode* session, const std::string& handle) {
    const CfgNode* timeout = session->FindChild("sessionTimeout");
    if (!timeout) {
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Could not find last login within session: %s",
                handle.c_str());
        return 0;
    }
    // The login time is not stored but worked back from the session's expiry. With an expiry of
    // 1700003600 and a timeout of 3600 seconds the login is 1700000000, returned as 1700000000000
    // milliseconds.
    const int64_t login = strtoll(timeout->Value().c_str(), nullptr, 10) -
                          int64_t(GlobalContext::GetSessionTimeout());
    // Text that does not start with a number parses as 0 and so ends up here too. The caller then
    // prints 0 as the login time, and the session stays in the list.
    if (login < 1) {
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Could not calculate last login within session: %s",
                handle.c_str());
        return 0;
    }
    return login * 1000;
}

void PrintSessionItem(JSONBuilder& json, const CfgNode* session) {
    // The node's name is the session id itself. It must not reach the JSON or the journal, so
    // everything below uses the handle.
    const std::string handle = SessionHandle(session->Name());
    json.object().key("session").append(handle.c_str(), true);
    if (const CfgNode* user = session->FindChild("usernode"))
        json.key("user").append(user->Value().c_str(), true);
    if (const CfgNode* type = session->FindChild("usertype"))
        json.key("user_type").append(type->Value().c_str(), true);
    if (const CfgNode* admin = session->FindChild("AdminFlag"))
        json.key("admin").append(admin->Value() == "admin" ? "true" : "false", false);
    json.key("last_login");
    json.append(std::to_string(LastLoginMs(session, handle)).c_str(), false);
    const CfgNode* ip = session->FindChild("sessionIP");
    if (!ip)
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Could not find client IP within session: %s",
                handle.c_str());
    json.key("client_ip").append(ip ? ip->Value().c_str() : "0.0.0.0", true).endObject();
}

const char* CloseReasonText(uint32_t reason) {
    static const char* const kTexts[] = {"unknown", "checkpoint", "error", "shutdown",
                                         "end_of_file", "no_headers"};
    // The number comes from a stored record, so it is checked against the table before use: 4
    // gives "end_of_file", while 6 and above give "unknown". New texts go at the end, because the
    // position is the stored value.
    return reason < sizeof kTexts / sizeof kTexts[0] ? kTexts[reason] : "unknown";
}

const char* CloseStatusText(uint32_t status) {
    static const char* const kTexts[] = {"unknown", "failed", "closed", "deleted", "renamed",
                                         "moved"};
    // The same bounds rule as for the close reasons: 2 gives "closed", and a value past the table
    // gives "unknown".
    return status < sizeof kTexts / sizeof kTexts[0] ? kTexts[status] : "unknown";
}

// A record's texts end within their fields only when the writer left room.
std::string BoundedText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

void PrintHistoryItem(JSONBuilder& json, const LogSourceHistoryRecord& r) {
    // A time of 0 ms is raised to 1 so that the two rates below never divide by zero. The raised
    // value is also the one reported as total_processing_time.
    const uint64_t ms = r.totalProcessingTime ? r.totalProcessingTime : 1;
    json.object().key("id").append(BoundedText(r.fileName, sizeof r.fileName).c_str(), true);
    json.key("start_time");
    json.append(std::to_string(r.startTime).c_str(), false);
    json.key("end_time");
    json.append(std::to_string(r.endTime).c_str(), false);
    // The rates scale from milliseconds to seconds: 5000 bytes in 250 ms give 5000 / 250 * 1000 =
    // 20000 bytes per second. Converting to double first keeps the fraction that an integer
    // division would drop.
    json.key("total_processing_time").appendUInt64(ms)
        .key("total_bytes").appendUInt64(r.totalBytes)
        .key("total_log_lines").appendUInt64(r.totalLogLines)
        .key("bytes_per_second").appendDouble(double(r.totalBytes) / double(ms) * 1000.0, 6)
        .key("lines_per_second").appendDouble(double(r.totalLogLines) / double(ms) * 1000.0, 6);
    json.key("first_log_entry");
    json.append(std::to_string(r.firstLogEntry).c_str(), false);
    json.key("last_log_entry");
    json.append(std::to_string(r.lastLogEntry).c_str(), false);
    json.key("utc_offset").appendInt(r.utcOffset)
        .key("close_reason").append(CloseReasonText(r.closeReason), true)
        .key("close_status").append(CloseStatusText(r.closeStatus), true)
        .endObject();
}

// A present start or count is its leading decimal number (0 when none).
uint32_t LeadingNumber(const std::string& text) {
    return uint32_t(strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

std::string SessionHandle(const std::string& sessionId) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(sessionId.data()), sessionId.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string handle;
    // Each byte becomes two digits, high half first, so 0x4f gives "4f" and the 32-byte digest a
    // handle of 64 characters. FindSessionId compares handles as exact text, so the lower-case
    // digits matter.
    for (unsigned char byte : digest) {
        handle += kHex[byte >> 4];
        handle += kHex[byte & 15];
    }
    return handle;
}

std::string FindSessionId(CfgNode* sessions, const std::string& idOrHandle) {
    if (!sessions || idOrHandle.empty()) return "";
    // A real id is found directly. Only when that fails are the handles tried.
    if (sessions->FindChild(idOrHandle.c_str())) return idOrHandle;
    int index = 0;
    // A handle cannot be turned back into an id, so every session's handle is computed until one
    // matches. The cost is one SHA-256 for each session visited.
    for (CfgNode* s = sessions->GetFirstChild(index); s; s = sessions->GetNextChild(index))
        if (SessionHandle(s->Name()) == idOrHandle) return s->Name();
    return "";
}

void PrintReports(JSONBuilder& json) {
    json.array();
    for (int32_t index = 0; index < kReportSlotCount; ++index) {
        // The lock object lives for one pass of the loop, so each slot is released before the next
        // is taken and a long list does not hold up the other reports.
        LockedReportData slot(LockedReportData::BySlotIndex{}, index);
        const int32_t state = ReportStateOf(slot.Get());
        // Free slots hold no report to show and completed ones are no longer running, so both are
        // skipped.
        if (state != RS_FREE && state != RS_COMPLETE) PrintReportItem(json, slot.Get());
    }
    json.endArray();
}

void PrintUsers(JSONBuilder& json) {
    CfgNode* root = CfgTree::sm_volatileTree;
    // The lock is taken before the session table is looked up and held until the list is written,
    // because the loop follows node pointers that another thread could otherwise remove.
    ScopedTreeLock lock(root);
    CfgNode* sessions = root ? root->FindPath("sessions", false) : nullptr;
    json.array();
    if (!sessions) {
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Could not load active sessions");
    } else {
        // The purge runs before the walk starts, so it cannot remove a node the loop is standing
        // on, and expired sessions do not appear in the list.
        PurgeExpiredSessions(sessions);
        int index = 0;
        for (CfgNode* s = sessions->GetFirstChild(index); s; s = sessions->GetNextChild(index))
            PrintSessionItem(json, s);
    }
    json.endArray();
}

void ListReports(WebRequest& request, HttpResponse& response) {
    ResponseJSONBuilder json(response);
    if (!AdministratorListing(request, "ListReports")) return;
    // The identifier entry names the key that tells the items apart, here the report_id that
    // PrintReportItem writes. The two names must change together.
    json.object().key("identifier").append("report_id", true).key("items");
    PrintReports(json);
    json.endObject();
}

void ListUsers(WebRequest& request, HttpResponse& response) {
    ResponseJSONBuilder json(response);
    if (!AdministratorListing(request, "ListUsers")) return;
    // The key named here must match the one PrintSessionItem writes, which holds the handle and
    // not the session id.
    json.object().key("identifier").append("session", true).key("items");
    PrintUsers(json);
    json.endObject();
}

void GetLogSourceHistory(WebRequest& request, HttpResponse& response) {
    ResponseJSONBuilder json(response);
    if (!AdministratorListing(request, "GetLogSourceHistory")) return;
    const std::string database = GetRequestParam(request, "database");
    // Unlike start and count, the database has no default, so its absence ends the request with
    // status 400 before the history is read.
    if (database.empty())
        throw HttpException(__FILE__, __LINE__, "GetLogSourceHistory")
            .WithMessage(400, "missing database handle");
    const std::string startText = GetRequestParam(request, "start");
    const std::string countText = GetRequestParam(request, "count");
    if (startText.empty())
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "GetLogSourceHistory => Missing start index");
    if (countText.empty())
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "GetLogSourceHistory => No Count of items specified");
    // Missing and unreadable values differ for count: no count means the default of 50, while a
    // count of "abc" reads as 0 and lists no records. For start both give 0.
    const uint32_t start = startText.empty() ? 0 : LeadingNumber(startText);
    const uint32_t count = countText.empty() ? kLogSourceHistoryDefaultCount : LeadingNumber(countText);
    LogSourceHistoryRecord** records = nullptr;
    uint32_t total = 0;
    const int result = DatabaseManager::GetLogSourceHistory(database.c_str(), &records, start,
                                                            count, &total);
    // Owns the block of records for the rest of the function, so it is released on every way out,
    // including an exception thrown while the JSON is being written. free accepts the null left by
    // a call that delivered nothing.
    struct Block {
        LogSourceHistoryRecord** records;
        ~Block() { free(records); }
    } block{records};
    // A failed or empty lookup is reported as a history of zero rows, not as an error. Clearing
    // the total also keeps the loop below away from a null array.
    if (result != 0 || !records) total = 0;
    // numRows is the size of the whole history, not the number of items listed, so a client can
    // page: with 120 records and a count of 50 it still reads 120.
    json.object().key("numRows");
    json.append(std::to_string(int64_t(total)).c_str(), false);
    json.key("identity").append("id", true).key("items").array();
    if (total > 0) {
        const uint32_t n = start + uint64_t(count) > total ? total - start : count;
        for (uint32_t i = 0; i < n; ++i) PrintHistoryItem(json, *records[i]);
    }
    json.endArray().endObject();
}
