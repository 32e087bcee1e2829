/*
 * Checks logins and the choice of the current role and database against a settings tree loaded
 * from text. The fixture replaces the clock, the external login and the database lookup with
 * fakes, whose answers the tests set through globals. A login runs through ValidateUser, which
 * tries the local users first and turns to the external login when no local user has the name. The
 * later tests skip the login, fill a request by hand and let SetCurrentRoleDatabase pick from the
 * stored preferences. The fakes are installed globally, so they must be taken out after each test.
 */
#include "settings/mg_authenticate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cfg_test_support.h"
#include "core/mg_base64.h"
#include "core/mg_password.h"
#include "settings/mg_password_verifier.h"
#include "settings_root_support.h"

namespace {

// Takes over a malloc'ed text and frees it. A null becomes "<null>", so a failed call shows up in
// a comparison instead of crashing the test.
std::string Take(char* text) {
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}
std::string B64(const std::string& text) { return Take(Base64Encode(text.data(), text.size())); }
// What a browser sends for a password.
std::string LoginText(const char* password) { return Take(EncodePassword(password)); }

// A fixed login time lets the test compare last_login with an exact text.
constexpr int64_t kLoginTime = 1700000123;
int64_t LoginClock() { return kLoginTime; }

// The external (LDAP) login: records who asked and answers as told.
std::vector<std::string> g_externalNames;
// The answer FakeExternal gives next; a test sets it before the login.
int g_externalResult = RC_AUTH_FAILED;
// Success marks the request as an authenticated LDAP user, and any other result leaves the request
// untouched. The name is recorded in both cases, so tests can tell whether LDAP was asked at all
// and under which spelling.
int FakeExternal(WebRequestUser* request, const char* name, const char*) {
    g_externalNames.push_back(name);
    if (g_externalResult == RC_SUCCESS) {
        strcpy(request->m_szUserType, kUserTypeLdap);
        request->m_bAuthenticated = 1;
    }
    return g_externalResult;
}

// The database manager: configuration state by handle.
std::map<std::string, int> g_databases;
// An unknown handle returns before the status is written, so the caller's configState keeps its
// earlier value.
int FakeDatabaseStatus(const char* handle, DatabaseStatus* status) {
    auto it = g_databases.find(handle);
    if (it == g_databases.end()) return RC_NOT_FOUND;
    status->configState = it->second;
    return RC_SUCCESS;
}

// Each test starts from freshly loaded settings and fresh fakes, so changes to users, such as a
// replaced checksum, do not reach the next test.
class AuthenticateTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAuthenticateClock(LoginClock);
        SetExternalAuthenticator(FakeExternal);
        SetDatabaseStatusLookup(FakeDatabaseStatus);
        g_externalNames.clear();
        g_externalResult = RC_AUTH_FAILED;
        // One database for each configuration state 0, 1 and 2. The role test expects states 0 and
        // 1 to be usable and state 2 to be refused.
        g_databases = {{"db1", 0}, {"db2", 1}, {"db3", 2}};
        adminVerifier_ = Take(MakePasswordChecksum(LoginText("admin pw").c_str(), 1000));
        peteVerifier_ = Take(MakePasswordChecksum(LoginText("pete pw").c_str(), 1000));
        // The old form is the codec applied twice: once for the text a browser sends, once more
        // for storage. The verifiers above are also made from the login text, not from the plain
        // password.
        oldForm_ = Take(EncodePassword(LoginText("olga pw").c_str()));
        // The users differ in what they lack: Olga has the old password form, Pete has a role but
        // no administrator entry, and Eve's stored checksum is empty. No user holds the role Ops,
        // which still exists.
        root_.Load("local_users = {\n"
                   "  user_admin = {\n"
                   "    b64username = \"" + B64("Admin") + "\"\n"
                   "    password_checksum = \"" + adminVerifier_ + "\"\n"
                   "    administrator = \"true\"\n"
                   "  } # user_admin\n"
                   "  user_olga = {\n"
                   "    b64username = \"" + B64("Olga") + "\"\n"
                   "    password_checksum = \"" + oldForm_ + "\"\n"
                   "    administrator = \"false\"\n"
                   "  } # user_olga\n"
                   "  user_pete = {\n"
                   "    b64username = \"" + B64("Pete") + "\"\n"
                   "    password_checksum = \"" + peteVerifier_ + "\"\n"
                   "    roles = {\n"
                   "      0 = \"Sales\"\n"
                   "    } # roles\n"
                   "  } # user_pete\n"
                   "  user_eve = {\n"
                   "    b64username = \"" + B64("Eve") + "\"\n"
                   "    password_checksum = \"\"\n"
                   "  } # user_eve\n"
                   "} # local_users\n"
                   "roles = {\n"
                   "  Sales = {\n"
                   "    databaseMap = {\n"
                   "      db1 = \"0\"\n"
                   "      db3 = \"1\"\n"
                   "    } # databaseMap\n"
                   "  } # Sales\n"
                   "  Ops = {\n"
                   "    databaseMap = {\n"
                   "      db2 = \"0\"\n"
                   "    } # databaseMap\n"
                   "  } # Ops\n"
                   "} # roles\n");
    }
    // Null takes the fakes out again, so no later test calls into them.
    void TearDown() override {
        SetAuthenticateClock(nullptr);
        SetExternalAuthenticator(nullptr);
        SetDatabaseStatusLookup(nullptr);
    }

    SettingsRoot root_;
    std::string adminVerifier_, peteVerifier_, oldForm_;
};

