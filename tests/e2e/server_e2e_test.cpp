// The server as an operator meets it: real vmtstartup and vmtally processes
// in a fresh program directory made by copying the built programs and the
// shipped data, a free port on 127.0.0.1 put into the default settings, and
// requests over HTTP (libcurl and the curl command), the shutdown controller
// and signals. What the server left behind (its settings directory, its
// audit file) is then opened in this process the way the server opens it.
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_language.h"
#include "core/mg_password.h"
#include "core/mg_result.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_store.h"
#include "settings/mg_cfg_text.h"
#include "settings/mg_language_store.h"
#include "settings/mg_syslog_settings.h"
#include "support/program_dir.h"
#include "support/spawn.h"
#include "support/smtp_sink.h"
#include "support/wait_for.h"
#include "support/cloud_portal_server.h"
// Generated proxy logs, shared with the ingestion benchmarks.
#include "mg_log_generator.h"
#include "support/ftp_server.h"
#include "support/mgp_appliance.h"
#include "support/shell.h"
#include "support/smtp_script_server.h"
#include "support/smtp_sink.h"
#include "support/text_count.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 60000;
// A program that is to end at once (refusals, requests, failed starts) gets
// this long; one that does not is killed, so no case outlives its own.
constexpr int kPromptExitTimeoutMs = 30000;
constexpr const char* kPassword = "Pa ss\"word\\1";

bool ProcessGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Bytes a process has read so far ("rchar" of /proc/<pid>/io).
uint64_t BytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// Sees the first read of a file by any process, the moment it happens: the
// journal that says a file is being processed reaches its disk file some
// time later, long enough for a fast build to read a large log whole.
class FirstReadWatch {
public:
    explicit FirstReadWatch(const fs::path& file) : fd_(inotify_init1(IN_CLOEXEC)) {
        if (fd_ >= 0 && inotify_add_watch(fd_, file.c_str(), IN_ACCESS) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FirstReadWatch() {
        if (fd_ >= 0) close(fd_);
    }
    FirstReadWatch(const FirstReadWatch&) = delete;
    FirstReadWatch& operator=(const FirstReadWatch&) = delete;

    bool Watching() const { return fd_ >= 0; }
    // True once the file was read; false after timeoutMs without a read.
    bool Wait(int timeoutMs) const {
        pollfd ready{fd_, POLLIN, 0};
        return fd_ >= 0 && poll(&ready, 1, timeoutMs) == 1;
    }

private:
    int fd_;
};

// Replaces the one occurrence of `from` in the file by `to`; false when
// `from` is not there exactly once.
bool EditFile(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = ReadFile(path);
    size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return true;
}

// Every entry below root (relative path -> "dir", or "file:" + contents),
// so two snapshots are equal only when names and bytes are.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        entries[name] = entry.is_directory() ? "dir" : "file:" + ReadFile(entry.path());
    }
    return entries;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The HTTP status of GET url, or 0 when nothing answered.
long HttpGet(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
}

class ServerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vmt_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        // The port reaches the server through its default settings.
        ASSERT_TRUE(LayOutProgramDirectory(dir_, port_));
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            if (!ProcessGone(pid)) kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
        else fprintf(stderr, "program directory kept: %s\n", dir_.c_str());
    }

    // Starts a program of the program directory there, its output in `log`,
    // with the environment variables of `env` ("NAME=VALUE") added.
    pid_t Start(const std::vector<std::string>& args, const std::string& log,
                const std::vector<std::string>& env = {}) {
        const pid_t pid = SpawnProgram(dir_, dir_ / args[0], args, dir_ / log, [&] {
            if (openFilesLimit_ != 0) {
                // As prlimit does: both limits of open files lowered.
                const rlimit limit{openFilesLimit_, openFilesLimit_};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
            }
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        });
        started_.push_back(pid);
        return pid;
    }

    // The exit code of pid, or -1 when it did not end in time (it is killed
    // then).
    int Wait(pid_t pid, int timeoutMs = kExitTimeoutMs) { return WaitForExit(pid, timeoutMs); }

    // Runs a program that is to end by itself, promptly.
    int Run(const std::vector<std::string>& args, const std::string& log,
            const std::vector<std::string>& env = {}) {
        return Wait(Start(args, log, env), kPromptExitTimeoutMs);
    }

    void WriteStartupFile(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"vmtstartup", "startup.txt", "admin", kPassword};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(Run(args, "vmtstartup.out"), 0) << ReadFile(dir_ / "vmtstartup.out");
    }

    fs::path RunningFile() const {
        return dir_ / ("server_running_" + std::to_string(port_) + ".txt");
    }

    // True once the server answers on its port and has written its files.
    bool WaitReady() {
        return WaitFor(
            [&] {
                return fs::exists(dir_ / "vmtally.pid") && fs::exists(RunningFile()) &&
                       HttpGet(Url()) != 0;
            },
            kStartTimeoutMs);
    }

    // Stops a running server with "--shutdown" from a second process.
    void StopServer(pid_t server) {
        EXPECT_EQ(Run({"vmtally", "--shutdown"}, "shutdown.out"), 0) << ReadFile(dir_ / "shutdown.out");
        EXPECT_EQ(Wait(server), 0) << ReadFile(dir_ / "vmtally.out");
    }
    // Stops the server by a signal, as a service manager (SIGTERM) or Ctrl+C
    // (SIGINT) does: at once, without starting a second program.
    void StopServerWith(pid_t server, int signal) {
        ASSERT_EQ(kill(server, signal), 0);
        EXPECT_EQ(Wait(server), 0) << ReadFile(dir_ / "vmtally.out");
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    std::string Journal() const {
        std::string all;
        if (!fs::exists(dir_ / "journal")) return all;
        for (const auto& entry : fs::directory_iterator(dir_ / "journal"))
            if (entry.path().filename().string().rfind("journal_", 0) == 0) all += ReadFile(entry.path());
        return all;
    }

    fs::path dir_;
    int port_ = 0;
    std::vector<pid_t> started_;
    // The open-files limit of the programs Start starts (0: the test's own).
    rlim_t openFilesLimit_ = 0;
};

