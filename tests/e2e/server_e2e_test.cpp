// The server as an operator meets it: real vmtstartup and vmtally processes
// in a fresh program directory made by copying the built programs and the
// shipped data, a free port on 127.0.0.1 put into the default settings, and
// requests over HTTP, the shutdown controller and signals.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 60000;
constexpr const char* kPassword = "Pa ss\"word\\1";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A free TCP port on 127.0.0.1 (bound once by the kernel's choice, then let go).
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

bool ProcessGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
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
        fs::copy(VMTALLY_PATH, dir_ / "vmtally");
        fs::copy(VMTSTARTUP_PATH, dir_ / "vmtstartup");
        fs::copy(fs::path(MG_SOURCE_DIR) / "data", dir_, fs::copy_options::recursive);
        fs::create_directory(dir_ / "updates");
        fs::create_directory(dir_ / "utilities");
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        // The port reaches the server through its default settings.
        fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
        std::string text = ReadFile(preferences);
        size_t at = text.find("port = \"8080\"");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, strlen("port = \"8080\""), "port = \"" + std::to_string(port_) + "\"");
        std::ofstream(preferences, std::ios::binary | std::ios::trunc) << text;
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            if (!ProcessGone(pid)) kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
        else fprintf(stderr, "program directory kept: %s\n", dir_.c_str());
    }

    // Starts a program of the program directory there, its output in `log`.
    pid_t Start(const std::vector<std::string>& args, const std::string& log) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            int fd = open((dir_ / log).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv((dir_ / args[0]).c_str(), argv.data());
            _exit(127);
        }
        started_.push_back(pid);
        return pid;
    }

    // The exit code of pid, or -1 when it did not end in time.
    int Wait(pid_t pid, int timeoutMs = kExitTimeoutMs) {
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int Run(const std::vector<std::string>& args, const std::string& log) {
        return Wait(Start(args, log));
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
    EXPECT_NE(HttpGet(Url()), 0);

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

TEST_F(ServerE2E, SigtermEndsTheServerWithZero) {
    WriteStartupFile();
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");
    // The credentials were used and removed: no line was left.
    EXPECT_FALSE(fs::exists(dir_ / "startup.txt"));
    ASSERT_EQ(kill(server, SIGTERM), 0);
    EXPECT_EQ(Wait(server), 0) << ReadFile(dir_ / "vmtally.out");
    EXPECT_FALSE(fs::exists(dir_ / "vmtally.pid"));
    EXPECT_FALSE(fs::exists(RunningFile()));
}

TEST_F(ServerE2E, RestartStartsASuccessorThatWaitsForTheOldProcess) {
    WriteStartupFile();
    pid_t server = Start({"vmtally"}, "vmtally.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally.out");

    EXPECT_EQ(Run({"vmtally", "--restart"}, "restart.out"), 0);
    // The old process is left unreaped for a while: a zombie counts as ended.
    ASSERT_TRUE(WaitFor([&] { return ProcessGone(server); }, kExitTimeoutMs));
    EXPECT_EQ(ReadFile(dir_ / "shutdown.rsp"), "restart");
    std::string successor;
    ASSERT_TRUE(WaitFor(
        [&] {
            successor = fs::exists(dir_ / "vmtally.pid") ? ReadFile(dir_ / "vmtally.pid") : "";
            return !successor.empty() && successor != std::to_string(server) &&
                   fs::exists(RunningFile()) && HttpGet(Url()) != 0;
        },
        kStartTimeoutMs))
        << ReadFile(dir_ / "vmtally.out");
    EXPECT_EQ(Wait(server), 0);
    EXPECT_NE(Journal().find("TALLYVANE HAS RESTARTED"), std::string::npos);

    pid_t next = pid_t(std::stol(successor));
    EXPECT_EQ(Run({"vmtally", "--shutdown"}, "shutdown.out"), 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(next); }, kExitTimeoutMs));
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "vmtally.pid"); }, kExitTimeoutMs));
}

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

}  // namespace
