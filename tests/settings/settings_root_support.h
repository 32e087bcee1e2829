// A settings root for the tests of the code that reads CfgTree's trees: the
// roots are made from settings text, installed as CfgTree::sm_settingsTree
// and sm_volatileTree, and commits are written as settings files into a
// fresh temporary directory (each trunk below the root as "<name>.cfg"),
// so a test sees what reached the disk.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "settings/settings_trees.h"

class SettingsRoot : public SettingsTrees {
public:
    SettingsRoot() {
        char pattern[] = "/tmp/mg_settings_root_XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_savedDirectory = CfgNode::sm_settingsDirectory;
        CfgNode::sm_settingsDirectory = m_dir.string() + "/";
        Commits().clear();
        m_savedCommit = CfgNode::SetCommitHandler(&WriteTrunk);
    }
    ~SettingsRoot() {
        CfgNode::SetCommitHandler(m_savedCommit);
        CfgNode::sm_settingsDirectory = m_savedDirectory;
        std::filesystem::remove_all(m_dir);
    }

    // Adds the nodes of a settings text below the settings root.
    void Load(const std::string& text) { ASSERT_TRUE(LoadText(text)) << text; }
    const std::filesystem::path& Dir() const { return m_dir; }

    // The value at a literal path below the settings root, or "<missing>".
    std::string Value(const char* path) {
        CfgNode* node = m_settings->FindPath(path, false);
        return node ? node->Value() : "<missing>";
    }
    // The settings file a commit wrote for a top-level node ("" if none).
    std::string File(const std::string& name) const {
        std::ifstream in(m_dir / (name + ".cfg"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The file read back into a detached node (null when there is none).
    CfgNode* ReadBack(const std::string& name) const {
        auto* holder = new CfgNode("holder", "");
        std::string path = (m_dir / (name + ".cfg")).string();
        if (!ReadCfgTree_FromFile(holder, path.c_str())) {
            CfgNode::DeleteNode(&holder);
            return nullptr;
        }
        return holder;
    }
    // The node paths that were committed, in order.
    static std::vector<std::string>& Commits() {
        static std::vector<std::string> commits;
        return commits;
    }

private:
    static bool WriteTrunk(CfgNode* node, const std::string& targetDirectory) {
        CfgNode* trunk = node;
        while (trunk->GetParent() && trunk->GetParent()->GetParent()) trunk = trunk->GetParent();
        Commits().push_back(node->GetNodePath());
        std::string path = targetDirectory + trunk->Name() + ".cfg";
        FILE* out = fopen(path.c_str(), "wb");
        if (!out) return false;
        bool ok = WriteCfgTree(trunk, out);
        return fclose(out) == 0 && ok;
    }

    std::filesystem::path m_dir;
    std::string m_savedDirectory;
    CfgNode::CommitFn m_savedCommit = nullptr;
};
