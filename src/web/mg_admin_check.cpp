/*
 * Refuses requests without administrator rights and looks up two display texts, a user's name and
 * a database's label, in the settings tree under its lock.
 */
#include "web/mg_admin_check.h"

#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"

void RequireAdministrator(const WebRequest& request, const char* what) {
    WEB_REQUIRE_ADMIN(request, JL_ALW, JS_INFO, "Non-admin attempted %s: %s", what, request.m_szUserNode);
}

std::string RequestUserDisplayName(const WebRequest& request) {
    std::string name;
    ScopedTreeLock lock(CfgTree::sm_settingsTree);
    LookupUserDisplayName(name, request.m_szUserNode);
    return name;
}

std::string DatabaseLabel(const char* handle) {
    std::string label;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return label;
    // Held until return; label is filled before then, so the caller needs no lock to use it.
    ScopedTreeLock lock(root);
    if (CfgNode* node = root->FindChildPath({"databases", handle, "label"})) node->GetNodeValue(label);
    return label;
}
