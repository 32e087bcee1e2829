// /ldapgroups, /fieldvaluelist, /testalertemail, /testldap, /purgeDatabase.
#include "web/mg_web_queries.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "ingest/mg_profile.h"
#include "reports/mg_field_value_list.h"
#include "reports/mg_report_guards.h"
#include "services/mg_alert_event_processor.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "settings/mg_ldap_search.h"
#include "settings/mg_roles.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_role_fields.h"
#include "web/mg_admin_check.h"

namespace {

constexpr const char* kRealmsPath = "external_user_sources.ldap.realms";
constexpr const char* kEmailTestPath = "preferences.alert_settings.email.test";

// The "%s" keeps a percent sign in a message from being read as a format. File and line are this
// helper's, so the function name tells callers apart.
[[noreturn]] void Fail(const char* function, int status, const char* message) {
    throw HttpException(__FILE__, __LINE__, function).WithMessage(status, "%s", message);
}

// Deletes a detached node when the handler leaves.
struct DetachedNode {
    // Set to null once ownership has passed on, as TestAlertEmail does. The destructor also runs
    // when Fail throws, so no exit needs its own delete.
    CfgNode* node;
    ~DetachedNode() { CfgNode::DeleteNode(&node); }
};

// Copies the names out under the settings lock, so the caller goes on without it and holds no node
// pointers. Their order gives each realm its index in the reply. A missing realms node ends the
// request; one without children gives an empty list.
std::vector<std::string> RealmNames() {
    std::vector<std::string> names;
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    CfgNode* realms = root ? root->FindPath(kRealmsPath, false) : nullptr;
    if (!realms) Fail("GetLDAPGroupList", 200, "No LDAP Realms");
    int index = 0;
    for (CfgNode* realm = realms->GetFirstChild(index); realm; realm = realms->GetNextChild(index))
        names.push_back(realm->Name());
    return names;
}

// True when the request names the parameter, even with an empty value.
bool HasParam(const WebRequest& request, const char* name) {
    char value[2];
    return GetFormField(request.m_pszPath, name, value, sizeof value) ||
           GetFormField(request.m_pszBody, name, value, sizeof value);
}

}  // namespace

// Takes a snapshot of the realm names, searches each realm in turn, then writes the reply from the
// collected items, so no JSON is begun before the last search has finished.
void GetLDAPGroupList(WebRequest& request, HttpResponse& response) {
    const std::vector<std::string> realms = RealmNames();
    std::string pattern = GetRequestParam(request, "dn");
    if (pattern.empty()) pattern = "*";
    // Turns each pair of backslashes into one. Stepping past the kept one stops it from pairing
    // again: four become two, not one.
    for (size_t at = 0; (at = pattern.find("\\\\", at)) != std::string::npos; ++at)
        pattern.erase(at, 1);
    // The searches run without the settings lock: a slow directory must
    // not stall every other handler and the scheduler.
    struct Item {
        std::string dn;
        int realm;
    };
    std::vector<Item> items;
    bool overLimit = false;
    for (size_t n = 0; n < realms.size(); ++n) {
        std::string groups;
        bool sizeLimit = false;
        LdapGetGroupList(groups, realms[n].c_str(), pattern.c_str(), &sizeLimit);
        // One realm over its limit marks the whole reply, even when later realms stay below
        // theirs.
        overLimit = overLimit || sizeLimit;
        std::stringstream split(groups);
        // A realm's groups arrive as one string split at '|'; empty pieces, as between "||", are
        // skipped.
        for (std::string dn; std::getline(split, dn, '|');)
            if (!dn.empty()) items.push_back({dn, int(n)});
    }
    ResponseJSONBuilder json(response);
    json.object().key("identifier").append("dn", true).key("label").append("label", true);
    json.key("items").array();
    for (const Item& item : items)
        json.object()
            .key("dn").append(item.dn.c_str(), true)
            .key("realm").append(realms[size_t(item.realm)].c_str(), true)
            .key("realmIdx").appendInt(item.realm)
            .endObject();
    json.endArray();
    json.key("overLimit").append(overLimit ? "true" : "false", false);
    json.key("numRows").appendInt(int32_t(items.size())).endObject();
}

