// Shared helpers of the upgrade tests: a settings root installed as
// CfgTree::sm_settingsTree, trees written as settings text, a fresh temporary
// directory and the updates root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/mg_root_paths.h"
#include "settings/cfg_test_support.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "support/temp_dir.h"
#include "settings/mg_upgrade.h"

namespace upgrade_test {

namespace fs = std::filesystem;

inline std::string FixtureDir(const std::string& name) {
    return std::string(MG_SOURCE_DIR) + "/tests/settings/fixtures/upgrade/" + name + "/";
}

// Parses settings text under a new detached root.
inline std::unique_ptr<CfgNode> TreeFromText(const char* name, const std::string& text) {
    auto root = std::make_unique<CfgNode>(name, "");
    EXPECT_TRUE(CreateTreeFromBuffer(root.get(), text.c_str(), text.size())) << text;
    return root;
}

inline std::string Text(const CfgNode* node) {
    std::string out;
    if (node) WriteCfgTree(node, out);
    return out;
}

inline std::string Value(CfgNode* base, const char* path) {
    CfgNode* node = base ? base->FindPath(path, false) : nullptr;
    return node ? node->Value() : std::string("<missing>");
}

inline void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The settings root for one test, with its lock, as CfgTree::sm_settingsTree.
class SettingsRoot {
public:
    explicit SettingsRoot(const std::string& text = "") : m_root(TreeFromText("settings", text)) {
        m_root->SetDirectoryFlag(true);
        m_root->CreateTreeLock();
        m_previous = CfgTree::sm_settingsTree;
        CfgTree::sm_settingsTree = m_root.get();
    }
    ~SettingsRoot() {
        CfgTree::sm_settingsTree = m_previous;
        m_root->DestroyTreeLock();
    }
    CfgNode* get() const { return m_root.get(); }
    CfgNode* operator->() const { return m_root.get(); }

private:
    std::unique_ptr<CfgNode> m_root;
    CfgNode* m_previous;
};

// Points the updates root at a directory while it lives.
class UpdatesRoot {
public:
    explicit UpdatesRoot(const std::string& directory) : m_directory(directory) {
        m_previous = RootPathTable[RPT_UPDATES];
        RootPathTable[RPT_UPDATES] = m_directory.c_str();
    }
    ~UpdatesRoot() { RootPathTable[RPT_UPDATES] = m_previous; }

private:
    std::string m_directory;
    const char* m_previous;
};

}  // namespace upgrade_test
