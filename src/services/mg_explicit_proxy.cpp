// Reading the explicit proxy settings.
#include "services/mg_explicit_proxy.h"

#include "settings/mg_cfg_node.h"

void ReadExplicitProxySettings(ExplicitProxySettings* out) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (out == nullptr || root == nullptr) return;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindPath(kExplicitProxyNodePath, false);
    if (node == nullptr) return;
    node->GetChildValue(out->enabled, "enabled", out->enabled);
    node->GetChildValue(out->ip, sizeof out->ip, "ip", "");
    node->GetChildValue(out->port, sizeof out->port, "port", "");
    node->GetChildValue(out->username, sizeof out->username, "username", "");
    node->GetChildValue(out->password, sizeof out->password, "password", "");
}