TEST_F(ServerE2E, FirstStartServesAndShutsDownOnRequest) {
    WriteStartupFile({"--journal-level=normal"});
    struct stat st = {};
    ASSERT_EQ(stat((dir_ / "startup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string credentials = ReadFile(dir_ / "startup.txt");
    ASSERT_NE(credentials.find("password="), std::string::npos);
    ASSERT_FALSE(fs::exists(dir_ / "settings"));

    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    EXPECT_EQ(ReadFile(dir_ / "vmtally.pid"), std::to_string(server));
    const long status = HttpGet(Url());
    EXPECT_NE(status, 0);
    // The curl command gets the same answer.
    EXPECT_EQ(Shell("curl -s -o /dev/null --max-time 10 -w '%{http_code}' " + Url()),
              std::to_string(status));

    // Defaults installed, the administrator created, the files written.
    EXPECT_TRUE(fs::exists(dir_ / "settings" / "preferences.cfg"));
    const std::string users = ReadFile(dir_ / "settings" / "local_users.cfg");
    EXPECT_NE(users.find("user_admin"), std::string::npos) << users;
    EXPECT_NE(users.find("administrator = \"true\""), std::string::npos) << users;
    EXPECT_NE(users.find("password_checksum = \"$pbkdf2-sha256$"), std::string::npos) << users;
    EXPECT_EQ(ReadFile(dir_ / "isready.txt"), "administrator exists");
    // startup.txt keeps the journal level only, still owner-only.
    const std::string rewritten = ReadFile(dir_ / "startup.txt");
    EXPECT_EQ(rewritten, "journal-level=\"normal\"\n");
    ASSERT_EQ(stat((dir_ / "startup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The directories the server made are its account's alone.
    for (const char* made : {"settings", "system", "databases", "journal", "archive"}) {
        ASSERT_EQ(stat((dir_ / made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    // The start-up journal moved into the journal root.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string().rfind("journal_", 0), 0u) << entry.path();
    EXPECT_NE(Journal().find("Starting..."), std::string::npos);

    EXPECT_EQ(Run({"vmtally", "--shutdown"}, "shutdown.out"), 0) << ReadFile(dir_ / "shutdown.out");
    EXPECT_EQ(Wait(server), 0) << ReadFile(dir_ / "vmtally.out");
    EXPECT_EQ(ReadFile(dir_ / "shutdown.rsp"), "shutdown");
    EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
    EXPECT_FALSE(fs::exists(RunningFile()));

    // Neither the password nor its stored forms reach the journal.
    const std::string journal = Journal() + ReadFile(dir_ / "vmtally.out");
    EXPECT_EQ(journal.find(kPassword), std::string::npos);
    size_t p = credentials.find("password=\"") + strlen("password=\"");
    std::string stored = credentials.substr(p, credentials.find('"', p) - p);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(journal.find(stored), std::string::npos);
    EXPECT_NE(journal.find("password=********"), std::string::npos);
}

// SIGTERM, and Ctrl+C in the terminal the server runs in (SIGINT), end it
// in order with 0.
TEST_F(ServerE2E, SigtermAndSigintEndTheServerWithZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        WriteStartupFile();
        pid_t server = Start({"vmtally"}, "vmtally.out");
        ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
        // The credentials were used and removed: no line was left.
        EXPECT_FALSE(fs::exists(dir_ / "startup.txt"));
        StopServerWith(server, signal);
        EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
        EXPECT_FALSE(fs::exists(RunningFile()));
    }
}

// The bit of `signal` in a signal mask line of /proc/<pid>/status
// ("SigCgt:" caught, "ShdPnd:" pending).
bool SignalInStatus(pid_t pid, const char* line, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string text; std::getline(status, text);)
        if (text.rfind(line, 0) == 0)
            return (std::stoull(text.substr(strlen(line)), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// A stop signal that comes while the server is still starting (here while
// it waits for its predecessor, before its journal or settings are open)
// is recorded, not fatal: the server starts, then stops in order with 0.
TEST_F(ServerE2E, ASignalDuringStartUpStopsTheServerOnceItHasStarted) {
    WriteStartupFile();
    const pid_t predecessor = fork();
    ASSERT_GE(predecessor, 0);
    if (predecessor == 0) {
        pause();
        _exit(0);
    }
    pid_t server =
        Start({"vmtally", "--restarting-pid=" + std::to_string(predecessor)}, "vmtally.out");
    const bool caught =
        WaitFor([&] { return SignalInStatus(server, "SigCgt:", SIGTERM); }, kStartTimeoutMs, 5);
    if (caught) {
        EXPECT_EQ(kill(server, SIGTERM), 0);
        EXPECT_TRUE(WaitFor([&] { return !SignalInStatus(server, "ShdPnd:", SIGTERM); },
                            kStartTimeoutMs, 5));
    }
    EXPECT_FALSE(ProcessGone(predecessor)) << "the signal came after the wait";
    kill(predecessor, SIGKILL);
    waitpid(predecessor, nullptr, 0);
    ASSERT_TRUE(caught) << "no handler while the server waited for its predecessor";
    EXPECT_EQ(Wait(server), 0) << ReadFile(dir_ / "vmtally.out");
    EXPECT_NE(Journal().find("BECAUSE OF A 'SIGTERM' SIGNAL"), std::string::npos) << Journal();
    EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
}

// The successor is started by the old process at its very end; the
// answer to the restart request stays for whoever asked, however quickly
// the successor comes up.
TEST_F(ServerE2E, RestartStartsASuccessorThatWaitsForTheOldProcess) {
    WriteStartupFile();
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");

    EXPECT_EQ(Run({"vmtally", "--restart"}, "restart.out"), 0);
    // The old process is left unreaped for a while: a zombie counts as ended.
    ASSERT_TRUE(WaitFor([&] { return ProcessGone(server); }, kExitTimeoutMs));
    std::string successor;
    ASSERT_TRUE(WaitFor(
        [&] {
            successor = fs::exists(dir_ / "vmtally.pid") ? ReadFile(dir_ / "vmtally.pid") : "";
            return !successor.empty() && successor != std::to_string(server) &&
                   fs::exists(RunningFile()) && HttpGet(Url()) != 0;
        },
        kStartTimeoutMs))
        << ReadFile(dir_ / "vmtally.out");
    // The successor is serving and the response is still the old one's.
    EXPECT_EQ(ReadFile(dir_ / "shutdown.rsp"), "restart");
    EXPECT_FALSE(fs::exists(dir_ / "shutdown.req"));
    EXPECT_EQ(Wait(server), 0);
    EXPECT_NE(Journal().find("TALLYVANE HAS RESTARTED"), std::string::npos);

    pid_t next = pid_t(std::stol(successor));
    EXPECT_EQ(Run({"vmtally", "--shutdown"}, "shutdown.out"), 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(next); }, kExitTimeoutMs));
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "vmtally.pid"); }, kExitTimeoutMs));
    EXPECT_EQ(ReadFile(dir_ / "shutdown.rsp"), "shutdown");
}

// Every case ends by itself (Run kills one that outlives its time).
TEST_F(ServerE2E, ExitCodes) {
    struct Case {
        std::vector<std::string> args;
        bool startupFile;
        int code;
        const char* output;  // a text the output must hold ("" for none)
    };
    const Case kCases[] = {
        {{"vmtally", "--bogus"}, false, 2, "Descriptions:"},
        {{"vmtally", "--journal-level"}, false, 2, "--restarting-pid"},
        {{"vmtally", "--restart", "--shutdown"}, false, 2, ""},
        {{"vmtally", "--journal-level=Debug"}, true, 3, "Invalid 'command line' specification value"},
        {{"vmtally"}, false, 5, "Found no local user with administrator privileges"},
        {{"vmtally", "--web", "--restarting-pid=1"}, false, 61, "is invalid with '--web'"},
        {{"vmtally", "--restarting-pid=1", "--service"}, false, 61, "is invalid with '--service'"},
        {{"vmtally", "-h", "-v"}, false, 0, "Descriptions:"},
        {{"vmtally", "--restart", "--restarting-pid=1"}, false, 2, ""},
        {{"vmtally", "--version"}, false, 0, "Version"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args.back());
        fs::remove(dir_ / "startup.txt");
        if (c.startupFile) WriteStartupFile();
        EXPECT_EQ(Run(c.args, "run.out"), c.code) << ReadFile(dir_ / "run.out");
        EXPECT_NE(ReadFile(dir_ / "run.out").find(c.output), std::string::npos)
            << ReadFile(dir_ / "run.out");
        EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
    }
}

// A restart or shutdown request goes to a running server through the
// request file and the semaphore; with no server (or one still starting,
// which has no semaphore yet) the sender still writes its word but says
// that nobody took it and fails, so that a service manager asks again; and
// nothing starts.
TEST_F(ServerE2E, RequestWordsWithoutAServerAreWrittenAndFail) {
    struct Case {
        std::vector<std::string> args;
        const char* word;  // the request file's content; null: no file
    };
    const Case kCases[] = {
        {{"vmtally", "--restart"}, "restart"},
        {{"vmtally", "--web", "--restart"}, "restart-by-web"},
        {{"vmtally", "--service", "--restart"}, "restart-by-service"},
        {{"vmtally", "--shutdown"}, "shutdown"},
        {{"vmtally", "--shutdown", "--web"}, "shutdown-by-web"},
        {{"vmtally", "--service", "--shutdown"}, "shutdown-by-service"},
        {{"vmtally", "--shutdown-unrecognized"}, ""},
        {{"vmtally", "--shutdown-unspecified"}, nullptr},
    };
    for (const Case& c : kCases) {
        std::string trace;
        for (size_t i = 1; i < c.args.size(); ++i) trace += c.args[i] + " ";
        SCOPED_TRACE(trace);
        fs::remove(dir_ / "shutdown.req");
        EXPECT_EQ(Run(c.args, "request.out"), 10) << ReadFile(dir_ / "request.out");
        EXPECT_NE(ReadFile(dir_ / "request.out").find("No running Tallyvane took the request"),
                  std::string::npos);
        ASSERT_EQ(fs::exists(dir_ / "shutdown.req"), c.word != nullptr);
        if (c.word) {
            EXPECT_EQ(ReadFile(dir_ / "shutdown.req"), c.word);
        }
        EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
        EXPECT_FALSE(fs::exists(dir_ / "settings"));
    }
}

// The server starts with the real audit log in the configured directory and
// with the shipped language strings; the administrator that startup.txt
// created logs in through ValidateUser over the settings the server left.
// No part of the running server writes an audit record yet (logins and the
// shutdown page are the web server's), so the login record is written here,
// by the same code into the same file, and parsed.
TEST_F(ServerE2E, AuditLogLanguageStringsAndTheFirstAdministratorsLogin) {
    const fs::path audit = dir_ / "audit" / "trail";
    ASSERT_TRUE(EditFile(dir_ / "settings_default" / "preferences.cfg",
                         "enable_audit_log = \"true\"\n    directory = \"\"",
                         "enable_audit_log = \"true\"\n    directory = \"" + audit.string() + "\""));
    WriteStartupFile();
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    // The audit file is open in the configured directory (created with its
    // parents), for the server's account and group only.
    struct stat st = {};
    ASSERT_EQ(stat((audit / "vmtaudit.log").c_str(), &st), 0) << ReadFile(dir_ / "vmtally.out");
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(audit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_NE(Journal().find("Audit log is now at: " + (audit / "vmtaudit.log").string()),
              std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "settings" / "language" / "en"));
    StopServer(server);
    EXPECT_EQ(ReadFile(audit / "vmtaudit.log"), "");

    // The program's settings, opened as the server opens them.
    const std::string settings = (dir_ / "settings").string() + "/";
    const std::string defaults = (dir_ / "settings_default").string() + "/";
    const std::string system = (dir_ / "system").string() + "/";
    SetCfgStoreDirectories(settings.c_str(), defaults.c_str(), system.c_str());
    ASSERT_TRUE(CfgTree::ClassInit());
    SetLanguageDirectoryReader(&ReadCfgTree_FromDirectory);
    InstallLanguageStore();

    // Language strings from the settings directory; a missing key is itself.
    char* text = GetLocalizedStringForUser("_server.alerts.host_name", "user_admin");
    EXPECT_STREQ(text, "Host name: %s");
    FreeAndNull(&text);
    text = GetLocalizedString("_server.alerts.no_such_string");
    EXPECT_STREQ(text, "_server.alerts.no_such_string");
    FreeAndNull(&text);

    // A login sends the password in the codec's text form.
    char* sent = EncodePassword(kPassword);
    char* wrong = EncodePassword("Pa ss\"word\\2");
    ASSERT_TRUE(sent && wrong);
    WebRequestUser request;
    EXPECT_EQ(ValidateUser(&request, "admin", sent), RC_SUCCESS);
    EXPECT_STREQ(request.m_szUserNode, "user_admin");
    EXPECT_STREQ(request.m_szUserType, "local");
    EXPECT_TRUE(request.m_bAuthenticated);
    EXPECT_TRUE(request.m_bAdmin);
    struct Refused {
        const char* name;
        const char* password;
    };
    const Refused kRefused[] = {{"admin", wrong}, {"admin", ""}, {"ADMIN", sent}, {"nobody", sent}};
    for (const Refused& r : kRefused) {
        WebRequestUser other;
        EXPECT_EQ(ValidateUser(&other, r.name, r.password), RC_AUTH_FAILED) << r.name;
        EXPECT_FALSE(other.m_bAuthenticated) << r.name;
    }
    free(sent);
    free(wrong);

    // The login's audit record, in the file the server opened.
    InstallSyslogSettingsSource();
    ASSERT_TRUE(Syslog::ClassInit());
    AUDIT(AUDIT_USR001, "admin", request.m_szUserNode);
    Syslog::ClassFini();
    UninstallLanguageStore();
    SetLanguageDirectoryReader(nullptr);
    CfgTree::ClassFini(true, true);

    const std::string lines = ReadFile(audit / "vmtaudit.log");
    std::smatch m;
    const std::regex kLine(
        R"(<(\d+)>(\d+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.0Z) (\S+) Tallyvane (\d+) USR001 )"
        R"(- User admin \( user_admin \) logged in\n)");
    ASSERT_TRUE(std::regex_match(lines, m, kLine)) << lines;
    EXPECT_EQ(m[1], "134");
    EXPECT_EQ(m[2], "1");
    EXPECT_EQ(m[5], std::to_string(getpid()));
}

// The shipped database "default" (enabled, v9_2, kept in "databases/"):
// the server loads it at start and journals its figures, the roles code
// finds it, and the shutdown writes the figures back into its definition.
TEST_F(ServerE2E, ConfiguredDatabaseLoadsAtStartAndJournalsItsFigures) {
    fs::create_directories(dir_ / "databases" / "default" / "main");
    fs::create_directories(dir_ / "databases" / "default" / "video");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    const std::string figures =
        "Database 'Default:default' holds 0 requests in 0 main and 0 video hours";
    ASSERT_TRUE(WaitFor([&] { return Journal().find(figures) != std::string::npos; },
                        kStartTimeoutMs))
        << Journal();
    const std::string journal = Journal();
    EXPECT_NE(journal.find("Loading database 'Default'"), std::string::npos);
    EXPECT_NE(journal.find("Loaded database 'Default:default'"), std::string::npos);
    EXPECT_EQ(journal.find("Error "), std::string::npos) << journal;
    StopServer(server);
    EXPECT_NE(Journal().find("Unloaded database 'Default'"), std::string::npos);
    const std::string stored = ReadFile(dir_ / "settings" / "databases" / "default.cfg");
    EXPECT_NE(stored.find("state = \"enable\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("db_memory = \""), std::string::npos) << stored;
}

// Settings a server wrote, marked as an older version's: with a broken chain
// of update steps the server stops with 4 before changing a byte of them;
// with the whole chain it runs the steps in order, journals them and starts.
TEST_F(ServerE2E, OlderSettingsAreUpgradedAtStartAndABrokenChainChangesNothing) {
    WriteStartupFile();
    pid_t first = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    StopServer(first);
    const fs::path preferences = dir_ / "settings" / "preferences.cfg";
    ASSERT_TRUE(EditFile(preferences, "version = \"1.0.0.0\"", "version = \"0.8.0.0\""));
    const fs::path fixture = fs::path(MG_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / "updates_0_8";
    fs::remove_all(dir_ / "updates");
    fs::copy(fixture, dir_ / "updates", fs::copy_options::recursive);

    // Minor version 0_9 has no steps: the chain is broken.
    fs::remove(dir_ / "updates" / "0_9.cfg");
    const auto before = Snapshot(dir_ / "settings");
    ASSERT_TRUE(before.count("preferences.cfg") && before.count("local_users.cfg"));
    EXPECT_EQ(Run({"vmtally"}, "broken.out"), 4) << ReadFile(dir_ / "broken.out");
    const std::string broken = ReadFile(dir_ / "broken.out");
    EXPECT_NE(broken.find("Missing '0_9.update' node"), std::string::npos) << broken;
    EXPECT_NE(broken.find("'UpgradeTallyvane' failed"), std::string::npos) << broken;
    EXPECT_TRUE(Snapshot(dir_ / "settings") == before);
    EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
    EXPECT_FALSE(fs::exists(RunningFile()));

    fs::copy_file(fixture / "0_9.cfg", dir_ / "updates" / "0_9.cfg");
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    const std::string upgraded = ReadFile(preferences);
    EXPECT_NE(upgraded.find("version = \"1.0.0.0\""), std::string::npos) << upgraded;
    for (const char* mark : {"a = \"step 0_8_0_0\"", "b = \"cross 0_8\"", "c = \"cross 0_9\""})
        EXPECT_NE(upgraded.find(mark), std::string::npos) << mark << "\n" << upgraded;
    const std::string journal = Journal();
    size_t last = 0;
    for (const char* step : {"Completed upgrading '0_8_0_0' ==> '0_8_1_0'",
                             "Completed upgrading minor version '0_8' ==> '0_9'",
                             "Completed upgrading minor version '0_9' ==> '1_0'"}) {
        size_t at = journal.find(step);
        ASSERT_NE(at, std::string::npos) << step;
        EXPECT_GT(at, last) << step;
        last = at;
    }
    StopServer(server);
}

// A settings directory that lost its preferences file keeps everything else
// it holds: the start stops, naming the file, and no file changes (the
// defaults are never installed over users and roles).
TEST_F(ServerE2E, LostPreferencesFileStopsTheStartAndChangesNothing) {
    WriteStartupFile();
    pid_t first = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    StopServer(first);
    ASSERT_TRUE(fs::remove(dir_ / "settings" / "preferences.cfg"));
    const auto settings = Snapshot(dir_ / "settings");
    const auto system = Snapshot(dir_ / "system");
    ASSERT_TRUE(settings.count("local_users.cfg") && settings.count("roles.cfg"));

    EXPECT_EQ(Run({"vmtally"}, "lost.out"), 5) << ReadFile(dir_ / "lost.out");
    const std::string out = ReadFile(dir_ / "lost.out");
    EXPECT_NE(out.find("holds settings but no 'preferences.cfg' (" + (dir_ / "settings").string() +
                       "/preferences.cfg)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("'CfgTree::ClassInit' failed"), std::string::npos) << out;
    EXPECT_TRUE(Snapshot(dir_ / "settings") == settings);
    EXPECT_TRUE(Snapshot(dir_ / "system") == system);
    EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
}

// A second server started in the same program directory finds the first
// one and stops, without touching its files, its semaphore or its port.
TEST_F(ServerE2E, SecondServerInTheSameDirectoryLeavesTheFirstAlone) {
    WriteStartupFile();
    pid_t first = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    const std::string pid = ReadFile(dir_ / "vmtally.pid");
    const std::string running = ReadFile(RunningFile());

    EXPECT_EQ(Run({"vmtally"}, "second.out"), 5) << ReadFile(dir_ / "second.out");
    const std::string out = ReadFile(dir_ / "second.out");
    EXPECT_NE(out.find("Another Tallyvane server (pid " + pid + ") already runs in this program directory"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("did not shutdown properly"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(dir_ / "vmtally.pid"), pid);
    EXPECT_EQ(ReadFile(RunningFile()), running);
    EXPECT_FALSE(fs::exists(dir_ / "shutdown.req"));
    EXPECT_NE(HttpGet(Url()), 0);
    // The first one still answers its own requests, through its semaphore.
    StopServer(first);
    EXPECT_EQ(ReadFile(dir_ / "shutdown.rsp"), "shutdown");
    EXPECT_EQ(Journal().find("did not shutdown properly"), std::string::npos);
}

// Repeated lines in a settings file can be meant: a file that loads as it
// stands is left alone; one that loads only without its repeat is mended,
// its former text kept beside it.
TEST_F(ServerE2E, DuplicateLineRepairLeavesValidFilesAlone) {
    WriteStartupFile();
    pid_t first = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    StopServer(first);
    const std::string valid = "kept = {\n  inner = {\n    v = \"1\"\n}\n}\n";
    const std::string doubled = "mended = {\n  w = \"2\"\n} # mended\n} # mended\n";
    std::ofstream(dir_ / "settings" / "kept.cfg", std::ios::binary) << valid;
    std::ofstream(dir_ / "settings" / "mended.cfg", std::ios::binary) << doubled;

    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    EXPECT_EQ(ReadFile(dir_ / "settings" / "kept.cfg"), valid);
    EXPECT_FALSE(fs::exists(dir_ / "settings" / "kept.cfg.invalid"));
    EXPECT_EQ(ReadFile(dir_ / "settings" / "mended.cfg"), "mended = {\n  w = \"2\"\n} # mended");
    EXPECT_EQ(ReadFile(dir_ / "settings" / "mended.cfg.invalid"), doubled);
    StopServer(server);
    // Both were loaded: the shutdown saved them in the settings' own form.
    EXPECT_NE(ReadFile(dir_ / "settings" / "kept.cfg").find("    v = \"1\"\n  } # inner\n} # kept"),
              std::string::npos)
        << ReadFile(dir_ / "settings" / "kept.cfg");
    EXPECT_NE(ReadFile(dir_ / "settings" / "mended.cfg").find("w = \"2\""), std::string::npos);
}

// A stop for an abnormal internal condition (here: settings without a web
// server configuration, so the master thread cannot start) is a failure to
// whoever supervises the server.
TEST_F(ServerE2E, AbnormalStopExitsWithAFailure) {
    WriteStartupFile();
    pid_t first = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    StopServer(first);
    std::ofstream(dir_ / "settings" / "preferences.cfg", std::ios::trunc) << "";
    EXPECT_EQ(Run({"vmtally"}, "abnormal.out"), 8) << ReadFile(dir_ / "abnormal.out");
    const std::string out = ReadFile(dir_ / "abnormal.out");
    EXPECT_NE(out.find("SHUTTING DOWN IMMEDIATELY BECAUSE OF SOME ABNORMAL INTERNAL CONDITION"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Exiting process -- exit code: 8"), std::string::npos) << out;
}

// The program directory as the install step lays it out and the README's
// run command uses it: the programs beside their data, the server bound to
// the local machine, the first administrator from vmtstartup, and Ctrl+C
// (SIGINT) to stop the server in the foreground.
TEST_F(ServerE2E, InstalledProgramDirectoryRunsAsTheReadmeSays) {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    ASSERT_EQ(Shell("cmake --install '" MG_BINARY_DIR "' --prefix '" + dir_.string() +
                      "' >/dev/null 2>&1; echo $?"),
              "0\n");
    for (const char* entry : {"vmtally", "vmtstartup", "settings_default/preferences.cfg",
                              "settings_default/language/en", "updates/1_0/update.cfg",
                              "utilities", "webclient", "databases/default/main",
                              "databases/default/video"})
        EXPECT_TRUE(fs::exists(dir_ / entry)) << entry;
    const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
    ASSERT_TRUE(EditFile(preferences, "port = \"8080\"", "port = \"" + std::to_string(port_) + "\""));
    // Every listener (plain and TLS) on the local machine only.
    const std::string kAny = "ip = \"0.0.0.0\"";
    std::string text = ReadFile(preferences);
    for (size_t at; (at = text.find(kAny)) != std::string::npos;)
        text.replace(at, kAny.size(), "ip = \"127.0.0.1\"");
    std::ofstream(preferences, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(ReadFile(preferences).find("0.0.0.0"), std::string::npos);

    WriteStartupFile();
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    EXPECT_EQ(ReadFile(dir_ / "isready.txt"), "administrator exists");
    ASSERT_EQ(kill(server, SIGINT), 0);
    EXPECT_EQ(Wait(server), 0) << ReadFile(dir_ / "vmtally.out");
    EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
}

// ---------------------------------------------------------------------------
// Logs in: the shipped database with a local directory source
// ---------------------------------------------------------------------------

// One session of logsources.dat, read at its documented offsets.
struct HistoryRecord {
    uint32_t valid, kind, closeReason, closeStatus;
    uint64_t lines, bytes, fileSize;
    std::string fileName, handle;
};

// 0 past the end: a file the server is writing may be read short.
uint64_t U64At(const std::string& bytes, size_t at) {
    if (at + 8 > bytes.size()) return 0;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

std::vector<HistoryRecord> ReadHistory(const fs::path& file) {
    const std::string bytes = ReadFile(file);
    std::vector<HistoryRecord> out;
    for (size_t at = 0; at + 1312 <= bytes.size(); at += 1312) {
        HistoryRecord r;
        r.valid = uint32_t(U64At(bytes, at) & 0xFFFFFFFF);
        r.kind = uint32_t(U64At(bytes, at) >> 32);
        r.lines = U64At(bytes, at + 64);
        r.bytes = U64At(bytes, at + 72);
        r.fileSize = U64At(bytes, at + 96);
        r.closeReason = uint32_t(U64At(bytes, at + 104) & 0xFFFFFFFF);
        r.closeStatus = uint32_t(U64At(bytes, at + 104) >> 32);
        r.fileName = std::string(bytes.c_str() + at + 112);
        r.handle = std::string(bytes.c_str() + at + 1264);
        out.push_back(r);
    }
    return out;
}

void PutLittleEndian(std::string* bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) (*bytes)[at + size_t(i)] = char(value >> (8 * i));
}

// A LOG_CHECKPOINT record (1952 bytes) at its documented offsets: a local
// directory source with subdirectories and the pattern "*.log" over
// `directory` (with its trailing '/'), at line `lines` of `file`, listed
// with `size` bytes.
std::string CheckpointRecord(const std::string& directory, const std::string& file,
                             uint64_t lines, uint64_t size) {
    std::string record(1952, '\0');
    PutLittleEndian(&record, 0, 2, 2);   // version
    PutLittleEndian(&record, 2, 17, 2);  // local directory
    record[5] = 1;                       // subdirectories
    PutLittleEndian(&record, 8, lines, 8);
    PutLittleEndian(&record, 16, size, 8);
    record.replace(540, 5, "*.log");
    record.replace(924, directory.size(), directory);
    record.replace(1436, file.size(), file);
    return record;
}

// A source entry of a resume point file (with the modification time of
// its file) holding `record`, and its CRC-32 (zlib's, the one the file
// uses).
std::string ResumeSourceEntry(const std::string& handle, int64_t modifiedNs,
                              const std::string& record) {
    std::string entry(8 + 48 + 8, '\0');
    PutLittleEndian(&entry, 0, 3, 4);
    entry.replace(8, handle.size(), handle);
    PutLittleEndian(&entry, 56, uint64_t(modifiedNs), 8);
    entry += record;
    std::string check(4, '\0');
    PutLittleEndian(&check, 0,
                    crc32(0L, reinterpret_cast<const Bytef*>(entry.data()), uInt(entry.size())), 4);
    return entry + check;
}

int64_t ModifiedNs(const fs::path& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return 0;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class LogIngestE2E : public ServerE2E {
protected:
    void SetUp() override {
        ServerE2E::SetUp();
        logs_ = dir_ / "logs";
        fs::create_directories(logs_);
        fs::create_directories(dir_ / "databases" / "default" / "main");
        fs::create_directories(dir_ / "databases" / "default" / "video");
    }

    // The source "Folder" of the default database over logs/, with an
    // optional frequency node of its own.
    void WriteSource(const std::string& post, const std::string& movePath = "",
                     bool subdirectories = true, const std::string& frequency = "") {
        std::ofstream(dir_ / "settings_default" / "log_sources.cfg", std::ios::trunc)
            << "log_sources = {\n  assigned = {\n    assigned_e2e = {\n"
            << "      label = \"Folder\"\n      database = \"default\"\n"
            << "      state = \"enable\"\n      type = \"hfp\"\n"
            << "      dirname = \"" << logs_.string() << "\"\n      filename = \"*.log\"\n"
            << "      process_subdirectories = \"" << (subdirectories ? "true" : "false") << "\"\n"
            << "      post = \"" << post << "\"\n"
            << (movePath.empty() ? "" : "      move_pathname = \"" + movePath + "\"\n")
            << frequency
            << "    } # assigned_e2e\n  } # assigned\n} # log_sources\n";
    }

    // Generated proxy log text of `lines` lines; *requests grows by the
    // lines the server must store: data lines whose status is not the
    // proxy's authentication challenge (407), which the database filters.
    static std::string LogText(uint64_t lines, uint64_t seed, int64_t* requests) {
        LogGeneratorOptions options;
        options.seed = seed;
        options.startTime += int64_t(seed) * 7200;
        LogGenerator generator(options);
        std::string text = generator.Text(lines);
        *requests += StoredLineCount(text);
        return text;
    }

    // Drops a finished log into the folder: written elsewhere, aged past
    // the quiet time of a file still being written, then moved in.
    void Drop(const std::string& relative, const std::string& bytes) {
        const fs::path staged = dir_ / "staged.tmp";
        std::ofstream(staged, std::ios::binary | std::ios::trunc) << bytes;
        Shell("touch -d '-1 minute' '" + staged.string() + "'");
        fs::create_directories((logs_ / relative).parent_path());
        fs::rename(staged, logs_ / relative);
    }

    // gzip-made bytes of text (the tool stores the name: the general header).
    std::string Gzip(const std::string& text) {
        const fs::path plain = dir_ / "gz_input.log";
        std::ofstream(plain, std::ios::binary | std::ios::trunc) << text;
        Shell("gzip -f '" + plain.string() + "'");
        std::string bytes = ReadFile(dir_ / "gz_input.log.gz");
        fs::remove(dir_ / "gz_input.log.gz");
        return bytes;
    }

    // Requests stored in the hour files: the first counter of every ".sum".
    int64_t StoredRequests() const { return StoredCounter(""); }
    // Counter `index` (requests 0, page views 1, browse time 2) summed over
    // the ".sum" files of a part ("main", "video"; "" for both).
    int64_t StoredCounter(const std::string& part, size_t index = 0) const {
        int64_t total = 0;
        const fs::path root = dir_ / "databases" / "default" / part;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.path().extension() == ".sum")
                total += int64_t(U64At(ReadFile(entry.path()), index * 8));
        return total;
    }

    bool AllDone(const std::vector<std::string>& names) const {
        for (const std::string& name : names)
            if (!fs::exists(logs_ / (name + ".done"))) return false;
        return true;
    }

    fs::path History() const { return dir_ / "databases" / "default" / "logsources.dat"; }

    // Every hour's sums (".sum" bytes) by path below the database.
    std::map<std::string, std::string> HourSums() const { return DatabaseFiles(".sum"); }

    // The default database's files of one extension, by path, with their
    // bytes.
    std::map<std::string, std::string> DatabaseFiles(const char* extension) const {
        std::map<std::string, std::string> files;
        const fs::path root = dir_ / "databases" / "default";
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.path().extension() == extension)
                files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
        return files;
    }

    // Records that reached the record files so far.
    uintmax_t StoredRecordBytes() const {
        uintmax_t total = 0;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "databases" / "default", error))
            if (entry.path().extension() == ".main") total += fs::file_size(entry.path(), error);
        return total;
    }

    // Waits until the first records of a log are on disk, lines of it read,
    // to stop the server in the middle of the log: looked for every
    // millisecond, as a fast build reads a large log whole in a few tenths
    // of a second. False when none came.
    bool WaitForFirstRecords() const {
        return WaitFor([&] { return StoredRecordBytes() > 0; }, kStartTimeoutMs, 1);
    }

    // A fresh database for a second run over the same logs.
    void ForgetDatabase() {
        const fs::path db = dir_ / "databases" / "default";
        fs::remove_all(db);
        fs::create_directories(db / "main");
        fs::create_directories(db / "video");
    }

    // True once the server loaded the source. A build whose log sources
    // are not registered yet never does: the cases are skipped there.
    bool SourceLoaded() {
        WaitFor([&] { return Journal().find("Loaded database 'Default:default'") != std::string::npos; },
                kStartTimeoutMs);
        return WaitFor([&] { return Journal().find("Loaded log source") != std::string::npos; }, 5000);
    }

    fs::path logs_;
};

// Plain, gzip-made and concatenated-member logs (one in a subdirectory)
// become hour files: every file ends ".done", the history holds one end of
// file per file, and the stored requests equal the lines counted here.
TEST_F(LogIngestE2E, DroppedLogsBecomeHourFiles) {
    int64_t requests = 0;
    Drop("a_1.log", LogText(3000, 1, &requests));
    Drop("b_2.log.gz", Gzip(LogText(2000, 2, &requests)));
    Drop("sub/c_3.log.gz", Gzip(LogText(1500, 3, &requests)) + Gzip(LogText(500, 4, &requests)));
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    ASSERT_TRUE(WaitFor([&] { return AllDone({"a_1.log", "b_2.log.gz", "sub/c_3.log.gz"}); },
                        kStartTimeoutMs))
        << Journal();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    const std::vector<HistoryRecord> history = ReadHistory(History());
    ASSERT_EQ(history.size(), 3u) << Journal();
    for (const HistoryRecord& r : history) {
        EXPECT_EQ(r.valid, 1u);
        EXPECT_EQ(r.kind, 17u);
        EXPECT_EQ(r.handle, "assigned_e2e");
        EXPECT_EQ(r.closeReason, 4u) << r.fileName;  // end of file
        EXPECT_EQ(r.closeStatus, 4u) << r.fileName;  // renamed
    }
    EXPECT_EQ(Journal().find("Unzip"), std::string::npos);
}

// Files that hold no usable line beside a good log: random bytes, a line
// longer than the hold buffer, lines cut by a NUL, a damaged gzip stream,
// columns of another product, an empty file. Each is journalled, read to
// its end and renamed; the server stays up and stores exactly the good
// log's requests.
TEST_F(LogIngestE2E, DamagedAndForeignFilesAreJournalledAndOnlyGoodLinesCount) {
    int64_t requests = 0;
    Drop("good_1.log", LogText(2000, 1, &requests));
    int64_t ignored = 0;
    const std::string text = LogText(200, 2, &ignored);
    const std::string header = text.substr(0, text.find("\n2024") + 1);
    std::mt19937 random(7);
    std::string noise(256 * 1024, '\0');
    for (char& c : noise) c = char(random());
    Drop("binary_2.log", noise);
    Drop("overlong_3.log", header + "2024-05-01 12:00:00 " + std::string(2 << 20, 'x') + "\n");
    std::string cut = header;
    std::istringstream lines(text.substr(header.size()));
    // A NUL right after the date leaves a line of one token.
    for (std::string line; std::getline(lines, line);) cut += line.insert(10, 1, '\0') + "\n";
    Drop("nul_4.log", cut);
    Drop("damaged_5.log.gz", std::string("\x1f\x8b\x08\xff", 4) + noise.substr(0, 5000));
    std::string foreign = "#Fields:";
    for (int i = 0; i < 400; ++i) foreign += " x-col" + std::to_string(i);
    foreign += "\n";
    for (int i = 0; i < 400; ++i) foreign += "v" + std::to_string(i) + (i < 399 ? " " : "\n");
    Drop("foreign_6.log", foreign);
    Drop("empty_7.log", "");
    const std::vector<std::string> names = {"good_1.log",    "binary_2.log",     "overlong_3.log",
                                            "nul_4.log",     "damaged_5.log.gz", "foreign_6.log",
                                            "empty_7.log"};
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    ASSERT_TRUE(WaitFor([&] { return AllDone(names); }, kStartTimeoutMs)) << Journal();
    EXPECT_NE(HttpGet(Url()), 0) << "the server no longer answers";
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    EXPECT_EQ(ReadHistory(History()).size(), names.size());
    const std::string journal = Journal();
    auto file = [&](const std::string& name) {
        return "log source file 'Default:Folder:" + (logs_ / name).string() + "'";
    };
    for (const std::string& expected :
         {"Failed to find usable ELFF headers in " + file("binary_2.log"),
          std::string("Skipping invalid log line exceeding"),
          "200 parse errors in 203 log lines of " + file("nul_4.log"),
          "Failed to read " + file("damaged_5.log.gz"),
          "missing in file '" + (logs_ / "foreign_6.log").string() + "'",
          "No log lines found in " + file("empty_7.log")})
        EXPECT_NE(journal.find(expected), std::string::npos) << expected;
}

// A file another program holds locked is skipped and read on a later run;
// removing as the post action leaves nothing behind.
TEST_F(LogIngestE2E, ABusyFileIsSkippedAndIngestedLater) {
    int64_t requests = 0;
    Drop("a_1.log", LogText(1000, 1, &requests));
    Drop("busy_2.log", LogText(1000, 2, &requests));
    WriteSource("remove");
    WriteStartupFile({"--journal-level=normal"});
    int fd = open((logs_ / "busy_2.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    pid_t server = Start({"vmtally"}, "vmtally.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(logs_ / "a_1.log"); }, kStartTimeoutMs)) << Journal();
    ASSERT_TRUE(WaitFor([&] { return Journal().find("Skipping busy") != std::string::npos; },
                        kStartTimeoutMs));
    StopServer(server);
    EXPECT_TRUE(fs::exists(logs_ / "busy_2.log"));
    flock(fd, LOCK_UN);
    close(fd);
    server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(logs_ / "busy_2.log"); }, kStartTimeoutMs)) << Journal();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    EXPECT_TRUE(fs::is_empty(logs_));
}

// A stop by SIGTERM in the middle of a log ends the server at once, before
// the end of the file: at the file's first read (its first read to its last
// takes a fast build a few tenths of a second, the stop a few milliseconds),
// and in the thick of the reading, with the processors' queue full and
// every worker busy, where the unload must still get a worker. The source
// leaves its checkpoint, and the restart reads on from there to the totals
// of one clean run.
TEST_F(LogIngestE2E, AStopMidFileResumesFromItsCheckpoint) {
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    const fs::path checkpoint = dir_ / "databases" / "default" / "assigned_e2e_checkpoint.dat";
    for (const bool halfway : {false, true}) {
        SCOPED_TRACE(halfway ? "stopped halfway through the log" : "stopped at its first read");
        ForgetDatabase();
        int64_t requests = 0;
        const std::string log = LogText(400000, halfway ? 3 : 1, &requests);
        Drop("big_1.log", log);
        const FirstReadWatch reading(logs_ / "big_1.log");
        ASSERT_TRUE(reading.Watching());
        pid_t server = Start({"vmtally"}, "vmtally.out");
        const bool reached =
            halfway ? WaitFor([&] { return BytesRead(server) >= log.size() / 2; },
                              kStartTimeoutMs * 2, 1)
                    : reading.Wait(kStartTimeoutMs);
        if (!reached) {
            const bool loaded = SourceLoaded();
            StopServer(server);
            if (!loaded) GTEST_SKIP() << "log sources are not registered in this build";
            FAIL() << "the log was never read that far: " << Journal();
        }
        StopServerWith(server, SIGTERM);
        ASSERT_TRUE(fs::exists(checkpoint)) << "the file ended before the stop: " << Journal();
        EXPECT_EQ(fs::file_size(checkpoint), 1952u);
        server = Start({"vmtally"}, "vmtally2.out");
        ASSERT_TRUE(WaitFor([&] { return AllDone({"big_1.log"}); }, kStartTimeoutMs * 4))
            << Journal();
        StopServer(server);
        EXPECT_FALSE(fs::exists(checkpoint));
        EXPECT_NE(Journal().find("Continuing checkpoint log source file"), std::string::npos);
        EXPECT_EQ(StoredRequests(), requests);
        fs::remove(logs_ / "big_1.log.done");
    }
}

// Hours the cloud download fetches from the portal stand-in (its CA in the
// utilities' bundle) into logs/ are read by the local directory source
// there: every downloaded file ends ".done" and the stored requests equal
// the lines of the portal's archives counted here. Both run every minute
// from the start, so a file that arrives after the source's first look is
// read on its next.
TEST_F(LogIngestE2E, CloudDownloadedLogsAreIngestedByTheFolderSource) {
    CloudPortalServer portal;
    ASSERT_TRUE(portal.Start()) << portal.Error();
    const uint64_t hourMs = uint64_t(time(nullptr) / 3600) * 3600000;
    int64_t requests = 0;
    std::vector<PortalHour> hours;
    std::vector<std::string> names;
    for (int i = 1; i <= 3; ++i) {
        PortalHour hour;
        hour.dateMs = hourMs - uint64_t(i + 1) * 3600000;
        hour.name = "cloud_" + std::to_string(i) + ".log";
        hour.data = LogText(800, uint64_t(i), &requests);
        hours.push_back(hour);
        names.push_back(hour.name);
    }
    ASSERT_TRUE(portal.SetHours("api", "secret", hours));
    fs::create_directories(dir_ / "utilities" / "ssl");
    fs::copy_file(portal.CaFile(), dir_ / "utilities" / "ssl" / "ca-bundle.crt");

    const char* everyMinute =
        "frequency = {\n      start = \"1\"\n      type = \"minute\"\n      every = \"1\"\n"
        "    } # frequency\n";
    char* password = EncodePassword("secret");
    ASSERT_NE(password, nullptr);
    const std::string cloud = std::string("cloud_download = {\n    enable = \"true\"\n") +
                              "    hostname = \"" + portal.HostName() + "\"\n" +
                              "    username = \"api\"\n    password = \"" + password + "\"\n" +
                              "    directory = \"" + logs_.string() + "\"\n" +
                              "    list_limit = \"2\"\n    retry_limit = \"5\"\n" +
                              "    retry_delay = \"10\"\n    " + everyMinute +
                              "  } # cloud_download";
    free(password);
    const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
    std::string text = ReadFile(preferences);
    const size_t from = text.find("cloud_download = {");
    const size_t to = text.find("} # cloud_download");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    text.replace(from, to + strlen("} # cloud_download") - from, cloud);
    std::ofstream(preferences, std::ios::binary | std::ios::trunc) << text;
    // The download unpacks in a directory of its own below logs/: the
    // source looks at logs/ alone.
    WriteSource("rename", "", false, std::string("      ") + everyMinute);

    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    ASSERT_TRUE(WaitFor([&] { return AllDone(names); }, kStartTimeoutMs * 3)) << Journal();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    EXPECT_EQ(ReadHistory(History()).size(), names.size());
    for (const std::string& name : names) EXPECT_FALSE(fs::exists(logs_ / name)) << name;
}

// The columns of the page-view cases' lines.
constexpr const char* kPageFields =
    "date time time-taken c-ip sc-status s-action sc-bytes cs-bytes cs-method cs-uri-scheme "
    "cs-host cs-uri-port cs-uri-path cs-uri-query sc-filter-result cs-categories "
    "rs(Content-Type) cs(Referer) x-exception-id";

// Page views and browse time of a small log, counted by hand: client A
// reads /index.html (its image merges into it), /news.html 5 s later and
// /news.html again 25 s after that; client B reads / and a page of the
// "Non-" category (no page view) and plays a video clip of 4.5 s.
TEST_F(LogIngestE2E, PageViewsAndBrowseTimeMatchAHandCount) {
    const std::string kLines[] = {
        "2024-05-01 12:00:00 15 10.0.0.1 200 TCP_MISS 900 200 GET http www.a.example 80 /index.html - OBSERVED News text/html - -",
        "2024-05-01 12:00:01 15 10.0.0.1 200 TCP_MISS 900 200 GET http www.a.example 80 /logo.png - OBSERVED News image/png http://www.a.example/index.html -",
        "2024-05-01 12:00:05 15 10.0.0.1 200 TCP_MISS 900 200 GET http www.a.example 80 /news.html - OBSERVED News text/html - -",
        "2024-05-01 12:00:06 15 10.0.0.2 200 TCP_MISS 900 200 GET http www.b.example 80 / - OBSERVED News text/html - -",
        "2024-05-01 12:00:07 15 10.0.0.2 200 TCP_MISS 900 200 GET http www.b.example 80 /ad.html - OBSERVED Non-viewable text/html - -",
        "2024-05-01 12:00:30 15 10.0.0.1 200 TCP_MISS 900 200 GET http www.a.example 80 /news.html - OBSERVED News text/html - -",
        "2024-05-01 12:00:31 4500 10.0.0.2 200 TCP_MISS 900 200 GET http media.example 80 /clip.mp4 - OBSERVED News video/mp4 - -",
    };
    std::string text = "#Fields: " + std::string(kPageFields) + "\n";
    for (const std::string& line : kLines) text += line + "\n";
    Drop("pages_1.log", text);
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    ASSERT_TRUE(WaitFor([&] { return AllDone({"pages_1.log"}); }, kStartTimeoutMs)) << Journal();
    StopServer(server);
    // Every request is stored, merged or not.
    EXPECT_EQ(StoredCounter("main", 0), 6) << Journal();
    // /index.html, /news.html, / and /news.html again.
    EXPECT_EQ(StoredCounter("main", 1), 4);
    // /index.html 5 s to /news.html, /news.html 25 s to its repeat, the last
    // pages of both clients the default 30 s each.
    EXPECT_EQ(StoredCounter("main", 2), 5 + 25 + 30 + 30);
    EXPECT_EQ(StoredCounter("video", 0), 1);
    EXPECT_EQ(StoredCounter("video", 1), 1);  // one play
    EXPECT_EQ(StoredCounter("video", 2), 4);  // 4.5 s, whole seconds
}

// An appliance pushes pages over the MG link and keeps its connection open.
// One line is dated a day ahead: the pages after it still leave the
// page-view cache once a window older than the last line, and a timed flush
// stores them while the connection lasts.
TEST_F(LogIngestE2E, AnMGLinkLineDatedAheadDoesNotHoldBackTheLinesAfterIt) {
    const int mgLinkPort = FreePort();
    ASSERT_NE(mgLinkPort, 0);
    const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
    ASSERT_TRUE(EditFile(preferences, "ip = \"0.0.0.0\"\n      port = \"0\"",
                         "ip = \"127.0.0.1\"\n      port = \"" + std::to_string(mgLinkPort) + "\""));
    // A timed flush every second (the interval over 16 below the threshold).
    ASSERT_TRUE(EditFile(preferences, "stream_data_set_flush_threshold = \"0\"",
                         "stream_data_set_flush_threshold = \"100000000\""));
    ASSERT_TRUE(EditFile(preferences, "stream_data_set_flush_interval = \"0\"",
                         "stream_data_set_flush_interval = \"16\""));
    std::ofstream(dir_ / "settings_default" / "log_sources.cfg", std::ios::trunc)
        << "log_sources = {\n  assigned = \"\"\n  templates = {\n    t_main = {\n"
        << "      label = \"Appliances\"\n      database = \"default\"\n"
        << "      state = \"enable\"\n      type = \"mgp\"\n      serial = \"SN*\"\n"
        << "      ipaddr = \"127.0.0.1\"\n      proxy = \"*\"\n      facility = \"main\"\n"
        << "      match_order = \"0\"\n    } # t_main\n  } # templates\n"
        << "  unassigned = \"\"\n} # log_sources\n";
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitFor([&] { return Journal().find("Loaded database 'Default:default'") != std::string::npos; },
                        kStartTimeoutMs)) << Journal();

    const auto page = [](const char* when, const char* client) {
        return std::string(when) + " 15 " + client +
               " 200 TCP_MISS 900 200 GET http www.a.example 80 /index.html - OBSERVED News text/html - -\n";
    };
    MGPAppliance appliance;
    ASSERT_TRUE(WaitFor([&] { return appliance.Connect(uint16_t(mgLinkPort)); }, kStartTimeoutMs));
    ASSERT_TRUE(appliance.Send(MGPAppliance::ConnectMessage(MGPAppliance::Metadata({}, kPageFields))));
    ASSERT_EQ(appliance.Read(4), MGPAppliance::Accept()) << Journal();
    const std::string lines = page("2024-05-01 12:00:00", "10.0.0.1") + page("2024-05-02 12:00:00", "10.0.0.2") +
                              page("2024-05-01 12:00:20", "10.0.0.3") + page("2024-05-01 12:00:40", "10.0.0.4");
    ASSERT_TRUE(appliance.Send(MGPAppliance::DataMessage(1, lines)));
    ASSERT_EQ(appliance.Read(4), MGPAppliance::Ack(1));
    // The day ahead's line released the first page; the rewound sweep the
    // third, 20 s older than the last line. The last two still wait. The
    // server flushes when a message comes in and a flush is due: the
    // appliance sends a comment line now and then, as a quiet one would.
    uint16_t id = 1;
    EXPECT_TRUE(WaitFor(
        [&] {
            ++id;
            if (!appliance.Send(MGPAppliance::DataMessage(id, "#Remark: quiet\n")) ||
                appliance.Read(4) != MGPAppliance::Ack(id))
                return false;
            return StoredCounter("main", 0) == 2;
        },
        kStartTimeoutMs, 500))
        << "stored " << StoredCounter("main", 0) << "\n" << Journal();

    appliance.Close();
    ASSERT_TRUE(WaitFor([&] { return Journal().find("MG closed connection") != std::string::npos; },
                        kStartTimeoutMs));
    StopServer(server);
    EXPECT_EQ(StoredCounter("main", 0), 4) << Journal();
    EXPECT_EQ(StoredCounter("main", 1), 4);
}

// ---------------------------------------------------------------------------
// FTP log sources against a real FTP server on a loopback port
// ---------------------------------------------------------------------------

// Bytes per second the FTP server sends files at where a test stops the
// server in the middle of one.
constexpr uint32_t kFtpSendLimit = 32 << 20;

class FtpIngestE2E : public LogIngestE2E {
protected:
    void SetUp() override {
        LogIngestE2E::SetUp();
        ftpRoot_ = dir_ / "ftproot";
        fs::create_directories(ftpRoot_ / "logs");
        StartFtp();
    }

    // (Re)starts the FTP server; with a `sendLimit`, it sends files at that
    // many bytes per second at most; with `faults`, it makes them at the
    // first file it sends.
    void StartFtp(uint32_t sendLimit = 0, const FtpTestServer::Faults& faults = {}) {
        ftp_.Stop();
        ASSERT_TRUE(ftp_.Start(ftpRoot_.string(), "loguser", "lo gpass", sendLimit, faults))
            << ftp_.Error();
    }

    // The source "Remote" of the default database over /logs of the server.
    void WriteFtpSource(const std::string& post, const std::string& movePath = "",
                        const std::string& pattern = "*.log", int retryAttempts = 2) {
        char* password = EncodePassword("lo gpass");
        ASSERT_NE(password, nullptr);
        std::ofstream(dir_ / "settings_default" / "log_sources.cfg", std::ios::trunc)
            << "log_sources = {\n  assigned = {\n    assigned_ftp = {\n"
            << "      label = \"Remote\"\n      database = \"default\"\n"
            << "      state = \"enable\"\n      type = \"ftp\"\n"
            << "      hostname = \"127.0.0.1\"\n      port = \"" << ftp_.Port() << "\"\n"
            << "      username = \"loguser\"\n      password = \"" << password << "\"\n"
            << "      dirname = \"/logs\"\n      filename = \"" << pattern << "\"\n"
            << "      process_subdirectories = \"true\"\n      post = \"" << post << "\"\n"
            << (movePath.empty() ? "" : "      move_pathname = \"" + movePath + "\"\n")
            << "      retry_attempts = \"" << retryAttempts << "\"\n      retry_interval = \"1\"\n"
            << "    } # assigned_ftp\n  } # assigned\n} # log_sources\n";
        free(password);
    }

    // A finished log on the server.
    void Put(const std::string& relative, const std::string& bytes) {
        fs::create_directories((ftpRoot_ / relative).parent_path());
        std::ofstream(ftpRoot_ / relative, std::ios::binary | std::ios::trunc) << bytes;
    }
    bool OnServer(const std::string& relative) const { return fs::exists(ftpRoot_ / relative); }

    void DieAndComeBack(const FtpTestServer::Faults& faults, const char* journalled);

    void CheckHistory(size_t files, uint32_t closeStatus) {
        const std::vector<HistoryRecord> history = ReadHistory(History());
        ASSERT_EQ(history.size(), files) << Journal();
        for (const HistoryRecord& r : history) {
            EXPECT_EQ(r.kind, 16u);
            EXPECT_EQ(r.handle, "assigned_ftp");
            EXPECT_EQ(r.closeReason, 4u) << r.fileName;  // end of file
            EXPECT_EQ(r.closeStatus, closeStatus) << r.fileName;
        }
    }

    fs::path ftpRoot_;
    FtpTestServer ftp_;
};

// Plain, gzip and two-member gzip logs, one in a subdirectory, are listed,
// sized, fetched and renamed to ".done" (a name taken already gives a
// "dup" name); the stored requests equal the lines counted here.
TEST_F(FtpIngestE2E, ListsFetchesAndRenamesFilesOfTheServer) {
    int64_t requests = 0;
    Put("logs/a_1.log", LogText(3000, 1, &requests));
    Put("logs/a_1.log.done", "an earlier run's file\n");
    Put("logs/b_2.log.gz", Gzip(LogText(2000, 2, &requests)));
    Put("logs/sub/c_3.log.gz", Gzip(LogText(1500, 3, &requests)) + Gzip(LogText(500, 4, &requests)));
    Put("logs/notes.txt", "not a log\n");
    WriteFtpSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    ASSERT_TRUE(WaitFor(
        [&] {
            return OnServer("logs/dup0001_a_1.log.done") && OnServer("logs/b_2.log.gz.done") &&
                   OnServer("logs/sub/c_3.log.gz.done");
        },
        kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    EXPECT_FALSE(OnServer("logs/a_1.log"));
    EXPECT_TRUE(OnServer("logs/notes.txt"));
    CheckHistory(3, 4);  // renamed
    EXPECT_EQ(Journal().find("Unzip"), std::string::npos);
    EXPECT_EQ(Journal().find("lo gpass"), std::string::npos);
    EXPECT_EQ(Journal().find("Unexpected response code"), std::string::npos);
}

// Moving keeps subdirectories below the move path and makes the missing
// ones.
TEST_F(FtpIngestE2E, MovesIntoNewDirectoriesBelowTheMovePath) {
    int64_t requests = 0;
    Put("logs/d_4.log", LogText(1000, 4, &requests));
    Put("logs/sub/e_5.log.gz", Gzip(LogText(1000, 5, &requests)));
    fs::create_directories(ftpRoot_ / "moved");
    WriteFtpSource("move", "/moved");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    ASSERT_TRUE(WaitFor([&] { return OnServer("moved/d_4.log") && OnServer("moved/sub/e_5.log.gz"); },
                        kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_FALSE(OnServer("logs/d_4.log"));
    EXPECT_FALSE(OnServer("logs/sub/e_5.log.gz"));
    EXPECT_EQ(StoredRequests(), requests);
    CheckHistory(2, 5);  // moved
}

// Removing deletes each file on the server once it was read.
TEST_F(FtpIngestE2E, DeletesReadFiles) {
    int64_t requests = 0;
    Put("logs/f_6.log", LogText(800, 6, &requests));
    Put("logs/sub/g_7.log", LogText(700, 7, &requests));
    WriteFtpSource("remove");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    ASSERT_TRUE(WaitFor([&] { return !OnServer("logs/f_6.log") && !OnServer("logs/sub/g_7.log"); },
                        kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    CheckHistory(2, 3);  // deleted
}

// A stop in the middle of a fetched file leaves a checkpoint naming the
// server and account; the next start logs in, fetches that file again and
// reads on from the checkpoint: nothing lost, nothing twice.
TEST_F(FtpIngestE2E, AStopMidFileResumesFromItsCheckpoint) {
    int64_t requests = 0;
    Put("logs/big_1.log", LogText(400000, 1, &requests));
    // The file's 117 MB take the FTP server three and a half seconds to
    // send, so the stop comes long before its end, however fast the build
    // reads.
    StartFtp(kFtpSendLimit);
    WriteFtpSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitForFirstRecords()) << Journal();
    StopServerWith(server, SIGTERM);
    const fs::path checkpoint = dir_ / "databases" / "default" / "assigned_ftp_checkpoint.dat";
    ASSERT_TRUE(fs::exists(checkpoint)) << "the file ended before the stop: " << Journal();
    const std::string record = ReadFile(checkpoint);
    ASSERT_EQ(record.size(), 1952u);
    EXPECT_EQ(std::string(record.c_str() + 28), "127.0.0.1");  // host
    EXPECT_EQ(std::string(record.c_str() + 668), "loguser");   // user
    server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] { return OnServer("logs/big_1.log.done"); }, kStartTimeoutMs * 4))
        << Journal();
    StopServer(server);
    EXPECT_FALSE(fs::exists(checkpoint));
    EXPECT_NE(Journal().find("Continuing checkpoint FTP log source file"), std::string::npos);
    EXPECT_EQ(StoredRequests(), requests);
}

// A move into a directory the server lacks fails run after run: the file,
// read whole once, stays on the server and is never read again; only its
// move is tried again every retry_interval (the journal names the file and
// its waiting action). Once the directory exists the move is made, and
// every line was counted once.
TEST_F(FtpIngestE2E, AFailedMoveIsRetriedAloneAndTheFileIsCountedOnce) {
    int64_t requests = 0;
    Put("logs/m_1.log", LogText(3000, 1, &requests));
    WriteFtpSource("move", "/missing");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    const std::string waits =
        "m_1.log' was read whole and waits for its post action (move to '/missing/')";
    const std::string retried = "Trying the post action (move to '/missing/') of FTP log source file";
    ASSERT_TRUE(WaitFor([&] { return CountOf(Journal(), retried) >= 3; }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    EXPECT_NE(Journal().find(waits), std::string::npos);
    fs::create_directories(ftpRoot_ / "missing");
    ASSERT_TRUE(WaitFor([&] { return OnServer("missing/m_1.log"); }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests) << Journal();
    EXPECT_EQ(CountOf(Journal(), "Processing FTP log source file"), 1);
    EXPECT_EQ(CountOf(ftp_.Log(), "RETR "), 1) << ftp_.Log();
    const std::vector<HistoryRecord> history = ReadHistory(History());
    ASSERT_EQ(history.size(), 2u) << Journal();
    EXPECT_EQ(history[0].closeStatus, 1u);  // failed: read whole, the move waits
    EXPECT_EQ(history[1].closeStatus, 5u);  // moved
}

// The same failed move with kills: a file read whole whose post action
// waits is never fetched again after a kill and a restart, not even when
// the kill came before the resume point that dropped its position (laid
// out below from the checkpoint a real stop leaves); only the move is tried
// again on its interval, and every line counts once.
TEST_F(FtpIngestE2E, AFailedMoveSurvivesKillsWithoutFetchingTheFileAgain) {
    int64_t requests = 0;
    Put("logs/m_1.log", LogText(3000, 1, &requests));
    WriteFtpSource("move", "/missing");
    WriteStartupFile({"--journal-level=normal"});
    const std::string waits = "m_1.log' was read whole and waits for its post action";
    const std::string retried = "Trying the post action (move to '/missing/') of FTP log source file";
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    ASSERT_TRUE(WaitFor([&] { return CountOf(Journal(), waits) >= 1; }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_EQ(Wait(server), 128 + SIGKILL);

    // What a kill right after the failed move leaves: the file waits, the
    // move alone is tried again.
    int retries = CountOf(Journal(), retried);
    server = Start({"vmtally"}, "killed1.out");
    ASSERT_TRUE(WaitFor([&] { return CountOf(Journal(), retried) >= retries + 3; }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    EXPECT_EQ(CountOf(ftp_.Log(), "RETR "), 1) << ftp_.Log();
    EXPECT_EQ(Journal().find("Continuing checkpoint"), std::string::npos) << Journal();

    // What a kill before the point that dropped the file's position leaves:
    // the point names the file at its last line.
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_EQ(Wait(server), 128 + SIGKILL);
    const std::string text = ReadFile(ftpRoot_ / "logs" / "m_1.log");
    std::string record = CheckpointRecord("/logs/", "/logs/m_1.log", uint64_t(CountOf(text, "\n")),
                                          text.size());
    PutLittleEndian(&record, 2, 16, 2);  // FTP
    PutLittleEndian(&record, 24, ftp_.Port(), 4);
    record.replace(28, 9, "127.0.0.1");
    record.replace(668, 7, "loguser");
    const fs::path resume = dir_ / "databases" / "default" / "logresume.dat";
    ASSERT_TRUE(fs::exists(resume));
    std::ofstream(resume, std::ios::binary | std::ios::app)
        << ResumeSourceEntry("assigned_ftp", 0, record);
    // The first kill may itself have come before that point was replaced:
    // the restart then already ignored such a checkpoint once.
    const std::string ignored =
        "Ignoring the checkpoint of FTP log source file 'Default:Remote:/logs/m_1.log': it was "
        "read whole and waits for its post action";
    const int ignoredBefore = CountOf(Journal(), ignored);
    retries = CountOf(Journal(), retried);
    server = Start({"vmtally"}, "killed2.out");
    ASSERT_TRUE(WaitFor([&] { return CountOf(Journal(), retried) >= retries + 2; }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    EXPECT_EQ(CountOf(Journal(), ignored), ignoredBefore + 1) << Journal();
    EXPECT_EQ(CountOf(ftp_.Log(), "RETR "), 1) << ftp_.Log();

    fs::create_directories(ftpRoot_ / "missing");
    ASSERT_TRUE(WaitFor([&] { return OnServer("missing/m_1.log"); }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests) << Journal();
    EXPECT_EQ(CountOf(ftp_.Log(), "RETR "), 1) << ftp_.Log();
    EXPECT_EQ(Journal().find("Continuing checkpoint"), std::string::npos) << Journal();
    const std::vector<HistoryRecord> history = ReadHistory(History());
    ASSERT_EQ(history.size(), 2u) << Journal();
    EXPECT_EQ(history[0].closeStatus, 1u);  // failed: read whole, the move waits
    EXPECT_EQ(history[1].closeStatus, 5u);  // moved
}

// With the pattern "*", names ending ".done" (any of them, not only logs)
// are never read again nor renamed "....done.done".
TEST_F(FtpIngestE2E, APatternOfEveryNameSkipsDoneFiles) {
    int64_t requests = 0, earlier = 0;
    Put("logs/proxy_20261201.txt", LogText(2000, 1, &requests));
    Put("logs/proxy_20261130.txt.done", LogText(1000, 2, &earlier));
    WriteFtpSource("rename", "", "*");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    ASSERT_TRUE(WaitFor([&] { return OnServer("logs/proxy_20261201.txt.done"); }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    EXPECT_TRUE(OnServer("logs/proxy_20261130.txt.done"));
    EXPECT_FALSE(OnServer("logs/proxy_20261130.txt.done.done"));
    EXPECT_EQ(ftp_.Log().find("proxy_20261130.txt.done\n"), std::string::npos);
    CheckHistory(1, 4);
}

// A file still being appended to is left alone until its size and time
// stand still across two listings at least 2 s apart; then every line
// counts (the writer keeps the file open, so lines written after a rename
// would be lost).
TEST_F(FtpIngestE2E, AGrowingFileIsReadOnceItStopsGrowing) {
    int64_t requests = 0;
    const std::string text = LogText(4000, 1, &requests);
    const fs::path file = ftpRoot_ / "logs" / "grow_1.log";
    std::ofstream writer(file, std::ios::binary | std::ios::app);
    const size_t step = text.size() / 25;
    size_t written = 0;
    auto appendSome = [&] {
        size_t end = written + step >= text.size() ? text.size() : text.find('\n', written + step) + 1;
        writer.write(text.data() + written, std::streamsize(end - written));
        writer.flush();
        written = end;
    };
    appendSome();
    WriteFtpSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    // The writer appends every 100 ms while the source lists the file.
    while (written < text.size()) {
        appendSome();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    writer.close();
    ASSERT_TRUE(WaitFor([&] { return OnServer("logs/grow_1.log.done"); }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(fs::file_size(ftpRoot_ / "logs" / "grow_1.log.done"), text.size());
    EXPECT_EQ(StoredRequests(), requests) << Journal();
    CheckHistory(1, 4);
}

// The data connection cut in the middle of a file (the session goes on) is
// a short transfer: the lines received count, the run is tried again after
// retry_interval and reads on after them, over a new connection that asks
// for image transfers again (ASCII would change a gzip file's bytes). Every
// line counts once, of a plain and of a gzip file.
TEST_F(FtpIngestE2E, ADataConnectionCutMidTransferIsReadOnAfterItsLines) {
    int64_t requests = 0;
    Put("logs/cut_1.log", LogText(40000, 1, &requests));
    FtpTestServer::Faults faults;
    faults.cutDataAfter = 3 << 20;
    StartFtp(0, faults);
    WriteFtpSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    ASSERT_TRUE(WaitFor([&] { return OnServer("logs/cut_1.log.done"); }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_NE(Journal().find("Short transfer of FTP log source file"), std::string::npos);
    EXPECT_EQ(Journal().find("firewall"), std::string::npos);
    EXPECT_NE(Journal().find("Continuing checkpoint FTP log source file"), std::string::npos);
    EXPECT_EQ(StoredRequests(), requests) << Journal();

    Put("logs/cut_2.log.gz", Gzip(LogText(40000, 2, &requests)));
    faults.cutDataAfter = 256 << 10;
    ASSERT_TRUE(ftp_.Restart(faults)) << ftp_.Error();
    server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] { return OnServer("logs/cut_2.log.gz.done"); }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(CountOf(Journal(), "Short transfer of FTP log source file"), 2) << Journal();
    EXPECT_EQ(CountOf(Journal(), "Unzip failed"), 1) << Journal();  // the cut member only
    EXPECT_EQ(StoredRequests(), requests) << Journal();
}

// The server dies at the first file it sends (the fault) and is started
// again on its port once the source has journalled `journalled` and found
// the server gone at least once since; every line counts once and the file
// ends renamed.
void FtpIngestE2E::DieAndComeBack(const FtpTestServer::Faults& faults, const char* journalled) {
    int64_t requests = 0;
    Put("logs/d_1.log", LogText(40000, 1, &requests));
    StartFtp(0, faults);
    WriteFtpSource("rename", "", "*.log", 10);
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitFor([&] { return ftp_.Ended(); }, kStartTimeoutMs)) << Journal();
    ASSERT_TRUE(WaitFor([&] { return Journal().find(journalled) != std::string::npos; },
                        kStartTimeoutMs))
        << Journal();
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string journal = Journal();
            const size_t after = journal.find(journalled);
            return journal.find("Failed to create FTP connection to host", after) != std::string::npos ||
                   journal.find("Failed to connect control socket", after) != std::string::npos;
        },
        kStartTimeoutMs))
        << Journal();
    ASSERT_TRUE(ftp_.Restart()) << ftp_.Error();
    ASSERT_TRUE(WaitFor([&] { return OnServer("logs/d_1.log.done"); }, kStartTimeoutMs))
        << Journal() << ftp_.Log();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests) << Journal();
}

// The server dies in the middle of a file and comes back: the lines
// received count and the next run reads on after them.
TEST_F(FtpIngestE2E, AServerThatDiesMidFileAndComesBackCostsNoLineAndCountsNoneTwice) {
    FtpTestServer::Faults faults;
    faults.exitAfter = 3 << 20;
    DieAndComeBack(faults, "Short transfer of FTP log source file");
}

// The server dies right after sending a file whole, before its 226 (the
// control connection drops), and comes back: the file is post-processed
// after a new login (logins spaced by retry_interval) or, past them, as a
// waiting post action; it is never read again.
TEST_F(FtpIngestE2E, AServerThatDiesAfterAFileAndComesBackCountsItOnce) {
    FtpTestServer::Faults faults;
    faults.exitAfterTransfer = true;
    DieAndComeBack(faults, "Restablishing control connection failed for FTP log source");
}

// A checkpoint copied from another installation or edited by hand that
// names a file outside the source's directory, one that leads out of it
// through "..", or one in a sibling directory whose name begins with the
// directory's: each is ignored (journalled), the source reads its own logs,
// and the file named is left as it was (read and renamed ".done" before).
TEST_F(LogIngestE2E, ACheckpointNamingAFileOutsideTheSourceIsIgnored) {
    const fs::path outside = dir_ / "outside.log";
    const fs::path sibling = dir_ / "logs2" / "x.log";
    fs::create_directories(sibling.parent_path());
    int64_t ignored = 0;
    const std::string text = LogText(100, 9, &ignored);
    for (const fs::path& file : {outside, sibling}) std::ofstream(file, std::ios::binary) << text;
    const std::string directory = logs_.string() + "/";
    const fs::path checkpoint = dir_ / "databases" / "default" / "assigned_e2e_checkpoint.dat";
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    int64_t requests = 0;
    int round = 0;
    for (const std::string& named :
         {outside.string(), directory + "../outside.log", sibling.string()}) {
        SCOPED_TRACE(named);
        const std::string log = "a_" + std::to_string(++round) + ".log";
        Drop(log, LogText(500, uint64_t(round), &requests));
        // Read from its first line, its size as it is: taken as the
        // source's, the file would be read and renamed.
        std::ofstream(checkpoint, std::ios::binary)
            << CheckpointRecord(directory, named, 0, text.size());
        pid_t server = Start({"vmtally"}, "vmtally.out");
        if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
        ASSERT_TRUE(WaitFor([&] { return AllDone({log}); }, kStartTimeoutMs)) << Journal();
        StopServer(server);
        EXPECT_EQ(CountOf(Journal(), "Ignoring log source checkpoint 'Default:Folder:"
                                     "databases/default/assigned_e2e_checkpoint.dat' naming "
                                     "file '" + named +
                                         "' outside the source's directory '" + directory + "'"),
                  1);
        EXPECT_FALSE(fs::exists(checkpoint));
        for (const fs::path& file : {outside, sibling}) {
            EXPECT_EQ(ReadFile(file), text) << file;
            EXPECT_FALSE(fs::exists(file.string() + ".done")) << file;
        }
        EXPECT_EQ(StoredRequests(), requests);
    }
}

// A kill shortly after a file was finished (renamed ".done") must neither
// resume the finished file ("Failed to open (2) checkpoint log source
// file" on the restart) nor skip lines of a new file that took its name.
// Once the rename is done, the server replaces the resume point that named
// the file. Then, twice, what a kill between the rename and that new point
// leaves is laid out, from a real kill: the point also names the finished
// file at its last line, with its listed size and modification time (the
// rename keeps it). The restart drops that position (journalled) and reads
// what is new: another log, then a new file of the same name and size,
// from its first line.
TEST_F(LogIngestE2E, AFileFinishedBeforeAKillIsNeitherResumedNorSkippedInItsNamesake) {
    int64_t requests = 0;
    const std::string first = LogText(2000, 1, &requests);
    Drop("a_0.log", first);
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    ASSERT_TRUE(WaitFor([&] { return AllDone({"a_0.log"}); }, kStartTimeoutMs)) << Journal();
    const fs::path resume = dir_ / "databases" / "default" / "logresume.dat";
    const std::string name = (logs_ / "a_0.log").string();
    ASSERT_TRUE(WaitFor(
        [&] { return fs::exists(resume) && ReadFile(resume).find(name) == std::string::npos; },
        kStartTimeoutMs))
        << "the resume point still names the finished file";
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_EQ(Wait(server), 128 + SIGKILL);

    const int64_t finishedAt = ModifiedNs(logs_ / "a_0.log.done");
    ASSERT_NE(finishedAt, 0);
    const std::string stale = ResumeSourceEntry(
        "assigned_e2e", finishedAt,
        CheckpointRecord(logs_.string() + "/", name, uint64_t(CountOf(first, "\n")), first.size()));
    std::ofstream(resume, std::ios::binary | std::ios::app) << stale;
    Drop("b_1.log", LogText(1000, 2, &requests));
    server = Start({"vmtally"}, "restarted.out");
    ASSERT_TRUE(WaitFor([&] { return AllDone({"b_1.log"}); }, kStartTimeoutMs)) << Journal();
    StopServer(server);
    const std::string position = "Resume point of log source 'Default:assigned_e2e' names file '" +
                                 name + "', which ";
    EXPECT_EQ(CountOf(Journal(), position + "was finished since: its position is dropped"), 1);
    EXPECT_EQ(StoredRequests(), requests);

    // A new file of the name and of the same size, other lines in it.
    int64_t newRequests = 0;
    std::string namesake;
    for (uint64_t lines = 1990; namesake.empty() || namesake.size() + 2 > first.size(); lines -= 10) {
        newRequests = 0;
        namesake = LogText(lines, 3, &newRequests);
    }
    for (size_t left = first.size() - namesake.size(); left > 0;) {
        const size_t line = left > 100 ? 50 : left;
        namesake += "#" + std::string(line - 2, 'x') + "\n";
        left -= line;
    }
    ASSERT_EQ(namesake.size(), first.size());
    server = Start({"vmtally"}, "killed.out");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(resume); }, kStartTimeoutMs)) << Journal();
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_EQ(Wait(server), 128 + SIGKILL);
    std::ofstream(resume, std::ios::binary | std::ios::app) << stale;
    Drop("a_0.log", namesake);
    requests += newRequests;
    server = Start({"vmtally"}, "restarted2.out");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(logs_ / "dup0001_a_0.log.done"); },
                        kStartTimeoutMs))
        << Journal();
    StopServer(server);
    EXPECT_EQ(CountOf(Journal(), position + "is another file now: it is read from its start"), 1);
    EXPECT_EQ(StoredRequests(), requests);

    const std::string journal = Journal();
    EXPECT_EQ(journal.find("checkpoint log source file"), std::string::npos);
    const std::vector<HistoryRecord> history = ReadHistory(History());
    ASSERT_EQ(history.size(), 3u) << journal;
    for (const HistoryRecord& r : history) EXPECT_EQ(r.closeStatus, 4u) << r.fileName;  // renamed
}

// A kill in the middle of a large file and a new start give the very hour
// sums and day counters of one clean run: the records written beyond the
// last resume point are cut back, the hour and its day rebuilt from the
// records before it, and the file is read again. A small file of the same
// hour comes first, so that point lies after it and the rebuild has
// records to count. The large log holds ten minutes of that hour, then 50
// minutes two hours later: once it is ten minutes into the later part, the
// first hour's tables are saved ahead of the flush, its files written past
// the resume point too. One kill comes once the small file is done, one
// once that hour is saved.
TEST_F(LogIngestE2E, AKillMidFileAndARestartGiveTheTotalsOfACleanRun) {
    int64_t firstRequests = 0;
    const std::string first = LogText(20000, 1, &firstRequests);
    int64_t requests = firstRequests;
    const std::string text = LogText(60000, 1, &requests) + LogText(300000, 2, &requests);
    auto dropBoth = [&] {
        Drop("a_0.log", first);
        Drop("big_1.log", text);
    };
    dropBoth();
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "clean.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    auto bothDone = [&] { return AllDone({"a_0.log", "big_1.log"}); };
    ASSERT_TRUE(WaitFor(bothDone, kStartTimeoutMs * 4)) << Journal();
    StopServer(server);
    const std::map<std::string, std::string> clean = HourSums();
    ASSERT_FALSE(clean.empty());
    const std::map<std::string, std::string> cleanDays = DatabaseFiles(".dct");
    ASSERT_FALSE(cleanDays.empty());
    EXPECT_EQ(StoredRequests(), requests);

    // Both well before the large file's end. Until then only the save of
    // a left hour writes to the ".sum" files what the small file did not.
    const std::pair<const char*, std::function<bool()>> kills[] = {
        {"once the small file is done",
         [&] { return WaitFor([&] { return AllDone({"a_0.log"}); }, kStartTimeoutMs * 4, 1); }},
        {"once the left hour is saved",
         [&] {
             return WaitFor([&] { return StoredRequests() > firstRequests; }, kStartTimeoutMs * 4,
                            1);
         }},
    };
    // The journal files stay from one start to the next.
    auto restores = [&] { return CountOf(Journal(), "restoring its resume point"); };
    for (const auto& [name, reached] : kills) {
        SCOPED_TRACE(name);
        ForgetDatabase();
        for (const char* done : {"a_0.log.done", "big_1.log.done"}) fs::remove(logs_ / done);
        dropBoth();
        server = Start({"vmtally"}, "killed.out");
        ASSERT_TRUE(reached()) << Journal();
        ASSERT_EQ(kill(server, SIGKILL), 0);
        ASSERT_EQ(Wait(server), 128 + SIGKILL);
        ASSERT_FALSE(AllDone({"big_1.log"})) << "the file ended before the kill";
        const int restoresBefore = restores();
        server = Start({"vmtally"}, "restarted.out");
        ASSERT_TRUE(WaitFor(bothDone, kStartTimeoutMs * 4)) << Journal();
        StopServer(server);
        EXPECT_EQ(restores(), restoresBefore + 1);
        EXPECT_EQ(StoredRequests(), requests);
        EXPECT_EQ(HourSums(), clean);
        // The day counters, which no flush writes while the day has an open
        // hour, rebuilt from the records as the clean run left them.
        EXPECT_TRUE(DatabaseFiles(".dct") == cleanDays);
        EXPECT_FALSE(fs::exists(dir_ / "databases" / "default" / "logresume.dat"));
    }
}

// Soft and hard "Max open files" of a process (/proc/<pid>/limits), or -1.
std::pair<long, long> OpenFilesLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(strlen("Max open files")));
        long soft = -1, hard = -1;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {-1, -1};
}

// Real admission grants what the loads need: the server's open-files limit
// is 2048 (the hard limit when lower), and the shipped database and its
// folder source load and ingest a generated log.
TEST_F(LogIngestE2E, AdmissionUnderTheStreamLimitLoadsAndIngests) {
    int64_t requests = 0;
    Drop("a_1.log", LogText(2000, 5, &requests));
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(SourceLoaded()) << Journal();
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    const long expected = own.rlim_max == RLIM_INFINITY || own.rlim_max >= 2048 ? 2048 : long(own.rlim_max);
    EXPECT_EQ(OpenFilesLimits(server).first, expected);
    ASSERT_TRUE(WaitFor([&] { return AllDone({"a_1.log"}); }, kStartTimeoutMs)) << Journal();
    StopServer(server);
    EXPECT_EQ(StoredRequests(), requests);
    EXPECT_EQ(Journal().find("System resource limitation"), std::string::npos) << Journal();
}

// With so few descriptors that the budget cannot hold a database (the
// hard limit lowered for the server), the database stays unloaded and the
// journal says why; the server itself runs and stops in order.
TEST_F(LogIngestE2E, TooFewDescriptorsLeaveTheDatabaseUnloaded) {
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    openFilesLimit_ = 64;
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out") << Journal();
    const std::string refused =
        "System resource limitation (File Descriptor Limit Exceeded) prevented load for database "
        "'Default'";
    ASSERT_TRUE(WaitFor([&] { return Journal().find(refused) != std::string::npos; },
                        kStartTimeoutMs))
        << Journal();
    EXPECT_EQ(OpenFilesLimits(server).first, 64);
    const std::string journal = Journal();
    EXPECT_NE(journal.find("'_setmaxstdio' failed setting stdio file count from 64 to 2048"),
              std::string::npos)
        << journal;
    EXPECT_EQ(journal.find("Loaded database 'Default:default'"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("Loaded log source"), std::string::npos) << journal;
    StopServer(server);
}


// The disk hard limit set at 1 % (the real disk is fuller): within the
// alert task's first cycle every log source is unloaded (or refused) with
// the remedy line in the journal, and the SMTP server receives the one
// hard-limit mail, which the e-mail thread sends before the server ends.
TEST_F(LogIngestE2E, DiskHardLimitUnloadsTheSourcesAndMailsOnce) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Start("ann", "secret", false)) << sink.Error();
    const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
    ASSERT_TRUE(EditFile(preferences, "    from = \"\"\n",
                         "    from = \"vmtally@example.com\"\n"));
    ASSERT_TRUE(EditFile(preferences, "    primary = {\n      hostname = \"\"",
                         "    primary = {\n      hostname = \"" + sink.HostName() + "\""));
    ASSERT_TRUE(EditFile(preferences, "      recipients = {\n        to = \"\"",
                         "      recipients = {\n        to = \"admin@example.com\""));
    ASSERT_TRUE(EditFile(dir_ / "settings_default" / "alert_resources.cfg",
                         "type = \"disk_storage\"\n    label = \"Disk Storage\"\n    visible = "
                         "\"true\"\n    hard_limit = {\n      is_raised = \"false\"\n      "
                         "upper_bound = {\n        percent = \"0.000000\"",
                         "type = \"disk_storage\"\n    label = \"Disk Storage\"\n    visible = "
                         "\"true\"\n    hard_limit = {\n      is_raised = \"false\"\n      "
                         "upper_bound = {\n        percent = \"1.000000\""));
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out") << Journal();
    const std::string remedy =
        "*** Please remedy this alert condition by expiring (or perhaps deleting) one or more "
        "databases, manually deleting temporary (or other unnecessary) files, etc. ***";
    const std::string unload =
        "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of depleted disk storage";
    ASSERT_TRUE(WaitFor([&] { return Journal().find(unload) != std::string::npos; },
                        kStartTimeoutMs))
        << Journal();
    EXPECT_NE(Journal().find(remedy), std::string::npos) << Journal();
    // The database's load may end before or after the first cycle: its
    // source is then unloaded, or refused when it asks to load.
    const std::string refused =
        "System resource limitation (Disk Storage Limit Exceeded) prevented load for log source "
        "'Default:Folder'";
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string journal = Journal();
            return journal.find(refused) != std::string::npos ||
                   journal.find("Unloaded log source 'Default:Folder'") != std::string::npos;
        },
        kStartTimeoutMs))
        << Journal();
    const std::vector<SinkMessage> mails = sink.WaitForMessages(1, kStartTimeoutMs);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].fields.at("subject"), "Disk storage: hard limit");
    EXPECT_EQ(mails[0].fields.at("rcpt_tos"), "admin@example.com");
    StopServer(server);
    // Every mail queued before the stop has left by now: there was one.
    EXPECT_EQ(sink.WaitForMessages(1, kStartTimeoutMs).size(), 1u);
}

// The scheduler in the running server: the built-in events of a fresh
// settings directory, an event added to schedule.cfg while the server was
// stopped, and the expiry of the database's old days.
class ScheduleE2E : public LogIngestE2E {
protected:
    // The value at a path below "schedule" in the settings file on disk,
    // "<missing>" when there is none.
    std::string Scheduled(const std::string& path) const {
        CfgNode holder("holder", "");
        const fs::path file = dir_ / "settings" / "schedule.cfg";
        if (!ReadCfgTree_FromFile(&holder, file.c_str())) return "<missing>";
        CfgNode* node = holder.FindPath(("schedule." + path).c_str(), false);
        return node ? node->Value() : "<missing>";
    }

    // Adds an event, due at once and every minute from then on, to the
    // stopped server's schedule.cfg.
    void AddEveryMinuteEvent(const std::string& name, const std::string& type,
                             const std::string& more = "") {
        const std::string event = "  " + name + " = {\n    type = \"" + type + "\"\n" + more +
                                  "    frequency = {\n      type = \"minute\"\n      every = \"1\"\n"
                                  "      start = \"1\"\n    }\n  }\n";
        ASSERT_TRUE(EditFile(dir_ / "settings" / "schedule.cfg", "schedule = {\n",
                             "schedule = {\n" + event))
            << ReadFile(dir_ / "settings" / "schedule.cfg");
    }
};

TEST_F(ScheduleE2E, BuiltInEventsAreKeptAndAnAddedBackupRuns) {
    const char* const builtIns[] = {"schedule_delete_expired_mgps", "schedule_backup_settings",
                                    "schedule_cleanup_webapi", "schedule_update_version_check",
                                    "schedule_heart_beat_upload"};
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    // The first scan gives each event its next run time.
    ASSERT_TRUE(WaitFor([&] { return Scheduled("schedule_heart_beat_upload.next_run_time") != "<missing>"; },
                        kStartTimeoutMs))
        << ReadFile(dir_ / "settings" / "schedule.cfg");
    StopServer(server);
    std::map<std::string, std::string> times;
    for (const char* name : builtIns) {
        EXPECT_EQ(Scheduled(std::string(name) + ".runStatus"), "not_run") << name;
        for (const char* field : {".frequency.hour.0", ".frequency.minute.0"})
            times[name + std::string(field)] = Scheduled(name + std::string(field));
    }

    AddEveryMinuteEvent("e2e_backup", "backup_settings");
    server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] { return Scheduled("e2e_backup.runStatus") == "completed"; }, 120000))
        << ReadFile(dir_ / "settings" / "schedule.cfg");
    EXPECT_TRUE(fs::exists(dir_ / "system" / "settings_backup" / "schedule.cfg"));
    EXPECT_NE(Scheduled("e2e_backup.last_run_time"), "<missing>");
    StopServer(server);
    for (const auto& [path, value] : times) EXPECT_EQ(Scheduled(path), value) << path;
}

TEST_F(ScheduleE2E, AnExpiryEventRemovesTheExpiredDays) {
    int64_t requests = 0;
    // Hours of 1 May 2024 and the next day.
    Drop("old_1.log", LogText(3000, 1, &requests));
    Drop("old_2.log", LogText(3000, 13, &requests));
    WriteSource("rename");
    WriteStartupFile({"--journal-level=normal"});
    pid_t server = Start({"vmtally"}, "vmtally.out");
    if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
    ASSERT_TRUE(WaitFor([&] { return AllDone({"old_1.log", "old_2.log"}); }, kStartTimeoutMs))
        << Journal();
    StopServer(server);
    ASSERT_GT(StoredRequests(), 0);
    ASSERT_FALSE(HourSums().empty());

    AddEveryMinuteEvent("e2e_expire", "expire_database",
                        "    database = \"default\"\n    data = \"30\"\n");
    server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] { return Scheduled("e2e_expire.runStatus") == "completed"; }, 120000))
        << Journal();
    StopServer(server);
    EXPECT_TRUE(HourSums().empty()) << Journal();
    // Nothing but the part directories is left of the days.
    for (const char* part : {"main", "video"})
        for (const auto& entry : fs::directory_iterator(dir_ / "databases" / "default" / part))
            EXPECT_FALSE(entry.is_directory()) << entry.path();
}

