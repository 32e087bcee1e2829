// vmtservice as systemd runs it: in the foreground, over a temporary
// install directory that holds a copy of the built vmtally (a copy, since
// the server finds its program directory through /proc/self/exe), the
// shipped settings defaults with a free port, and a first administrator
// written by vmtstartup. Stops come as signals; the restart is asked of the
// running server with "--restart", by the same program under a second name
// (a hard link): as "vmtally" the requester would itself count as a
// running server of the directory for the moment it takes to exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_dir.h"
#include "support/spawn.h"
#include "support/wait_for.h"
#include "support/text_count.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 60000;
const std::string kOpening(80, '#');

// "pid (name) S ppid ...": state and parent of a process; false when gone.
bool ProcessState(pid_t pid, char* state, pid_t* parent) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return false;
    *state = stat[close + 2];
    *parent = pid_t(std::stol(stat.substr(close + 4)));
    return true;
}

bool ProcessGone(pid_t pid) {
    char state;
    pid_t parent;
    return !ProcessState(pid, &state, &parent) || state == 'Z' || state == 'X';
}

// The children of `parent` (zombies included), from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char state;
        pid_t ppid;
        if (ProcessState(pid_t(std::stol(name)), &state, &ppid) && ppid == parent)
            children.push_back(pid_t(std::stol(name)));
    }
    return children;
}

// What an open descriptor is, so two processes' descriptors compare equal
// only when they share the open file: the target and its device and inode,
// and for anonymous inodes (all eventfds share one) their own id lines.
std::string DescriptorIdentity(pid_t pid, const std::string& fd) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code error;
    std::string identity = fs::read_symlink(base + "/fd/" + fd, error).string();
    struct stat st;
    if (stat((base + "/fd/" + fd).c_str(), &st) == 0)
        identity += "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (identity.rfind("anon_inode:", 0) == 0) {
        std::istringstream info(ReadFile(base + "/fdinfo/" + fd));
        for (std::string line; std::getline(info, line);)
            if (line.rfind("eventfd-id:", 0) == 0 || line.rfind("Pid:", 0) == 0) identity += "|" + line;
    }
    return identity;
}

std::map<std::string, std::string> Descriptors(pid_t pid) {
    std::map<std::string, std::string> descriptors;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        descriptors[entry.path().filename().string()] =
            DescriptorIdentity(pid, entry.path().filename().string());
    return descriptors;
}

