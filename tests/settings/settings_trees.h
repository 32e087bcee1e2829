// The settings and volatile roots, installed as CfgTree::sm_settingsTree and
// sm_volatileTree for the object's life and freed with it. Free of the test
// framework: the fuzz harnesses build one per input too.
#pragma once

#include <string>

#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"

class SettingsTrees {
public:
    SettingsTrees() : m_settings(NewRoot("settings")), m_volatile(NewRoot("volatile")) {
        CfgTree::sm_settingsTree = m_settings;
        CfgTree::sm_volatileTree = m_volatile;
    }
    ~SettingsTrees() {
        CfgTree::sm_settingsTree = nullptr;
        CfgTree::sm_volatileTree = nullptr;
        m_settings->DestroyTreeLock();
        m_volatile->DestroyTreeLock();
        CfgNode::DeleteNode(&m_settings);
        CfgNode::DeleteNode(&m_volatile);
    }
    SettingsTrees(const SettingsTrees&) = delete;
    SettingsTrees& operator=(const SettingsTrees&) = delete;

    // Adds the nodes of a settings text below the settings root; false when
    // the text does not parse.
    bool LoadText(const std::string& text) {
        return CreateTreeFromBuffer(m_settings, text.c_str(), text.size());
    }
    CfgNode* Settings() { return m_settings; }
    CfgNode* Volatile() { return m_volatile; }

protected:
    static CfgNode* NewRoot(const char* name) {
        auto* root = new CfgNode(name, "");
        root->SetDirectoryFlag(true);
        root->CreateTreeLock();
        return root;
    }

    CfgNode* m_settings;
    CfgNode* m_volatile;
};
