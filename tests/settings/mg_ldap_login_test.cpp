// LDAP login and the user cache against a real slapd: directory logins,
// the cache entry and its commit to the settings directory, the cached
// verifier while the directory is down, and the look-ups of cached users.
#include "settings/mg_ldap_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/mg_base64.h"
#include "core/mg_password.h"
#include "settings/cfg_test_support.h"
#include "settings/ldap_login_test_support.h"
#include "settings/mg_cfg_commit.h"
#include "settings/mg_ldap.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_password_verifier.h"

namespace {

// EncodePassword hands back memory that has to be released with free, so the text is copied out
// first. A null result becomes an empty string, because building a std::string from a null pointer
// is undefined.
std::string Encoded(const char* plain) {
    char* code = EncodePassword(plain);
    std::string text = code ? code : "";
    free(code);
    return text;
}

// Takes over the buffer of a look-up and frees it, so the caller must not read through its pointer
// again. Null turns into "", which lets a failed look-up be compared with an empty expected text.
std::string Take(char* text) {
    std::string s = text ? text : "";
    free(text);
    return s;
}

// Every file below dir, concatenated.
std::string AllFiles(const std::string& dir) {
    std::string all;
    // The iterator visits the files in no specified order, so the result is fit for substring
    // searches but not for comparison as a whole.
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) all += ReadWholeFile(entry.path().string());
    return all;
}

// The slapd behind s_server comes from the base class, while the settings tree and the settings
// directory are made anew for each test. Realm r1 points at that server's port, and commits land
// below m_settingsDir, so a test can look for a cache entry both in the tree and in the files.
class LdapLoginTest : public CorpDirectoryTest {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but googletest still calls TearDown, so
        // TearDown has to cope with settings that were not made.
        ASSERT_TRUE(s_error.empty()) << s_error;
        MakeSettingsWithRealm({s_server->Port()});
        CfgCommit::Install();
        CfgNode::sm_settingsDirectory = m_settingsDir.path() + "/";
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the commit hook goes before the tree is freed. The temporary
        // directory is a member and lasts until the fixture itself is destroyed, after TearDown.
        CfgCommit::Uninstall();
        CfgCommit::ClearFileLists();
        FreeSettings();
    }
    // Runs one login with a cleared request, so fields left by an earlier login cannot satisfy a
    // later check. The login takes the codec text rather than the clear password, and an empty
    // password is encoded like any other instead of being passed as null.
    ResultCode Login(const char* name, const char* plain, WebRequestUser* request) {
        *request = WebRequestUser{};
        return LdapAuthenticateUser(request, name, Encoded(plain).c_str());
    }
    // Looks without creating, so a handle that is not cached gives null. The node still belongs to
    // the settings tree and must not be deleted by a caller that merely reads it.
    CfgNode* CachedUser(const char* handle) {
        return CfgTree::sm_settingsTree->FindChildPath({kLdapUsersNode, handle});
    }
    // Configured group: type, DN, administrator, nested, roles.
    void AddGroup(const char* name, const char* type, const char* dn, bool admin, bool nested,
                  std::vector<const char*> roles) {
        // The true argument creates the nodes missing on the path, so the first call also makes
        // the list of groups itself.
        CfgNode* g = CfgTree::sm_settingsTree->FindChildPath({kLdapGroupsNode, name}, true);
        g->AddNode("type", type);
        g->AddNode("group", dn);
        g->AddNode("administrator", admin ? "true" : "false");
        g->AddNode("nested_groups", nested ? "true" : "false");
        CfgNode* r = g->AddNode("roles", "");
        // Roles are stored under their index, "0", "1" and so on. Their order matters, since the
        // cached user lists roles in the order they are granted.
        for (size_t i = 0; i < roles.size(); ++i) r->AddNode(std::to_string(i).c_str(), roles[i]);
    }

    TempDir m_settingsDir;
};