// Scheduled reports in the running server, by the administrator in the
// role "_admin" over the ingested default database: a CSV report mailed to
// a real SMTP server every minute, and an archived one.
class ScheduledReportE2E : public ScheduleE2E {
protected:
    // Ingests a generated log with the server's SMTP server set to `smtp`,
    // stops, then stores the administrator's report definition and the
    // e-mail event (and the archive event when `archive`).
    void IngestAndAddEvents(const std::string& smtp, bool archive) {
        const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
        ASSERT_TRUE(EditFile(preferences, "  smtp_server = {\n    from = \"\"",
                             "  smtp_server = {\n    from = \"vmtally@example.com\""));
        ASSERT_TRUE(EditFile(preferences, "    primary = {\n      hostname = \"\"",
                             "    primary = {\n      hostname = \"" + smtp + "\""));
        int64_t requests = 0;
        Drop("r_1.log", LogText(2000, 1, &requests));
        WriteSource("rename");
        WriteStartupFile({"--journal-level=normal"});
        pid_t server = Start({"vmtally"}, "vmtally.out");
        if (!SourceLoaded()) GTEST_SKIP() << "log sources are not registered in this build";
        ASSERT_TRUE(WaitFor([&] { return AllDone({"r_1.log"}); }, kStartTimeoutMs)) << Journal();
        StopServer(server);
        WriteFile(dir_ / "settings" / "user_info" / "user_admin.cfg",
                  "user_admin = {\n  roles = {\n    _admin = {\n      databases = {\n"
                  "        default = {\n          reports = {\n            top = {\n"
                  "              type = \"1_level_summary\"\n              label = \"Top hosts\"\n"
                  "              columns = {\n                0 = {\n"
                  "                  dbfield = \"cs_host\"\n                } # 0\n"
                  "                1 = {\n                  dbfield = \"requests\"\n"
                  "                } # 1\n              } # columns\n            } # top\n"
                  "          } # reports\n        } # default\n      } # databases\n"
                  "    } # _admin\n  } # roles\n} # user_admin\n");
        const std::string report = "    database = \"default\"\n    role = \"_admin\"\n"
                                   "    user = \"user_admin\"\n    report = \"top\"\n"
                                   "    format = \"csv\"\n";
        AddEveryMinuteEvent("e2e_mail", "report",
                            report + "    action = \"email\"\n    to = \"boss@example.com\"\n"
                                     "    subject = \"Top hosts\"\n    body = \"Attached\"\n");
        if (archive) AddEveryMinuteEvent("e2e_archive", "report", report + "    action = \"archive\"\n");
    }

