// HTTPS, login and sessions, the start-up script and the small queries of
// the real vmtally, with curl, openssl s_client, node and a real slapd.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/web_session_support.h"
#include "support/slapd_server.h"

using namespace web_e2e;

namespace {

// 5 MB read slowly: the server's socket fills and TLS writes must wait.
constexpr size_t kSlowDownloadBytes = 5 * 1024 * 1024;
constexpr const char* kSlowRate = "2m";
// An honest request among peers that hold slots is answered in well under
// a second (the aim: 3 s at most); the bound leaves room for a loaded
// machine and a sanitizer build, and stays below the head deadline (5 s)
// for which a client would otherwise wait.
constexpr long kHonestReplyMs = 4000;
// The server may hold this much more memory after the peers' churn.
constexpr long kRssGrowthLimitKb = 8 * 1024;
// A handshake left unfinished is closed at the head deadline (5 s); without
// it, at the socket timeout (30 s).
constexpr long kHandshakeCloseSeconds = 15;

std::string Bytes(size_t length) {
    std::string text(length, '\0');
    uint32_t seed = 7;
    for (char& c : text) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return text;
}

bool Connects(const std::string& version, int port) {
    return Shell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -" +
                 version + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Bytes sent as plain HTTP to a port; whatever comes back until the close.
std::string PlainExchange(int port, const std::string& bytes) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buffer[4096];
        pollfd ready{s, POLLIN, 0};
        while (poll(&ready, 1, 20000) == 1) {
            ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, size_t(n));
        }
    }
    close(s);
    return reply;
}

class WebSessionTest : public WebSessionE2E {
protected:
    // Bytes sent as they are over TLS to the HTTPS port; whatever comes
    // back until the close.
    std::string TlsExchange(const std::string& bytes) {
        const fs::path sent = dir_ / "tls.request";
        WriteFile(sent, bytes);
        return Shell("timeout 20 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(httpsPort_) +
                     " < '" + sent.string() + "' 2>/dev/null");
    }
};

// A loopback connection to `port`, non-blocking once open; -1 when refused.
int OpenLoopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

// Peers that want every web slot, all from 127.0.0.1 like the honest
// client: `silent` connections to one port that never send a byte (on the
// HTTPS port: a handshake that never starts) and `trickling` ones to another
// that send a request head one byte a second. Each is opened again as soon
// as the server closes it. They stop at Stop(), or after kMaxSeconds
// whatever the test does.
class SlowPeers {
public:
    static constexpr int kMaxSeconds = 180;

