// PostAuth: login and logout.
// First: the audit flags must be declared before the socket headers
// define a macro of the same name.
#include "core/mg_syslog.h"

#include "web/mg_web_login.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"
#include "web/mg_http_response.h"

namespace {

// The session's children in the order login writes them.
struct SessionValues {
    const char* userNode;
    const char* userType;
    bool admin;
    int64_t expiry;
    const char* clientIp;
    const char* token;
};

// Writes reply text; on a failed write both reply buffers are emptied, so
// the engine's default reply follows.
class Reply {
public:
    explicit Reply(WebRequest& request) : m_request(request) {}
    Reply& operator<<(const std::string& text) {
        if (m_ok && SBAppend(&m_request.m_sbHeader, text.c_str()) != 0) {
            m_ok = false;
            SBFree(&m_request.m_sbHeader);
            SBFree(&m_request.m_sbBody);
        }
        return *this;
    }

private:
    WebRequest& m_request;
    bool m_ok = true;
};

std::string DisplayName(const char* userNode) {
    std::string name;
    ScopedTreeLock lock(CfgTree::sm_settingsTree);
    LookupUserDisplayName(name, userNode);
    return name;
}

bool AddSession(CfgNode* sessions, const char* id, const SessionValues& v) {
    CfgNode* session = sessions->AddNode(id, "");
    return session && session->AddNode("usernode", v.userNode) &&
           session->AddNode("usertype", v.userType) &&
           session->AddNode("AdminFlag", v.admin ? "admin" : "non-admin") &&
           session->AddNode("sessionTimeout", v.expiry) && session->AddNode("sessionPing", v.expiry) &&
           session->AddNode("sessionIP", v.clientIp) && session->AddNode("sessionCSRFToken", v.token);
}

// The user's language from the `vmLocale` cookie, committed only when it
// changes. The settings text keeps values verbatim, so only a well-formed
// tag is stored.
void StoreLanguage(const char* userNode, const char* locale) {
    const char* value = IsStorableLocale(locale) ? locale : "";
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindChildPath({"user_info", userNode, "preferences", "language"}, true);
    if (!node || node->Value() == value) return;
    if (node->SetNodeValue(value)) node->CommitNode();
}

void Login(WebRequest& request, const char* user, const char* password) {
    Reply reply(request);
    if (ValidateUser(&request, user, password) != 0) {
        JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "PostAuth => Attempted non-existent user: %s", user);
        reply << "HTTP/1.1 401 Authentication Required\r\n" << "Connection: close\r\n" << kServerLine
              << "\r\n";
        return;
    }
    JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "PostAuth => Validated: %s", request.m_szUserNode);
    const int64_t expiry = GlobalContext::GetMasterClock() + WebSessionTimeout();
    char id[MGX_RANDOM_HEX_NAME_SIZE];
    char token[MGX_RANDOM_HEX_NAME_SIZE];
    MgxRandomHexName(id);
    MgxRandomHexName(token);
    {
        CfgNode* root = CfgTree::sm_volatileTree;
        ScopedTreeLock lock(root);
        CfgNode* sessions = root ? root->FindChildPath({"sessions"}, true) : nullptr;
        if (!sessions) return;
        PurgeExpiredSessions(sessions);
        if (!MakeRoomForLogin(sessions, request.m_szUserNode, request.m_szUserType, request.m_bAdmin)) {
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "PostAuth => Exceeded session limit");
            reply << "HTTP/1.1 503 Service Not Available\r\n" << "Connection: close\r\n" << kServerLine
                  << "\r\n";
            return;
        }
        if (sessions->FindChild(id)) MgxRandomHexName(id);
        const SessionValues values{request.m_szUserNode, request.m_szUserType, request.m_bAdmin,
                                   expiry, request.m_szClientIp, token};
        if (!AddSession(sessions, id, values)) return;
    }
    char name[kLoginCookieNameSize];
    UrlEncode(user, name, sizeof name);
    const std::string body = FormatString("{\"CSRFToken\": \"%s\"}\r\n", token);
    reply << "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
          << FormatString("Content-Length: %zu\r\nCache-control: no-cache\r\n", body.size())
          << FormatString("Set-Cookie: usernode=%s\r\n", request.m_szUserNode)
          << FormatString("Set-Cookie: username=%s\r\n", name)
          << FormatString("Set-Cookie: usertype=%s\r\n", request.m_szUserType)
          << SessionCookieLine(id, expiry, request.m_bTls) << kServerLine << "\r\n" << body;
    StoreLanguage(request.m_szUserNode, request.m_szLocale);
    AUDIT(AUDIT_USR001, DisplayName(request.m_szUserNode).c_str(), request.m_szUserNode);
}

// Every reply here names the server, as all of the server's replies do.
// Clears the cookies the browser sent and ends the session it names. Only
// the end of a real session is audited, so anonymous posts cannot fill the
// audit log.
void Logout(WebRequest& request) {
    JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "PostAuth => Empty Payload");
    Reply reply(request);
    reply << "HTTP/1.1 200 OK\r\n" << "Connection: close\r\n";
    if (request.m_szUserNode[0])
        reply << "Set-Cookie: usernode=\r\nSet-Cookie: username=\r\nSet-Cookie: usertype=\r\n";
    std::string userNode;
    bool removed = false;
    if (request.m_szSessionId[0]) {
        reply << ExpiredSessionCookieLine();
        removed = RemoveSession(request.m_szSessionId, &userNode);
    }
    reply << kServerLine << "\r\n";
    if (removed) AUDIT(AUDIT_USR002, DisplayName(userNode.c_str()).c_str(), userNode.c_str());
}

}  // namespace

bool IsStorableLocale(const char* locale) {
    if (!locale) return false;
    const char* p = locale;
    size_t length = 0;
    while (isalpha(static_cast<unsigned char>(*p))) ++p, ++length;
    if (length == 0 || length > kLocalePartMax) return false;
    while (*p) {
        if (*p != '-' && *p != '_') return false;
        ++p;
        length = 0;
        while (isalnum(static_cast<unsigned char>(*p))) ++p, ++length;
        if (length == 0 || length > kLocalePartMax) return false;
    }
    return true;
}

void PostAuth(WebRequest& request, HttpResponse&) {
    request.m_nState = WRS_CLOSE;
    if (!request.m_pszBody || request.m_pszBody[0] == '\0') {
        Logout(request);
        return;
    }
    // The body alone: credentials in a query string would land in logs.
    char user[kLoginFieldSize] = "";
    char password[kLoginFieldSize] = "";
    GetFormField(request.m_pszBody, "user", user);
    GetFormField(request.m_pszBody, "password", password);
    Login(request, user, password);
    explicit_bzero(password, sizeof password);
}
