// LDAP realm records: reading realms from a settings tree in memory, and
// copying a realm for a referred server.
#include "settings/mg_ldap_realm.h"

#include <gtest/gtest.h>

#include <string>

#include "core/mg_password.h"
#include "settings/mg_cfg_node.h"
#include "support/journal_capture.h"

namespace {

// A settings root installed as CfgTree::sm_settingsTree for one test.
class SettingsTree {
public:
    // The lock is created before the root is installed, so the global pointer does not lead to a
    // tree without one. The former root is remembered so that nested or successive uses can put it
    // back.
    SettingsTree() : m_root(new CfgNode("settings", "")) {
        m_root->CreateTreeLock();
        m_previous = CfgTree::sm_settingsTree;
        CfgTree::sm_settingsTree = m_root;
    }
    // The global pointer is restored first, so it does not point at this tree while the lock and
    // the nodes are being destroyed.
    ~SettingsTree() {
        CfgTree::sm_settingsTree = m_previous;
        m_root->DestroyTreeLock();
        delete m_root;
    }
    CfgNode* Root() { return m_root; }
    // Creates the path when it is missing. Calling it on a new tree therefore leaves a realms node
    // without children, which one failure case below relies on.
    CfgNode* Realms() { return m_root->FindPath("external_user_sources.ldap.realms", true); }
    // Sets `path` (dotted, below the realm) of realm `handle`.
    void Set(const char* handle, const std::string& path, const char* value) {
        std::string full = std::string("external_user_sources.ldap.realms.") + handle + "." + path;
        // Missing nodes on the path are created by the call. A failed ASSERT returns from Set
        // alone; the test that called it goes on and is marked as failed.
        ASSERT_TRUE(m_root->SetChildValue(full.c_str(), value)) << full;
    }

private:
    CfgNode* m_root;
    CfgNode* m_previous;
};

TEST(LdapRealmConfig, ReadsServersBasesDefaultsAndSearchUser) {
    SettingsTree tree;
    tree.Set("corp", "label", "Corporate");
    tree.Set("corp", "user_naming_attr", "sAMAccountName");
    tree.Set("corp", "group_naming_attr", "memberOf");
    tree.Set("corp", "group_class", "group");
    tree.Set("corp", "cache_credentials", "yes");  // no boolean: true
    tree.Set("corp", "use_credentials", "yes");    // no boolean: false
    // Servers in order: no host, host a, empty host, host b.
    tree.Set("corp", "servers.0.port", "1389");
    tree.Set("corp", "servers.1.host", "a");
    tree.Set("corp", "servers.1.port", "1389");
    tree.Set("corp", "servers.2.host", "");
    tree.Set("corp", "servers.3.host", "b");
    tree.Set("corp", "servers.3.use_ssl", "true");
    tree.Set("corp", "user_base_names.0", "ou=people,dc=a");
    tree.Set("corp", "user_base_names.1", "ou=staff,dc=a");
    tree.Set("corp", "group_base_names.0", "ou=groups,dc=a");
    // The search password is stored as codec text here and must come out of the reader in clear,
    // as the check for "s3cret" shows.
    char* code = EncodePassword("s3cret");
    ASSERT_NE(code, nullptr);
    // The C++ literal stands for two backslashes before the comma. The reader must neither remove
    // nor add one.
    tree.Set("corp", "search_user.dn", "cn=Lee\\\\, Ann,dc=a");
    tree.Set("corp", "search_user.password", code);
    free(code);

    LdapRealmList list;
    ASSERT_EQ(LdapConfigGetRealms(&list), RC_SUCCESS);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.kind, 1);
    const LdapRealm& r = list.realms[0];
    EXPECT_EQ(r.handle, "corp");
    EXPECT_EQ(r.label, "Corporate");
    // A text setting that is absent reads as empty and is no error.
    EXPECT_EQ(r.type, "");
    EXPECT_EQ(r.user_naming_attr, "sAMAccountName");
    // Neither this attribute nor reports_to_attr was set, so both show their defaults.
    EXPECT_EQ(r.group_member_attr, "member");
    EXPECT_EQ(r.reports_to_attr, "directReports");
    EXPECT_TRUE(r.cache_credentials);
    EXPECT_FALSE(r.use_credentials);
    // Entries 0 and 2 have no usable host and are skipped, so entries 1 and 3 move up to positions
    // 0 and 1. Later indexes are those of the list and not the names of the settings nodes.
    ASSERT_EQ(r.servers.size(), 2u);
    EXPECT_EQ(r.servers[0].host, "a");
    EXPECT_EQ(r.servers[0].port, 1389u);
    EXPECT_FALSE(r.servers[0].use_ssl);
    EXPECT_EQ(r.servers[1].host, "b");
    // A server without a port setting keeps 0. The bind check in the copy test shows that 0 counts
    // as 389 on a plain connection.
    EXPECT_EQ(r.servers[1].port, 0u);
    EXPECT_TRUE(r.servers[1].use_ssl);
    EXPECT_EQ(r.user_base_names, (std::vector<std::string>{"ou=people,dc=a", "ou=staff,dc=a"}));
    EXPECT_EQ(r.group_base_names, (std::vector<std::string>{"ou=groups,dc=a"}));
    EXPECT_EQ(r.search_user.dn, "cn=Lee\\\\, Ann,dc=a");  // kept as stored
    EXPECT_EQ(r.search_user.password, "s3cret");
    EXPECT_EQ(r.ca_file, kLdapDefaultCaFile);
    EXPECT_EQ(r.network_timeout, kLdapDefaultNetworkTimeout);
    EXPECT_EQ(r.search_timeout, kLdapDefaultSearchTimeout);
}

