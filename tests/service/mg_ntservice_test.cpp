// The service base in this process: the standard command line against a
// unit directory of the test's own, the name cut, the control handler and
// its events, the log line, and the dispatcher run by real signals.
#include "service/mg_ntservice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "support/wait_for.h"
#include "support/temp_dir.h"

namespace {

// Runs CNTService inside the test process and checks what comes out of it: printed text, the unit
// file, events, log lines and status. The fixture points the unit directory at a temporary one and
// installs RecordEvent as the event sink; events then gather in one global list behind a lock,
// which has to be emptied before a case counts them. Command line cases go through Parse, which
// captures standard output. Control cases use RecordingService, either by calling the handler
// directly or by sending signals to this very process while StartService runs on a second thread.
struct Event {
    int priority;
    std::string text;
};
std::mutex g_eventsLock;
std::vector<Event> g_events;

// May be called on the thread that runs StartService while the test thread reads the list, hence
// the lock.
void RecordEvent(int priority, const char* text) {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.push_back({priority, text});
}

// Returns a copy made under the lock, so callers can inspect it while further events arrive.
std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    return g_events;
}

// The waits of these cases end within ten seconds.
bool WaitFor(const std::function<bool()>& condition) { return ::WaitFor(condition, 10000, 5); }

std::string ThisProgram() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : "";
}

// What `call` printed on the standard output.
std::string Stdout(const std::function<void()>& call) {
    // Text still buffered from before the call would otherwise be flushed into the capture file.
    fflush(stdout);
    TempDir dir("mg_ntservice_out_");
    int saved = dup(STDOUT_FILENO);
    int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirects the descriptor itself, so output is caught whether it is written through stdio or
    // directly to the descriptor.
    dup2(fd, STDOUT_FILENO);
    close(fd);
    call();
    // Must come before the descriptor is switched back, or buffered output of the call would go to
    // the real standard output and be missing from the result.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return ReadFile(dir.file("out"));
}

class NTServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps installs and removals inside the temporary directory, away from the system's own
        // units.
        setenv(kServiceUnitDirectoryVariable, units_.path().c_str(), 1);
        CNTService::SetEventSink(&RecordEvent);
        std::lock_guard<std::mutex> lock(g_eventsLock);
        // The list is global and outlives a test, so earlier events would upset the counts.
        g_events.clear();
    }
    void TearDown() override { unsetenv(kServiceUnitDirectoryVariable); }

    // Runs the command line `argument` on a fresh service object: what it
    // printed, whether it was handled, and the exit code it asks for.
    std::string Parse(const char* argument, bool* handled = nullptr, int* code = nullptr) {
        CNTService service("vmtservice");
        char program[] = "vmtservice";
        std::vector<char*> argv = {program};
        // argv needs writable characters, and this copy has to live until the parse has returned.
        std::string copy = argument ? argument : "";
        if (argument) argv.push_back(copy.data());
        argv.push_back(nullptr);
        bool result = false;
        // The count leaves out the closing null: for "-i" argv holds three entries and 2 is
        // passed; with no argument 1 is passed.
        std::string out = Stdout([&] { result = service.ParseStandardArgs(int(argv.size()) - 1, argv.data()); });
        if (handled) *handled = result;
        if (code) *code = service.ParsedExitCode();
        return out;
    }

    std::string Unit() const { return units_.file("vmtservice.service"); }

    TempDir units_{"mg_ntservice_units_"};
};

TEST_F(NTServiceTest, StandardArgumentsInEveryFormAndCase) {
    const std::string usage =
        "Usage: vmtservice [(-v|--version)|(-i|--install)|(-u|--uninstall)]\n";
    const std::string removed = "vmtservice version 9.100 removed successfully\n(delete the file '" +
                                ThisProgram() + "' manually)\n";
    struct Case {
        const char* argument;
        bool installedBefore;
        std::string output;
        bool installedAfter;
    };
    // Letter case is ignored, but the dash forms are required: "/i" and "install" get the usage
    // text and leave the unit as it was.
    const Case kCases[] = {
        {"-v", false, "vmtservice version 9.100 is not installed\n", false},
        {"--VERSION", true, "vmtservice version 9.100 is currently installed\n", true},
        {"-V", true, "vmtservice version 9.100 is currently installed\n", true},
        {"-i", false, "vmtservice version 9.100 installed successfully\n", true},
        {"--Install", false, "vmtservice version 9.100 installed successfully\n", true},
        {"-I", true, "vmtservice version 9.100 is already installed\n", true},
        {"-u", true, removed, false},
        {"--UNINSTALL", true, removed, false},
        {"-U", false, "vmtservice version 9.100 is not installed\n", false},
        {"/i", false, usage, false},
        {"/u", true, usage, true},
        {"install", false, usage, false},
        {"-x", false, usage, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.argument);
        unlink(Unit().c_str());
        // The marker text is not a real unit, so a rewrite by a second install would show up in
        // the comparison below.
        if (c.installedBefore) WriteFile(Unit(), "installed before\n");
        bool handled = false;
        int code = -1;
        EXPECT_EQ(Parse(c.argument, &handled, &code), c.output);
        EXPECT_TRUE(handled);
        // Asking for something already done, such as "-I" on an installed unit, still exits with
        // 0; only the usage text gives 2.
        EXPECT_EQ(code, c.output == usage ? 2 : 0);
        EXPECT_EQ(access(Unit().c_str(), F_OK) == 0, c.installedAfter);
        // Installing over an installed unit changes nothing.
        if (c.installedBefore && c.installedAfter) {
            EXPECT_EQ(ReadFile(Unit()), "installed before\n");
        }
    }
    // Only the first argument counts; none at all runs the service.
    bool handled = true;
    EXPECT_EQ(Parse(nullptr, &handled), "");
    EXPECT_FALSE(handled);
}