class ServiceE2E : public ::testing::Test {
protected:
    void TearDown() override {
        for (pid_t pid : started_) {
            if (!ProcessGone(pid)) kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
        // Servers the service started run in process groups of their own.
        for (const std::string& dir : dirs_)
            for (pid_t pid : Servers(dir)) kill(pid, SIGKILL);
        if (HasFailure()) {
            for (const std::string& dir : dirs_) fprintf(stderr, "install directory kept: %s\n", dir.c_str());
            return;
        }
        for (const std::string& dir : dirs_)
            fs::remove_all(fs::path(dir.substr(0, dir.size() - 1)).parent_path());
    }

    // Makes an install directory named `leaf` in a fresh temporary one,
    // with vmtally, the settings defaults on a free port and a first
    // administrator; returns it with a trailing "/".
    std::string MakeInstallDirectory(const std::string& leaf = "install") {
        char pattern[] = "/tmp/vmt_svc_XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        const fs::path dir = fs::path(pattern) / leaf;
        fs::create_directory(dir);
        fs::copy(VMTALLY_PATH, dir / "vmtally");
        fs::copy(VMTSTARTUP_PATH, dir / "vmtstartup");
        fs::copy(fs::path(MG_SOURCE_DIR) / "data", dir, fs::copy_options::recursive);
        fs::create_directory(dir / "updates");
        fs::create_directory(dir / "utilities");
        const int port = FreePort();
        EXPECT_NE(port, 0);
        const fs::path preferences = dir / "settings_default" / "preferences.cfg";
        std::string text = ReadFile(preferences);
        const std::string from = "port = \"8080\"";
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        text.replace(at, from.size(), "port = \"" + std::to_string(port) + "\"");
        WriteFile(preferences, text);
        EXPECT_TRUE(SetHttpsInDefaults(dir, 0));
        const std::string path = dir.string() + "/";
        dirs_.push_back(path);
        ports_[path] = port;
        EXPECT_EQ(Wait(Start(path, {path + "vmtstartup", "startup.txt", "admin", "Pa ss"}, "vmtstartup.log")), 0);
        return path;
    }

    // Starts `args` (a program path first) in `dir`, with output in
    // dir + log and the environment variables `env` added.
    pid_t Start(const std::string& dir, const std::vector<std::string>& args, const std::string& log,
                const std::vector<std::string>& env = {}, int inheritedFd = -1) {
        const pid_t pid = SpawnProgram(dir, args[0], args, dir + log, [&] {
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            if (inheritedFd >= 0) fcntl(inheritedFd, F_SETFD, 0);
        });
        started_.push_back(pid);
        return pid;
    }

    // Starts vmtservice over install directory `dir`.
    pid_t StartService(const std::string& dir, int inheritedFd = -1) {
        return Start(dir, {VMTSERVICE_PATH}, "vmtservice.stderr",
                     {"VMTSERVICE_INSTALL_DIR=" + dir}, inheritedFd);
    }

    // The exit code of pid, or -1 when it did not end in time (it is killed then).
    int Wait(pid_t pid, int timeoutMs = kExitTimeoutMs) { return WaitForExit(pid, timeoutMs); }

    // The server of `dir` once it serves: its pid from vmtally.pid when the
    // pid file names a pid other than `previous` and the running file is
    // there; 0 when none came up in time.
    pid_t WaitServerReady(const std::string& dir, pid_t previous = 0) {
        pid_t server = 0;
        WaitFor(
            [&] {
                const std::string pid = ReadFile(dir + "vmtally.pid");
                if (pid.empty() || !fs::exists(dir + "server_running_" + std::to_string(ports_[dir]) + ".txt"))
                    return false;
                server = pid_t(std::stol(pid));
                return server != previous;
            },
            kStartTimeoutMs);
        return server != previous ? server : 0;
    }

    // Live vmtally processes of `dir`.
    static std::vector<pid_t> Servers(const std::string& dir) {
        std::vector<pid_t> pids;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code linkError;
            if (fs::read_symlink(entry.path() / "exe", linkError).string() == dir + "vmtally" &&
                !ProcessGone(pid_t(std::stol(name))))
                pids.push_back(pid_t(std::stol(name)));
        }
        return pids;
    }

    static std::string Log(const std::string& dir) {
        return ReadFile(dir + "vmtservice.out") + ReadFile(dir + "vmtservice.stderr");
    }

    // Stops the service with SIGTERM and expects a clean stop.
    void StopService(const std::string& dir, pid_t service) {
        ASSERT_EQ(kill(service, SIGTERM), 0);
        EXPECT_EQ(Wait(service), 0) << Log(dir);
        EXPECT_NE(ReadFile(dir + "vmtservice.out").find("... Service is now stopped"), std::string::npos)
            << Log(dir);
    }

    std::map<std::string, int> ports_;  // install directory -> the server's port
    std::vector<std::string> dirs_;
    std::vector<pid_t> started_;
};

