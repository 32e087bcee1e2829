// The web server inside the task engine: requests over loopback sockets to
// the master thread and its workers, with sessions written into the
// volatile tree the way the login writes them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/mg_root_paths.h"
#include "core/task_engine_harness.h"
#include "settings/mg_authenticate.h"
#include "settings/settings_root_support.h"
#include "web/mg_web_file_access.h"
#include "web/mg_webserver.h"

namespace fs = std::filesystem;

namespace {

// Drives a running engine over real loopback connections and judges it by the reply text, the
// captured journal and the volatile session tree. The fixture builds a temporary web root, the
// settings and two sessions, one live and one expired, before the engine's threads start, and
// takes them away only after the threads have stopped. A test sends a request, reads until the
// server closes, then inspects what was left behind. Time is the test clock, so expiry and
// deadlines are reached by moving it, not by sleeping.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kSession = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kExpired = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Any handle but the two known ones returns 20 and leaves *status untouched.
int KnownDatabases(const char* handle, DatabaseStatus* status) {
    if (strcmp(handle, "db1") != 0 && strcmp(handle, "db2") != 0) return 20;
    status->configState = 0;
    return 0;
}

// The lock is held for the whole scan because the engine's threads may add lines meanwhile. Any
// line since the last Clear counts, and a part of a line is enough.
bool Journalled(const std::string& part) {
    std::lock_guard<std::mutex> lock(JournalCapture::Lock());
    for (const std::string& line : JournalCapture::Lines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class WebEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/mg_web_engine_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        webRoot_ = std::string(pattern) + "/";
        std::ofstream(webRoot_ + "index.html") << "<html>home</html>";
        savedWebRoot_ = RootPathTable[RPT_WEBCLIENT];
        // The table borrows the characters of webRoot_, so that string must not change until
        // TearDown has put the saved pointer back.
        RootPathTable[RPT_WEBCLIENT] = webRoot_.c_str();
        WebFileAccess_Install();
        ASSERT_TRUE(GlobalContext::ClassInit());
        WebServer_RegisterTaskHooks();
        SetDatabaseStatusLookup(&KnownDatabases);
        const int64_t now = TestClock::Now().load();
        // user_pete holds only Sales, whose map has only db1. Ops and its db2 exist but are not
        // granted to the user, which is what the override test needs to tell a refused role from
        // an unknown one.
        root_.Load("local_users = {\n  user_pete = {\n    roles = {\n      0 = \"Sales\"\n"
                   "    } # roles\n  } # user_pete\n} # local_users\n"
                   "roles = {\n  Sales = {\n    databaseMap = {\n      db1 = \"0\"\n"
                   "    } # databaseMap\n  } # Sales\n  Ops = {\n    databaseMap = {\n"
                   "      db2 = \"0\"\n    } # databaseMap\n  } # Ops\n} # roles\n"
                   "user_info = {\n  user_pete = {\n    preferences = {\n"
                   "      current_role = \"Sales\"\n      current_databases = {\n"
                   "        Sales = \"db1\"\n      } # current_databases\n"
                   "    } # preferences\n  } # user_pete\n} # user_info\n");
        AddSession(kSession, now + 600);
        AddSession(kExpired, now - 1);
        // The sessions are in the tree before this starts the threads, so AddSession can write
        // without the tree lock. A test that reads the tree afterwards has to take it.
        ASSERT_TRUE(engine_.Start(2));
    }
    void TearDown() override {
        // Comes first, so that no engine thread still uses the lookup, the global context or the
        // web root that the next lines remove.
        engine_.Stop();
        SetDatabaseStatusLookup(nullptr);
        GlobalContext::ClassFini();
        GlobalContext::SetWebFileListInit(nullptr);
        RootPathTable[RPT_WEBCLIENT] = savedWebRoot_;
        fs::remove_all(webRoot_);
    }
    void AddSession(const char* id, int64_t timeout) {
        // The true argument has the missing nodes on the path created; without it there would be
        // no session node to fill.
        CfgNode* session = root_.Volatile()->FindChildPath({"sessions", id}, true);
        session->AddNode("usernode", "user_pete");
        session->AddNode("AdminFlag", "non-admin");
        session->AddNode("sessionTimeout", timeout);
        session->AddNode("sessionPing", int64_t(0));
        session->AddNode("sessionCSRFToken", kToken);
    }
    // Sends the request and reads the reply to the server's close.
    std::string Exchange(const std::string& text) {
        MgxSocket s = ConnectLoopback(engine_.HttpPort());
        EXPECT_GE(s, 0);
        // An ASSERT cannot be used in a function that returns a value, hence the EXPECT followed
        // by an explicit way out with an empty reply.
        if (s < 0) return "";
        send(s, text.data(), text.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        // Ends on 0, the server's close, or on an error. A server that kept the connection open
        // would block the test here.
        for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
        MgxSocket_close(s);
        return reply;
    }
    // Each line in `headers` must bring its own CRLF, since the blank line that ends the head
    // follows directly. Empty cookies leave out the whole Cookie line.
    static std::string Get(const std::string& target, const std::string& cookies,
                           const std::string& headers = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
               (cookies.empty() ? "" : "Cookie: " + cookies + "\r\n") + headers + "\r\n";
    }
    static std::string Cookies(const char* session) {
        return std::string("usernode=user_pete; sessionid=") + session;
    }

    // Members are destroyed in reverse order, so the journal capture outlives the engine.
    JournalCapture journal_;
    EngineHarness engine_;
    SettingsRoot root_;
    std::string webRoot_;
    const char* savedWebRoot_ = nullptr;
};

}  // namespace

TEST_F(WebEngineTest, SessionAndCsrfChecks) {
    const std::string csrfHeader = std::string("X-CSRF-TOKEN: ") + kToken + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* statusLine;
    };
    // The token of the wrong length is the right one plus a "0", 33 characters, so a comparison
    // that stopped after 32 would let it through. Static files need no token, and even a wrong one
    // does not refuse them.
    const Case kCases[] = {
        // The route answers once the checks have passed (for a user who is
        // no administrator, an empty session list).
        {"token in the header", Get("/listusers", Cookies(kSession), csrfHeader), "HTTP/1.1 200 "},
        {"token in the csrf parameter", Get(std::string("/listusers?csrf=") + kToken, Cookies(kSession)),
         "HTTP/1.1 200 "},
        {"no token on a route", Get("/listusers", Cookies(kSession)), "HTTP/1.1 401 "},
        {"wrong token on a route", Get("/listusers", Cookies(kSession), "X-CSRF-TOKEN: 0123\r\n"),
         "HTTP/1.1 401 "},
        {"token of the wrong length",
         Get(std::string("/listusers?csrf=") + kToken + "0", Cookies(kSession)), "HTTP/1.1 401 "},
        {"no token on a static file", Get("/index.html", Cookies(kSession)), "HTTP/1.1 200 OK"},
        {"wrong token on a static file", Get("/index.html", Cookies(kSession), "X-CSRF-TOKEN: x\r\n"),
         "HTTP/1.1 200 OK"},
        {"another user's cookie", Get("/listusers", std::string("usernode=eve; sessionid=") + kSession, csrfHeader),
         "HTTP/1.1 401 "},
        // The web API's own checks answer: HTTPS is required on this plain connection.
        {"no cookie on a route without a session", Get("/api/status", ""), "HTTP/1.1 400 "},
        {"PUT", "PUT /index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string reply = Exchange(c.request);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
}

// The request carries the correct token, so only the expiry can explain the 401.
TEST_F(WebEngineTest, AnExpiredSessionIsDeletedOnItsNextRequest) {
    const std::string reply =
        Exchange(Get("/listusers", Cookies(kExpired), std::string("X-CSRF-TOKEN: ") + kToken + "\r\n"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
    // The browser forgets the user and its session, and the client's id is not echoed.
    EXPECT_NE(reply.find("Set-Cookie: usernode=\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Set-Cookie: sessionid=; expires="), std::string::npos);
    // The engine is still running and may touch the tree, so the lookups need the lock.
    ScopedTreeLock lock(root_.Volatile());
    EXPECT_EQ(root_.Volatile()->FindChildPath({"sessions", kExpired}), nullptr);
    EXPECT_NE(root_.Volatile()->FindChildPath({"sessions", kSession}), nullptr);
}

// A refused override does not fail the request: the page comes with 200 either way, and only the
// journal tells which role and database were taken.
TEST_F(WebEngineTest, RoleAndDatabaseOverrideOnlyForWhatTheUserMayUse) {
    struct Case {
        const char* query;
        bool accepted;
    };
    const Case kCases[] = {
        {"role=Sales&database=db1", true},
        {"role=Ops&database=db2", false},     // a role the user does not hold
        {"role=Sales&database=db2", false},   // a database outside the role's map
        {"role=_admin&database=db2", false},  // not an administrator
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query);
        // Without this, a line from an earlier case would satisfy the checks of the next one.
        JournalCapture::Clear();
        const std::string reply = Exchange(Get(std::string("/index.html?") + c.query, Cookies(kSession)));
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
        EXPECT_EQ(Journalled("Overriding role and database with"), c.accepted);
        EXPECT_EQ(Journalled("Refused role"), !c.accepted);
    }
}

// A request head has one deadline from the connection's set-up: bytes that
// trickle in do not extend it. A head that arrives in time gives the body
// the whole idle time.
TEST_F(WebEngineTest, TheRequestHeadHasOneDeadlineHoweverSlowlyItComes) {
    // A failed ASSERT in here leaves only the lambda; the test itself goes on.
    auto sendText = [](MgxSocket s, const std::string& text) {
        ASSERT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    };
    MgxSocket slow = ConnectLoopback(engine_.HttpPort());
    MgxSocket post = ConnectLoopback(engine_.HttpPort());
    ASSERT_GE(slow, 0);
    ASSERT_GE(post, 0);
    // Both connections must be waiting before the clock moves, so that both deadlines count from
    // the same second.
    ASSERT_TRUE(WaitFor([] { return TaskTable_Get(TT_WEB_REQUEST).waiting->load() == 2; }));
    ASSERT_EQ(WebHeadTimeout(), kWebHeadSeconds);
    const std::string trickle = "GET /index.html HTTP/1.1\r\n";
    // With a limit of 5 seconds this runs four times: "G", "E", "T" and a space go out, and the
    // clock stops one second short of the deadline.
    for (int64_t second = 1; second < kWebHeadSeconds; ++second) {
        TestClock::Now().fetch_add(1);
        sendText(slow, trickle.substr(size_t(second - 1), 1));
    }
    sendText(post, "POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    // The clock may move only once the server has seen this head; otherwise the post would run
    // into the head deadline too.
    ASSERT_TRUE(WaitFor([] { return Journalled("Request head received, waiting for the body"); }));
    // Now 6 seconds after the set-up: past the limit of 5 for the slow head, while the post is
    // already on the idle time.
    TestClock::Now().fetch_add(2);

    // Closed without a reply: an end of stream, or a reset when the server
    // closed before it had read every trickled byte (a slow machine).
    char byte;
    const ssize_t got = recv(slow, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << strerror(errno);
    EXPECT_TRUE(WaitFor([] {
        return JournalCapture::Has("Web server closed 1 connection(s) that sent no whole request head within 5 seconds");
    }));
    // Exactly the five bytes announced by Content-Length. They hold no credentials, so the answer
    // is a 401, and getting one shows that this connection survived.
    sendText(post, "hello");
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = recv(post, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
    MgxSocket_close(slow);
    MgxSocket_close(post);
}
