// Shared by the LDAP login and report filter tests: the test directory
// (tests/settings/fixtures/ldap_login/corp.ldif on a real slapd) and a
// settings tree whose realm "r1" points at it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/mg_cfg_node.h"
#include "support/slapd_server.h"

constexpr const char* kCorpSuffix = "dc=corp,dc=test";
constexpr const char* kPeopleBase = "ou=people,dc=corp,dc=test";
constexpr const char* kGroupsBase = "ou=groups,dc=corp,dc=test";

inline std::string CorpLdif() {
    return MG_SOURCE_DIR "/tests/settings/fixtures/ldap_login/corp.ldif";
}

inline bool StartCorpDirectory(SlapdServer* server) {
    SlapdOptions options;
    options.suffix = kCorpSuffix;
    options.ldifFile = CorpLdif();
    return server->Start(options);
}

// A fixture base whose suite shares one corp directory server, started
// before the suite's first test. s_error says why it did not start; the
// derived SetUp asserts it is empty.
class CorpDirectoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new SlapdServer;
        if (!StartCorpDirectory(s_server)) s_error = s_server->Error();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    inline static SlapdServer* s_server = nullptr;
    inline static std::string s_error;
};

// A fresh settings root (with its lock) as CfgTree::sm_settingsTree, holding
// realm "r1" with one server per port. The caller deletes it (FreeSettings).
inline CfgNode* MakeSettingsWithRealm(const std::vector<uint16_t>& ports, bool cacheCredentials = true) {
    CfgNode* root = new CfgNode("settings", "");
    root->CreateTreeLock();
    CfgNode* realm = root->FindChildPath({"external_user_sources", "ldap", "realms", "r1"}, true);
    realm->AddNode("label", "Corp");
    realm->AddNode("type", "openldap");
    realm->AddNode("user_naming_attr", "uid");
    realm->AddNode("group_naming_attr", "memberOf");
    realm->AddNode("group_member_attr", "member");
    realm->AddNode("reports_to_attr", "seeAlso");
    realm->AddNode("cache_credentials", cacheCredentials ? "true" : "false");
    realm->AddNode("use_credentials", "false");
    realm->AddNode("network_timeout", "1");
    realm->AddNode("search_timeout", "2");
    CfgNode* servers = realm->AddNode("servers", "");
    for (size_t i = 0; i < ports.size(); ++i) {
        CfgNode* server = servers->AddNode(std::to_string(i).c_str(), "");
        server->AddNode("host", "127.0.0.1");
        server->AddNode("port", std::to_string(ports[i]).c_str());
        server->AddNode("use_ssl", "false");
    }
    realm->AddNode("user_base_names", "")->AddNode("0", kPeopleBase);
    realm->AddNode("group_base_names", "")->AddNode("0", kGroupsBase);
    // Group membership through nested groups is looked up too.
    root->FindChildPath({"preferences", "ldap", "checkForNestedGroups"}, true)->SetNodeValue("true");
    CfgTree::sm_settingsTree = root;
    return root;
}

inline void FreeSettings() {
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgTree::sm_settingsTree = nullptr;
    if (root) {
        root->DestroyTreeLock();
        delete root;
    }
}