    // The user's directory below the system root, where an e-mailed report
    // is written before it is attached.
    fs::path TemporaryReports() const { return dir_ / "system" / "user_admin"; }
    // Files left there.
    int TemporaryFilesLeft() const {
        int left = 0;
        if (fs::exists(TemporaryReports()))
            for (const auto& entry : fs::recursive_directory_iterator(TemporaryReports()))
                left += entry.is_regular_file();
        return left;
    }

    // The rows of a CSV file as Python's csv module reads them: their count,
    // a line end, and the rows as JSON.
    static std::string CsvRows(const fs::path& file) {
        return Shell("python3 -c 'import csv, json, sys\n"
                     "rows = list(csv.reader(open(sys.argv[1], newline=\"\")))\n"
                     "print(len(rows)); print(json.dumps(rows))' '" +
                     file.string() + "'");
    }

    // The server started as vmtally_report, which runs the administrator's
    // report "top" directly through the report engine, then stopped: the
    // CSV file's path, or "" (with a failure) when it did not come.
    fs::path RunReportDirectly() {
        fs::copy_file(VMTALLY_REPORT_PATH, dir_ / "vmtally_report");
        const fs::path out = dir_ / "direct.csv";
        pid_t server = Start({"vmtally_report"}, "vmtally_report.out",
                             {"VMT_TEST_REPORT=default user_admin _admin top",
                              "VMT_TEST_REPORT_OUT=" + out.string()});
        const bool written = WaitFor([&] { return fs::exists(out); }, kStartTimeoutMs);
        StopServer(server);
        EXPECT_TRUE(written) << Journal();
        const std::string text = ReadFile(out);
        EXPECT_NE(text.rfind("failed: ", 0), 0u) << text;
        return written ? out : fs::path();
    }
};

