// Login, logout and the session table, on request records built by hand
// against a settings root with one local user, the master clock set by the
// test and the audit records caught.
#include "core/mg_syslog.h"

#include "web/mg_web_login.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "settings/mg_password_verifier.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"
#include "web/mg_http_response.h"
#include "web/mg_running_lists.h"

namespace {

// Calls the login handler directly, without sockets or threads, and checks its reply, the session
// tree, the stored preferences, the journal and the audit records. The fixture sets up two local
// users with the same password and a fixed clock; Post builds one request record, runs the handler
// and returns the reply text. Sessions come either from real logins or from AddSession, which
// writes them straight into the tree to reach states such as a full table. Limits, idle time and
// expiry are all measured against the clock set here.
constexpr int64_t kNow = 2000000000;  // past 2^31 once the timeout is added

// Kept outside the fixture because the audit callback is a plain function and has no access to its
// members.
std::vector<std::string>& Audits() {
    static std::vector<std::string> audits;
    return audits;
}

// Stores the id, a space and the formatted text as one string, cut at 511 characters.
void CatchAudit(unsigned, const char* id, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Audits().push_back(std::string(id) + " " + text);
}

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server's settings take their defaults; no web root is read.
        savedWebRoot_ = RootPathTable[RPT_WEBCLIENT];
        RootPathTable[RPT_WEBCLIENT] = "/";
        // Returns true without filling the set, so ClassInit gets its file list step done without
        // touching the disk.
        GlobalContext::SetWebFileListInit([](WebFileSet*, const char*, const char*) { return true; });
        ASSERT_TRUE(GlobalContext::ClassInit());
        GlobalContext::SetMasterClock(kNow);
        saved_ = AuditCallback;
        AuditCallback = &CatchAudit;
        Audits().clear();
        char* encoded = EncodePassword("pete pass");
        // This is the encoded form, which the login form sends as its password field and from
        // which the checksum below is made. The string keeps its own copy, so the C string can be
        // freed.
        password_ = encoded;
        char* checksum = MakePasswordChecksum(encoded, 1);
        free(encoded);
        root_.Load(std::string("local_users = {\n  user_pete = {\n    b64username = \"cGV0ZQ==\"\n"
                               "    username = \"pete\"\n    password_checksum = \"") +
                   checksum + "\"\n  } # user_pete\n  user_ada = {\n    b64username = \"YWRh\"\n"
                   "    username = \"ada\"\n    administrator = \"true\"\n    password_checksum = \"" +
                   checksum + "\"\n  } # user_ada\n} # local_users\n");
        free(checksum);
    }
    void TearDown() override {
        // The callback and the web root are process-wide, so the former values go back for the
        // tests that follow.
        AuditCallback = saved_;
        GlobalContext::ClassFini();
        GlobalContext::SetWebFileListInit(nullptr);
        RootPathTable[RPT_WEBCLIENT] = savedWebRoot_;
    }

    // Runs PostAuth with `body` (null: none) and the given cookies.
    std::string Post(const char* body, const char* sessionId = "", const char* userNode = "",
                     const char* locale = "") {
        WebRequest request{};
        // m_pszBody points into this string, so it must live until PostAuth has returned.
        std::string text = body ? body : "";
        request.m_pszBody = body ? text.data() : nullptr;
        strcpy(request.m_szSessionId, sessionId);
        strcpy(request.m_szUserNode, userNode);
        strcpy(request.m_szLocale, locale);
        strcpy(request.m_szClientIp, "10.0.0.9");
        SocketBuffer buffer{};
        HttpResponse response(&request, &buffer);
        // One handler serves both directions: a body with fields is a login attempt, while a null
        // or empty body is a logout that relies on the cookies alone.
        PostAuth(request, response);
        // Holds for each post, whether it was accepted or refused.
        EXPECT_EQ(request.m_nState, WRS_CLOSE);
        // Copied before the buffers are freed. The login test finds the JSON body at the end of
        // this text, so the header buffer carries the whole reply.
        std::string reply = request.m_sbHeader.m_pData ? request.m_sbHeader.m_pData : "";
        SBFree(&request.m_sbHeader);
        SBFree(&request.m_sbBody);
        SBFree(&buffer);
        return reply;
    }
    // ada, an administrator, has pete's password.
    std::string Login(const char* locale = "", const char* user = "pete") {
        return Post(("user=" + std::string(user) + "&password=" + password_).c_str(), "", "", locale);
    }
    // Null until the first session is written; the test of wrong credentials relies on that.
    CfgNode* Sessions() { return root_.Volatile()->FindChild("sessions"); }
    // Bypasses the handler and its limits. A null timeout, ping or flag leaves that child out
    // altogether, which is not the same as an empty value.
    void AddSession(const char* id, const char* timeout, const char* ping, const char* userNode = "user_pete",
                    const char* adminFlag = nullptr) {
        CfgNode* session = root_.Volatile()->FindChildPath({"sessions", id}, true);
        if (timeout) session->AddNode("sessionTimeout", timeout);
        if (ping) session->AddNode("sessionPing", ping);
        session->AddNode("usernode", userNode);
        session->AddNode("usertype", "local");
        if (adminFlag) session->AddNode("AdminFlag", adminFlag);
    }
    // The ids of the sessions of `userNode`, oldest first.
    std::vector<std::string> SessionsOf(const char* userNode) {
        std::vector<std::string> ids;
        int index = 0;
        for (CfgNode* s = Sessions()->GetFirstChild(index); s; s = Sessions()->GetNextChild(index))
            if (s->FindChild("usernode")->Value() == userNode) ids.push_back(s->Name());
        return ids;
    }
    // "Set-Cookie: sessionid=" is 22 characters long and the id 32. Meant for login replies: after
    // a logout the cookie is empty and the cut would return part of its attributes.
    static std::string SessionIdOf(const std::string& reply) {
        const size_t at = reply.find("Set-Cookie: sessionid=");
        return at == std::string::npos ? "" : reply.substr(at + 22, 32);
    }

    SettingsRoot root_;
    std::string password_;
    AuditCallbackFn saved_ = nullptr;
    const char* savedWebRoot_ = nullptr;
};

}  // namespace