TEST_F(NTServiceTest, InstallWritesTheUnitAndReportsItsEvents) {
    EXPECT_EQ(Parse("-i"), "vmtservice version 9.100 installed successfully\n");
    const std::string unit = ReadFile(Unit());
    // The line breaks on both sides make the search match a whole line, not part of a longer one.
    EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=\"" + ThisProgram() + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nTimeoutStopSec=900\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find(std::string("Description=") + kServiceDescription + "\n"), std::string::npos);
    Parse("-u");
    const std::vector<Event> events = Events();
    // One event per successful action; the two Parse calls use separate service objects but share
    // the sink.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "The vmtservice service was installed.");
    EXPECT_EQ(events[0].priority, LOG_INFO);
    EXPECT_EQ(events[1].text, "The vmtservice service was removed.");
}

// A failed install or removal prints the error and fails the program, so
// a script does not go on as if the unit were (or were not) in place.
TEST_F(NTServiceTest, FailedInstallAndRemovalPrintTheErrorAndFail) {
    // The directory does not exist, so creating the unit in it fails with ENOENT.
    setenv(kServiceUnitDirectoryVariable, units_.file("missing").c_str(), 1);
    int code = 0;
    EXPECT_EQ(Parse("-i", nullptr, &code),
              "vmtservice version 9.100 failed to install; error " + std::to_string(ENOENT) + "\n");
    EXPECT_EQ(code, 1);

    setenv(kServiceUnitDirectoryVariable, units_.path().c_str(), 1);
    // On Linux, unlink on a directory fails with EISDIR, even for root, which makes the removal
    // fail predictably.
    ASSERT_EQ(mkdir(Unit().c_str(), 0700), 0);  // present, but cannot be unlinked
    EXPECT_EQ(Parse("-u", nullptr, &code),
              "could not remove vmtservice version 9.100 ; error " + std::to_string(EISDIR) + "\n");
    EXPECT_EQ(code, 1);
    const std::vector<Event> events = Events();
    // The failed install above reported no event; the single one comes from the removal.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "The vmtservice service could not be removed.");
    EXPECT_EQ(events[0].priority, LOG_WARNING);
}