TEST_F(ScheduledReportE2E, ReportsAreMailedAndArchived) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Start("ann", "secret", false)) << sink.Error();
    IngestAndAddEvents(sink.HostName(), true);
    if (IsSkipped() || HasFatalFailure()) return;
    pid_t server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally2.out");
    const std::vector<SinkMessage> mails = sink.WaitForMessages(1, 120000);
    ASSERT_GE(mails.size(), 1u) << Journal();
    // The subject travels encoded ("=?utf-8?B?...?="); the sink decodes it.
    EXPECT_NE(mails[0].raw.find("Subject: =?utf-8?B?"), std::string::npos) << mails[0].raw;
    EXPECT_EQ(mails[0].fields.at("subject"), "Top hosts");
    EXPECT_EQ(mails[0].fields.at("rcpt_tos"), "boss@example.com");
    ASSERT_EQ(mails[0].parts.size(), 2u) << mails[0].raw;
    const SinkMessage::Part& attachment = mails[0].parts[1];
    EXPECT_EQ(attachment.type, "application/csv");
    ASSERT_TRUE(WaitFor([&] {
        return Scheduled("e2e_mail.runStatus") == "completed" &&
               Scheduled("e2e_archive.runStatus") == "completed";
    }, 120000)) << Journal();
    StopServer(server);
    // The attachment was the report's file in the user's temporary
    // directory; it went once the mail was sent.
    ASSERT_FALSE(attachment.filename.empty());
    EXPECT_TRUE(fs::is_directory(TemporaryReports()));
    EXPECT_FALSE(fs::exists(TemporaryReports() / attachment.filename));
    EXPECT_EQ(TemporaryFilesLeft(), 0);

    // The archived report: an entry of archives.guids naming its file.
    CfgNode holder("holder", "");
    ASSERT_TRUE(ReadCfgTree_FromFile(&holder, (dir_ / "settings" / "archives.cfg").c_str()));
    CfgNode* guids = holder.FindPath("archives.guids", false);
    ASSERT_NE(guids, nullptr) << ReadFile(dir_ / "settings" / "archives.cfg");
    fs::path archived;
    int index = 0;
    for (CfgNode* entry = guids->GetFirstChild(index); entry; entry = guids->GetNextChild(index)) {
        CfgNode* location = entry->FindChild("location");
        CfgNode* temp = entry->FindChild("temp");
        if (location && temp && temp->Value() == "false") archived = location->Value();
    }
    ASSERT_FALSE(archived.empty()) << ReadFile(dir_ / "settings" / "archives.cfg");
    EXPECT_TRUE(fs::exists(archived)) << archived;

    // The mailed rows, as Python's csv reads them, are those of the same
    // report run directly through the report engine, and of the archive.
    WriteFile(dir_ / "mailed.csv", attachment.bytes);
    const std::string mailed = CsvRows(dir_ / "mailed.csv");
    ASSERT_GT(std::atoi(mailed.c_str()), 1) << "column labels and rows: " << mailed;
    EXPECT_EQ(CsvRows(archived), mailed);
    const fs::path direct = RunReportDirectly();
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(CsvRows(direct), mailed);
}