// The result tells two failures apart: RC_MISSING_VALUE when the search finds no entry for the
// name, RC_AUTH_FAILED when the entry exists but the password is wrong or empty.
TEST_F(LdapLoginTest, DirectoryLoginsGiveTheirResults) {
    struct Case {
        const char* name;
        const char* password;
        ResultCode expected;
    };
    const Case kCases[] = {
        {"alice", "alicepw", RC_SUCCESS},
        {"ALICE", "alicepw", RC_SUCCESS},  // uid matches without regard to case
        {"alice", "wrong", RC_AUTH_FAILED},
        {"alice", "", RC_AUTH_FAILED},
        {"nobody", "whatever", RC_MISSING_VALUE},
        {"x*)(uid=*", "alicepw", RC_MISSING_VALUE},  // filter syntax in a name matches nobody
    };
    for (const Case& c : kCases) {
        WebRequestUser request;
        EXPECT_EQ(Login(c.name, c.password, &request), c.expected) << c.name << "/" << c.password;
        EXPECT_EQ(request.m_bAuthenticated, c.expected == RC_SUCCESS ? 1 : 0) << c.name;
    }
}

// In LDAP a simple bind with a DN and an empty password counts as an unauthenticated bind, which a
// server may answer with success. The login therefore has to refuse such a password itself and not
// leave the decision to the directory.
TEST_F(LdapLoginTest, EmptyPasswordNeverReachesTheDirectory) {
    JournalCapture journal(JL_DEB);
    // The server's log may already mention bob from other tests, so its present length is
    // remembered and just the part written after the login is searched.
    std::string before = s_server->Log();
    WebRequestUser request;
    EXPECT_EQ(Login("bob", "", &request), RC_AUTH_FAILED);
    EXPECT_TRUE(journal.Has("Refusing LDAP login of bob without a password"));
    std::string after = s_server->Log().substr(before.size());
    // The text would appear in a search filter as well as in a bind DN, so its absence rules out
    // both requests.
    EXPECT_EQ(after.find("uid=bob"), std::string::npos) << after;
    EXPECT_EQ(CachedUser("x"), nullptr);
    // Looks the user up by name, which shows that the refused login left no cache entry. Passing
    // null to free is harmless, so the release needs no condition.
    char* handle = LdapFindUserHandle("bob");
    EXPECT_EQ(handle, nullptr);
    free(handle);
}

