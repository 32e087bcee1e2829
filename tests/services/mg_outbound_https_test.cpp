// The update check and the heartbeat upload against real peers: the
// portal stand-in as update server and heartbeat receiver (HTTPS with a
// test CA), Debian's tinyproxy with basic authentication, and the
// stand-in's own capturing proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/mg_base64.h"
#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_password.h"
#include "ingest/mg_outbound_transfer.h"
#include "services/mg_heartbeat.h"
#include "services/mg_update.h"
#include "settings/settings_root_support.h"
#include "support/cloud_portal_server.h"
#include "support/journal_capture.h"
#include "support/shell.h"
#include "support/tinyproxy_server.h"

namespace {

// Runs the update check and the heartbeat upload over real sockets and judges them from both ends:
// by what they leave in the settings and by what the peers recorded. The peers are started once
// and shared by the tests, while settings, journal capture and known secrets are new for each
// test. SetUp points the update location at the portal, prepares its reply, empties its request
// list and sets the clock. A test then changes what it needs, usually the proxy or the location,
// and starts the transfer. TearDown finally searches the captured journal for the proxy secrets.
constexpr int64_t kClock = 1700000000;
// tinyproxy takes only letters, digits, "-", "." and "_" in BasicAuth.
const char* kTinyUser = "proxy-user";
const char* kTinyPassword = "p.a_ss-Word1";

// Started once for the suite: each start makes a CA and waits for Python.
CloudPortalServer* g_portal = nullptr;
// Its CA is never written to the ca_file setting, so its certificate cannot be verified by the
// transfer.
CloudPortalServer* g_stranger = nullptr;  // signed by a CA of its own
TinyproxyServer* g_tinyproxy = nullptr;

class OutboundEnvironment : public ::testing::Environment {
public:
    // The portal has to be running first, because tinyproxy is started with the portal's port.
    void SetUp() override {
        g_portal = new CloudPortalServer;
        ASSERT_TRUE(g_portal->Start()) << g_portal->Error();
        g_stranger = new CloudPortalServer;
        ASSERT_TRUE(g_stranger->Start()) << g_stranger->Error();
        g_tinyproxy = new TinyproxyServer;
        ASSERT_TRUE(g_tinyproxy->Start(kTinyUser, kTinyPassword, g_portal->Port()))
            << g_tinyproxy->Error();
    }
    // Goes in reverse order of starting. If a start failed and SetUp returned early, the later
    // pointers are still null, and deleting null does nothing.
    void TearDown() override {
        delete g_tinyproxy;
        delete g_stranger;
        delete g_portal;
    }
};
// Registration happens during static initialisation, before the tests are run. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new OutboundEnvironment);

// Raises the leading number and keeps the rest: "8.3.1" becomes 8 + 1 followed by ".3.1", thus
// "9.3.1". The version must start with a digit and contain a dot, otherwise stoi or substr throws.
std::string Newer() {
    std::string build = GetVersionString();
    return std::to_string(std::stoi(build) + 1) + build.substr(build.find('.'));
}

class OutboundHttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The empty new_version and the last_check of "0" are the values that failing checks must
        // leave as they are.
        root.Load(
            "preferences = {\n"
            "  update_location = \"\"\n"
            "  new_version = \"\"\n"
            "  new_location = \"\"\n"
            "  update = {\n"
            "    last_check = \"0\"\n"
            "    heartbeat_location = \"\"\n"
            "  } # update\n"
            "} # preferences\n");
        ASSERT_TRUE(root.Settings()->SetChildValue("preferences.outbound_https.ca_file",
                                                   g_portal->CaFile().c_str()));
        SetUpdateLocation(*g_portal, "/update");
        ASSERT_TRUE(g_portal->SetUpdateReply("version=" + Newer() +
                                             "\nurl=https://downloads.example/velmora.tgz\n"));
        // The portal outlives the test, so requests of earlier tests would otherwise satisfy or
        // break the Requested checks.
        g_portal->ClearRequests();
        GlobalContext::SetMasterClock(kClock);
    }
    // An empty secret would be found at position 0 of every message, so tests must give UseProxy a
    // password that is not empty.
    void TearDown() override {
        GlobalContext::SetMasterClock(0);
        // No journal line, at any level, carries a proxy password in any
        // form the transfer made of it.
        for (const std::string& secret : secrets_)
            for (const std::string& m : journal.Messages())
                EXPECT_EQ(m.find(secret), std::string::npos) << secret << " in: " << m;
    }

    void SetUpdateLocation(const CloudPortalServer& server, const std::string& path) {
        ASSERT_TRUE(root.Settings()->SetChildValue(
            "preferences.update_location",
            ("https://127.0.0.1:" + std::to_string(server.Port()) + path).c_str()));
    }
    // May be called repeatedly in a test: the settings are overwritten, but the secrets add up, so
    // earlier passwords are still searched for at the end. The password is stored encoded, the
    // form in which the settings hold it. A failed assertion leaves only this helper, not the
    // calling test.
    void UseProxy(uint16_t port, const std::string& user, const std::string& password) {
        CfgNode* http = root.Settings()->FindPath("preferences.explicit_proxy.http", true);
        ASSERT_TRUE(http->SetChildValue("enabled", "true"));
        ASSERT_TRUE(http->SetChildValue("ip", "127.0.0.1"));
        ASSERT_TRUE(http->SetChildValue("port", std::to_string(port).c_str()));
        ASSERT_TRUE(http->SetChildValue("username", user.c_str()));
        char* encoded = EncodePassword(password.c_str());
        ASSERT_NE(encoded, nullptr);
        ASSERT_TRUE(http->SetChildValue("password", encoded));
        free(encoded);
        secrets_.push_back(password);
        // Basic authentication sends user and password joined by a colon in Base64, so this form
        // would give the password away as much as the plain text.
        secrets_.push_back(Base64(user + ":" + password));
    }
    static std::string Base64(const std::string& text) {
        char* encoded = Base64Encode(text.data(), text.size());
        std::string out = encoded ? encoded : "";
        free(encoded);
        return out;
    }
    // The Proxy-Authorization value of the last CONNECT the capturing
    // proxy saw ("" when none).
    static std::string LastProxyAuthorization() {
        // There is no break, so a later CONNECT replaces an earlier one, and a later one without
        // credentials resets the value to empty.
        std::string value;
        for (const std::string& line : g_portal->Requests())
            if (line.rfind("CONNECT ", 0) == 0) {
                size_t blank = line.find(' ', 8);
                value = blank == std::string::npos ? "" : line.substr(blank + 1);
            }
        return value;
    }
    // Compares whole lines, so "/update" does not match "/update-redirect-http". Uploads are
    // recorded with their method in front, as in "PUT /heartbeat".
    static bool Requested(const CloudPortalServer& server, const std::string& path) {
        for (const std::string& line : server.Requests())
            if (line == path) return true;
        return false;
    }

    SettingsRoot root;
    JournalCapture journal{3};  // every level
    std::vector<std::string> secrets_;
};