    SlowPeers(int silentPort, int silent, int tricklePort, int trickling)
        : m_peers(size_t(silent + trickling)) {
        for (size_t i = 0; i < m_peers.size(); ++i) {
            m_peers[i].port = int(i) < silent ? silentPort : tricklePort;
            m_peers[i].trickles = int(i) >= silent;
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowPeers() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Connections open now, and those the server has closed so far.
    int Open() const { return m_open.load(); }
    int ClosedByServer() const { return m_closed.load(); }

private:
    struct Peer {
        int port = 0;
        bool trickles = false;
        int socket = -1;
        size_t sent = 0;
        std::chrono::steady_clock::time_point next;
    };

    void Run() {
        using Clock = std::chrono::steady_clock;
        // A head that never ends: one long header line.
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'a');
        const Clock::time_point end = Clock::now() + std::chrono::seconds(kMaxSeconds);
        while (!m_stop && Clock::now() < end) {
            int open = 0;
            for (Peer& peer : m_peers) {
                if (peer.socket >= 0) {
                    char buffer[512];
                    const ssize_t n = recv(peer.socket, buffer, sizeof buffer, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close(peer.socket);
                        peer.socket = -1;
                        ++m_closed;
                    }
                }
                if (peer.socket < 0) {
                    peer.socket = OpenLoopback(peer.port);
                    peer.sent = 0;
                    peer.next = Clock::now();
                }
                if (peer.socket >= 0 && peer.trickles && Clock::now() >= peer.next &&
                    peer.sent < head.size()) {
                    if (send(peer.socket, head.data() + peer.sent, 1, MSG_NOSIGNAL) == 1) ++peer.sent;
                    peer.next += std::chrono::seconds(1);
                }
                open += peer.socket >= 0;
            }
            m_open = open;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (Peer& peer : m_peers)
            if (peer.socket >= 0) close(peer.socket);
        m_open = 0;
    }

    std::vector<Peer> m_peers;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_open{0};
    std::atomic<int> m_closed{0};
    std::thread m_thread;
};

}  // namespace

TEST_F(WebSessionTest, HttpsServesRedirectsAndWaitsOnSlowPeers) {
    const std::string big = Bytes(kSlowDownloadBytes);
    WriteFile(dir_ / "webroot" / "big.bin", big);
    StartServer();
    EXPECT_EQ(Fetch(Https("index.html")).body, "<html><body>fixture home</body></html>\n");
    EXPECT_FALSE(Connects("tls1_1", httpsPort_));
    EXPECT_TRUE(Connects("tls1_2", httpsPort_));
    EXPECT_TRUE(Connects("tls1_3", httpsPort_));

    const Reply moved = Fetch("-H 'Host: 127.0.0.1' " + Http(""));
    EXPECT_EQ(moved.status, "301") << moved.headers;
    EXPECT_NE(moved.headers.find("Location: https://127.0.0.1:" + std::to_string(httpsPort_) + "\r\n"),
              std::string::npos)
        << moved.headers;

    const fs::path got = dir_ / "big.got";
    EXPECT_EQ(Curl("--limit-rate " + std::string(kSlowRate) + " -o '" + got.string() +
                   "' -w '%{http_code}' " + Https("big.bin")),
              "200");
    EXPECT_TRUE(ReadFile(got) == big) << "the slow download differs";

    // Plain HTTP on the HTTPS port: no HTTP answer, and the server goes on.
    const std::string plain = PlainExchange(httpsPort_, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(plain.find("HTTP/1.1"), std::string::npos) << plain;
    EXPECT_EQ(Fetch(Https("index.html")).status, "200");
}

// 60 silent peers (handshakes that never start) and 20 that send a head a
// byte a second, from the honest client's own address, want more than the
// 50 web request slots. A new connection takes the slot of the one that has
// waited longest without a whole head, so the honest client is answered at
// once, time after time, and the server's memory does not grow with the
// churn. What the server ends is journalled as counts, once a minute.
TEST_F(WebSessionTest, SilentAndTricklingPeersCannotKeepAnHonestClientOut) {
    // The sanitizer keeps freed blocks in quarantine, which would count as
    // memory the server holds.
    StartServer("quarantine_size_mb=0");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Fetch(Https("")).status, "200");
    const long before = ProcessRssKb(server_);
    ASSERT_GT(before, 0);

    const std::string taken = "Web server gave the slots of ";
    SlowPeers peers(httpsPort_, 60, httpPort_, 20);
    // Every slot is wanted: the server has begun to give slots away.
    ASSERT_TRUE(WaitFor([&] { return peers.Open() == 80 && Journal().find(taken) != std::string::npos; },
                        kStartTimeoutMs));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = Fetch(Https(""));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(reply.status, "200");
        // Without taking slots the client waits for a head's deadline or the
        // socket timeout; a generous bound still tells them apart.
        EXPECT_LT(took.count(), kHonestReplyMs);
    }
    EXPECT_GT(peers.ClosedByServer(), 0);
    EXPECT_LT(ProcessRssKb(server_) - before, kRssGrowthLimitKb);
    peers.Stop();
    // The test ran well within a minute: one entry of each kind at most.
    const std::string journal = Journal();
    size_t entries = 0;
    for (size_t at = 0; (at = journal.find(taken, at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 1u);
}

// A handshake begun and never finished is closed at the head's deadline,
// long before the socket timeout (30 s).
TEST_F(WebSessionTest, AnUnfinishedHandshakeEndsAtTheHeadDeadline) {
    StartServer();
    const int s = OpenLoopback(httpsPort_);
    ASSERT_GE(s, 0);
    const char record[] = "\x16\x03\x01\x00\xff";  // a handshake record of 255 bytes, never sent
    ASSERT_EQ(send(s, record, 5, MSG_NOSIGNAL), 5);
    const auto start = std::chrono::steady_clock::now();
    pollfd closed{s, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, 60000), 1);
    char byte;
    EXPECT_LE(recv(s, &byte, 1, 0), 0);
    close(s);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), kHandshakeCloseSeconds);
}

