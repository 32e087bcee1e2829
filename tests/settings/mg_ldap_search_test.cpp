// Directory searches against two real slapd servers: users with groups and
// nested groups, search references and referrals to a second server,
// filter injection, groups of a member, group lists at the size limit,
// realm tests and DN look-ups.
#include "settings/mg_ldap_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/mg_cfg_node.h"
#include "support/journal_capture.h"
#include "support/slapd_server.h"
#include "support/text_count.h"

namespace {

using Strings = std::vector<std::string>;

// These DNs repeat entries of the directory data the servers are loaded with, so the two have to
// change together. The entries below dc=a are on the main server, carol below dc=b on the child
// server.
const char* kAlice = "uid=alice,ou=people,dc=a,dc=test";
const char* kBob = "uid=bob,ou=people,dc=a,dc=test";
const char* kCarol = "uid=carol,ou=people,dc=b,dc=test";
const char* kStaff = "cn=staff,ou=groups,dc=a,dc=test";
const char* kAll = "cn=all,ou=groups,dc=a,dc=test";

// Each test starts its own pair of servers, so their logs hold nothing from other tests. Searches
// that take a realm use the member filled in Start; functions that read the settings need
// StoreRealm first.
class LdapSearchTest : public ::testing::Test {
protected:
    void SetUp() override { Start(false, false); }
    void TearDown() override {
        // The global pointer is cleared before the tree goes. m_root is null when the servers did
        // not start, because Start returns before creating it.
        CfgTree::sm_settingsTree = nullptr;
        if (m_root) {
            m_root->DestroyTreeLock();
            delete m_root;
        }
    }
    // Separate from SetUp so that the derived fixtures can start the servers once with their own
    // flags.
    void Start(bool tls, bool referralLoop) {
        std::string error;
        ASSERT_TRUE(dirs.Start(tls, referralLoop, &error)) << error;
        realm.label = "Test";
        realm.handle = "test";
        realm.user_naming_attr = "uid";
        realm.group_naming_attr = "memberOf";
        realm.group_class = "groupOfNames";
        // The port is known once the servers run, so the realm cannot be filled in earlier.
        realm.servers = {{"127.0.0.1", dirs.main.Port(), false}};
        realm.user_base_names = {"dc=a,dc=test"};
        realm.group_base_names = {"ou=groups,dc=a,dc=test"};
        realm.use_credentials = true;
        realm.search_user.dn = "cn=search,dc=a,dc=test";
        realm.search_user.password = "searchpw";
        realm.network_timeout = 3;
        realm.search_timeout = 3;
        // Needed even when the realm is not stored: the switch for nested groups is read from this
        // tree.
        m_root = new CfgNode("settings", "");
        m_root->CreateTreeLock();
        CfgTree::sm_settingsTree = m_root;
    }
    // The realm as settings nodes below external_user_sources.ldap.realms.test.
    CfgNode* StoreRealm(uint16_t port, const char* userBase) {
        auto set = [&](const std::string& path, const std::string& value) {
            std::string full = "external_user_sources.ldap.realms.test." + path;
            EXPECT_TRUE(m_root->SetChildValue(full.c_str(), value.c_str()));
        };
        set("label", "Test");
        set("user_naming_attr", "uid");
        set("group_naming_attr", "memberOf");
        set("group_class", "groupOfNames");
        set("servers.0.host", "127.0.0.1");
        set("servers.0.port", std::to_string(port));
        set("user_base_names.0", userBase);
        set("group_base_names.0", "ou=groups,dc=a,dc=test");
        set("use_credentials", "true");
        set("search_user.dn", "cn=search,dc=a,dc=test");
        set("search_user.password", "searchpw");  // not a code: taken as it is
        set("network_timeout", "3");
        set("search_timeout", "3");
        // The node belongs to the tree. Tests change settings through it and do not delete it.
        return m_root->FindPath("external_user_sources.ldap.realms.test", false);
    }
    // Searches the first server and the first base. The result is an LDAP status with 0 for
    // success, not a ResultCode.
    int FindUser(const char* name, std::string* dn, Strings* groups, Strings* nested) {
        return LdapSearchForUser(&realm, &realm.servers[0], realm.user_base_names[0].c_str(), name,
                                 dn, groups, nested);
    }