TEST_F(AuthenticateTest, LocalAndExternalLogins) {
    struct Case {
        const char* what;
        const char* name;
        std::string password;
        // The local result is finer than the overall one. Locally, 5 is a wrong password and 22 an
        // unknown name; ValidateUser turns a 5 into 4 and lets a 22 go on to LDAP.
        int local;     // ValidateLocalUser
        int overall;   // ValidateUser
        const char* external;  // the name LDAP was asked for, or null
        int externalResult;
    };
    // externalResult is chosen against the expected outcome. Rows with a wrong local password set
    // it to 0, so a login that asked LDAP by mistake would succeed and fail the case; rows with a
    // good local password set it to 4, so success cannot come from LDAP.
    const Case kCases[] = {
        {"verifier form", "Admin", LoginText("admin pw"), 0, 0, nullptr, 4},
        {"old codec form", "Olga", LoginText("olga pw"), 0, 0, nullptr, 4},
        {"wrong password: LDAP is not asked", "Admin", LoginText("admin pW"), 5, 4, nullptr, 0},
        {"the plain password is not the login text", "Pete", "pete pw", 5, 4, nullptr, 0},
        {"names are exact: admin is no local user", "admin", LoginText("admin pw"), 22, 4, "ADMIN",
         4},
        {"an LDAP user", "carl.o", LoginText("x"), 22, 0, "CARL.O", 0},
        {"an empty stored value opens to no empty password", "Eve", LoginText(""), 5, 4, nullptr,
         0},
        {"nor to an empty login text", "Eve", "", 5, 4, nullptr, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        g_externalNames.clear();
        g_externalResult = c.externalResult;
        // Each call gets its own request, so the direct local check leaves nothing behind for the
        // full login.
        WebRequestUser local;
        EXPECT_EQ(ValidateLocalUser(&local, c.name, c.password.c_str()), c.local);
        WebRequestUser request;
        EXPECT_EQ(ValidateUser(&request, c.name, c.password.c_str()), c.overall);
        if (c.external) {
            // The names were cleared before both calls, so a count of 1 also shows that
            // ValidateLocalUser on its own does not ask LDAP. The assertion stops the test before
            // the index below could run past an empty list.
            ASSERT_EQ(g_externalNames.size(), 1u);
            EXPECT_EQ(g_externalNames[0], c.external);
        } else {
            EXPECT_TRUE(g_externalNames.empty());
        }
        EXPECT_EQ(request.m_bAuthenticated, c.overall == 0 ? 1 : 0);
    }
}

TEST_F(AuthenticateTest, ASuccessfulLocalLoginFillsTheRequest) {
    WebRequestUser admin;
    ASSERT_EQ(ValidateUser(&admin, "Admin", LoginText("admin pw").c_str()), 0);
    EXPECT_STREQ(admin.m_szUserNode, "user_admin");
    EXPECT_STREQ(admin.m_szUserType, "local");
    EXPECT_EQ(admin.m_bAuthenticated, 1);
    EXPECT_TRUE(admin.m_bAdmin);
    // The login time goes into the tree in memory, while the check of Commits below shows that it
    // does not cause a commit.
    EXPECT_EQ(root_.Value("local_users.user_admin.last_login"), std::to_string(kLoginTime));
    // A verifier stays as it is, and nothing is committed.
    EXPECT_EQ(root_.Value("local_users.user_admin.password_checksum"), adminVerifier_);
    EXPECT_TRUE(SettingsRoot::Commits().empty());

    WebRequestUser olga;
    // The flag is set beforehand so that the test sees it being cleared and not just left at its
    // default.
    olga.m_bAdmin = true;
    ASSERT_EQ(ValidateUser(&olga, "Olga", LoginText("olga pw").c_str()), 0);
    EXPECT_FALSE(olga.m_bAdmin);  // "false" is copied

    // Rights come from the credentials alone: what the request held before
    // (an administrator's session, a role) is gone, also for a user
    // without `administrator`, and after a refusal.
    WebRequestUser pete;
    pete.m_bAdmin = true;
    strcpy(pete.m_szRole, "_admin");
    ASSERT_EQ(ValidateUser(&pete, "Pete", LoginText("pete pw").c_str()), 0);
    EXPECT_FALSE(pete.m_bAdmin);
    EXPECT_STREQ(pete.m_szRole, "");
    WebRequestUser refused;
    refused.m_bAuthenticated = 1;
    refused.m_bAdmin = true;
    // A refusal must clear the rights as well; otherwise a failed login on a request that was
    // signed in would keep the old session's rights.
    EXPECT_NE(ValidateUser(&refused, "Pete", LoginText("wrong").c_str()), 0);
    EXPECT_FALSE(refused.m_bAuthenticated);
    EXPECT_FALSE(refused.m_bAdmin);
}

TEST_F(AuthenticateTest, AnOldFormPasswordIsReplacedByAVerifierOnItsFirstLogin) {
    const std::string login = LoginText("olga pw");
    WebRequestUser request;
    ASSERT_EQ(ValidateUser(&request, "Olga", login.c_str()), 0);
    std::string stored = root_.Value("local_users.user_olga.password_checksum");
    // The stored value changed during the login itself, because that is when the login text is at
    // hand to make a verifier from.
    EXPECT_TRUE(IsPasswordVerifier(stored.c_str())) << stored;
    EXPECT_EQ(CheckPasswordChecksum(stored.c_str(), login.c_str(), nullptr), PWC_MATCH);

    // Committed: the settings file holds the verifier and no codec text.
    ASSERT_EQ(SettingsRoot::Commits().size(), 1u);
    // The file is searched as well as the tree, since the old form would otherwise stay readable
    // on disk after the change.
    std::string file = root_.File("local_users");
    EXPECT_NE(file.find(stored), std::string::npos) << file;
    EXPECT_EQ(file.find(oldForm_), std::string::npos);

    // Later logins use the verifier; the wrong password still fails.
    WebRequestUser again;
    EXPECT_EQ(ValidateUser(&again, "Olga", login.c_str()), 0);
    // The trailing blank makes this another password, so the new verifier is shown to compare the
    // whole text.
    EXPECT_EQ(ValidateUser(&again, "Olga", LoginText("olga pw ").c_str()), 4);
    // The count is still 1: a stored verifier is not rewritten by later logins.
    EXPECT_EQ(SettingsRoot::Commits().size(), 1u);
}

TEST_F(AuthenticateTest, BrokenUserEntriesRefuseWithoutAskingLdap) {
    // The capture starts at the debug level, because the message about the bad password is written
    // at JL_DEB.
    JournalCapture journal(JL_DEB);
    WebRequestUser request;
    EXPECT_EQ(ValidateUser(&request, "Admin", LoginText("nope").c_str()), 4);
    EXPECT_TRUE(journal.Has("Invalid local password checksum for user user_admin"));
    // at(0) throws when no message matches, which fails the test instead of reading past the end.
    EXPECT_EQ(journal.Matching("Bad user password: Admin").at(0).level, JL_DEB);

    // An entry without b64username before the match spoils every login.
    CfgNode* users = root_.Settings()->FindChild("local_users");
    CfgNode* broken = CfgNode::CreateNode("user_broken", "", nullptr, nullptr);
    broken->AddNode("password_checksum", "x");
    // Users are searched in insertion order. Taking user_admin out and attaching it again after
    // the broken entry makes the search meet the broken one first.
    CfgNode* admin = users->FindChild("user_admin")->DetachNode();
    users->AttachNode(broken);
    users->AttachNode(admin);
    // The result is 27 although Admin's own entry is intact, because the search gives up at the
    // first unreadable user.
    EXPECT_EQ(ValidateLocalUser(&request, "Admin", LoginText("admin pw").c_str()), 27);
    EXPECT_EQ(ValidateUser(&request, "Admin", LoginText("admin pw").c_str()), 4);
    EXPECT_TRUE(journal.Has("Missing username in user_broken node"));
    // A matching entry without a checksum; a malformed verifier.
    broken->AddNode("b64username", B64("Broken").c_str());
    // A value that starts like a verifier but cannot be parsed counts as a broken entry, 27, and
    // not as a wrong password, 5.
    broken->FindChild("password_checksum")->SetNodeValue(
        (std::string(kPasswordVerifierPrefix) + "x$y$z").c_str());
    EXPECT_EQ(ValidateLocalUser(&request, "Broken", "x"), 27);
    CfgNode* checksum = broken->FindChild("password_checksum");
    CfgNode::DeleteNode(&checksum);
    EXPECT_EQ(ValidateLocalUser(&request, "Broken", "x"), 27);
    EXPECT_TRUE(journal.Has("Missing password checksum in user_broken node"));
    EXPECT_TRUE(g_externalNames.empty());

    // A missing argument gives 28, which keeps it apart from broken settings, 27.
    EXPECT_EQ(ValidateLocalUser(&request, nullptr, "x"), 28);
    EXPECT_EQ(ValidateLocalUser(&request, "Admin", nullptr), 28);
    EXPECT_EQ(ValidateExternalUser(&request, "X", nullptr), 28);
    users = root_.Settings()->FindChild("local_users");
    CfgNode::DeleteNode(&users);
    EXPECT_EQ(ValidateLocalUser(&request, "Admin", "x"), 27);
    EXPECT_TRUE(journal.Has("Missing local_users node"));

    char upper[16];
    // Just the ASCII letters are raised; the byte 0xE9 passes through unchanged, so the result
    // does not depend on a character set. The buffer needs room for the text and its terminating
    // zero.
    CopyUpperCase("ab-Z\xe9z", upper);
    EXPECT_STREQ(upper, "AB-Z\xe9Z");
}

TEST_F(AuthenticateTest, WithoutAnLdapLoginExternalUsersAreRefused) {
    SetExternalAuthenticator(nullptr);
    WebRequestUser request;
    // With no external login installed, an unknown local name ends in the ordinary refusal, 4, and
    // not in an error of its own.
    EXPECT_EQ(ValidateUser(&request, "carl", LoginText("x").c_str()), 4);
    EXPECT_EQ(request.m_bAuthenticated, 0);
}

TEST_F(AuthenticateTest, CurrentRoleAndDatabaseComeOnlyFromWhatTheUserMayUse) {
    struct Case {
        const char* what;
        const char* user;
        bool admin;
        const char* role;      // stored current_role (null: none)
        const char* database;  // stored current_databases.<role> (null: none)
        // The result reports errors, not refusals: a role or database the user may not have is
        // emptied with result 0.
        int result;
        const char* newRole;
        const char* newDatabase;
    };
    // The db2 and db9 rows for Sales differ just in what the database manager knows. Both
    // databases are outside the role's map, yet db9 gives 20, so the manager's error shows even
    // where the map would refuse. db3 is in the map and is still emptied because of its state.
    const Case kCases[] = {
        {"administrator role for an administrator", "user_admin", true, "_admin", "db2", 0,
         "_admin", "db2"},
        {"an administrator may use any database", "user_admin", true, "_admin", "db1", 0,
         "_admin", "db1"},
        {"no administrator role for a user", "user_pete", false, "_admin", "db1", 0, "", ""},
        {"a held role and a database of its map", "user_pete", false, "Sales", "db1", 0, "Sales",
         "db1"},
        {"a database outside the role's map", "user_pete", false, "Sales", "db2", 0, "Sales", ""},
        {"a database the manager does not know", "user_pete", false, "Sales", "db9", 20, "Sales",
         ""},
        {"a database in configuration state 2", "user_pete", false, "Sales", "db3", 0, "Sales",
         ""},
        {"an existing role the user does not hold", "user_pete", false, "Ops", "db2", 0, "", ""},
        {"a role that no longer exists", "user_pete", false, "Gone", "db1", 0, "", ""},
        {"no stored role", "user_pete", false, nullptr, nullptr, 0, "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Preferences from the case before must go, or a row without a stored role would find an
        // old one. The loaded settings hold no user_info, so the first case has nothing to delete.
        CfgNode* info = root_.Settings()->FindChild("user_info");
        CfgNode::DeleteNode(&info);
        CfgNode* preferences =
            root_.Settings()->FindChildPath({"user_info", c.user, "preferences"}, true);
        if (c.role) {
            preferences->AddNode("current_role", c.role);
            // The database is stored under the name of its role, so each role remembers its own
            // choice.
            if (c.database)
                preferences->FindChildPath({"current_databases", c.role}, true)
                    ->SetNodeValue(c.database);
        }
        WebRequestUser request;
        // No login runs here; the user node and the administrator flag are the inputs the function
        // works from.
        strcpy(request.m_szUserNode, c.user);
        request.m_bAdmin = c.admin;
        EXPECT_EQ(SetCurrentRoleDatabase(&request), c.result);
        EXPECT_STREQ(request.m_szRole, c.newRole);
        EXPECT_STREQ(request.m_szDatabase, c.newDatabase);
    }
}

TEST_F(AuthenticateTest, CurrentRoleNeedsTheUsersSettings) {
    JournalCapture journal;
    WebRequestUser request;
    strcpy(request.m_szUserNode, "user_pete");
    // The fixture's settings have no user_info at all. The next step supplies one without the
    // user, which must give the same result but another message.
    EXPECT_EQ(SetCurrentRoleDatabase(&request), 27);
    EXPECT_TRUE(journal.Has("Missing user_info node"));
    root_.Load("user_info = {\n  other = {\n  } # other\n} # user_info\n");
    EXPECT_EQ(SetCurrentRoleDatabase(&request), 27);
    EXPECT_TRUE(journal.Has("Missing user_info:user_pete node"));
    // A user handle is a name, never a path.
    strcpy(request.m_szUserNode, "other.preferences");
    EXPECT_EQ(SetCurrentRoleDatabase(&request), 27);
    // An administrator's stored "_admin" is taken.
    strcpy(request.m_szUserNode, "user_admin");
    request.m_bAdmin = true;
    root_.Settings()->FindChildPath({"user_info", "user_admin", "preferences"}, true)
        ->AddNode("current_role", "_admin");
    EXPECT_EQ(SetCurrentRoleDatabase(&request), 0);
    EXPECT_STREQ(request.m_szRole, "_admin");
}

TEST_F(AuthenticateTest, DatabaseStatusWithoutTheDatabaseManager) {
    SetDatabaseStatusLookup(nullptr);
    DatabaseStatus status;
    // The preset 7 shows that configState is really reset to 0 when there is no lookup to ask.
    status.configState = 7;
    EXPECT_EQ(GetDatabaseStatus("db1", &status), 20);
    EXPECT_EQ(status.configState, 0);
    // Missing arguments are reported as 28 even while no lookup is installed, so they are checked
    // before it.
    EXPECT_EQ(GetDatabaseStatus(nullptr, &status), 28);
    EXPECT_EQ(GetDatabaseStatus("db1", nullptr), 28);
}

}  // namespace
