/*
 * Backs the audit log's settings with the shared settings tree, fetched anew on each call; without
 * a tree, locking does nothing and reads and writes return false.
 */
#include "settings/mg_syslog_settings.h"

#include "settings/mg_cfg_node.h"

void CfgSyslogSettingsSource::LockSettings() {
    if (CfgTree::sm_settingsTree) CfgTree::sm_settingsTree->LockTree();
}

void CfgSyslogSettingsSource::UnlockSettings() {
    if (CfgTree::sm_settingsTree) CfgTree::sm_settingsTree->UnlockTree();
}

bool CfgSyslogSettingsSource::ReadOrCreate(const char* path, const char* initial,
                                           std::string* value) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    CfgNode* node = root->FindPath(path, false);
    // Only a missing path gets the initial value, so an existing setting is kept.
    if (!node) {
        node = root->FindPath(path, true);
        if (!node || !node->SetNodeValue(initial ? initial : "")) return false;
    }
    return node->GetNodeValue(*value);
}

bool CfgSyslogSettingsSource::Write(const char* path, const char* value) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    CfgNode* node = root->FindPath(path, true);
    return node && node->SetNodeValue(value ? value : "");
}

void InstallSyslogSettingsSource() {
    // Static, so the pointer given to Syslog outlives this call; repeated calls pass the same
    // object.
    static CfgSyslogSettingsSource source;
    Syslog::SetSettingsSource(&source);
}