// (a) the server runs as "vmtally --service" with its output framed in
// vmtally.out; (f) the only descriptor of the service it holds is that
// file; SIGUSR1 saves the status; (b) SIGTERM stops the server through
// "vmtally --service --shutdown" and the service exits with 0.
TEST_F(ServiceE2E, RunsTheServerAndStopsItOnSigterm) {
    const std::string dir = MakeInstallDirectory();
    // A descriptor the service inherits without close-on-exec must not
    // reach the server either.
    TempDir scratch("vmt_svc_marker_");
    int marker = open(scratch.file("marker").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(marker, 0);
    const pid_t service = StartService(dir, marker);
    close(marker);
    const pid_t server = WaitServerReady(dir);
    ASSERT_NE(server, 0) << Log(dir) << ReadFile(dir + "vmtally.out");

    char state;
    pid_t parent = 0;
    ASSERT_TRUE(ProcessState(server, &state, &parent));
    EXPECT_EQ(parent, service);
    std::string cmdline = ReadFile("/proc/" + std::to_string(server) + "/cmdline");
    EXPECT_EQ(cmdline, dir + "vmtally" + std::string("\0--service\0", 11));
    const std::string out = ReadFile(dir + "vmtally.out");
    EXPECT_EQ(out.rfind(kOpening + "\r\n\r\n", 0), 0u) << out;
    EXPECT_EQ(CountOf(out, kOpening), 1);

    // The server's descriptors: /dev/null, the capture file twice, and
    // nothing else that the service holds.
    const std::map<std::string, std::string> ours = Descriptors(service);
    const std::map<std::string, std::string> its = Descriptors(server);
    ASSERT_TRUE(its.count("0") && its.count("1") && its.count("2"));
    EXPECT_EQ(its.at("0").substr(0, 10), "/dev/null|");
    EXPECT_EQ(its.at("1").substr(0, its.at("1").find('|')), dir + "vmtally.out");
    EXPECT_EQ(its.at("2"), its.at("1"));
    std::set<std::string> shared;
    for (const auto& [fd, identity] : ours) shared.insert(identity);
    shared.erase(its.at("1"));
    for (const auto& [fd, identity] : ours)
        if (identity.rfind("/dev/null|", 0) == 0) shared.erase(identity);
    bool sawMarker = false;
    for (const auto& [fd, identity] : ours) sawMarker |= identity.find("marker") != std::string::npos;
    EXPECT_TRUE(sawMarker) << "the service did not inherit the marker";
    for (const auto& [fd, identity] : its) EXPECT_EQ(shared.count(identity), 0u) << fd << " " << identity;

    ASSERT_EQ(kill(service, SIGUSR1), 0);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir + "vmtservice.status") == "0\n"; }, kExitTimeoutMs))
        << Log(dir);

    StopService(dir, service);
    EXPECT_TRUE(ProcessGone(server));
    const std::string log = ReadFile(dir + "vmtservice.out");
    EXPECT_NE(log.find("Spawning process with command line: " + dir + "vmtally --service --shutdown"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The Tallyvane process is no longer active -- it has stopped normally."),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(dir + "shutdown.rsp"), "shutdown-by-service");
    // One framed block in each capture file.
    for (const char* capture : {"vmtally.out", "vmshutdown.out"}) {
        const std::string text = ReadFile(dir + capture);
        EXPECT_EQ(CountOf(text, kOpening + "\r\n\r\n"), 1) << capture;
        EXPECT_EQ(text.substr(text.size() - 84), "\r\n" + kOpening + "\r\n") << capture;
    }
    EXPECT_EQ(CountOf(log, "STARTING Logging"), 1);
    EXPECT_NE(log.find("FINISHED Logging"), std::string::npos);
}

// (c) a restart asked of the running server brings it back under the
// service, in a second block of vmtally.out; the old server is reaped.
TEST_F(ServiceE2E, ARestartAskedOfTheServerRestartsItUnderTheService) {
    const std::string dir = MakeInstallDirectory();
    const pid_t service = StartService(dir);
    const pid_t first = WaitServerReady(dir);
    ASSERT_NE(first, 0) << Log(dir);

    fs::create_hard_link(dir + "vmtally", dir + "vmtally-restart");
    EXPECT_EQ(Wait(Start(dir, {dir + "vmtally-restart", "--restart"}, "restart.out")), 0);
    const pid_t second = WaitServerReady(dir, first);
    ASSERT_NE(second, 0) << Log(dir);
    EXPECT_NE(ReadFile(dir + "vmtservice.out")
                  .find("The Tallyvane process has stopped normally and requested an immediate "
                        "restart (which is being attempted)"),
              std::string::npos);
    const std::string out = ReadFile(dir + "vmtally.out");
    EXPECT_EQ(CountOf(out, kOpening + "\r\n\r\n"), 2) << out;
    // The first block closed, the second opened right after it.
    EXPECT_EQ(CountOf(out, "\r\n" + kOpening + "\r\n" + kOpening + "\r\n\r\n"), 1);
    // (f) the service's only child is the new server: the old one was reaped.
    EXPECT_EQ(ChildrenOf(service), std::vector<pid_t>{second});
    EXPECT_TRUE(ProcessGone(first));

    StopService(dir, service);
}

// (d) servers of the same install directory stop the service before it
// starts anything; one of another directory does not count.
TEST_F(ServiceE2E, AServerOfTheSameDirectoryIsNeverJoinedByASecond) {
    const std::string dir = MakeInstallDirectory("same");
    const std::string other = MakeInstallDirectory("other");
    // Servers waiting for a predecessor that never ends: real vmtally
    // processes that stay.
    const pid_t sleeper = fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    started_.push_back(sleeper);
    const std::string wait = "--restarting-pid=" + std::to_string(sleeper);
    std::vector<pid_t> same = {Start(dir, {dir + "vmtally", wait}, "waiting1.out"),
                               Start(dir, {dir + "vmtally", wait}, "waiting2.out")};
    std::sort(same.begin(), same.end());
    Start(other, {other + "vmtally", wait}, "waiting.out");
    ASSERT_TRUE(WaitFor([&] { return Servers(dir).size() == 2 && Servers(other).size() == 1; },
                        kStartTimeoutMs));

    EXPECT_EQ(Wait(StartService(dir)), 1) << Log(dir);
    const std::string log = ReadFile(dir + "vmtservice.out");
    EXPECT_NE(log.find("A pre-existing instance of 'vmtally' is already running."), std::string::npos) << log;
    char line[64];
    for (int i = 0; i < 2; ++i) {
        snprintf(line, sizeof line, "==> PID#%d: %5lu\n", i + 1, static_cast<unsigned long>(same[i]));
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_EQ(CountOf(log, "==> PID#"), 2);
    EXPECT_NE(log.find("==> Please shut the process down manually before attempting to start this "
                       "service again."),
              std::string::npos);
    EXPECT_EQ(log.find("Spawning"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "vmtally.out"));
    EXPECT_EQ(CountOf(ReadFile(dir + "vmtasklist.out"), "PID:"), 2);

    // Without them, the service starts although the other directory's runs.
    for (pid_t pid : same) {
        kill(pid, SIGKILL);
        Wait(pid);
    }
    const pid_t service = StartService(dir);
    ASSERT_NE(WaitServerReady(dir), 0) << Log(dir);
    EXPECT_NE(ReadFile(dir + "vmtservice.out").find("No pre-existing instance of 'vmtally' is already running."),
              std::string::npos);
    StopService(dir, service);
    EXPECT_EQ(Servers(other).size(), 1u);
}

// (e) a server killed outright ends the service with a failure.
TEST_F(ServiceE2E, AKilledServerEndsTheServiceWithAFailure) {
    const std::string dir = MakeInstallDirectory();
    const pid_t service = StartService(dir);
    const pid_t server = WaitServerReady(dir);
    ASSERT_NE(server, 0) << Log(dir);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    EXPECT_EQ(Wait(service), 1) << Log(dir);
    const std::string log = ReadFile(dir + "vmtservice.out");
    EXPECT_NE(log.find("The Tallyvane process has stopped unexpectedly (or perhaps crashed)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(ProcessGone(server));
}

// A server that cannot be started fails the service at once.
TEST_F(ServiceE2E, AServerThatCannotStartFailsTheService) {
    const std::string dir = MakeInstallDirectory();
    fs::remove(dir + "vmtally");
    EXPECT_EQ(Wait(StartService(dir)), 1) << Log(dir);
    const std::string log = ReadFile(dir + "vmtservice.out");
    EXPECT_NE(log.find("Failed creating process with command line '" + dir + "vmtally --service'\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("==> No such file or directory\n"), std::string::npos) << log;
    // Its capture file holds the opening of a run that never came.
    EXPECT_EQ(ReadFile(dir + "vmtally.out"), kOpening + "\r\n\r\n");
}

// (g) a blank and quotes in the install directory's name change nothing.
TEST_F(ServiceE2E, AnInstallDirectoryWithABlankAndQuotesWorks) {
    const std::string dir = MakeInstallDirectory("my \"tally\" 'dir'");
    const pid_t service = StartService(dir);
    const pid_t server = WaitServerReady(dir);
    ASSERT_NE(server, 0) << Log(dir) << ReadFile(dir + "vmtally.out");
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(server) + "/cmdline"),
              dir + "vmtally" + std::string("\0--service\0", 11));
    StopService(dir, service);
    EXPECT_EQ(ReadFile(dir + "shutdown.rsp"), "shutdown-by-service");
}

// -i, -v and -u against a unit directory of the test's own; the unit
// written passes systemd's own check (on the file only: nothing is started).
TEST_F(ServiceE2E, InstallVersionAndUninstallPrintTheirLinesAndTheUnitIsValid) {
    TempDir units("vmt_svc_units_");
    const std::string unitDir = units.path() + "/";
    auto run = [&](const char* argument) {
        pid_t pid = Start(unitDir, {VMTSERVICE_PATH, argument}, "out",
                          {"VMTSERVICE_UNIT_DIR=" + units.path(), "VMTSERVICE_INSTALL_DIR=" + unitDir});
        EXPECT_EQ(Wait(pid), 0) << argument;
        // No debug line unless asked for (VMTSERVICE_DEBUG).
        return ReadFile(unitDir + "out");
    };
    EXPECT_EQ(run("-v"), "vmtservice version 9.100 is not installed\n");
    EXPECT_EQ(run("-i"), "vmtservice version 9.100 installed successfully\n");
    EXPECT_EQ(run("-v"), "vmtservice version 9.100 is currently installed\n");
    EXPECT_EQ(run("-i"), "vmtservice version 9.100 is already installed\n");
    const std::string unit = unitDir + "vmtservice.service";
    EXPECT_NE(ReadFile(unit).find("ExecStart=\"" + std::string(VMTSERVICE_PATH) + "\"\n"),
              std::string::npos);
    ASSERT_EQ(Shell("command -v systemd-analyze >/dev/null && echo found"), "found\n")
        << "systemd-analyze is missing: scripts/setup.sh installs the systemd package";
    EXPECT_EQ(Shell("systemd-analyze verify '" + unit + "' 2>&1; echo \"exit $?\""), "exit 0\n");
    EXPECT_EQ(run("-u"), "vmtservice version 9.100 removed successfully\n(delete the file '" +
                             std::string(VMTSERVICE_PATH) + "' manually)\n");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(run("-u"), "vmtservice version 9.100 is not installed\n");

    // A usage error says so and fails; the debug lines come when asked.
    pid_t pid = Start(unitDir, {VMTSERVICE_PATH, "-x"}, "usage.out",
                      {"VMTSERVICE_DEBUG=1", "VMTSERVICE_INSTALL_DIR=" + unitDir});
    EXPECT_EQ(Wait(pid), 2);
    const std::string usage = ReadFile(unitDir + "usage.out");
    EXPECT_NE(usage.find("Usage: " + std::string(VMTSERVICE_PATH) + " [(-v|--version)"), std::string::npos)
        << usage;
    EXPECT_NE(usage.find("vmtservice ("), std::string::npos) << usage;
}

}  // namespace