    TestDirectories dirs;
    LdapRealm realm;
    CfgNode* m_root = nullptr;
};

TEST_F(LdapSearchTest, UserWithGroupsAndNestedGroupCycle) {
    std::string dn;
    Strings groups, nested;
    ASSERT_EQ(FindUser("alice", &dn, &groups, &nested), 0);
    EXPECT_EQ(dn, kAlice);
    // The directory's groups come first and the user's own DN last.
    EXPECT_EQ(groups, (Strings{kStaff, kAlice}));
    // staff -> all -> staff: each reported once and the lookup ends.
    std::sort(nested.begin(), nested.end());
    // The list is sorted before the comparison, so the order of the nested look-up is left open.
    // staff is in it although it is a direct group, because the cycle leads back to it.
    EXPECT_EQ(nested, (Strings{kAll, kStaff}));

    // A user without the group attribute: only the own DN.
    ASSERT_EQ(FindUser("bob", &dn, &groups, &nested), 0);
    // The vectors still held alice's groups, so the search must empty them before it adds bob's
    // DN.
    EXPECT_EQ(groups, (Strings{kBob}));
    EXPECT_TRUE(nested.empty());

    // The nested lookup can be switched off.
    m_root->SetChildValue(kLdapCheckNestedGroupsPath, "false");
    // The switch is read at each search, so the change works without a new realm or connection.
    ASSERT_EQ(FindUser("alice", &dn, &groups, &nested), 0);
    EXPECT_TRUE(nested.empty());
    m_root->SetChildValue(kLdapCheckNestedGroupsPath, "");  // empty: on
    ASSERT_EQ(FindUser("alice", &dn, &groups, &nested), 0);
    EXPECT_EQ(nested.size(), 2u);

    // The group attribute's name must match exactly.
    realm.group_naming_attr = "memberof";
    ASSERT_EQ(FindUser("alice", &dn, &groups, &nested), 0);
    EXPECT_EQ(groups, (Strings{kAlice}));

    EXPECT_EQ(FindUser("nobody", &dn, &groups, &nested), LDAP_ST_NO_SUCH_OBJECT);
    // A failed search also clears the results of the one before, so a caller that overlooks the
    // status does not go on with alice's DN.
    EXPECT_TRUE(dn.empty());
    EXPECT_TRUE(groups.empty());
    realm.user_naming_attr.clear();
    // Without a naming attribute there is nothing to compare the name with, so the call reports
    // that instead of searching.
    EXPECT_EQ(FindUser("alice", &dn, &groups, &nested), LDAP_ST_NO_SUCH_ATTRIBUTE);
}

TEST_F(LdapSearchTest, NestedLookupOfAMissingEntryIsIgnored) {
    LdapConnection ld;
    ASSERT_EQ(ldapGetSearchConnection(&realm, &realm.servers[0], ld.Out()), 0);
    Strings list;
    EXPECT_EQ(LdapGetNestedGroupsForWindows(&realm, ld.Get(), "cn=gone,ou=groups,dc=a,dc=test",
                                            "memberOf", &list),
              RC_MISSING_VALUE);
    // The attribute sets the direction: "memberOf" leads from an entry up to its groups, "member"
    // from a group down to its members. The walk does not tell groups from users, so alice and bob
    // are listed too. The failed look-up above added nothing to the list.
    EXPECT_EQ(LdapGetNestedGroupsForWindows(&realm, ld.Get(), kAll, "member", &list), RC_SUCCESS);
    // all -> staff -> alice, bob (members of staff), each once.
    EXPECT_EQ(list, (Strings{kStaff, kAlice, kBob}));
}

// The search below dc=a meets a reference to the child server among its results and continues
// there with a copy of the realm. The entry and its group both come from the second server.
TEST_F(LdapSearchTest, UserFoundThroughReferenceOnSecondServer) {
    JournalCapture journal;
    std::string dn;
    Strings groups, nested;
    ASSERT_EQ(FindUser("carol", &dn, &groups, &nested), 0);
    EXPECT_EQ(dn, kCarol);
    EXPECT_EQ(groups, (Strings{"cn=remote,ou=people,dc=b,dc=test", kCarol}));
    // The search account went to the realm's own server only; the referred
    // server was searched anonymously.
    EXPECT_GT(CountOf(dirs.main.Log(), "BIND dn=\"cn=search,dc=a,dc=test\""), 0);
    std::string childLog = dirs.child.Log();
    EXPECT_EQ(CountOf(childLog, "cn=search"), 0);
    // In slapd's log method=128 is a simple bind, and an empty DN makes it anonymous. The check
    // shows that the child server was really contacted, so the missing "cn=search" above means
    // something.
    EXPECT_GT(CountOf(childLog, "BIND dn=\"\" method=128"), 0);

    // The other searches follow the same reference.
    EXPECT_EQ(LdapFindUserOnServer(&realm, &realm.servers[0], "dc=a,dc=test", "carol", &dn),
              LDAP_ST_NO_SUCH_OBJECT);  // no reference walk there
    // This look-up does follow the reference, unlike the one just before it.
    EXPECT_EQ(
        LdapSearchDnByAttribute(&realm, &realm.servers[0], "dc=a,dc=test", "uid", "carol", &dn),
        RC_SUCCESS);
    EXPECT_EQ(dn, kCarol);
}

// A referral is the server's answer to the whole search, because the base lies outside its data,
// whereas a reference comes along with the results of a search it can do.
TEST_F(LdapSearchTest, UserFoundThroughReferral) {
    std::string dn;
    Strings groups, nested;
    // main holds no dc=b,dc=test: its default referral names child.
    ASSERT_EQ(LdapSearchForUser(&realm, &realm.servers[0], "dc=b,dc=test", "carol", &dn, &groups,
                                &nested),
              0);
    EXPECT_EQ(dn, kCarol);
    // This function follows a referral, although it leaves references alone, as the test above
    // shows.
    ASSERT_EQ(LdapFindUserOnServer(&realm, &realm.servers[0], "dc=b,dc=test", "carol", &dn), 0);
    EXPECT_EQ(dn, kCarol);
    EXPECT_EQ(CountOf(dirs.child.Log(), "cn=search"), 0);
}

TEST_F(LdapSearchTest, FilterInjectionMatchesNobody) {
    std::string dn;
    Strings groups, nested;
    // Pasted into the filter unchanged, "alice)(uid=*" would close the first condition and open a
    // second that matches everyone. The last name is a backslash with 2a, the escaped form of a
    // star, so the backslash has to be escaped as well.
    for (const char* name : {"*", "a*)(uid=*", "alice)(uid=*", "*)(|(uid=*", "al*", "\\2a"}) {
        EXPECT_EQ(FindUser(name, &dn, &groups, &nested), LDAP_ST_NO_SUCH_OBJECT) << name;
        EXPECT_EQ(LdapFindUserOnServer(&realm, &realm.servers[0], "dc=a,dc=test", name, &dn),
                  LDAP_ST_NO_SUCH_OBJECT)
            << name;
    }
    // A name with filter characters finds exactly its own entry.
    ASSERT_EQ(FindUser("x*(y)", &dn, &groups, &nested), 0);
    // The name goes into the filter as x\2a\28y\29, so the star and the brackets lose their
    // meaning there. The DN comes back in its ordinary spelling.
    EXPECT_EQ(dn, "uid=x*(y),ou=people,dc=a,dc=test");
    // Too long once escaped: refused before any search.
    JournalCapture journal;
    // Each star becomes the three characters \2a, so 200 characters grow to 600. The length has to
    // be checked after escaping, not before.
    std::string stars(200, '*');
    EXPECT_EQ(FindUser(stars.c_str(), &dn, &groups, &nested), LDAP_ST_FILTER_ERROR);
    // The filter would show in the server's log, so the missing run of escapes proves that no
    // search was sent.
    EXPECT_EQ(CountOf(dirs.main.Log(), "\\2a\\2a\\2a\\2a"), 0);
}

TEST_F(LdapSearchTest, GroupsForMember) {
    realm.group_naming_attr = "member";
    Strings list{"earlier"};
    EXPECT_EQ(LdapSearchGroupsForMember(&realm, &realm.servers[0], kBob, &list), 0);
    // Groups found are put in front of what the list already holds; the call does not empty it.
    EXPECT_EQ(list, (Strings{kStaff, "earlier"}));
    list.clear();
    // No matching group is a success with nothing added, unlike the search for a user, which
    // reports a missing object.
    EXPECT_EQ(LdapSearchGroupsForMember(&realm, &realm.servers[0], "uid=x)(cn=*", &list), 0);
    EXPECT_TRUE(list.empty());
    realm.group_naming_attr.clear();
    EXPECT_EQ(LdapSearchGroupsForMember(&realm, &realm.servers[0], kBob, &list),
              LDAP_ST_NO_SUCH_ATTRIBUTE);
}

TEST_F(LdapSearchTest, GroupListsAtTheSizeLimit) {
    // The list functions get the handle "test" and read the realm from the settings, so it has to
    // be stored first.
    StoreRealm(dirs.main.Port(), "dc=a,dc=test");
    bool limited = false;
    std::string out;
    // Five groups, a server size limit of three.
    LdapGetGroupList(out, "test", nullptr, &limited);
    EXPECT_TRUE(limited);
    // The three names the server lets through are joined by two bars. Reaching the limit still
    // delivers this partial list and sets the flag.
    EXPECT_EQ(std::count(out.begin(), out.end(), '|'), 2) << out;
    Strings names;
    // Splits at the bars: "a|b" gives "a" from position 0, then "b" from position 2, where no
    // further bar is found and the rest of the text is taken. The loop ends there.
    for (size_t start = 0, bar;; start = bar + 1) {
        bar = out.find('|', start);
        names.push_back(out.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) break;
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << out;
    for (const auto& name : names)
        EXPECT_NE(name.find(",ou=groups,dc=a,dc=test"), std::string::npos);

    struct Case {
        const char* pattern;
        const char* base;
        const char* expected;
    } kCases[] = {
        {"*t*", nullptr, kStaff},
        {"*a*", nullptr, "cn=all,ou=groups,dc=a,dc=test|cn=staff,ou=groups,dc=a,dc=test"},
        {kAll, nullptr, kAll},  // a DN reads that one entry
        {"*)(objectClass=*", nullptr, ""},
        {"*t*", "ou=people,dc=a,dc=test", ""},
    };
    // In a pattern the star stays a wildcard while brackets are escaped, so the fourth row finds
    // nothing. A null base stands for the realm's own group base. These results stay below the
    // limit of three, so the flag left set above must be cleared.
    for (const auto& c : kCases) {
        LdapListGroups(out, "test", c.pattern, c.base, &limited);
        EXPECT_EQ(out, c.expected) << c.pattern;
        EXPECT_FALSE(limited) << c.pattern;
    }
    // An unknown handle and a null one both give an empty text, which replaces the earlier content
    // of out.
    EXPECT_EQ(LdapGetGroupList(out, "other", nullptr, &limited), "");
    EXPECT_EQ(LdapGetGroupList(out, nullptr, nullptr, &limited), "");
}

TEST_F(LdapSearchTest, TestSettingsAndUserDn) {
    JournalCapture journal;
    CfgNode* node = StoreRealm(dirs.main.Port(), "ou=people,dc=a,dc=test");
    EXPECT_EQ(LdapTestSettings(node), RC_SUCCESS);
    std::string dn;
    EXPECT_EQ(LdapSearchUserDn("bob", &dn), RC_SUCCESS);
    EXPECT_EQ(dn, kBob);
    // The star is escaped here too, so it matches no user, and the DN found before is cleared.
    EXPECT_EQ(LdapSearchUserDn("*", &dn), RC_MISSING_VALUE);
    EXPECT_TRUE(dn.empty());

    node->SetChildValue("user_base_names.0", "not a dn");
    // A base that is no DN and a well-formed base that does not exist give different results, so
    // the cause can be told from the code.
    EXPECT_EQ(LdapTestSettings(node), RC_NO_SUCH_USER);
    node->SetChildValue("user_base_names.0", "ou=nothing,dc=a,dc=test");
    EXPECT_EQ(LdapTestSettings(node), RC_MISSING_VALUE);
    EXPECT_EQ(journal.Count("Testing the LDAP settings FAILED: 23"), 1);
    const RefusingLoopbackPort closed;
    ASSERT_NE(closed.Port(), 0);
    node->SetChildValue("servers.0.port", std::to_string(closed.Port()).c_str());
    // The base is still the missing one, so the connection failure takes precedence over it.
    EXPECT_EQ(LdapTestSettings(node), RC_HOST_UNREACHABLE);
}

// The test directory's start on a port another server holds fails, as
// slapd does, instead of taking that server's answer for slapd's.
TEST(SlapdServerStart, APortAnotherServerHoldsIsNoStart) {
    // Holds the port for the whole test, so slapd cannot bind it.
    SilentListener other;
    ASSERT_NE(other.Port(), 0);
    SlapdServer server;
    SlapdOptions options;
    // The options are otherwise complete, so the occupied port is the reason left for the start to
    // fail.
    options.suffix = "dc=a,dc=test";
    options.ldifFile = std::string(MG_SOURCE_DIR) + "/tests/settings/fixtures/ldap/main.ldif";
    options.port = other.Port();
    EXPECT_FALSE(server.Start(options));
    EXPECT_NE(server.Error().find("Address already in use"), std::string::npos) << server.Error();
}

// Calls Start directly and not the base SetUp, which would start a pair of servers without the
// loop.
class LdapLoopTest : public LdapSearchTest {
protected:
    void SetUp() override { Start(false, true); }
};

TEST_F(LdapLoopTest, ReferralLoopEnds) {
    JournalCapture journal;
    std::string dn;
    Strings groups, nested;
    // main refers dc=zz to child, child back to main, and so on.
    EXPECT_EQ(LdapSearchForUser(&realm, &realm.servers[0], "dc=zz,dc=test", "alice", &dn, &groups,
                                &nested),
              LDAP_ST_REFERRAL);
    // The way back to main is recognised as a server already in the chain, so the search stops
    // there with the referral as its result. The bound of two leaves room for one repetition but
    // not for a loop.
    EXPECT_LE(CountOf(dirs.main.Log(), "SRCH base=\"dc=zz,dc=test\""), 2);
}

// The changes come after Start because the TLS port and the certificate files are available from
// then on. Start's plain server is replaced, so the realm has an LDAPS server alone.
class LdapTlsSearchTest : public LdapSearchTest {
protected:
    void SetUp() override {
        Start(true, false);
        realm.servers = {{"127.0.0.1", dirs.main.TlsPort(), true}};
        realm.ca_file = dirs.certs.caFile;
    }
};

TEST_F(LdapTlsSearchTest, ReferencesNeverFallBackToPlain) {
    std::string dn;
    Strings groups, nested;
    ASSERT_EQ(FindUser("alice", &dn, &groups, &nested), 0);
    EXPECT_EQ(dn, kAlice);
    // carol's reference names plain LDAP on child: it is tried with LDAPS
    // only, which child does not speak, so nothing is sent there.
    EXPECT_EQ(FindUser("carol", &dn, &groups, &nested), LDAP_ST_NO_SUCH_OBJECT);
    // The refusal has to happen before anything is sent: a bind or a search in the child's log
    // would mean the plain connection was used after all.
    EXPECT_EQ(CountOf(dirs.child.Log(), "BIND"), 0);
    EXPECT_EQ(CountOf(dirs.child.Log(), "SRCH"), 0);
}

}  // namespace