TEST_F(LdapLoginTest, LoginCachesTheUserAndCommitsIt) {
    // The four groups cover the matching rules for alice. "admins" matches a direct group, "again"
    // matches her own DN, "local" has her DN but the wrong type, and "nested" matches a group she
    // reaches through staff alone. Only the first two may grant roles at this point.
    AddGroup("admins", "ldap", "cn=staff,ou=groups,dc=corp,dc=test", true, false, {"viewer", "editor"});
    AddGroup("again", "ldap", "uid=alice,ou=people,dc=corp,dc=test", false, false, {"editor", "owner"});
    AddGroup("local", "local", "uid=alice,ou=people,dc=corp,dc=test", true, false, {"ignored"});
    AddGroup("nested", "ldap", "cn=all,ou=groups,dc=corp,dc=test", false, false, {"nestedonly"});
    WebRequestUser request;
    ASSERT_EQ(Login("ALICE", "alicepw", &request), RC_SUCCESS);
    EXPECT_STREQ(request.m_szUserType, "ldap");
    EXPECT_TRUE(request.m_bAdmin);
    std::string handle = request.m_szUserNode;
    // An assertion with ASSERT, because the handle is used below to find the entry. The handle is
    // the prefix followed by 32 characters.
    ASSERT_EQ(handle.size(), strlen(kLdapUserHandlePrefix) + 32);
    EXPECT_EQ(handle.rfind(kLdapUserHandlePrefix, 0), 0u);

    CfgNode* user = CachedUser(handle.c_str());
    ASSERT_NE(user, nullptr);
    // The name is cached as it was typed, here in capitals, both in clear and as Base64 of its 5
    // bytes. The DN and the rdn below keep the directory's own lower-case spelling.
    std::string b64 = Take(Base64Encode("ALICE", 5));
    EXPECT_EQ(user->FindChild("b64username")->Value(), b64);
    EXPECT_EQ(user->FindChild("username")->Value(), "ALICE");
    EXPECT_EQ(user->FindChild("dn")->Value(), "uid=alice,ou=people,dc=corp,dc=test");
    EXPECT_EQ(user->FindChild("rdn")->Value(), "alice");
    EXPECT_EQ(user->FindChild("realmHandle")->Value(), "r1");
    EXPECT_EQ(user->FindChild("host")->Value(), "127.0.0.1");
    EXPECT_EQ(user->FindChild("administrator")->Value(), "true");
    CfgNode* groups = user->FindChild("groups");
    ASSERT_EQ(groups->GetChildCount(), 2);
    EXPECT_EQ(groups->FindChild("0")->Value(), "cn=staff,ou=groups,dc=corp,dc=test");
    // The user's own DN is added after the groups the directory reports. That is how the
    // configured group "again", which names a user instead of a group, can match.
    EXPECT_EQ(groups->FindChild("1")->Value(), "uid=alice,ou=people,dc=corp,dc=test");
    // The nested group is recorded in the cache even though it grants nothing yet; whether it
    // counts is decided by the configured group's nested_groups setting.
    EXPECT_NE(user->FindChild("nested_groups")->FindChildByValue("cn=all,ou=groups,dc=corp,dc=test"),
              nullptr);
    // Roles once each, in the order the groups grant them; a group reached
    // only through nesting counts only when it says so.
    CfgNode* roles = user->FindChild("roles");
    // "admins" grants viewer and editor, "again" grants editor and owner. The second editor is
    // dropped, which leaves viewer, editor, owner under 0, 1 and 2.
    ASSERT_EQ(roles->GetChildCount(), 3);
    EXPECT_EQ(roles->FindChild("0")->Value(), "viewer");
    EXPECT_EQ(roles->FindChild("1")->Value(), "editor");
    EXPECT_EQ(roles->FindChild("2")->Value(), "owner");

    // The cache keeps a salted verifier, not the password or its codec text.
    std::string stored = user->FindChild("password")->Value();
    EXPECT_TRUE(IsPasswordVerifier(stored.c_str()));
    // A verifier cannot be compared with the password as text, so the check derives it again from
    // the codec text of the attempt.
    EXPECT_EQ(CheckPasswordChecksum(stored.c_str(), Encoded("alicepw").c_str(), nullptr), PWC_MATCH);
    // The files are read straight after the login with no separate flush, so the login must have
    // committed the entry before it returned.
    std::string onDisk = AllFiles(m_settingsDir.path());
    // These two searches have to succeed for the next two to mean something: in an empty directory
    // the password would be absent as well.
    EXPECT_NE(onDisk.find(handle), std::string::npos);
    EXPECT_NE(onDisk.find(stored), std::string::npos);
    EXPECT_EQ(onDisk.find(Encoded("alicepw")), std::string::npos);
    EXPECT_EQ(onDisk.find("alicepw"), std::string::npos);

    // A later login keeps the handle; nested membership now counts.
    CfgTree::sm_settingsTree->FindChildPath({kLdapGroupsNode, "nested", "nested_groups"})->SetNodeValue("true");
    // The second login must update the entry found for the same name. A new handle would leave a
    // second child below the users node, which the count of 1 excludes.
    ASSERT_EQ(Login("ALICE", "alicepw", &request), RC_SUCCESS);
    EXPECT_EQ(handle, request.m_szUserNode);
    EXPECT_EQ(CfgTree::sm_settingsTree->FindChild(kLdapUsersNode)->GetChildCount(), 1);
    EXPECT_NE(CachedUser(handle.c_str())->FindChild("roles")->FindChildByValue("nestedonly"), nullptr);
}

// Switching the realm's caching off takes effect at the next successful login: the entry stays,
// but its password node is removed, so a verifier stored earlier does not outlive the setting.
TEST_F(LdapLoginTest, RealmWithoutCachedCredentialsDropsTheStoredVerifier) {
    WebRequestUser request;
    ASSERT_EQ(Login("BOB", "bobpw", &request), RC_SUCCESS);
    ASSERT_NE(CachedUser(request.m_szUserNode)->FindChild("password"), nullptr);
    EXPECT_FALSE(request.m_bAdmin);
    CfgTree::sm_settingsTree->FindPath("external_user_sources.ldap.realms.r1.cache_credentials", false)
        ->SetNodeValue("false");
    ASSERT_EQ(Login("BOB", "bobpw", &request), RC_SUCCESS);
    EXPECT_EQ(CachedUser(request.m_szUserNode)->FindChild("password"), nullptr);
    // A user without administrator rights gets an explicit "false" and not a missing node.
    EXPECT_EQ(CachedUser(request.m_szUserNode)->FindChild("administrator")->Value(), "false");
}

