// The web server as a browser, curl and a hostile peer meet it: the real
// vmtally in a fresh program directory on a free loopback port, with a web
// root the test writes (ordinary files, a ".gz" variant, a webapp template
// made with zip, a FIFO, a link out of the root, a dot-directory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_dir.h"
#include "support/shell.h"
#include "support/spawn.h"
#include "support/wait_for.h"
#include "web/mg_request_parse.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 60000;
constexpr int kReplyTimeoutMs = 20000;
// A hostile request may make the server hold at most this much more memory.
constexpr long kRssGrowthLimitKb = 8 * 1024;

// Bytes that do not compress to nothing, so the ".gz" case means something.
std::string Text(size_t length, uint32_t seed) {
    std::string text;
    while (text.size() < length) {
        seed = seed * 1103515245u + 12345u;
        text += char('a' + (seed >> 16) % 26);
        if ((seed >> 8) % 13 == 0) text += ' ';
    }
    text.resize(length);
    return text;
}

class WebE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vmt_web_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(LayOutProgramDirectory(dir_, port_));
        MakeWebRoot();
        ASSERT_EQ(Run({"vmtstartup", "startup.txt", "admin", "Pass word1"}), 0);
    }

    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            EXPECT_EQ(WaitForExit(server_, kExitTimeoutMs), 0);
        }
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
        else fprintf(stderr, "program directory kept: %s\n", dir_.c_str());
    }

    void MakeWebRoot() {
        const fs::path root = dir_ / "webroot";
        WriteFile(root / "index.html", "<html><body>fixture home</body></html>\n");
        WriteFile(root / "big.bin", Text(600 * 1024, 1));
        WriteFile(root / "bench.html", Text(2765, 2));
        ASSERT_EQ(Shell("gzip -k -9 " + (root / "bench.html").string() + " && echo ok"), "ok\n");
        WriteFile(root / "js" / "app.js", "var app = 1;\n");
        WriteFile(root / "x.js", "var versioned = 1;\n");
        WriteFile(root / "vmadmin_system_menu.json", "{\"menu\":[]}\n");
        WriteFile(root / "help" / "a.html", "<p>help</p>\n");
        WriteFile(root / ".dot" / "secret.txt", "secret\n");
        WriteFile(dir_ / "template" / "Velmora Tallyvane 1.0.0.0.app" / "Contents" / "readme.txt", "app\n");
        ASSERT_EQ(Shell("cd " + (dir_ / "template").string() + " && zip -qr " +
                        (root / "x_vmt_webapp.zip").string() + " . && echo ok"),
                  "ok\n");
        WriteFile(root / "bad_vmt_webapp.zip", "this is no zip archive");
        ASSERT_EQ(mkfifo((root / "pipe.html").c_str(), 0600), 0);
        fs::create_symlink("/etc/hostname", root / "link.html");
    }

    int Run(const std::vector<std::string>& args) { return WaitForExit(Start(args), kExitTimeoutMs); }

    pid_t Start(const std::vector<std::string>& args, const std::string& asanOptions = "") {
        return SpawnProgram(dir_, dir_ / args[0], args, dir_ / (args[0] + ".out"),
                            [&] { AddAsanOptions(asanOptions); });
    }

    // asanOptions are added for the server of a sanitizer build.
    void StartServer(const std::string& asanOptions = "") {
        server_ = Start({"vmtally", "--webclient-root=" + (dir_ / "webroot").string() + "/",
                         "--journal-level=debug"},
                        asanOptions);
        ASSERT_TRUE(WaitFor([&] { return Curl("-o /dev/null -w '%{http_code}' " + Url("index.html")) == "200"; },
                            kStartTimeoutMs))
            << ReadFile(dir_ / "vmtally.out");
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    std::string Curl(const std::string& args) const {
        return Shell("curl -s --max-time 20 " + args);
    }
    // Status line and headers of a curl request (its body to `body`).
    std::string CurlHeaders(const std::string& args, const fs::path& body = "/dev/null") const {
        return Curl("-D - -o '" + body.string() + "' " + args);
    }

    // Sends `bytes` over a raw connection (`step` bytes per send, 0 for all
    // at once) and returns everything the server sent before it closed.
    // With halfClose the sending side is shut once all is sent.
    std::string Raw(const std::string& bytes, size_t step = 0, bool halfClose = false) const {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(s);
            return "<no connection>";
        }
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (size_t at = 0; at < bytes.size();) {
            size_t n = step == 0 ? bytes.size() - at : std::min(step, bytes.size() - at);
            ssize_t sent = send(s, bytes.data() + at, n, MSG_NOSIGNAL);
            if (sent <= 0) break;  // the server may close early: what it said is the answer
            at += size_t(sent);
        }
        if (halfClose) shutdown(s, SHUT_WR);
        std::string reply;
        char buffer[65536];
        pollfd ready{s, POLLIN, 0};
        while (poll(&ready, 1, kReplyTimeoutMs) == 1) {
            ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, size_t(n));
        }
        close(s);
        return reply;
    }

    bool Journalled(const std::string& text) const {
        if (!fs::exists(dir_ / "journal")) return false;
        for (const auto& entry : fs::directory_iterator(dir_ / "journal"))
            if (ReadFile(entry.path()).find(text) != std::string::npos) return true;
        return false;
    }

    bool NormalRequestSucceeds() const {
        return Raw("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    }

    fs::path dir_;
    int port_ = 0;
    pid_t server_ = -1;
};

std::string GetWithHeaderOf(size_t length) {
    std::string head = "GET /index.html HTTP/1.1\r\nX-Pad: ";
    return head + std::string(length - head.size() - 2, 'p') + "\r\n\r\n";
}

std::string Post(const std::string& headers, const std::string& body) {
    return "POST /auth HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

std::string Chunked(const std::string& body, size_t chunk) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += chunk) {
        const std::string part = body.substr(at, chunk);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

TEST_F(WebE2E, HostileSizesAreRefusedAndTheServerGoesOn) {
    // The sanitizer keeps freed blocks in quarantine, which would count as
    // memory the server holds.
    StartServer("quarantine_size_mb=0");
    const std::string kMiB2(2097152, 'b');
    const std::string k413 = "HTTP/1.1 413\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        size_t step;
        const char* replyStart;  // null: no reply at all
        bool exact;              // the reply is exactly replyStart
    };
    const Case kCases[] = {
        {"GET header of 2048 bytes", GetWithHeaderOf(2048), 0, "HTTP/1.1 200 OK\r\n", false},
        {"GET header of 2049 bytes", GetWithHeaderOf(2049), 0, "HTTP/1.1 413\r\n", true},
        // The login refuses the body's credentials: it was read whole.
        {"body of 2097152", Post("Content-Length: 2097152\r\n", kMiB2), 0, "HTTP/1.1 401 ", false},
        {"body of 2097153", Post("Content-Length: 2097153\r\n", ""), 0, "HTTP/1.1 413\r\n", true},
        {"Content-Length 4294967296", Post("Content-Length: 4294967296\r\n", ""), 0, "HTTP/1.1 413\r\n", true},
        {"chunked body one byte at a time",
         Post("Transfer-Encoding: chunked\r\n", Chunked(Text(1500, 3), 100)), 1, "HTTP/1.1 401 ", false},
        {"Transfer-Encoding without a space", Post("Transfer-Encoding:chunked\r\n", "0\r\n\r\n"), 0,
         nullptr, false},
        {"PUT", "PUT /index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0,
         "HTTP/1.1 405 Method Not Allowed\r\n", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string reply = Raw(c.bytes, c.step);
        if (!c.replyStart) EXPECT_EQ(reply, "");
        else if (c.exact) EXPECT_EQ(reply, c.replyStart);
        else EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << reply.substr(0, 200);
        EXPECT_TRUE(NormalRequestSucceeds());
    }

    // Sizes meant to make the server hold memory: 413 or a close, and the
    // server's memory barely moves.
    struct Hostile {
        const char* what;
        std::string bytes;
    };
    const Hostile kHostile[] = {
        {"chunk size 7fffffff", Post("Transfer-Encoding: chunked\r\n", "7fffffff\r\n" + std::string(65536, 'c'))},
        {"chunks summing past 2 MiB", Post("Transfer-Encoding: chunked\r\n", Chunked(std::string(2097152 + 4096, 'c'), 65536))},
        {"a 1 MB header without its blank line", "POST /auth HTTP/1.1\r\nX-Pad: " + std::string(1 << 20, 'h')},
    };
    const long before = ProcessRssKb(server_);
    ASSERT_GT(before, 0);
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.what);
        const std::string reply = Raw(h.bytes);
        EXPECT_TRUE(reply.empty() || reply == k413) << reply.substr(0, 200);
        EXPECT_TRUE(NormalRequestSucceeds());
    }
    EXPECT_LT(ProcessRssKb(server_) - before, kRssGrowthLimitKb);

    // Half a header, then the peer stops sending: no reply, and the journal says why.
    EXPECT_EQ(Raw("GET /index.html HTTP/1.1\r\nHost: x", 0, true), "");
    EXPECT_TRUE(WaitFor([&] { return Journalled("Invalid request header missing double newlines"); },
                        kReplyTimeoutMs));
}