TEST_F(WebSessionTest, ACustomPairIsServedAndAMismatchedOneFailsOver) {
    MakePair("custom", "custom.example");
    Replace(dir_ / "settings_default" / "preferences.cfg", "use_default_cert = \"true\"", "use_default_cert = \"false\"");
    StartServer();
    const std::string subject = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                std::to_string(httpsPort_) + " 2>/dev/null | grep '^subject='";
    EXPECT_NE(Shell(subject).find("custom.example"), std::string::npos);
    StopServer();

    MakePair("other", "other.example");
    fs::copy_file(Ssl() / "other.key", Ssl() / "custom.key", fs::copy_options::overwrite_existing);
    StartServer();
    EXPECT_NE(Shell(subject).find("127.0.0.1"), std::string::npos);
    EXPECT_NE(Journal().find("Custom SSL certificate failure forced failover to default certificate"),
              std::string::npos);
}

TEST_F(WebSessionTest, LoginTokensLogoutAndTheSessionLimit) {
    StartServer();
    const Session pete = LoginPete();
    ASSERT_EQ(pete.status, "200") << pete.headers;
    EXPECT_EQ(pete.body.size(), 51u);
    EXPECT_EQ(pete.token.size(), 32u);
    int cookies = 0;
    for (size_t at = 0; (at = pete.headers.find("Set-Cookie: ", at)) != std::string::npos; ++at) ++cookies;
    EXPECT_EQ(cookies, 4);
    EXPECT_NE(pete.headers.find("; Path=/; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos)
        << pete.headers;
    EXPECT_NE(AuditLog().find("USR001"), std::string::npos);

    const std::string version = "getservervalue?value=version";
    EXPECT_EQ(Get(version, pete).status, "200");
    EXPECT_EQ(Get(version, pete, false).status, "401");
    EXPECT_EQ(Get(version + "&csrf=" + pete.token, pete, false).status, "200");
    EXPECT_EQ(Login("pete", "wrong").status, "401");

    // Logout: the cookies are cleared and the old id is refused.
    const Reply out = Fetch("-X POST -H 'Content-Length: 0' -H 'Cookie: " + pete.cookies + "' " + Https("auth"));
    EXPECT_EQ(out.status, "200");
    EXPECT_NE(out.headers.find("Set-Cookie: usernode=\r\n"), std::string::npos) << out.headers;
    EXPECT_NE(out.headers.find("Set-Cookie: sessionid=; expires="), std::string::npos) << out.headers;
    EXPECT_EQ(Get(version, pete).status, "401");
    EXPECT_NE(AuditLog().find("USR002"), std::string::npos);

    // The limit: one login past it is refused with 503 ...
    std::vector<Session> sessions;
    for (int i = 0; i < kSessionLimit; ++i) {
        sessions.push_back(LoginPete());
        EXPECT_EQ(sessions.back().status, "200") << i;
    }
    EXPECT_EQ(LoginPete().status, "503");
    // ... but ordinary users cannot keep an administrator out: the least
    // recently used of their sessions (none has made a request: the first
    // made) ends.
    EXPECT_EQ(LoginAdmin().status, "200");
    EXPECT_EQ(Get(version, sessions[0]).status, "401");
    EXPECT_EQ(Get(version, sessions[1]).status, "200");
    EXPECT_NE(Journal().find(" of user_pete for administrator "), std::string::npos);
}

TEST_F(WebSessionTest, ForcedLogoutIsTheAdministratorsAlone) {
    StartServer();
    const Session pete = LoginPete();
    const Session admin = LoginAdmin();
    ASSERT_EQ(admin.status, "200");
    EXPECT_EQ(Get("getusermgmt?action=logout&session_id=" + admin.id, pete).status, "401");
    EXPECT_NE(Journal().find("Non-admin attempted GetUserMgmt: user_pete"), std::string::npos);
    EXPECT_EQ(Get("getservervalue?value=version", admin).status, "200");

    const Reply forced = Get("getusermgmt?action=logout&session_id=" + pete.id, admin);
    EXPECT_EQ(forced.status, "200");
    EXPECT_EQ(forced.body, "");
    EXPECT_NE(AuditLog().find("USR003"), std::string::npos);
    EXPECT_NE(AuditLog().find("user_pete forced log out by Admin admin"), std::string::npos) << AuditLog();
    EXPECT_EQ(Get("getservervalue?value=version", pete).status, "401");
}

TEST_F(WebSessionTest, ALocaleCookieCannotWriteSettings) {
    StartServer();
    // The cookie's bytes hold a quote and a bare line feed (sent raw: curl
    // would refuse the header).
    char* encoded = EncodePassword(kUserPassword);
    const std::string body = std::string("user=pete&password=") + encoded;
    free(encoded);
    const std::string reply =
        TlsExchange("POST /auth HTTP/1.1\r\nHost: x\r\nCookie: vmLocale=en\"\nevil = \"1\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    StopServer();
    StartServer();
    StopServer();
    std::string info;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "settings"))
        if (entry.path().string().find("user_info") != std::string::npos && entry.is_regular_file())
            info += ReadFile(entry.path());
    EXPECT_EQ(info.find("evil"), std::string::npos) << info;
    EXPECT_NE(info.find("language = \"\""), std::string::npos) << info;
}

// While HTTPS is on, the plain port takes no password and serves no
// session: the login, the logout and every session route go to HTTPS as the
// start page does, and nothing is signed in, out or read.
TEST_F(WebSessionTest, ThePlainPortSendsLoginsAndSessionsToHttps) {
    StartServer();
    const Session admin = LoginAdmin();
    ASSERT_EQ(admin.status, "200");
    const std::string audit = AuditLog();
    const std::string location = "Location: https://127.0.0.1:" + std::to_string(httpsPort_) + "\r\n";

    char* encoded = EncodePassword(kAdminPassword);
    const std::string password = encoded;
    free(encoded);
    const Reply login = Fetch("-H 'Host: 127.0.0.1' --data-urlencode 'user=admin' --data-urlencode 'password=" +
                              password + "' " + Http("auth"));
    EXPECT_EQ(login.status, "301") << login.headers;
    EXPECT_NE(login.headers.find(location), std::string::npos) << login.headers;
    EXPECT_EQ(login.headers.find("Set-Cookie"), std::string::npos) << login.headers;
    EXPECT_EQ(login.body.find("CSRFToken"), std::string::npos) << login.body;

    const std::string session = "-H 'Host: 127.0.0.1' -H 'Cookie: " + admin.cookies + "' -H 'X-CSRF-TOKEN: " +
                                admin.token + "' ";
    for (const char* path : {"listusers", "mydatastore?loadpath=local_users", "getservervalue?value=version"}) {
        SCOPED_TRACE(path);
        const Reply reply = Fetch(session + Http(path));
        EXPECT_EQ(reply.status, "301") << reply.headers;
        EXPECT_EQ(reply.body.find("user_admin"), std::string::npos) << reply.body;
    }
    const Reply logout = Fetch("-X POST -H 'Content-Length: 0' " + session + Http("auth"));
    EXPECT_EQ(logout.status, "301") << logout.headers;
    EXPECT_EQ(logout.headers.find("Set-Cookie"), std::string::npos) << logout.headers;

    // The session lives on over HTTPS, and nobody signed in or out.
    EXPECT_EQ(Get("getservervalue?value=version", admin).status, "200");
    EXPECT_EQ(AuditLog(), audit);
}

TEST_F(WebSessionTest, TheStartUpScriptAndServerValues) {
    fs::create_directories(dir_ / "webroot" / "js" / "nls");
    for (const char* name : {"tallyvane_de.js", "tallyvane_ROOT.js", "tallyvane_fr.js.bak"})
        WriteFile(dir_ / "webroot" / "js" / "nls" / name, "x\n");
    // As the update check would store them, from an outside server.
    const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
    Replace(preferences, "new_version = \"\"", "new_version = \"';alert(1);//</script>\xE2\x80\xA8\"");
    Replace(preferences, "new_location = \"\"", "new_location = \"https://example.test/x\"");
    StartServer();

    const Reply script = Fetch(Https("serverinfo.js"));
    ASSERT_EQ(script.status, "200");
    const fs::path js = dir_ / "serverinfo.js";
    WriteFile(js, script.body);
    EXPECT_EQ(Shell("node --check '" + js.string() + "' && echo ok"), "ok\n") << script.body;
    const std::string run =
        "var window = {}; " + script.body +
        "; console.log(JSON.stringify([window.tallyvane.newVersion, window.djConfig.availableLocales]));";
    WriteFile(js, run);
    EXPECT_EQ(Shell("node '" + js.string() + "'"),
              "[\"';alert(1);//</script>\xE2\x80\xA8\",[\"de\"]]\n")
        << script.body;

    const Session pete = LoginPete();
    const Reply version = Get("getservervalue?value=version", pete);
    WriteFile(dir_ / "version.json", version.body);
    EXPECT_EQ(Shell("python3 -c 'import json,sys; print(sorted(json.load(open(sys.argv[1]))))' '" +
                    (dir_ / "version.json").string() + "'"),
              "['build_number', 'platform', 'version']\n")
        << version.body;
    const std::string hosts = Get("getservervalue?value=hostip", pete).body;
    EXPECT_EQ(hosts.rfind("[\"0.0.0.0\"", 0), 0u) << hosts;
    EXPECT_GE(hosts.size(), 12u);
    EXPECT_EQ(hosts.substr(hosts.size() - 12), "\"127.0.0.1\"]") << hosts;
    EXPECT_EQ(Get("getservervalue?value=Version", pete).body, "");

    // Field values only under the session's own role's field list.
    const Reply refused = Get("fieldvaluelist?role=Sales&database=default&field=cs_username&label=a", pete);
    EXPECT_EQ(refused.status, "401") << refused.body;

    const Session admin = LoginAdmin();
    // Queued for the alert processor: the reply holds the time it started.
    const std::string started = Get("testalertemail?to=a@example.test", admin).body;
    EXPECT_TRUE(std::regex_match(started, std::regex(R"(\{"started":[0-9]+\})"))) << started;
    const Reply purge = Get("purgeDatabase?database=nosuch&startDateAfterPurgin=1000", admin);
    EXPECT_EQ(purge.status, "200");
    EXPECT_EQ(purge.body, "");
}

TEST_F(WebSessionTest, TheDirectoryOfAnLdapRealm) {
    SlapdServer slapd;
    SlapdOptions options;
    options.suffix = "dc=e,dc=test";
    options.ldifFile = std::string(MG_SOURCE_DIR) + "/tests/e2e/fixtures/ldap/small.ldif";
    ASSERT_TRUE(slapd.Start(options)) << slapd.Error();
    const auto realm = [](uint16_t port) {
        return std::string("corp = {\n        label = \"Corp\"\n        type = \"openldap\"\n"
               "        user_naming_attr = \"uid\"\n        group_class = \"groupOfNames\"\n"
               "        group_member_attr = \"member\"\n        use_credentials = \"false\"\n"
               "        cache_credentials = \"false\"\n        network_timeout = \"2\"\n"
               "        search_timeout = \"5\"\n        servers = {\n          0 = {\n"
               "            host = \"127.0.0.1\"\n            port = \"") + std::to_string(port) + "\"\n"
               "            use_ssl = \"false\"\n          } # 0\n        } # servers\n"
               "        user_base_names = {\n          0 = \"ou=people,dc=e,dc=test\"\n        } # user_base_names\n"
               "        group_base_names = {\n          0 = \"ou=groups,dc=e,dc=test\"\n        } # group_base_names\n"
               "      } # corp\n";
    };
    Replace(dir_ / "settings_default" / "external_user_sources.cfg", "realms = \"\"",
            "realms = {\n      " + realm(slapd.Port()) + "    } # realms");
    StartServer();

    const Session pete = LoginPete();
    const Reply groups = Get("ldapgroups", pete);
    EXPECT_EQ(groups.status, "200");
    EXPECT_NE(groups.body.find("\"dn\":\"cn=ops,ou=groups,dc=e,dc=test\",\"realm\":\"corp\",\"realmIdx\":0"),
              std::string::npos)
        << groups.body;
    EXPECT_NE(groups.body.find("\"numRows\":2"), std::string::npos) << groups.body;
    // A pattern that tries to widen the filter finds nothing.
    const Reply widened = Get("ldapgroups?dn=*)(uid%3D*", pete);
    EXPECT_NE(widened.body.find("\"numRows\":0"), std::string::npos) << widened.body;

    // The realm test: the directory answers; a wrong port does not.
    const Session admin = LoginAdmin();
    auto test = [&](uint16_t port) {
        const fs::path body = dir_ / "realm.cfg";
        WriteFile(body, realm(port));
        return Fetch("-H 'Cookie: " + admin.cookies + "' -H 'X-CSRF-TOKEN: " + admin.token +
                     "' --data-binary '@" + body.string() + "' " + Https("testldap"))
            .body;
    };
    EXPECT_EQ(test(slapd.Port()), "{\"status\":0}");
    RefusingLoopbackPort closed;
    EXPECT_NE(test(closed.Port()), "{\"status\":0}");
    EXPECT_EQ(Get("ldapgroups", pete).status, "200");

    // A directory user logs in.
    const Session alice = Login("alice", "alicepw");
    EXPECT_EQ(alice.status, "200") << Journal().substr(Journal().size() > 4000 ? Journal().size() - 4000 : 0);
}