// The server's login entry: a name that is no local user is upper-cased
// and logged in against the directory, and the cache entry reaches disk.
TEST_F(LdapLoginTest, ValidateUserLogsInADirectoryUser) {
    // Creates an empty list of local users, so that bob is looked for there and not found.
    CfgTree::sm_settingsTree->FindChildPath({"local_users"}, true);
    // The authenticator is a process-wide setting, so it is cleared first. Without one, even the
    // right password is refused.
    SetExternalAuthenticator(nullptr);
    WebRequestUser request;
    EXPECT_EQ(ValidateUser(&request, "bob", Encoded("bobpw").c_str()), RC_AUTH_FAILED);
    LdapLogin_Install();
    EXPECT_EQ(ValidateUser(&request, "bob", Encoded("wrong").c_str()), RC_AUTH_FAILED);
    EXPECT_EQ(ValidateUser(&request, "bob", Encoded("").c_str()), RC_AUTH_FAILED);
    // The same call as the first one in this test, which failed; the installed authenticator makes
    // the difference.
    ASSERT_EQ(ValidateUser(&request, "bob", Encoded("bobpw").c_str()), RC_SUCCESS);
    EXPECT_STREQ(request.m_szUserType, kUserTypeLdap);
    EXPECT_EQ(request.m_bAuthenticated, 1);
    CfgNode* user = CachedUser(request.m_szUserNode);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->FindChild("username")->Value(), "BOB");
    std::string onDisk = AllFiles(m_settingsDir.path());
    EXPECT_NE(onDisk.find(request.m_szUserNode), std::string::npos);
    EXPECT_NE(onDisk.find("uid=bob,ou=people,dc=corp,dc=test"), std::string::npos);
    // Cleared again so that the directory login does not stay installed for the tests that follow.
    SetExternalAuthenticator(nullptr);
}

// With no base there is nowhere to search, so even the right password ends like an unknown name
// and not in a login.
TEST_F(LdapLoginTest, RealmWithoutUserBaseAuthenticatesNobody) {
    CfgTree::sm_settingsTree->FindPath("external_user_sources.ldap.realms.r1.user_base_names", false)
        ->DeleteChildren();
    WebRequestUser request;
    EXPECT_EQ(Login("alice", "alicepw", &request), RC_MISSING_VALUE);
}

// The directory goes away after a login: the cached verifier stands in.
TEST_F(LdapLoginTest, UnreachableDirectoryFallsBackToTheCachedVerifier) {
    // This test stops its server, so it starts one of its own and leaves the shared directory
    // running for the other tests.
    SlapdServer own;
    ASSERT_TRUE(StartCorpDirectory(&own)) << own.Error();
    // SetUp has already made settings for the shared server. They are released before new ones
    // point at this server's port, and TearDown frees the second set.
    FreeSettings();
    MakeSettingsWithRealm({own.Port()});
    WebRequestUser request;
    ASSERT_EQ(Login("CAROL", "carolpw", &request), RC_SUCCESS);
    std::string handle = request.m_szUserNode;
    own.Stop();

    struct Case {
        const char* name;
        const char* password;
        ResultCode expected;
    };
    // With the server stopped, a wrong password against a cached verifier is still RC_AUTH_FAILED,
    // while a user with nothing to compare gets RC_HOST_UNREACHABLE. Cached names are compared
    // with regard to case, unlike uid in the directory, hence the last row.
    const Case kCases[] = {
        {"CAROL", "carolpw", RC_SUCCESS},
        {"CAROL", "wrong", RC_AUTH_FAILED},
        {"CAROL", "", RC_AUTH_FAILED},
        {"BOB", "bobpw", RC_HOST_UNREACHABLE},  // never cached
        {"carol", "carolpw", RC_HOST_UNREACHABLE},  // cached under another name
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Login(c.name, c.password, &request), c.expected) << c.name << "/" << c.password;
        if (c.expected == RC_SUCCESS) {
            EXPECT_EQ(handle, request.m_szUserNode);
            EXPECT_STREQ(request.m_szUserType, "ldap");
            EXPECT_EQ(request.m_bAuthenticated, 1);
        } else {
            EXPECT_EQ(request.m_bAuthenticated, 0);
        }
    }
    // A password cached as the login text itself (before verifiers) still
    // logs in, and is replaced by a verifier on the spot.
    CfgNode* password = CachedUser(handle.c_str())->FindChild("password");
    password->SetNodeValue(Encoded("carolpw").c_str());
    EXPECT_EQ(Login("CAROL", "wrong", &request), RC_AUTH_FAILED);
    // A failed attempt must not convert the stored value; the replacement happens after the
    // password has proved right.
    EXPECT_EQ(password->Value(), Encoded("carolpw"));
    EXPECT_EQ(Login("CAROL", "carolpw", &request), RC_SUCCESS);
    EXPECT_TRUE(IsPasswordVerifier(password->Value().c_str()));
    EXPECT_NE(AllFiles(m_settingsDir.path()).find(password->Value()), std::string::npos);
    // Without a cached verifier the fallback has nothing to compare.
    CfgNode::DeleteNode(&password);
    // The password is right and the rest of the entry is still cached, yet the result is the
    // connection failure and not RC_AUTH_FAILED.
    EXPECT_EQ(Login("CAROL", "carolpw", &request), RC_HOST_UNREACHABLE);
}