// A chunked body's trailer is more header lines: with the head it shares
// the head's 16 KiB. At the bound the request is read whole (the login then
// refuses its credentials); one byte past it gets 413 and the close; an
// endless trailer is cut off there, and the server's memory stays flat.
TEST_F(WebE2E, AChunkedTrailerSharesTheHeadsBound) {
    StartServer("quarantine_size_mb=0");
    const std::string head = Post("Transfer-Encoding: chunked\r\n", "");
    const size_t room = 16384 - (head.size() - 2);
    // Trailer lines of `length` bytes in all, none longer than 1000.
    auto trailer = [](size_t length) {
        std::string lines;
        auto add = [&](size_t line) { lines += "X-Pad: " + std::string(line - 9, 'p') + "\r\n"; };
        size_t left = length;
        for (; left > 2000; left -= 1000) add(1000);
        if (left > 1000) {
            add(left / 2);
            left -= left / 2;
        }
        add(left);
        return lines;
    };
    const std::string body = "5\r\nuser=\r\n0\r\n";
    const std::string atBound = Raw(head + body + trailer(room) + "\r\n");
    EXPECT_EQ(atBound.rfind("HTTP/1.1 401 ", 0), 0u) << atBound.substr(0, 200);
    // No blank line after the last trailer line: every byte sent is read
    // before the server answers, so its answer cannot be lost to a reset.
    EXPECT_EQ(Raw(head + body + trailer(room + 1)), "HTTP/1.1 413\r\n");

    const long before = ProcessRssKb(server_);
    ASSERT_GT(before, 0);
    const std::string endless = Raw(head + body + trailer(12 << 20));
    EXPECT_TRUE(endless.empty() || endless == "HTTP/1.1 413\r\n") << endless.substr(0, 200);
    EXPECT_LT(ProcessRssKb(server_) - before, kRssGrowthLimitKb);
    EXPECT_TRUE(NormalRequestSucceeds());
}