TEST_F(LoginTest, LoginWritesTheSessionTheCookiesAndTheTokenBody) {
    const std::string reply = Login("de-DE");
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    const std::string id = SessionIdOf(reply);
    ASSERT_EQ(id.size(), 32u) << reply;
    CfgNode* session = Sessions()->FindChild(id);
    ASSERT_NE(session, nullptr);
    // Values are compared as text. A fresh session gets the same time for sessionPing as for
    // sessionTimeout, so its ping lies in the future until a request sets it.
    const std::vector<std::pair<const char*, std::string>> kChildren = {
        {"usernode", "user_pete"}, {"usertype", "local"},
        {"AdminFlag", "non-admin"},
        // 64-bit times: the sum passes 2^31.
        {"sessionTimeout", std::to_string(kNow + WebSessionTimeout())},
        {"sessionPing", std::to_string(kNow + WebSessionTimeout())},
        {"sessionIP", "10.0.0.9"}};
    for (const auto& [name, value] : kChildren) {
        SCOPED_TRACE(name);
        ASSERT_NE(session->FindChild(name), nullptr);
        EXPECT_EQ(session->FindChild(name)->Value(), value);
    }
    const std::string token = session->FindChild("sessionCSRFToken")->Value();
    const std::string body = "{\"CSRFToken\": \"" + token + "\"}\r\n";
    // 15 characters up to the opening quote of the value, 32 of token, 2 to close and 2 for the
    // line end make 51.
    EXPECT_EQ(body.size(), 51u);
    EXPECT_EQ(reply.substr(reply.size() - 51), body);
    EXPECT_NE(reply.find("Content-Length: 51\r\n"), std::string::npos);
    for (const char* line : {"Set-Cookie: usernode=user_pete\r\n", "Set-Cookie: username=pete\r\n",
                             "Set-Cookie: usertype=local\r\n", "; Path=/; HttpOnly; SameSite=Strict\r\n"})
        EXPECT_NE(reply.find(line), std::string::npos) << line;
    EXPECT_EQ(reply.find("; Secure"), std::string::npos);
    EXPECT_EQ(root_.Value("user_info.user_pete.preferences.language"), "de-DE");
    // Comparing the whole list also proves that the login left exactly one record.
    EXPECT_EQ(Audits(), std::vector<std::string>{"USR001 - User pete ( user_pete ) logged in"});
}