TEST(LdapRealmConfig, OptionalSettingsAndMissingBaseNames) {
    SettingsTree tree;
    tree.Set("r1", "label", "First");
    tree.Set("r1", "servers.0.host", "dir.a.test");
    tree.Set("r1", "group_member_attr", "uniqueMember");
    tree.Set("r1", "reports_to_attr", "manages");
    tree.Set("r1", "tls_ca_file", "/etc/vmtally/ldap-ca.pem");
    tree.Set("r1", "network_timeout", "3");
    tree.Set("r1", "search_timeout", "-5");  // not positive: the default
    tree.Set("r1", "search_user.password", "plain text");  // not a code: kept
    JournalCapture journal;
    LdapRealmList list;
    ASSERT_EQ(LdapConfigGetRealms(&list), RC_SUCCESS);
    const LdapRealm& r = list.realms[0];
    EXPECT_EQ(r.group_member_attr, "uniqueMember");
    EXPECT_EQ(r.reports_to_attr, "manages");
    EXPECT_EQ(r.ca_file, "/etc/vmtally/ldap-ca.pem");
    EXPECT_EQ(r.network_timeout, 3);
    EXPECT_EQ(r.search_timeout, kLdapDefaultSearchTimeout);
    // Missing base names do not fail the realm: the list is read successfully, the vectors stay
    // empty, and the journal gets one line for users and one for groups.
    EXPECT_TRUE(r.user_base_names.empty());
    EXPECT_FALSE(r.search_user.password.empty());
    EXPECT_EQ(journal.Count("No LDAP user base DN's configured for realm \"First\""), 1);
    EXPECT_EQ(journal.Count("No LDAP group base DN's configured for realm \"First\""), 1);
}

// One unusable realm empties the whole list, whether the good realm was set up before or after it.
// Callers thus get either the complete configuration or none of it.
TEST(LdapRealmConfig, FailuresFailTheWholeList) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each gets its
        // tree as an argument.
        void (*build)(SettingsTree&);
        ResultCode rc;
    } kCases[] = {
        {"no ldap node", [](SettingsTree&) {}, RC_INVALID_SETTING},
        {"no realms", [](SettingsTree& t) { t.Root()->FindPath("external_user_sources.ldap", true); },
         RC_INVALID_SETTING},
        {"empty realms", [](SettingsTree& t) { t.Realms(); }, RC_INVALID_SETTING},
        {"a realm without servers",
         [](SettingsTree& t) {
             t.Set("good", "servers.0.host", "a");
             t.Set("bad", "label", "x");
         },
         RC_INVALID_SETTING},
        {"a realm whose servers have no host",
         [](SettingsTree& t) {
             t.Set("bad", "servers.0.host", "");
             t.Set("good", "servers.0.host", "a");
         },
         RC_INVALID_SETTING},
    };
    for (const auto& c : kCases) {
        // A new tree for each case, since settings left by one case would change the outcome of
        // the next.
        SettingsTree tree;
        c.build(tree);
        JournalCapture journal;
        LdapRealmList list;
        EXPECT_EQ(LdapConfigGetRealms(&list), c.rc) << c.what;
        EXPECT_EQ(list.Count(), 0) << c.what;
    }
    // The trees of the loop are gone at this point, so the null argument has to be noticed before
    // any settings are needed.
    EXPECT_EQ(LdapConfigGetRealms(nullptr), RC_INVALID_ARGUMENT);
    JournalCapture journal;
    SettingsTree tree;
    tree.Set("bad", "label", "x");
    LdapRealm realm;
    // Reads a single realm without the list around it; the same missing servers give the same
    // result and one journal line.
    EXPECT_EQ(LdapConfigGetRealm(tree.Realms()->FindChild("bad"), &realm), RC_INVALID_SETTING);
    EXPECT_EQ(journal.Count("Reading the LDAP realm settings FAILED: 27"), 1);
}

