// Restart, shutdown, the journal level and files, the audit log.
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/mg_root_paths.h"
#include "core/mg_shutdown.h"
#include "web/mg_admin_actions.h"
#include "web/mg_admin_check.h"
#include "web/mg_request_parse.h"
#include "web/mg_serve_file.h"

namespace {

// Journal file names carry their opening time as "%Y%m%d%H%M%S".
constexpr size_t kJournalStampLength = 14;

bool IsJournalStamp(const std::string& text) {
    if (text.size() != kJournalStampLength) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Both name the same existing directory once links and dots are resolved.
bool SameDirectory(const char* a, const char* b) {
    if (!a || !b || !*a || !*b) return false;
    char realA[PATH_MAX], realB[PATH_MAX];
    return realpath(a, realA) && realpath(b, realB) && strcmp(realA, realB) == 0;
}

}  // namespace

void RestartServer(WebRequest& request, HttpResponse&) {
    WEB_REQUIRE_ADMIN(request, JL_NOR, JS_WARN, "RestartServer is administrator use only: %s",
                      request.m_szUserNode);
    const std::string name = RequestUserDisplayName(request);
    ShutdownController::sm_oController.GenerateIntraProcess_ShutdownRequest(SR_RESTART_BY_WEB);
    AUDIT(AUDIT_SVR002, name.c_str(), request.m_szUserNode);
}

void ShutdownServer(WebRequest& request, HttpResponse&) {
    WEB_REQUIRE_ADMIN(request, JL_NOR, JS_WARN, "ShutdownServer is administrator use only: %s",
                      request.m_szUserNode);
    const std::string name = RequestUserDisplayName(request);
    ShutdownController::sm_oController.GenerateIntraProcess_ShutdownRequest(SR_SHUTDOWN_BY_WEB);
    AUDIT(AUDIT_SVR001, name.c_str(), request.m_szUserNode);
}

void SetJournalLevel(WebRequest& request, HttpResponse& response) {
    const std::string requested = GetRequestParam(request, "level");
    if (request.m_bAdmin && !requested.empty()) {
        const int previous = g_journalLevel.load();
        const int level = GetJournalLevelFromName(requested.c_str());
        g_journalLevel.store(level);
        JOURNAL(JL_ALW, JS_INFO, JC_WEBSE,
                "Journal level changed (previous: '%s', requested: '%s', current: '%s')",
                GetJournalLevelName(previous), requested.c_str(), GetJournalLevelName(level));
    }
    ResponseJSONBuilder json(response);
    json.object().key("level").append(GetJournalLevelName(g_journalLevel.load()), true).endObject();
}

void ServeUpJournal(WebRequest& request, HttpResponse&) {
    if (request.m_pFile) return ServeUpFile(&request, "", "");  // the next part of the file
    if (!request.m_bAdmin) throw HttpException(__FILE__, __LINE__, __func__).WithStatus(401);
    const std::string directory = GetRequestParam(request, "journalDir");
    const std::string stamp = GetRequestParam(request, "journalDate");
    // The browser names the directory; only the journal root is served, and
    // the stamp cannot climb out of it.
    const char* root = GetRootPath(RPT_JOURNAL);
    if (!IsJournalStamp(stamp) || !SameDirectory(directory.c_str(), root))
        throw HttpException(__FILE__, __LINE__, __func__).WithStatus(404);
    ServeUpFile(&request, ("/journal_" + stamp + ".txt").c_str(), root);
}

void ClearActionLog(WebRequest& request, HttpResponse& response) {
    WEB_REQUIRE_ADMIN(request, JL_ALW, JS_INFO, "Non-admin attempted to clear action log");
    const std::string name = RequestUserDisplayName(request);
    if (!Syslog::ClearSyslogFiles())
        throw HttpException(__FILE__, __LINE__, __func__).WithMessage(500, "Failed to clear action log");
    AUDIT(AUDIT_ADM007, name.c_str(), request.m_szUserNode);
    ResponseJSONBuilder json(response);
    json.object().key("success").append("true", false).endObject();
}