TEST_F(LoginTest, WrongCredentialsGet401AndNoSession) {
    for (const char* body : {"user=pete&password=wrong", "user=nobody&password=x", "password=x"}) {
        SCOPED_TRACE(body);
        // Comparing the full reply shows that no cookie is set, and that a wrong password, an
        // unknown user and a missing user get the same answer, so the reply does not tell which
        // names exist.
        EXPECT_EQ(Post(body), "HTTP/1.1 401 Authentication Required\r\nConnection: close\r\nServer: Velmora Tallyvane\r\n\r\n");
    }
    // Credentials in the query string are not read.
    EXPECT_EQ(Sessions(), nullptr);
    EXPECT_TRUE(Audits().empty());
}

TEST_F(LoginTest, TheLimitCountsOnlyLiveSessionsAfterThePurge) {
    char id[8];
    for (int i = 0; i < int(kDefaultSessionLimit); ++i) {
        snprintf(id, sizeof id, "s%02d", i);
        const std::string timeout = std::to_string(kNow + 1000);
        // The sessions belong to someone else, so pete's own limit plays no part and only the
        // limit of the whole table can refuse him.
        AddSession(id, timeout.c_str(), timeout.c_str(), "user_other");
    }
    EXPECT_EQ(Login(), "HTTP/1.1 503 Service Not Available\r\nConnection: close\r\nServer: Velmora Tallyvane\r\n\r\n");
    // The refused login has neither added nor ended a session.
    EXPECT_EQ(Sessions()->GetChildCount(), int(kDefaultSessionLimit));
    // One session idle since ping: purged once ping + 600 has passed.
    Sessions()->FindChild("s17")->FindChild("sessionPing")->SetNodeValue(
        std::to_string(kNow - kSessionIdleSeconds).c_str());
    const std::string reply = Login();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(Sessions()->FindChild("s17"), nullptr);
    // One purged and one added: the table is exactly full again.
    EXPECT_EQ(Sessions()->GetChildCount(), int(kDefaultSessionLimit));
}