TEST(NTServiceUnit, ProgramPathsSystemdCannotRunAreRefused) {
    std::string text;
    ASSERT_TRUE(CNTService::UnitFileText("/opt/my dir/100%/vmtservice", &text));
    // systemd expands "%" in unit files, so a literal one is written as "%%". The space needs no
    // escape because the path is quoted.
    EXPECT_NE(text.find("\nExecStart=\"/opt/my dir/100%%/vmtservice\"\n"), std::string::npos) << text;
    for (const char* path : {"relative/vmtservice", "/opt/a\"b/vmtservice", "/opt/a'b/vmtservice",
                             "/opt/a\\b/vmtservice", "/opt/a\nb/vmtservice"}) {
        SCOPED_TRACE(path);
        // Cleared so that EINVAL can only come from this call and not from the previous path.
        errno = 0;
        EXPECT_FALSE(CNTService::UnitFileText(path, &text));
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(NTServiceUnit, NameIsCutTo255Characters) {
    const std::string longName(300, 'n');
    CNTService service(longName.c_str());
    EXPECT_EQ(std::string(service.Name()), longName.substr(0, kServiceNameMax));
    // The boundary: a name of exactly 255 characters is kept whole.
    CNTService exact(longName.substr(0, 255).c_str());
    EXPECT_EQ(strlen(exact.Name()), 255u);
}

TEST(NTServiceUnit, SystemErrorTexts) {
    EXPECT_EQ(FormatSystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(FormatSystemErrorText(99999), "<Error message not found for error number = 99999>");
    EXPECT_EQ(EventText(EVMSG_INSTALLED, "vmtservice"), "The vmtservice service was installed.");
    EXPECT_EQ(EventPriority(EVMSG_FAILEDINIT), LOG_ERR);
    EXPECT_EQ(EventPriority(EVMSG_STARTED), LOG_INFO);
}

// Records what the controls reached; Run waits for a stop.
class RecordingService : public CNTService {
public:
    RecordingService() : CNTService("vmtservice") {}
    void Run() override {
        // The signal test polls for this state before it sends anything.
        SetStatus(SERVICE_RUNNING, 0, 0);
        std::unique_lock<std::mutex> lock(m_lock);
        // The condition is checked before sleeping, so a stop that arrives before this line is not
        // missed.
        m_stopped.wait(lock, [&] { return !IsRunning(); });
    }
    void OnStop() override {
        {
            // The state changes under the lock that Run waits with. Otherwise a stop could fall
            // between Run's check and its sleep, and the notification would be lost.
            std::lock_guard<std::mutex> lock(m_lock);
            CNTService::OnStop();
        }
        m_stopped.notify_all();
    }
    void OnShutdown() override {
        m_shutdowns++;
        // Run has to be woken after a shutdown too, and m_stopped is notified only in OnStop, so
        // the base call must not be dropped.
        CNTService::OnShutdown();
    }
    // Counts refused controls as well; returning false makes the handler report an unsupported
    // request.
    bool OnUserControl(uint32_t control) override {
        m_userControls++;
        return control == kServiceControlSaveStatus;
    }
    // The caller keeps ownership of the file and closes it.
    void SetLog(FILE* file) { m_pLogFile = file; }

    std::atomic<int> m_shutdowns{0};
    std::atomic<int> m_userControls{0};
    std::mutex m_lock;
    std::condition_variable m_stopped;
};

TEST_F(NTServiceTest, HandlerDispatchesCodesAndReportsUnsupportedOnes) {
    struct Case {
        uint32_t code;
        bool badRequest;
        int userControls;
    };
    // Codes 6 and 127 are rejected without reaching OnUserControl, 200 reaches it and is refused,
    // and 128 is accepted. Codes 2, 3 and 4 are handled without an event.
    const Case kCases[] = {
        {6, true, 0},    {200, true, 1},  {127, true, 0}, {128, false, 1},
        {2, false, 0},   {3, false, 0},   {4, false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.code);
        RecordingService service;
        {
            // The fixture clears the list once per test, but this loop counts events per code.
            std::lock_guard<std::mutex> lock(g_eventsLock);
            g_events.clear();
        }
        CNTService::Handler(c.code);
        const std::vector<Event> events = Events();
        EXPECT_EQ(events.size(), c.badRequest ? 1u : 0u);
        if (!events.empty()) {
            EXPECT_EQ(events[0].text, "The service received an unsupported request.");
            EXPECT_EQ(events[0].priority, LOG_WARNING);
        }
        EXPECT_EQ(service.m_userControls.load(), c.userControls);
    }
}

TEST_F(NTServiceTest, LogLinesCarryNameThreadAndLocalTime) {
    RecordingService service;
    TempDir dir("mg_ntservice_log_");
    FILE* file = fopen(dir.file("log").c_str(), "w");
    ASSERT_NE(file, nullptr);
    service.SetLog(file);
    service.LogMessage("value %d", 7);
    service.SetStatus(0, 2, 3);
    // Detached before fclose, so that nothing the service logs later can reach a closed stream.
    service.SetLog(nullptr);
    fclose(file);
    const std::string log = ReadFile(dir.file("log"));
    // The log prints the kernel's thread id; the pattern allows padding blanks in front of it.
    const std::string tid = std::to_string(gettid());
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";
    EXPECT_TRUE(std::regex_match(
        log, std::regex("vmtservice \\( *" + tid + "\\) " + stamp + " value 7\n" +
                        "vmtservice \\( *" + tid + "\\) " + stamp +
                        " CNTService::SetStatus\\(00000000: 0/1, 2, 3\\)\n")))
        << log;
}

// The dispatcher under real signals: SIGUSR1 is user control 128, SIGTERM
// and SIGINT stop, SIGPWR shuts down; each ends the run with exit code 0.
TEST_F(NTServiceTest, SignalsAreTheControls) {
    for (int signal : {SIGTERM, SIGINT, SIGPWR}) {
        SCOPED_TRACE(strsignal(signal));
        RecordingService service;
        bool dispatched = false;
        std::thread dispatcher([&] { dispatched = service.StartService(); });
        // Signals may be sent only once the dispatcher has taken them over: the default action of
        // SIGUSR1 would end the whole test program.
        ASSERT_TRUE(WaitFor([&] { return service.CurrentState() == SERVICE_RUNNING; }));
        ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
        // Waiting here makes sure the user control was handled before the next signal ends the
        // run.
        EXPECT_TRUE(WaitFor([&] { return service.m_userControls.load() == 1; }));
        ASSERT_EQ(kill(getpid(), signal), 0);
        // The join also makes it valid to read dispatched, a plain bool written by the other
        // thread.
        dispatcher.join();
        EXPECT_TRUE(dispatched);
        EXPECT_EQ(service.CurrentState(), SERVICE_STOPPED);
        EXPECT_EQ(service.m_shutdowns.load(), signal == SIGPWR ? 1 : 0);
        EXPECT_EQ(service.ExitCode(), 0);
        EXPECT_FALSE(service.IsRunning());
    }
    // The signals are given back once the dispatcher has ended.
    struct sigaction action;
    // With a null new action sigaction changes nothing and just returns the current one.
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