// Checks the parameters, the session's user and database, the field permission and the database
// definition, in that order, before BuildFieldValueList gets the response's JSON builder.
void GetFieldValueList(WebRequest& request, HttpResponse& response) {
    const std::string field = GetRequestParam(request, "field");
    // An empty label is accepted and becomes an empty pattern, but the parameter must be there; an
    // empty field is refused.
    if (field.empty() || !HasParam(request, "label")) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "Failed to get form values");
        Fail("GetFieldValueList", 200, "missing field or label");
    }
    if (!request.m_szUserNode[0] || !request.m_szDatabase[0])
        Fail("GetFieldValueList", 400, "Unable to acquire database");
    // The session's own role decides what is obscured: a `role` parameter
    // would let a user pick a role with fewer obscured fields.
    const char* role = request.m_szRole[0] ? request.m_szRole : (request.m_bAdmin ? kAdminRoleName : "");
    // Administrators skip the field check. The lock taken here ends with the block, so it does not
    // span the building of the list.
    if (!request.m_bAdmin) {
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock lock(root);
        if (!root || !RoleMayUseField(root, role, request.m_szDatabase, field))
            Fail("GetFieldValueList", 401, "Field not available to the role");
    }
    // Declared outside the try so that the guard lives until the handler returns, since
    // list.context comes from it.
    std::unique_ptr<ProfileContextGuard> database;
    try {
        database = std::make_unique<ProfileContextGuard>(request.m_szDatabase, kWebDatabaseUseKind);
    } catch (const ProfileContextException&) {
        Fail("GetFieldValueList", 400, "missing database definition");
    }
    ResponseJSONBuilder json(response);
    FieldValueListRequest list;
    list.context = database->Get();
    list.json = &json;
    list.fieldName = field;
    list.role = role;
    list.pattern = GetRequestParam(request, "label");
    list.start = int32_t(strtol(GetRequestParam(request, "start").c_str(), nullptr, 10));
    list.limit = int32_t(strtol(GetRequestParam(request, "count").c_str(), nullptr, 10));
    // Only a value starting with a lower-case f, such as "false", asks for case-sensitive
    // matching; a missing one, "0" or "False" does not.
    list.caseSensitive = GetRequestParam(request, "ignoreCase").rfind('f', 0) == 0;
    if (BuildFieldValueList(&list) != 0) {
        SBFree(response.m_pBody);
        Fail("GetFieldValueList", 500, "Failed on BuildFieldValueList");
    }
}

void TestAlertEmail(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "TestAlertEmail");
    if (CfgNode* root = CfgTree::sm_volatileTree) {
        ScopedTreeLock lock(root);
        // Clears what an earlier test left before the new one is queued; in the reverse order,
        // anything already stored for the new test could be lost too.
        if (CfgNode* previous = root->FindPath(kEmailTestPath, false)) previous->DeleteChildren();
    }
    DetachedNode recipients{CfgNode::CreateNode("test_email_alerts_recipients", "", nullptr, nullptr)};
    if (!recipients.node) Fail("TestAlertEmail", 500, "CreateNode failed");
    for (const char* name : {"to", "cc", "bc"})
        AddNodeOrThrow(recipients.node, name, GetRequestParam(request, name));
    ResponseJSONBuilder json(response);
    json.object().key("started");
    if (QueueAlertCommand_TestEmail(recipients.node)) {
        // Without this the destructor would delete a node that now belongs to the queue. When
        // queueing fails, the node stays here and is deleted on return.
        recipients.node = nullptr;  // the alert processor's now
        json.append(std::to_string(GlobalContext::GetMasterClock()).c_str(), false);
    } else {
        json.append("false", true);
    }
    json.endObject();
}

// Tests the realm in the request body without attaching it to the settings tree: the text is
// parsed below a temporary node that is deleted on every exit. Only the first child is tested;
// later ones are ignored.
void TestLDAPSettings(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "TestLDAPSettings");
    DetachedNode parent{CfgNode::CreateNode("realm_parent_tmproot", "", nullptr, nullptr)};
    if (!parent.node) Fail("TestLDAPSettings", 500, "Failed to create node");
    const char* body = request.m_pszBody ? request.m_pszBody : "";
    if (!CreateTreeFromBuffer(parent.node, body, strlen(body)))
        Fail("TestLDAPSettings", 400, "Failed to parse cfg buffer");
    int index = 0;
    CfgNode* realm = parent.node->GetFirstChild(index);
    if (!realm) Fail("TestLDAPSettings", 500, "Failed to find realm");
    const int status = int(LdapTestSettings(realm));
    ResponseJSONBuilder json(response);
    json.object().key("status").appendInt(status).endObject();
}

void PurgeDatabase(WebRequest& request, HttpResponse&) {
    if (!request.m_bAdmin) {
        JOURNAL(JL_ALW, JS_INFO, JC_WEBSE, "Non-admin attempted to purge Database");
        throw HttpException(__FILE__, __LINE__, "PurgeDatabase").WithStatus(401);
    }
    const std::string database = GetRequestParam(request, "database");
    int64_t before = 0;
    // A missing or non-numeric date leaves 0 as the limit.
    std::istringstream(GetRequestParam(request, "startDateAfterPurgin")) >> before;
    // A failed purge is journalled, and the handler still returns normally.
    if (DatabaseManager::PurgeLogLineBasedOnDate(database.c_str(), before) != 0)
        JOURNAL(JL_ALW, JS_INFO, JC_WEBSE, "Failed to purge log lines");
}