// Following referrals copies the realm for the next server. The test pins down what the copy
// keeps, where the search account may still be used, and the two rules that end a chain: no server
// twice and a limited depth.
TEST(LdapRealmCopy, ReferredServerChainIsBounded) {
    LdapRealm realm;
    realm.label = "Corp";
    realm.servers = {{"dc1.a.test", 0, false}, {"dc2.a.test", 3268, false}};
    realm.user_base_names = {"ou=a", "ou=b"};
    realm.group_base_names = {"ou=g"};
    realm.use_credentials = true;
    realm.search_user.dn = "cn=search";
    realm.search_user.password = "pw";

    LdapServer elsewhere{"dc.child.test", 0, false};
    LdapRealm copy;
    ASSERT_TRUE(LdapCopyRealmForServer(realm, &copy, elsewhere));
    ASSERT_EQ(copy.servers.size(), 1u);
    EXPECT_EQ(copy.servers[0].host, "dc.child.test");
    // Only the first user base is carried over, so "ou=b" is dropped, while the label and the
    // search account are kept.
    EXPECT_EQ(copy.user_base_names, (std::vector<std::string>{"ou=a"}));
    EXPECT_EQ(copy.group_base_names, (std::vector<std::string>{"ou=g"}));
    EXPECT_EQ(copy.label, "Corp");
    EXPECT_EQ(copy.search_user.password, "pw");
    EXPECT_EQ(copy.referral_depth, 1);
    // The search account goes to the realm's own servers only (host and port).
    EXPECT_TRUE(realm.MayBindAsSearchUser({"DC1.a.test", 389, false}));
    // Host and port both have to match. dc2 is configured with 3268, so port 389 on the same host
    // is refused; DC1 passes because host names ignore case and its port 0 equals 389.
    EXPECT_FALSE(realm.MayBindAsSearchUser({"dc2.a.test", 389, false}));
    // The copy holds the search password, so this check is what keeps it from being sent to the
    // referred server.
    EXPECT_FALSE(copy.MayBindAsSearchUser(elsewhere));
    // The copy's own server list no longer contains dc2, so the permission must come from the
    // original servers remembered in the copy.
    EXPECT_TRUE(copy.MayBindAsSearchUser({"dc2.a.test", 3268, false}));

    // A server already in the chain is not visited again.
    LdapRealm again;
    JournalCapture journal;
    // Differs from the visited server in case and in writing 389 for port 0, and must still be
    // recognised as the same one.
    EXPECT_FALSE(LdapCopyRealmForServer(copy, &again, {"DC.child.test", 389, false}));
    // Depth: hops to distinct servers end at kLdapMaxReferralDepth.
    LdapRealm chain = realm;
    int hops = 0;
    // The host names all differ, so just the depth limit can stop the loop. Ten attempts must stay
    // above that limit for the check to have meaning.
    for (int i = 0; i < 10; ++i) {
        LdapRealm next;
        if (!LdapCopyRealmForServer(chain, &next, {"hop" + std::to_string(i), 0, false})) break;
        // The next copy is made from the last one, so the depth and the visited servers add up
        // along the chain.
        chain = next;
        ++hops;
    }
    EXPECT_EQ(hops, kLdapMaxReferralDepth);

    // Freeing also clears the search password and not merely the server list.
    LdapFreeRealm(&copy);
    EXPECT_TRUE(copy.servers.empty());
    EXPECT_TRUE(copy.search_user.password.empty());
}

}  // namespace
