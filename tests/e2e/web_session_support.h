// The real vmtally for the browser-facing end-to-end tests: a fresh program
// directory with HTTPS on (a default pair made beforehand by the openssl
// tool, named for 127.0.0.1), the administrator "admin" and a local user
// "pete" who holds the role "Sales" on the database "default"; requests
// made with curl over HTTPS, logins through POST /auth as the browser
// sends them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/mg_password.h"
#include "settings/mg_password_verifier.h"
#include "support/password_checksum.h"
#include "support/program_dir.h"
#include "support/shell.h"
#include "support/spawn.h"
#include "support/wait_for.h"

namespace web_e2e {

namespace fs = std::filesystem;

constexpr int kStartTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 60000;
constexpr const char* kAdminPassword = "Pass word1";
constexpr const char* kUserPassword = "pete pass";
constexpr const char* kBeaPassword = "bea pass";

// What a login gave the browser.
struct Session {
    std::string status;   // the login's status code
    std::string id;       // sessionid cookie
    std::string token;    // the CSRF token of the body
    std::string cookies;  // the Cookie header value to send back
    std::string headers;  // the login reply's header
    std::string body;
};

// A reply: status code, header and body.
struct Reply {
    std::string status;
    std::string headers;
    std::string body;
};

class WebSessionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vmt_web_session_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        httpPort_ = FreePort();
        httpsPort_ = FreePort();
        ASSERT_TRUE(httpPort_ != 0 && httpsPort_ != 0 && httpPort_ != httpsPort_);
        ASSERT_TRUE(LayOutProgramDirectory(dir_, httpPort_, httpsPort_));
        Replace(dir_ / "settings_default" / "preferences.cfg", "session_limit = \"50\"",
                "session_limit = \"" + std::to_string(kSessionLimit) + "\"");
        WriteFile(dir_ / "webroot" / "index.html", "<html><body>fixture home</body></html>\n");
        MakePair("default", "127.0.0.1");
        ASSERT_EQ(Run({"vmtstartup", "startup.txt", "admin", kAdminPassword}), 0);
        AddUserPete();
    }

    void TearDown() override {
        StopServer();
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
        else fprintf(stderr, "program directory kept: %s\n", dir_.c_str());
    }

    // Logins allowed at once in these tests (kept small so the limit is cheap
    // to reach).
    static constexpr int kSessionLimit = 4;

    fs::path Ssl() const { return dir_ / "utilities" / "ssl"; }

    // A self-signed pair <name>.cert / <name>.key in the ssl directory.
    void MakePair(const std::string& name, const std::string& subject) {
        fs::create_directories(Ssl());
        ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -days 2 -nodes -subj '/CN=" + subject +
                        "' -addext 'subjectAltName=IP:127.0.0.1' -keyout '" +
                        (Ssl() / (name + ".key")).string() + "' -out '" +
                        (Ssl() / (name + ".cert")).string() + "' >/dev/null 2>&1 && echo ok"),
                  "ok\n");
    }

    static void Replace(const fs::path& file, const std::string& from, const std::string& to) {
        std::string text = ReadFile(file);
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << file << ": " << from;
        text.replace(at, from.size(), to);
        WriteFile(file, text);
    }

    // pete: a local user with the role Sales, which sees the field cs_host
    // of the database "default"; cs_username is a string field outside it.
    // The server takes these defaults at its first start.
    void AddUserPete() {
        const std::string users = std::string("local_users = {\n  user_pete = {\n    username = \"pete\"\n") +
                                  "    b64username = \"cGV0ZQ==\"\n    password_checksum = \"" +
                                  PasswordChecksum(kUserPassword) +
                                  "\"\n    roles = {\n      0 = \"Sales\"\n    } # roles\n" +
                                  "  } # user_pete\n} # local_users\n";
        const fs::path defaults = dir_ / "settings_default";
        WriteFile(defaults / "local_users.cfg", users);
        WriteFile(defaults / "roles.cfg",
                  "roles = {\n  Sales = {\n    databaseMap = {\n      default = \"0\"\n    } # databaseMap\n"
                  "    databases = {\n      0 = {\n        database = \"default\"\n        fields = {\n"
                  "          0 = \"cs_host\"\n        } # fields\n      } # 0\n    } # databases\n"
                  "  } # Sales\n} # roles\n");
    }

    // bea: a second local user, of `role`, added to the defaults after pete.
    void AddUserBea(const char* role) {
        Replace(dir_ / "settings_default" / "local_users.cfg", "} # local_users",
                std::string("  user_bea = {\n    username = \"bea\"\n    b64username = \"YmVh\"\n") +
                    "    password_checksum = \"" + PasswordChecksum(kBeaPassword) +
                    "\"\n    roles = {\n      0 = \"" + role + "\"\n" + "    } # roles\n  } # user_bea\n} # local_users");
    }

    int Run(const std::vector<std::string>& args) {
        return WaitForExit(SpawnProgram(dir_, dir_ / args[0], args, dir_ / (args[0] + ".out")), kExitTimeoutMs);
    }

    // asanOptions are added for the server of a sanitizer build.
    void StartServer(const std::string& asanOptions = "") {
        server_ = SpawnProgram(dir_, dir_ / "vmtally",
                               {"vmtally", "--webclient-root=" + (dir_ / "webroot").string() + "/",
                                "--journal-level=debug"},
                               dir_ / "vmtally.out", [&] { AddAsanOptions(asanOptions); });
        // Whichever pair it serves.
        ASSERT_TRUE(WaitFor([&] { return Curl("-k -o /dev/null -w '%{http_code}' " + Https("index.html")) == "200"; },
                            kStartTimeoutMs))
            << ReadFile(dir_ / "vmtally.out");
    }
    void StopServer() {
        if (server_ <= 0) return;
        kill(server_, SIGTERM);
        EXPECT_EQ(WaitForExit(server_, kExitTimeoutMs), 0);
        server_ = -1;
    }

    std::string Https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(httpsPort_) + "/" + path;
    }
    std::string Http(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + "/" + path;
    }
    // curl against the default certificate; `args` end with the URL.
    std::string Curl(const std::string& args) const {
        return Shell("curl -s --max-time 20 --cacert '" + (Ssl() / "default.cert").string() + "' " + args);
    }
    Reply Fetch(const std::string& args) const {
        const fs::path body = dir_ / "reply.body";
        fs::remove(body);
        Reply reply;
        reply.headers = Curl("-D - -o '" + body.string() + "' " + args);
        reply.status = reply.headers.size() > 12 ? reply.headers.substr(9, 3) : "";
        reply.body = ReadFile(body);
        return reply;
    }
    // A request of the signed-in browser: its cookies and, unless told
    // otherwise, its token in the header.
    Reply Get(const std::string& path, const Session& session, bool token = true) const {
        std::string args = "-H 'Cookie: " + session.cookies + "' ";
        if (token) args += "-H 'X-CSRF-TOKEN: " + session.token + "' ";
        return Fetch(args + "'" + Https(path) + "'");
    }

    Session Login(const std::string& user, const char* password, const std::string& cookies = "") {
        char* encoded = EncodePassword(password);
        const std::string sent = encoded;
        free(encoded);
        const Reply reply =
            Fetch((cookies.empty() ? "" : "-H 'Cookie: " + cookies + "' ") + "--data-urlencode 'user=" +
                  user + "' --data-urlencode 'password=" + sent + "' " + Https("auth"));
        Session session;
        session.status = reply.status;
        session.headers = reply.headers;
        session.body = reply.body;
        const std::string marker = "{\"CSRFToken\": \"";
        if (reply.body.rfind(marker, 0) == 0) session.token = reply.body.substr(marker.size(), 32);
        std::map<std::string, std::string> cookie;
        for (size_t at = 0; (at = reply.headers.find("Set-Cookie: ", at)) != std::string::npos;) {
            at += 12;
            const size_t equals = reply.headers.find('=', at);
            const size_t end = reply.headers.find_first_of(";\r", equals);
            cookie[reply.headers.substr(at, equals - at)] = reply.headers.substr(equals + 1, end - equals - 1);
        }
        session.id = cookie["sessionid"];
        session.cookies = "usernode=" + cookie["usernode"] + "; usertype=" + cookie["usertype"] +
                          "; sessionid=" + session.id;
        return session;
    }
    Session LoginPete() { return Login("pete", kUserPassword); }
    Session LoginAdmin() { return Login("admin", kAdminPassword); }

    std::string Journal() const {
        std::string all;
        if (fs::exists(dir_ / "journal"))
            for (const auto& entry : fs::directory_iterator(dir_ / "journal"))
                if (entry.path().filename().string().rfind("vmtaudit", 0) != 0) all += ReadFile(entry.path());
        return all;
    }
    std::string AuditLog() const { return ReadFile(dir_ / "journal" / "vmtaudit.log"); }
    // Every settings file's text, by name, less what the server's own tasks
    // rewrite whenever they run: the alert task's figures and interval
    // (alert_resources.cfg, the alert_settings block of preferences.cfg) and
    // the scheduler's run times (schedule.cfg). Files being committed
    // (not ".cfg" yet) are left out.
    std::map<std::string, std::string> SettingsFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "settings")) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || entry.path().extension() != ".cfg" ||
                name == "alert_resources.cfg" || name == "schedule.cfg")
                continue;
            std::string text = ReadFile(entry.path());
            const size_t begin = text.find("  alert_settings = {\n");
            const size_t end = text.find("  } # alert_settings\n");
            if (begin != std::string::npos && end != std::string::npos && end > begin)
                text.erase(begin, end - begin);
            files[entry.path().string()] = text;
        }
        return files;
    }

    fs::path dir_;
    int httpPort_ = 0;
    int httpsPort_ = 0;
    pid_t server_ = -1;
};

}  // namespace web_e2e
