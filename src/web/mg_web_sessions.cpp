// The session table's upkeep: purge, removal, and an administrator's
// forced logout.
// First: the audit flags must be declared before the socket headers
// define a macro of the same name.
#include "core/mg_syslog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_admin_check.h"
#include "web/mg_web_login.h"
#include "web/mg_running_lists.h"

namespace {

// A stored time; a value that is not a number reads as 0.
int64_t StoredSeconds(const CfgNode* node) { return strtoll(node->Value().c_str(), nullptr, 10); }

bool IsPurgeable(const CfgNode* session, int64_t clock) {
    const CfgNode* timeout = session->FindChild("sessionTimeout");
    if (!timeout || StoredSeconds(timeout) <= clock) return true;
    const CfgNode* ping = session->FindChild("sessionPing");
    return ping && StoredSeconds(ping) + kSessionIdleSeconds <= clock;
}

std::string ChildText(const CfgNode* session, const char* name) {
    const CfgNode* child = session->FindChild(name);
    return child ? child->Value() : std::string();
}

// When the session was last used: the time of its last request, or, before
// its first, its login (the login writes the expiry as the ping).
int64_t LastUse(const CfgNode* session, int64_t clock) {
    const CfgNode* ping = session->FindChild("sessionPing");
    if (!ping) return 0;
    const int64_t value = StoredSeconds(ping);
    return value > clock ? value - WebSessionTimeout() : value;
}

// The least recently used session that `matches` accepts (of equals, the
// older one); null when none.
template <typename Match>
CfgNode* LeastRecentlyUsed(CfgNode* sessions, int64_t clock, Match matches) {
    CfgNode* oldest = nullptr;
    int64_t oldestUse = 0;
    int index = 0;
    for (CfgNode* session = sessions->GetFirstChild(index); session; session = sessions->GetNextChild(index)) {
        if (!matches(session)) continue;
        const int64_t use = LastUse(session, clock);
        if (oldest && use >= oldestUse) continue;
        oldest = session;
        oldestUse = use;
    }
    return oldest;
}

}  // namespace

bool MakeRoomForLogin(CfgNode* sessions, const char* userNode, const char* userType, bool admin) {
    const int64_t clock = GlobalContext::GetMasterClock();
    // A limit of 0 would leave no room for the session being made.
    const unsigned userLimit = std::max(1u, GlobalContext::GetUserSessionLimit());
    auto own = [&](const CfgNode* session) {
        return ChildText(session, "usernode") == userNode && ChildText(session, "usertype") == userType;
    };
    unsigned count = 0;
    int index = 0;
    for (CfgNode* session = sessions->GetFirstChild(index); session; session = sessions->GetNextChild(index))
        count += own(session);
    for (; count >= userLimit; --count) {
        CfgNode* session = LeastRecentlyUsed(sessions, clock, own);
        if (!session) break;
        JOURNAL(JL_NOR, JS_INFO, JC_WEBSE,
                "PostAuth => Ended the least recently used session %s of %s: %u sessions per user",
                SessionHandle(session->Name()).c_str(), userNode, userLimit);
        CfgNode::DeleteNode(&session);
    }
    // Ordinary users together cannot keep an administrator out.
    const unsigned limit = GlobalContext::GetSessionLimit();
    if (unsigned(sessions->GetChildCount()) < limit) return true;
    if (!admin || limit == 0) return false;
    CfgNode* session = LeastRecentlyUsed(sessions, clock, [](const CfgNode* candidate) {
        return ChildText(candidate, "AdminFlag") != "admin";
    });
    if (!session) return false;
    JOURNAL(JL_NOR, JS_INFO, JC_WEBSE,
            "PostAuth => Ended the least recently used session %s of %s for administrator %s: session limit %u reached",
            SessionHandle(session->Name()).c_str(), ChildText(session, "usernode").c_str(), userNode, limit);
    CfgNode::DeleteNode(&session);
    return unsigned(sessions->GetChildCount()) < limit;
}

void PurgeExpiredSessions(CfgNode* sessions) {
    if (!sessions) return;
    const int64_t clock = GlobalContext::GetMasterClock();
    // Newest first: a deletion leaves the positions still to visit alone.
    int index = 0;
    for (CfgNode* session = sessions->GetLastChild(index); session;) {
        CfgNode* previous = sessions->GetPrevChild(index);
        if (IsPurgeable(session, clock)) CfgNode::DeleteNode(&session);
        session = previous;
    }
}

bool RemoveSession(const char* sessionId, std::string* userNode) {
    CfgNode* root = CfgTree::sm_volatileTree;
    if (!root || !sessionId || !*sessionId) return false;
    ScopedTreeLock lock(root);
    CfgNode* session = root->FindChildPath({"sessions", sessionId});
    if (!session) return false;
    if (userNode) {
        const CfgNode* user = session->FindChild("usernode");
        *userNode = user ? user->Value() : "";
    }
    CfgNode::DeleteNode(&session);
    return true;
}

void GetUserMgmt(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "GetUserMgmt");
    std::string admin;
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        LookupUserDisplayName(admin, request.m_szUserNode);
    }
    if (GetRequestParam(request, "action") == "logout") {
        // The session list shows handles, never ids (an id is a bearer
        // token); either names the session here.
        std::string sessionId;
        if (CfgNode* root = CfgTree::sm_volatileTree) {
            ScopedTreeLock lock(root);
            sessionId = FindSessionId(root->FindPath("sessions", false),
                                      GetRequestParam(request, "session_id"));
        }
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Logging off session %s",
                SessionHandle(sessionId).c_str());
        std::string userNode;
        if (!RemoveSession(sessionId.c_str(), &userNode)) userNode = "unknown";
        AUDIT(AUDIT_USR003, userNode.c_str(), admin.c_str(), request.m_szUserNode);
    }
    response.SetContentType("text/plain; charset=UTF-8");
}