TEST_F(OutboundHttpsTest, TheUpdateCheckGoesThroughAnAuthenticatingProxy) {
    UseProxy(g_tinyproxy->Port(), kTinyUser, kTinyPassword);
    ASSERT_EQ(UpdateVersionCheck::retrieveServerInfo(), 0) << g_tinyproxy->Log();
    EXPECT_EQ(root.Value("preferences.new_version"), Newer());
    EXPECT_EQ(root.Value("preferences.new_location"), "https://downloads.example/velmora.tgz");
    EXPECT_EQ(root.Value("preferences.update.last_check"), std::to_string(kClock));
    EXPECT_TRUE(Requested(*g_portal, "/update"));

    // The proxy checks the credentials: a wrong password gets nowhere.
    UseProxy(g_tinyproxy->Port(), kTinyUser, "wrong-password");
    // The successful check above has already stored the newer version. The marker makes a second
    // write visible, which would otherwise put the same text there.
    ASSERT_TRUE(root.Settings()->SetChildValue("preferences.new_version", "kept"));
    EXPECT_EQ(UpdateVersionCheck::retrieveServerInfo(), 1);
    EXPECT_EQ(root.Value("preferences.new_version"), "kept");
}

// Passing true makes BuildHeartbeat send the node after saving it, here through the authenticating
// proxy.
TEST_F(OutboundHttpsTest, TheHeartbeatBodyIsTheSavedFileByteForByte) {
    UseProxy(g_tinyproxy->Port(), kTinyUser, kTinyPassword);
    ASSERT_TRUE(root.Settings()->SetChildValue(
        "preferences.update.heartbeat_location",
        ("https://127.0.0.1:" + std::to_string(g_portal->Port()) + "/heartbeat").c_str()));
    BuildHeartbeat(true);
    const std::string saved = root.File("heartbeat");
    // Without this, a missing file and an upload that never arrived would both be empty and
    // compare as equal.
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(g_portal->HeartbeatBody(), saved);
    EXPECT_TRUE(Requested(*g_portal, "PUT /heartbeat"));
}