// The mail cannot be sent (nothing listens, or the server refuses it at
// DATA): the run fails, its attachment goes all the same, and the event
// keeps its slots. A run that starts while the database is still loading
// fails too, before it makes a report: the test waits for a run whose
// mail failed, which is "running" on disk until its send has failed.
TEST_F(ScheduledReportE2E, AFailedSendMarksTheEventFailed) {
    IngestAndAddEvents("127.0.0.1:" + std::to_string(FreePort()), false);
    if (IsSkipped() || HasFatalFailure()) return;
    pid_t server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] {
        return Journal().find("Email: connect failed") != std::string::npos &&
               Scheduled("e2e_mail.runStatus") == "failed";
    }, 180000)) << Journal();
    StopServer(server);
    EXPECT_TRUE(fs::is_directory(TemporaryReports()));
    EXPECT_EQ(TemporaryFilesLeft(), 0);
    EXPECT_GT(std::strtoll(Scheduled("e2e_mail.next_run_time").c_str(), nullptr, 10),
              std::strtoll(Scheduled("e2e_mail.last_run_time").c_str(), nullptr, 10));
}

TEST_F(ScheduledReportE2E, AMailRefusedAtDataFailsAndTheNextSlotRunsAgain) {
    std::atomic<int> refused{0};
    ScriptedSmtpServer smtp([&](const std::string& event, int) -> std::string {
        if (event.empty()) return "220 ready\r\n";
        if (event == "DATA") return "354 go\r\n";
        if (event.rfind("DATA:", 0) == 0) {
            ++refused;
            return "554 refused\r\n";
        }
        if (event == "QUIT") return "221 bye\r\n";
        return "250 ok\r\n";
    });
    ASSERT_NE(smtp.Port(), 0);
    IngestAndAddEvents("127.0.0.1:" + std::to_string(smtp.Port()), false);
    if (IsSkipped() || HasFatalFailure()) return;
    pid_t server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] { return refused.load() >= 1 && Scheduled("e2e_mail.runStatus") == "failed"; },
                        120000))
        << Journal();
    EXPECT_EQ(TemporaryFilesLeft(), 0);
    const std::string firstNext = Scheduled("e2e_mail.next_run_time");
    // The failed event runs at its next slot, and fails again.
    ASSERT_TRUE(WaitFor([&] { return refused.load() >= 2; }, 120000)) << Journal();
    ASSERT_TRUE(WaitFor([&] {
        return Scheduled("e2e_mail.runStatus") == "failed" &&
               Scheduled("e2e_mail.next_run_time") != firstNext;
    }, 60000)) << Journal();
    StopServer(server);
    EXPECT_EQ(TemporaryFilesLeft(), 0);
    EXPECT_GE(CountOf(Journal(), "Scheduled event failed e2e_mail"), 2);
}

}  // namespace