// A verifier takes tens of milliseconds to make or check: never while the
// settings are locked, which would hold up every task that reads them.
std::atomic<int> g_derivations{0};
std::atomic<int> g_derivationsUnderLock{0};
// Runs at each derivation and samples the lock count at that moment, which is the one point where
// holding the settings lock would show.
void CountDerivation() {
    ++g_derivations;
    if (CfgNode::SettingsTreeLocksHeld() > 0) ++g_derivationsUnderLock;
}

// Walks through the three places where a login derives a verifier: after a directory login,
// against the cached verifier, and when an old cached text is replaced. A change that moves one of
// them under the lock fails here.
TEST_F(LdapLoginTest, VerifiersAreMadeAndCheckedOutsideTheSettingsLock) {
    SlapdServer own;
    ASSERT_TRUE(StartCorpDirectory(&own)) << own.Error();
    FreeSettings();
    MakeSettingsWithRealm({own.Port()});
    g_derivations = 0;
    g_derivationsUnderLock = 0;
    // Installed after the server and the settings are ready, so the count covers the logins below
    // and nothing from the set-up.
    SetPasswordDerivationObserverForTest(&CountDerivation);
    WebRequestUser request;
    ASSERT_EQ(Login("CAROL", "carolpw", &request), RC_SUCCESS);  // made for the cache
    const std::string handle = request.m_szUserNode;
    own.Stop();
    EXPECT_EQ(Login("CAROL", "carolpw", &request), RC_SUCCESS);  // checked
    CachedUser(handle.c_str())->FindChild("password")->SetNodeValue(Encoded("carolpw").c_str());
    EXPECT_EQ(Login("CAROL", "carolpw", &request), RC_SUCCESS);  // made for the old clear value
    SetPasswordDerivationObserverForTest(nullptr);
    EXPECT_TRUE(IsPasswordVerifier(CachedUser(handle.c_str())->FindChild("password")->Value().c_str()));
    // One derivation for each of the three logins. The third compares the old value as text, so
    // its single derivation is the new verifier. The exact total also keeps the zero below from
    // passing merely because nothing was observed.
    EXPECT_EQ(g_derivations.load(), 3);
    EXPECT_EQ(g_derivationsUnderLock.load(), 0);
}

// A directory that accepts connections and never answers is as
// unreachable as one that is gone: once the time limit passes, the cached
// verifier stands in.
TEST_F(LdapLoginTest, HungDirectoryFallsBackToTheCachedVerifier) {
    SlapdServer own;
    ASSERT_TRUE(StartCorpDirectory(&own)) << own.Error();
    FreeSettings();
    MakeSettingsWithRealm({own.Port()});
    WebRequestUser request;
    ASSERT_EQ(Login("CAROL", "carolpw", &request), RC_SUCCESS);
    std::string handle = request.m_szUserNode;
    // The short timeout only once the verifier is cached: a loaded machine
    // may take longer than a second for the first, real login.
    CfgTree::sm_settingsTree->FindPath("external_user_sources.ldap.realms.r1.search_timeout", false)
        ->SetNodeValue("1");
    // A paused server keeps its port, so this takes the time-out path and not the refused
    // connection of the stopped server.
    own.Pause();
    EXPECT_EQ(Login("CAROL", "carolpw", &request), RC_SUCCESS);
    EXPECT_EQ(handle, request.m_szUserNode);
    // BOB has no cached verifier, so the time-out itself becomes the result.
    EXPECT_EQ(Login("BOB", "bobpw", &request), RC_HOST_UNREACHABLE);
    // The server runs again before own is destroyed at the end of the test.
    own.Resume();
}

