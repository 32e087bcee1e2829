// The session table's upkeep: purge, removal, and an administrator's
// forced logout.
// First: the audit flags must be declared before the socket headers
// define a macro of the same name.
#include "core/mg_syslog.h"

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

}  // namespace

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