// One user's logins never fill the table: beyond the per-user limit a login
// ends that user's least recently used session (a request's ping, or the
// login itself while the session has made none), and nobody else's.
TEST_F(LoginTest, ALoginBeyondTheUserLimitEndsTheUsersLeastRecentlyUsedSession) {
    JournalCapture journal(JL_NOR);
    // The oldest ping of all. A choice that ignored the owner would end this session first.
    const std::string other = std::to_string(kNow - 100);
    AddSession("other", std::to_string(kNow + 1000).c_str(), other.c_str(), "user_other");
    for (unsigned i = 0; i < kDefaultUserSessionLimit; ++i) {
        // Logins one second apart give each session a distinct age, from kNow to kNow + 9 with the
        // limit of 10.
        GlobalContext::SetMasterClock(kNow + i);
        ASSERT_EQ(Login().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    const std::vector<std::string> before = SessionsOf("user_pete");
    ASSERT_EQ(before.size(), kDefaultUserSessionLimit);
    // The first made a request since; the second is now the least recently used.
    GlobalContext::SetMasterClock(kNow + 20);
    // The other sessions still have the future ping written by their login, so comparing pings
    // alone would pick this one as the oldest. Such a session has to be ranked by its login time,
    // which is kNow + 1 for the second.
    Sessions()->FindChild(before[0])->FindChild("sessionPing")->SetNodeValue(std::to_string(kNow + 20).c_str());
    GlobalContext::SetMasterClock(kNow + 30);
    // The eleventh login of this user, one beyond the limit.
    const std::string id = SessionIdOf(Login());
    ASSERT_EQ(id.size(), 32u);
    std::vector<std::string> after = SessionsOf("user_pete");
    EXPECT_EQ(after.size(), kDefaultUserSessionLimit);
    EXPECT_EQ(Sessions()->FindChild(before[1]), nullptr);
    EXPECT_NE(Sessions()->FindChild(before[0]), nullptr);
    EXPECT_NE(Sessions()->FindChild(id), nullptr);
    EXPECT_NE(Sessions()->FindChild("other"), nullptr);
    // The journal names the session by its handle, which lets a reader match lines without
    // learning the id.
    EXPECT_EQ(journal.Count("PostAuth => Ended the least recently used session " + SessionHandle(before[1]) +
                            " of user_pete: 10 sessions per user"),
              1);
    // The id, a bearer token, is never journalled.
    for (const std::string& message : journal.Messages()) EXPECT_EQ(message.find(before[1]), std::string::npos);
}

// Ordinary users together cannot lock an administrator out: at the session
// limit an administrator's login ends the least recently used session of an
// ordinary user; other administrators' sessions are never ended.
TEST_F(LoginTest, AnAdministratorAtTheSessionLimitEndsAnOrdinaryUsersSession) {
    JournalCapture journal(JL_NOR);
    const std::string timeout = std::to_string(kNow + 1000);
    char id[8];
    for (int i = 0; i < int(kDefaultSessionLimit); ++i) {
        snprintf(id, sizeof id, "s%02d", i);
        // Two administrators' sessions are the least recently used of all;
        // of the ordinary ones, s07.
        const bool admin = i < 2;
        // Pings lie 500, 400 or 100 seconds back, all within the idle time of 600, so the purge
        // removes none and the table really is full. By age alone s00 or s01 would go first; only
        // their admin flag keeps them.
        const std::string ping = std::to_string(kNow - (admin ? 500 : i == 7 ? 400 : 100));
        char user[16];
        snprintf(user, sizeof user, "user_o%02d", i);
        // Each ordinary session has its own user, so the limit per user is not what ends one here.
        AddSession(id, timeout.c_str(), ping.c_str(), admin ? "user_root" : user, admin ? "admin" : "non-admin");
    }
    const std::string kRefused = "HTTP/1.1 503 Service Not Available\r\nConnection: close\r\nServer: Velmora Tallyvane\r\n\r\n";
    // pete is an ordinary user and may not push anyone out, so s07 must still be there afterwards.
    EXPECT_EQ(Login(), kRefused);
    EXPECT_NE(Sessions()->FindChild("s07"), nullptr);

    const std::string reply = Login("", "ada");
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(Sessions()->GetChildCount(), int(kDefaultSessionLimit));
    EXPECT_EQ(Sessions()->FindChild("s07"), nullptr);
    EXPECT_NE(Sessions()->FindChild("s00"), nullptr);
    EXPECT_NE(Sessions()->FindChild("s01"), nullptr);
    EXPECT_EQ(Sessions()->FindChild(SessionIdOf(reply))->FindChild("AdminFlag")->Value(), "admin");
    EXPECT_EQ(journal.Count("PostAuth => Ended the least recently used session " + SessionHandle("s07") +
                            " of user_o07 for administrator user_ada: session limit 50 reached"),
              1);

    // With administrators alone at the limit, the limit holds.
    int index = 0;
    // Turns every session into an administrator's, which leaves no ordinary one that ada's next
    // login could end.
    for (CfgNode* s = Sessions()->GetFirstChild(index); s; s = Sessions()->GetNextChild(index))
        s->FindChild("AdminFlag")->SetNodeValue("admin");
    EXPECT_EQ(Login("", "ada"), kRefused);
    EXPECT_EQ(Sessions()->GetChildCount(), int(kDefaultSessionLimit));
}

TEST_F(LoginTest, PurgeRules) {
    struct Case {
        const char* id;
        const char* timeout;  // null: no child
        const char* ping;
        bool kept;
    };
    // A timeout equal to the clock has already expired; it must be at least one second ahead, as
    // in the next line.
    const std::string past = std::to_string(kNow);
    const std::string future = std::to_string(kNow + 1);
    // Ping plus idle time gives exactly kNow, which counts as idle. The next value is one second
    // later and is kept, so the two fix the boundary.
    const std::string idle = std::to_string(kNow - kSessionIdleSeconds);
    const std::string recent = std::to_string(kNow - kSessionIdleSeconds + 1);
    // Above 2^31: in a signed 32-bit number it would become -192522496 and look long expired.
    const std::string beyond2038 = "4102444800";
    // A missing or unreadable timeout counts as expired, but a missing ping does not count as
    // idle.
    const Case kCases[] = {
        {"no_timeout", nullptr, nullptr, false},
        {"timeout_now", past.c_str(), future.c_str(), false},
        {"not_a_number", "soon", future.c_str(), false},
        {"idle", future.c_str(), idle.c_str(), false},
        {"recent", future.c_str(), recent.c_str(), true},
        {"no_ping", future.c_str(), nullptr, true},
        {"after_2038", beyond2038.c_str(), beyond2038.c_str(), true},
    };
    for (const Case& c : kCases) AddSession(c.id, c.timeout, c.ping);
    // All sessions are in the tree for this one call, so removing some while walking must not skip
    // or lose their neighbours.
    PurgeExpiredSessions(Sessions());
    for (const Case& c : kCases) EXPECT_EQ(Sessions()->FindChild(c.id) != nullptr, c.kept) << c.id;
}

TEST_F(LoginTest, LogoutClearsCookiesAndAuditsOnlyARemovedSession) {
    const std::string id = SessionIdOf(Login());
    // Drops the record of the login, so that the comparison below sees only what the logout wrote.
    Audits().clear();
    const std::string reply = Post(nullptr, id.c_str(), "user_pete");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Set-Cookie: usernode=\r\nSet-Cookie: username=\r\nSet-Cookie: usertype=\r\n"),
              std::string::npos);
    EXPECT_NE(reply.find("Set-Cookie: sessionid=; expires="), std::string::npos);
    // The reply must not repeat the id anywhere, not even in the cookie that clears it.
    EXPECT_EQ(reply.find(id), std::string::npos);
    EXPECT_EQ(Sessions()->FindChild(id), nullptr);
    EXPECT_EQ(Audits(), std::vector<std::string>{"USR002 - User pete ( user_pete ) logged out"});

    // Anonymous posts, or an id that names no session, leave no audit.
    Audits().clear();
    // Without a session cookie there is nothing to clear, so the reply has no Set-Cookie line.
    EXPECT_EQ(Post(""), "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Velmora Tallyvane\r\n\r\n");
    // The id has the right form but names no session, so nobody was logged out and nothing is
    // audited.
    Post(nullptr, "0123456789abcdef0123456789abcdef", "user_pete");
    EXPECT_TRUE(Audits().empty());
}

TEST_F(LoginTest, OnlyAWellFormedLocaleIsStored) {
    struct Case {
        const char* locale;
        const char* stored;
    };
    // Accepted are parts made of letters, joined by single "-" or "_". "zh_Hant_TW" has ten
    // characters and passes while the nine letters of "abcdefghi" do not, so the length limit
    // applies to a part and not to the whole. The row with the quote and line break would
    // otherwise end the quoted value and add an entry of its own to the settings text.
    const Case kCases[] = {
        {"en", "en"},           {"zh_Hant_TW", "zh_Hant_TW"}, {"de-DE", "de-DE"},
        {"", ""},               {"en\"\nx = \"1", ""},        {"abcdefghi", ""},
        {"en-", ""},            {"-en", ""},                  {"en--US", ""},
        {"e1", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.locale);
        // The last condition is for the empty locale: it equals its stored value, yet is not
        // storable.
        EXPECT_EQ(IsStorableLocale(c.locale), strcmp(c.locale, c.stored) == 0 && *c.locale);
        Login(c.locale);
        // The rows share one user, so order matters: the empty row follows "de-DE" and must read
        // back empty, which shows that a login without a usable locale clears the former value.
        EXPECT_EQ(root_.Value("user_info.user_pete.preferences.language"), c.stored);
    }
    // The stored value is committed only when it changes.
    SettingsRoot::Commits().clear();
    // The last row left the stored value empty, so these two logins change nothing and must not
    // commit.
    Login("");
    Login("");
    EXPECT_TRUE(SettingsRoot::Commits().empty());
    Login("fr");
    EXPECT_EQ(SettingsRoot::Commits().size(), 1u);
}