TEST_F(LdapLoginTest, LookupsOfCachedAndLocalUsers) {
    // The entries are built by hand, with no login involved, so that incomplete ones can be tried
    // as well.
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* a = root->FindChildPath({kLdapUsersNode, "ldapuser_a"}, true);
    a->AddNode("username", "ANN");
    a->AddNode("dn", "CN=Lee Ann,OU=Staff,DC=corp");
    a->AddNode("rdn", "Lee Ann");
    // This entry has no rdn node, so its display name is the bare user name without the part in
    // brackets.
    CfgNode* b = root->FindChildPath({kLdapUsersNode, "ldapuser_b"}, true);
    b->AddNode("username", "BEN");
    b->AddNode("dn", "CN=");
    // An entry with no values at all. It exists, so its look-ups succeed with empty texts, while
    // an unknown id gives RC_NO_SUCH_USER.
    root->FindChildPath({kLdapUsersNode, "ldapuser_c"}, true);
    root->FindChildPath({"local_users", "user_admin", "username"}, true)->SetNodeValue("Admin");

    struct Case {
        const char* id;
        const char* display;
        int nameResult;
        const char* name;
        int dnResult;
        const char* dn;
    };
    const Case kCases[] = {
        {"ldapuser_a", "ANN( Lee Ann )", 0, "ANN", 0, "CN=Lee Ann,OU=Staff,DC=corp"},
        {"ldapuser_b", "BEN", 0, "BEN", 0, "CN="},
        {"ldapuser_c", "", 0, "", 0, ""},
        {"user_admin", "Admin", 0, "Admin", RC_NO_SUCH_USER, ""},
        {"nobody", "", RC_NO_SUCH_USER, "", RC_NO_SUCH_USER, ""},
    };
    for (const Case& c : kCases) {
        std::string display;
        EXPECT_EQ(LookupUserDisplayName(display, c.id), c.display) << c.id;
        char* out = nullptr;
        EXPECT_EQ(LdapGetUserName(c.id, &out), c.nameResult) << c.id;
        EXPECT_EQ(Take(out), c.name) << c.id;
        // After Take, out still holds a pointer that has been freed. The look-up therefore has to
        // store a new value even when it fails, as it does for user_admin, whose DN is not to be
        // found among local users.
        EXPECT_EQ(LdapGetUserDn(c.id, &out), c.dnResult) << c.id;
        EXPECT_EQ(Take(out), c.dn) << c.id;
    }
    char* rdn = nullptr;
    EXPECT_EQ(LdapGetUserRdn("ldapuser_a", &rdn), 0);
    EXPECT_EQ(Take(rdn), "Lee Ann");

    CfgNode* local = root->FindChild("local_users");
    CfgNode::DeleteNode(&local);
    char* out = nullptr;
    // With the local list gone, a name that is not a cached user gives RC_INVALID_SETTING instead
    // of RC_NO_SUCH_USER.
    EXPECT_EQ(LdapGetUserName("nobody", &out), RC_INVALID_SETTING);
    CfgNode* users = root->FindChild(kLdapUsersNode);
    CfgNode::DeleteNode(&users);
    // Now both lists are missing. A handle of a cached user still gives RC_NO_SUCH_USER, so the
    // missing local list does not affect it.
    EXPECT_EQ(LdapGetUserDn("ldapuser_a", &out), RC_NO_SUCH_USER);
    EXPECT_EQ(LdapGetUserName("ldapuser_a", &out), RC_NO_SUCH_USER);

    // Creates local_users again, which was deleted above.
    CfgNode* x = root->FindChildPath({"local_users", "x"}, true);
    x->AddNode("y", "val");
    EXPECT_EQ(Take(CfgNodeDupChildValue(x, "y", "def")), "val");
    // The default comes back as a copy too, since Take frees whatever it is given.
    EXPECT_EQ(Take(CfgNodeDupChildValue(x, "missing", "def")), "def");
    EXPECT_EQ(CfgNodeCompareNodeName(x, "x"), 0);
    // The sign follows strcmp: "x" sorts before "y".
    EXPECT_LT(CfgNodeCompareNodeName(x, "y"), 0);
}

}  // namespace