// The credentials reach the proxy as libcurl's own command-line tool sends
// them, also with blanks, ":" and "%" in them.
TEST_F(OutboundHttpsTest, ProxyCredentialsTravelAsCurlSendsThem) {
    struct Case {
        const char* user;
        const char* password;
    };
    // The longest user name the settings hold, every byte escaped.
    const std::string longUser(kProxyUserNameSize - 1, '%');
    // The cases hold bare pointers, so longUser must stay alive as long as the table. Its length
    // leaves one byte of the settings buffer for the terminator, and each "%" grows to the three
    // characters "%25" when escaped. A colon may stand in a password but not in a user name, since
    // Basic credentials are split at the first one.
    const Case kCases[] = {{"a b", "p w"}, {"proxy user", "p:a%s s+1"}, {longUser.c_str(), "pw"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.user).substr(0, 20) + " / " + c.password);
        UseProxy(g_portal->ProxyPort(), c.user, c.password);
        ASSERT_EQ(UpdateVersionCheck::retrieveServerInfo(), 0);
        // Has to be read before curl runs: both requests go through the same proxy, and only the
        // last CONNECT is returned.
        const std::string ours = LastProxyAuthorization();
        const std::string proxy = "http://127.0.0.1:" + std::to_string(g_portal->ProxyPort());
        const std::string url = "https://127.0.0.1:" + std::to_string(g_portal->Port()) + "/update";
        // The single quotes keep the shell from splitting at blanks, so no case may contain a
        // single quote itself.
        Shell("curl -s -o /dev/null --cacert '" + g_portal->CaFile() + "' -x " + proxy +
              " --proxy-user '" + c.user + ":" + c.password + "' " + url);
        const std::string theirs = LastProxyAuthorization();
        // Comparing with a computed value as well rules out that both sides are empty and
        // therefore equal.
        EXPECT_EQ(ours, "Basic " + Base64(std::string(c.user) + ":" + c.password));
        EXPECT_EQ(ours, theirs);
    }
}

// A peer that accepts the connection and then says nothing holds the
// worker only for the connect time-out (which covers the TLS handshake).
TEST_F(OutboundHttpsTest, ASilentServerEndsTheCheckAfterTheTimeOut) {
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one, which getsockname then
    // reads back for the URL.
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes TCP connections into the queue without an accept, so the client gets
    // connected and then waits in the TLS handshake.
    ASSERT_EQ(listen(silent, 4), 0);  // connections are queued, never answered
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_TRUE(root.Settings()->SetChildValue(
        "preferences.update_location",
        ("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/update").c_str()));
    // These limits are not tied to the fixture and would affect later tests. No fatal assertion
    // stands before the second call, so it is reached even if the check returns the wrong result.
    OutboundTransfer_SetLimitsForTest(1, 1, 2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UpdateVersionCheck::retrieveServerInfo(), 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    OutboundTransfer_SetLimitsForTest(0, 0, 0);
    close(silent);
    // The bound is deliberately far above the shortened limits, so that a slow machine does not
    // fail the test while a hanging transfer does.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_EQ(root.Value("preferences.update.last_check"), "0");
}

TEST_F(OutboundHttpsTest, AServerOutsideTheTrustedCaIsRefused) {
    // The offered version is a newer one, so an accepted reply would show up in new_version.
    ASSERT_TRUE(g_stranger->SetUpdateReply("version=" + Newer() + "\nurl=https://x/velmora\n"));
    // SetUp clears only the portal's list, not that of this server.
    g_stranger->ClearRequests();
    SetUpdateLocation(*g_stranger, "/update");
    EXPECT_EQ(UpdateVersionCheck::retrieveServerInfo(), 1);
    EXPECT_EQ(root.Value("preferences.new_version"), "");
    EXPECT_EQ(root.Value("preferences.update.last_check"), "0");
    EXPECT_FALSE(Requested(*g_stranger, "/update")) << "no request after a failed handshake";
}

TEST_F(OutboundHttpsTest, ARedirectToPlainHttpIsNotFollowed) {
    SetUpdateLocation(*g_portal, "/update-redirect-http");
    EXPECT_EQ(UpdateVersionCheck::retrieveServerInfo(), 1);
    // Shows that the first request did arrive over HTTPS, so the failure comes from the redirect
    // and not from the connection.
    EXPECT_TRUE(Requested(*g_portal, "/update-redirect-http"));
    EXPECT_FALSE(Requested(*g_portal, "/update")) << "the plain HTTP target was asked";
    EXPECT_EQ(root.Value("preferences.update.last_check"), "0");
}

}  // namespace