TEST_F(WebE2E, RoutesNeedASessionAndCookieClearingEchoesNothing) {
    StartServer();
    auto check = [&](const char* method, const char* path) {
        SCOPED_TRACE(std::string(method) + " " + path);
        const std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                    (strcmp(method, "POST") == 0 ? "Content-Length: 0\r\n" : "") + "\r\n";
        const std::string reply = Raw(request);
        // Routes without a session answer for themselves: the login and the
        // start-up script, and the web API (HTTPS required on this plain
        // connection).
        const char* expected = !RouteNeedsNoSession(path)          ? "HTTP/1.1 401 "
                               : strncmp(path, "/api/", 5) == 0 ? "HTTP/1.1 400 "
                                                                : "HTTP/1.1 200 ";
        EXPECT_EQ(reply.rfind(expected, 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
        EXPECT_NE(reply.find("Server: Velmora Tallyvane\r\n"), std::string::npos);
    };
    int rows = 0;
    for (const RouteEntry* row = GetRouteTable; row->path; ++row, ++rows) check("GET", row->path);
    for (const RouteEntry* row = PostRouteTable; row->path; ++row, ++rows) check("POST", row->path);
    EXPECT_EQ(rows, 49);

    const std::string forged =
        Raw("GET /listusers HTTP/1.1\r\nCookie: usernode=user_admin; sessionid=0123456789abcdef0123456789abcdef\r\n\r\n");
    EXPECT_EQ(forged.rfind("HTTP/1.1 401 ", 0), 0u) << forged;
    EXPECT_NE(forged.find("Set-Cookie: usernode=\r\n"), std::string::npos) << forged;
    EXPECT_NE(forged.find("Set-Cookie: sessionid=; expires="), std::string::npos) << forged;
    EXPECT_EQ(forged.find("0123456789abcdef"), std::string::npos) << forged;

    // A bare LF in the session id would split a header that echoed it.
    for (const char* path : {"/listusers", "/index.html", "/missing.html"}) {
        SCOPED_TRACE(path);
        const std::string reply = Raw(std::string("GET ") + path +
                                      " HTTP/1.1\r\nCookie: usernode=u; sessionid=ab\nInjected: 1\r\n\r\n");
        EXPECT_FALSE(reply.empty());
        EXPECT_EQ(reply.find("Injected"), std::string::npos) << reply;
    }
}

TEST_F(WebE2E, FilesOfTheWebRootWithCurl) {
    StartServer();
    // A file written after the start is not in the allow-list.
    WriteFile(dir_ / "webroot" / "late.html", "<p>late</p>\n");
    const fs::path root = dir_ / "webroot";
    const fs::path got = dir_ / "got";
    struct Case {
        const char* what;
        std::string args;
        const char* statusLine;
    };
    const Case kCases[] = {
        {"index.html", Url("index.html"), "HTTP/1.1 200 OK"},
        {"the start page", Url(""), "HTTP/1.1 200 OK"},
        {"a doubled separator", "--path-as-is " + Url("js//app.js"), "HTTP/1.1 200 OK"},
        {"help below the root", Url("help/a.html"), "HTTP/1.1 200 OK"},
        {"bench.html, anonymous, Connection: close", "-H 'Connection: close' " + Url("bench.html"), "HTTP/1.1 200 OK"},
        {"a versioned name with If-Modified-Since",
         "-H 'If-Modified-Since: Sat, 15 Apr 2000 20:00:00 GMT' " + Url("rep-0000000000-x.js"),
         "HTTP/1.1 304 Not Modified"},
        {"a versioned name", Url("rep-0000000000-x.js"), "HTTP/1.1 200 OK"},
        {"a versioned name too short", Url("rep-1"), "HTTP/1.1 401 "},
        {"../", "--path-as-is " + Url("../settings/local_users.cfg"), "HTTP/1.1 401 "},
        {"%2e%2e/", "--path-as-is " + Url("%2e%2e/settings/local_users.cfg"), "HTTP/1.1 401 "},
        {"a FIFO", Url("pipe.html"), "HTTP/1.1 401 "},
        {"a link out of the root", Url("link.html"), "HTTP/1.1 401 "},
        {"a dot-directory", Url(".dot/secret.txt"), "HTTP/1.1 401 "},
        {"a file made after the start", Url("late.html"), "HTTP/1.1 401 "},
        {"an administrator's file", Url("vmadmin_system_menu.json"), "HTTP/1.1 401 "},
        {"other capitals", Url("JS/app.js"), "HTTP/1.1 401 "},
        {"a path of 508 characters", Url(std::string(508, 'a')), "HTTP/1.1 401 "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string headers = CurlHeaders(c.args, got);
        EXPECT_EQ(headers.rfind(c.statusLine, 0), 0u) << headers;
        EXPECT_NE(headers.find("Connection: close\r\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("Server: Velmora Tallyvane\r\n"), std::string::npos) << headers;
    }
    EXPECT_EQ(Curl(Url("rep-0000000000-x.js")), ReadFile(root / "x.js"));

    // A 600 KB file arrives whole (three body fills).
    EXPECT_EQ(Curl("-o '" + got.string() + "' -w '%{http_code}' " + Url("big.bin")), "200");
    EXPECT_EQ(Shell("cmp -s '" + got.string() + "' '" + (root / "big.bin").string() + "' && echo same"), "same\n");

    // The ".gz" variant only for a client that asks for it.
    std::string headers = CurlHeaders("--compressed " + Url("bench.html"), got);
    EXPECT_NE(headers.find("Content-Encoding: gzip\r\n"), std::string::npos) << headers;
    EXPECT_EQ(ReadFile(got), ReadFile(root / "bench.html"));
    headers = CurlHeaders(Url("bench.html"), got);
    EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
    EXPECT_EQ(ReadFile(got), ReadFile(root / "bench.html"));
}

TEST_F(WebE2E, WebappZipCarriesTheUriAndLeavesNoCopyBehind) {
    StartServer();
    const fs::path zip = dir_ / "webapp.zip";
    EXPECT_EQ(Curl("-o '" + zip.string() + "' -w '%{http_code}' '" + Url("x_vmt_webapp.zip?uri=https://h/") + "'"),
              "200");
    EXPECT_EQ(Shell("unzip -tq '" + zip.string() + "' >/dev/null 2>&1 && echo ok"), "ok\n");
    const std::string ini = Shell("unzip -p '" + zip.string() + "' '*webapp/webapp.ini'");
    ASSERT_GE(ini.size(), 15u) << ini;
    EXPECT_EQ(ini.substr(ini.size() - 15), "uri=https://h/\n") << ini;
    EXPECT_EQ(ini.rfind("[Parameters]\n", 0), 0u) << ini;

    for (const char* refused : {"x_vmt_webapp.zip?uri=https://h/%0D%0ASet-Cookie:%20x", "x_vmt_webapp.zip?uri=javascript:alert(1)",
                                "x_vmt_webapp.zip", "bad_vmt_webapp.zip?uri=https://h/"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + Url(refused) + "'"), "401");
    }
    // Every copy is gone once its connection has closed.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& entry : fs::directory_iterator(dir_ / "system"))
                if (entry.path().filename().string().rfind("webapp-", 0) == 0) return false;
            return true;
        },
        kReplyTimeoutMs));
}
