// The server frame in-process: the command line, the start-up sequence with
// injected subsystem failures, the start-up files over a real settings tree
// in a fresh program directory, and the maintenance threads.
#include "frame/mg_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_exit.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_shutdown.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "frame/mg_admin_verifier.h"
#include "frame/mg_command_line.h"
#include "frame/mg_maintenance.h"
#include "frame/mg_startup_files.h"
#include "ingest/mg_db_move_database.h"
#include "reports/mg_filter.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_filter.h"
#include "settings/mg_password_verifier.h"
#include "settings/mg_startup.h"
#include "support/journal_capture.h"
#include "support/refused_nothrow_new.h"
#include "support/text_count.h"

namespace fs = std::filesystem;

namespace {

// Opens in binary so that line ends such as "\r\n" come back byte for byte. A file that cannot be
// opened gives an empty string, the same as an empty file, so a comparison with non-empty text
// also proves that the file exists.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets the process arguments the command-line functions read.
struct Arguments {
    // The pointers are taken after `args` has been moved into `texts`, because they must point
    // into the strings this object owns. sm_argv then refers to this object's vectors, so it has
    // to stay in scope for as long as the code under test reads the arguments.
    explicit Arguments(std::vector<std::string> args) : texts(std::move(args)) {
        // Iterates by reference: a copy of a string would die at the end of each pass and leave
        // its pointer dangling.
        for (std::string& t : texts) pointers.push_back(t.data());
        // The closing null imitates a real argv and is not counted, since sm_argc is taken from
        // `texts`. {"vmtally", "-V"} gives sm_argc 2 and three pointers.
        pointers.push_back(nullptr);
        MainThread::sm_argc = int(texts.size());
        MainThread::sm_argv = pointers.data();
    }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

// Does the class-wide set-up of the thread classes once, before the first test, because several
// tests below start real threads.
class ThreadClasses : public ::testing::Environment {
public:
    void SetUp() override {
        Thread::ClassInit();
        ThreadContext::ClassInit();
    }
};
// The registration has to happen during static initialisation, before the tests are run, so it is
// the initialiser of a constant that nothing reads. GoogleTest takes ownership of the environment
// and deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ThreadClasses);

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

TEST(CommandLine, ValidationCases) {
    // `code` is what ValidateCommandLine returns: 0 for an accepted command line, 2 for a refused
    // one. The refused pairs are checked with their arguments in one order each, and the last
    // argument names the case when it fails.
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case kCases[] = {
        {{"vmtally"}, 0},
        {{"vmtally", "-V", "--journal-level=debug", "--databases-root=/x y"}, 0},
        {{"vmtally", "--unknown"}, 2},
        {{"vmtally", "--journal-level"}, 2},        // "=value" missing
        {{"vmtally", "-h=1"}, 2},                   // "=value" superfluous
        {{"vmtally", "--Help"}, 2},                 // names are case-sensitive
        {{"vmtally", "--web", "--service"}, 2},
        {{"vmtally", "--restart", "--shutdown"}, 2},
        {{"vmtally", "--restart", "--shutdown-unspecified"}, 2},
        {{"vmtally", "--restarting-pid=4", "--restart"}, 2},
        {{"vmtally", "--restarting-pid=4", "--shutdown-unrecognized"}, 2},
        {{"vmtally", "--service", "--shutdown"}, 0},
        {{"vmtally", "--restarting-pid=4", "--web"}, 0},  // refused later with 61
    };
    // ValidateCommandLine takes no parameters; each pass gives it its input through the static
    // argument fields that Arguments sets.
    for (const Case& c : kCases) {
        Arguments args(c.args);
        EXPECT_EQ(ValidateCommandLine(), c.code) << c.args.back();
    }
}

TEST(CommandLine, ArgumentMatchingComparesTheNameBeforeTheEqualsSign) {
    // The whole name has to agree, not just a common beginning. "--restarting-pid" starts with
    // "--restart", so a plain prefix test would take one option for the other; both directions are
    // checked for that reason.
    EXPECT_TRUE(CommandLineArgumentMatches("--journal-level=dump", "--journal-level"));
    EXPECT_TRUE(CommandLineArgumentMatches("--restart", "--restart"));
    EXPECT_FALSE(CommandLineArgumentMatches("--restarting-pid=3", "--restart"));
    EXPECT_FALSE(CommandLineArgumentMatches("--restart", "--restarting-pid"));
    EXPECT_FALSE(CommandLineArgumentMatches("-V", "-v"));
}

TEST(CommandLine, RestartArgumentsAreAVectorWithTheNewPid) {
    // The old vector already carries a restart pid, as it does when a restarted server restarts
    // again. The result must drop 17 and append 4242, otherwise each restart would add one more
    // pid. argv[0] gives way to the full program path, and the space and quotes in the databases
    // root pass through unescaped.
    const char* argv[] = {"vmtally", "--restarting-pid=17", "--databases-root=/data/my \"dbs\"",
                          "--journal-level=debug"};
    std::vector<std::string> args = BuildRestartArguments("/opt/v m/vmtally", 4, argv, 4242);
    const std::vector<std::string> expected = {"/opt/v m/vmtally",
                                               "--databases-root=/data/my \"dbs\"",
                                               "--journal-level=debug", "--restarting-pid=4242"};
    EXPECT_EQ(args, expected);
    // Far longer than any fixed command-line buffer: nothing is cut.
    std::string root = "--archive-root=" + std::string(700, 'a');
    const char* longArgv[] = {"vmtally", root.c_str()};
    // Three elements are expected: the program path, the long option, and the pid appended at the
    // end.
    args = BuildRestartArguments("/p/vmtally", 2, longArgv, 1);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], root);
}

// The clock shared by the two fakes below: the sleep advances it and the liveness check reads it.
// The wait therefore needs no real time and ends at an exact pass.
int g_passes = 0;
// With the sleep coming before the look, passes 1 to 6 still see the process alive. The seventh
// sleep raises the count to 7, the check turns false, and the wait reports 7 passes.
bool AliveForSevenPasses(long) { return g_passes < 7; }
void CountPass(unsigned) { ++g_passes; }

TEST(CommandLine, WaitForPreviousProcessEndsWhenItIsGoneOrAZombie) {
    g_passes = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(WaitForPreviousProcess(99, &AliveForSevenPasses, &CountPass), 7);
    std::string out = testing::internal::GetCapturedStdout();
    // One waiting line per five passes.
    EXPECT_EQ(CountOf(out, "Restart is waiting"), 1);
    EXPECT_NE(out.find("(pid=99)"), std::string::npos);

    // A child that has ended but is not reaped yet (a zombie) is gone; the
    // wait still makes its first pass (it sleeps before it looks).
    pid_t child = fork();
    // _exit rather than exit, so that the child does not run the test program's exit handlers or
    // flush its inherited output buffers a second time.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info = {};
    // Blocks until the child has ended, while WNOWAIT leaves it unreaped. Without this step the
    // child might still be running at the next call, and the pass count of 1 would depend on
    // timing.
    ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    g_passes = 0;
    // No liveness check is passed in here, so the function has to judge the real child by itself.
    // The counting sleep stays, which keeps the test fast and shows that one pass was made.
    EXPECT_EQ(WaitForPreviousProcess(child, nullptr, &CountPass), 1);
    EXPECT_EQ(g_passes, 1);
    // Reaps the child now, so that no zombie is left for the rest of the test process.
    waitpid(child, nullptr, 0);
}

// The process exit, replaced by one that unwinds back into the test.
struct ExitCalled {
    int code;
};
// Throwing honours the noreturn promise, because control does not come back to the caller. Code
// placed after an exit call is skipped just as it would be in a real exit.
[[noreturn]] void ThrowExit(int code) { throw ExitCalled{code}; }

// Runs `call` with the final exit replaced; the exit code it asked for, or
// -1 when it returned.
template <typename F>
int ExitCodeOf(F call) {
    // An exception does not cross threads, so `call` must ask for the exit on the thread that runs
    // this function. The replacement is removed again before returning, and the -1 survives only
    // when nothing was thrown.
    SetVmtExitFunctionForTest(&ThrowExit);
    int code = -1;
    try {
        call();
    } catch (const ExitCalled& e) {
        code = e.code;
    }
    SetVmtExitFunctionForTest(nullptr);
    return code;
}

TEST(CommandLine, UsageListsTheOptionsInTableOrder) {
    // The rows must stand in the order of the option table. Their positions matter as well:
    // "--restarting-pid" is row 12, and the loop further down expects the rows from 12 to 22 to
    // take a value and the rows from 0 to 11 to take none.
    const char* const kRows[][2] = {
        {"-h", "display usage"},
        {"--help", "display usage"},
        {"-v", "display version information and exit"},
        {"-V", "display version information and then run Tallyvane"},
        {"--version", "display version information and exit"},
        {"--Version", "display version information and then run Tallyvane"},
        {"--web", "run with 'web' context (testing only)"},
        {"--service", "run Tallyvane as a service"},
        {"--restart", "restart Tallyvane"},
        {"--shutdown", "shutdown Tallyvane"},
        {"--shutdown-unrecognized", "shutdown Tallyvane (testing only)"},
        {"--shutdown-unspecified", "shutdown Tallyvane (testing only)"},
        {"--restarting-pid", "delay new Tallyvane until old pid has stopped"},
        {"--journal-level", "journal level to be honored"},
        {"--settings-root", "settings root"},
        {"--settings-default", "settings default"},
        {"--system-root", "system root"},
        {"--updates-root", "updates root"},
        {"--utilities-root", "utilities root"},
        {"--webclient-root", "webclient root"},
        {"--databases-root", "default root for newly-created databases"},
        {"--journal-root", "journal root"},
        {"--archive-root", "archive root"},
    };
    std::string expected = "Descriptions:\n";
    // Names are right-aligned in a field of 23 characters after five spaces. "-h" gets 21 more
    // spaces, while "--shutdown-unrecognized" is exactly 23 long and gets none. A longer name in
    // the table would make this unsigned subtraction wrap round, so the width has to grow with it.
    for (const auto& row : kRows)
        expected += "     " + std::string(23 - strlen(row[0]), ' ') + row[0] + " : " + row[1] + "\n";
    Arguments args({"vmtally"});
    testing::internal::CaptureStdout();
    PrintUsage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    // The options that take "=value" are the restart pid and the ten
    // start-up options.
    for (int i = 0; i < kCommandLineOptionCount; ++i)
        EXPECT_EQ(CommandLineOptionTable[i].takesValue, i >= 12) << CommandLineOptionTable[i].name;

    // An empty argv[0] counts as no program name: one error line is printed in place of the whole
    // usage text.
    Arguments noName({""});
    testing::internal::CaptureStdout();
    PrintUsage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** Unspecified (non-existent) program name in 'argv[0]' ***\n");
}

TEST(CommandLine, HelpAndVersionFlags) {
    // `usage` and `version` say which of the two texts may appear. In the case with "-h" and "-v"
    // the help exit comes first, so the version text must be missing even though it was asked for.
    struct Case {
        std::vector<std::string> args;
        int exitCode;  // -1: the start goes on
        bool usage;
        bool version;
    };
    const Case kCases[] = {
        {{"vmtally", "-h", "-v"}, 0, true, false},  // help is handled first
        {{"vmtally", "--help"}, 0, true, false},
        {{"vmtally", "-v"}, 0, false, true},
        {{"vmtally", "--version", "-V"}, 0, false, true},
        {{"vmtally", "-V"}, -1, false, true},
        {{"vmtally", "--Version"}, -1, false, true},
        {{"vmtally", "--journal-level=debug"}, -1, false, false},
    };
    // The dot does not match a line end, so the pattern demands exactly two lines, each closed by
    // a newline. Used with regex_match it has to cover the whole output, which rules out usage
    // text beside the version as well as a version printed twice.
    const std::regex kVersion(
        R"(\S.* \(64-bit\), Release Version \d+\.\d+\.\d+\.\d+, Build \S+, \S.*\n\S.*\n)");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args[1]);
        Arguments args(c.args);
        JournalCapture journal(JL_ALW);
        testing::internal::CaptureStdout();
        // The two steps run one after the other inside one replaced exit. An exit in the help step
        // unwinds past the version step; when neither asks for an exit the result is -1, which is
        // how "-V" shows that the start goes on.
        int code = ExitCodeOf([] {
            MainThread::ProcessCommandLineFlag_Help();
            MainThread::ProcessCommandLineFlag_Version();
        });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.exitCode);
        // rfind with position 0 can match at the very beginning alone, so this asks whether the
        // output starts with the usage heading.
        EXPECT_EQ(out.rfind("Descriptions:\n", 0) == 0, c.usage) << out;
        EXPECT_EQ(std::regex_match(out, kVersion), c.version) << out;
        // An exit is journalled with its code (0: ALW/INFO).
        auto exits = journal.Matching("Exiting process -- exit code: 0 (mg_main:");
        // One entry is required for an exit and none for a start that goes on. The assertion is
        // fatal because the next lines index into the result.
        ASSERT_EQ(exits.size(), c.exitCode == 0 ? 1u : 0u) << journal.All();
        if (!exits.empty()) {
            EXPECT_EQ(exits[0].severity, int(JS_INFO));
        }
    }
}

TEST(CommandLine, RestartingPidUnderWebOrServiceExits61AndABadPidStartsNormally) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* printed;   // console text ("" for none)
        const char* journal;   // journalled message ("" for none)
    };
    // Kept in a named string because the last case stores its c_str(); the string must outlive the
    // table.
    const std::string ownPid = "Invalid restart pid (" + std::to_string(getpid()) +
                               ") was supplied -- going ahead with normal startup";
    const Case kCases[] = {
        {{"vmtally", "--service", "--restarting-pid=5"}, 61,
         "\n*** Command line argument '--restarting-pid=5' is invalid with '--service' -- "
         "immediately exiting 'vmtally' ***\n",
         "Exiting process -- exit code: 61 (mg_main:"},
        {{"vmtally", "--restarting-pid=7", "--web"}, 61,
         "is invalid with '--web' -- immediately exiting 'vmtally'", ""},
        {{"vmtally", "--restarting-pid=abc"}, -1, "",
         "Invalid restart pid (0) was supplied -- going ahead with normal startup"},
        {{"vmtally", "--restarting-pid=-3"}, -1, "",
         "Invalid restart pid (-3) was supplied -- going ahead with normal startup"},
        // Its own pid: the wait would never end.
        {{"vmtally", "--restarting-pid=" + std::to_string(getpid())}, -1, "",
         ownPid.c_str()},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        Arguments args(c.args);
        // ProcessCommandLineFlags_WebOrService sets these static flags, so a case with "--service"
        // would otherwise leak its context into the next one.
        MainThread::sm_bWebContext = false;
        MainThread::sm_bServiceContext = false;
        JournalCapture journal(JL_ALW);
        testing::internal::CaptureStdout();
        // The exit may come from either step, so both stand inside the one call. The three cases
        // with a bad pid must pass through both and return, giving -1: "abc" is reported as 0,
        // "-3" as -3, and the test's own pid as itself.
        int code = ExitCodeOf([] {
            MainThread::ProcessCommandLineFlags_WebOrService();
            MainThread::ProcessCommandFlag_RestartingPid();
        });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.exitCode);
        // An empty `printed` is found at position 0, so the cases without console text pass here
        // and are judged by their exit code and journal entry.
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        EXPECT_TRUE(journal.Has(c.journal)) << journal.All();
        EXPECT_FALSE(journal.Has("TALLYVANE HAS RESTARTED")) << journal.All();
    }
    // These flags and the signal handler's service context are process-wide and would otherwise
    // still be set for the tests that follow.
    MainThread::sm_bWebContext = false;
    MainThread::sm_bServiceContext = false;
    ShutdownSignalHandler::SetServiceContext(false);
}

TEST(CommandLine, WebOrServiceTakesTheFirstOfEither) {
    struct Case {
        std::vector<std::string> args;
        bool web;
        bool service;
    };
    const Case kCases[] = {
        {{"vmtally"}, false, false},
        {{"vmtally", "--web"}, true, false},
        {{"vmtally", "--journal-level=debug", "--service"}, false, true},
    };
    // Both flags start out false in each case, so a true value can come only from the arguments,
    // and a case naming one context also proves that the other was left alone.
    for (const Case& c : kCases) {
        Arguments args(c.args);
        MainThread::sm_bWebContext = false;
        MainThread::sm_bServiceContext = false;
        MainThread::ProcessCommandLineFlags_WebOrService();
        EXPECT_EQ(MainThread::sm_bWebContext.load(), c.web) << c.args.back();
        EXPECT_EQ(MainThread::sm_bServiceContext.load(), c.service) << c.args.back();
    }
    MainThread::sm_bWebContext = false;
    MainThread::sm_bServiceContext = false;
    ShutdownSignalHandler::SetServiceContext(false);
}

TEST(Exit, VmtExitJournalsTheCodeAndTheCallerAndExitsUnlessAskedNotTo) {
    struct Case {
        int code;
        bool noExit;
        const char* function;
        const char* message;  // "" for no entry
        int severity;
    };
    // The first two rows differ only in the code: with `noExit` set, 0 leaves no trace at all,
    // while 2 is journalled although the process carries on. When the exit does happen, code 0 is
    // journalled too, as information. A null function name leaves the place after the last colon
    // empty.
    const Case kCases[] = {
        {0, true, "main", "", 0},
        {2, true, "main", "Exiting process -- exit code: 2 (mg_main:12:main)", JS_ERRO},
        {0, false, "main", "Exiting process -- exit code: 0 (mg_main:12:main)", JS_INFO},
        {5, false, nullptr, "Exiting process -- exit code: 5 (mg_main:12:)", JS_ERRO},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.code);
        JournalCapture journal(JL_ALW);
        int exited = ExitCodeOf([&] { VmtExit(c.code, "mg_main", 12, c.function, c.noExit); });
        // With `noExit` the call must return normally, which ExitCodeOf reports as -1; otherwise
        // the code has to reach the exit function unchanged.
        EXPECT_EQ(exited, c.noExit ? -1 : c.code);
        if (c.message[0] == '\0') {
            EXPECT_TRUE(journal.Empty()) << journal.All();
            continue;
        }
        ASSERT_EQ(journal.Size(), 1u) << journal.All();
        auto entry = journal.Find(c.message);
        ASSERT_TRUE(entry.has_value()) << journal.All();
        EXPECT_EQ(entry->severity, c.severity);
        EXPECT_EQ(entry->level, int(JL_ALW));
        EXPECT_EQ(entry->component, JC_UNDEF);
    }
}

// ---------------------------------------------------------------------------
// Start-up sequence with injected subsystems
// ---------------------------------------------------------------------------

std::vector<std::string> g_calls;
// The name of the one step that is to fail. An empty string fails nothing, since no step has an
// empty name.
std::string g_failAt;
// The shutdown reason the stubbed wait hands back, in place of waiting for a real request.
int g_reason = 0;
// Holds the first argument the settings tree's finalisation was called with. It tells a run that
// got past the set-up from one that broke off in it.
bool g_normalShutdown = true;

// Records the name before deciding the result, so a failing step appears in g_calls too. The list
// has no lock: it is filled while the main thread object runs, and the tests read it after
// RunMainThread has stopped that thread.
bool Step(const char* name) {
    g_calls.push_back(name);
    return g_failAt != name;
}

// The preprocessor turns the argument into the recorded name, so the name in g_calls matches the
// field as long as both are spelled alike in the assignment. The lambdas capture nothing, which is
// why the state they work on is global.
#define OK_STEP(name) [] { return Step(#name); }
// Drops the result of Step, so naming such a step in g_failAt has no effect on the run; it is
// recorded and nothing more.
#define VOID_STEP(name) [] { Step(#name); }

// Fills the table of steps that MainThread is built from. Each stub records its name, and the ones
// with a result can be made to fail. A step added to MainThreadSubsystems needs a stub here as
// well, because the braces leave an unassigned function member empty.
MainThreadSubsystems StubSubsystems() {
    MainThreadSubsystems s{};
    s.validatePrimarySettings = OK_STEP(validatePrimarySettings);
    s.shutdownControllerInit = OK_STEP(shutdownControllerInit);
    s.addConsoleHandlers = VOID_STEP(addConsoleHandlers);
    s.shutdownControllerClassInit = OK_STEP(shutdownControllerClassInit);
    s.cfgTreeClassInit = OK_STEP(cfgTreeClassInit);
    s.upgradeSettings = OK_STEP(upgradeSettings);
    s.validateSecondarySettings = OK_STEP(validateSecondarySettings);
    s.journalMoveAndClean = OK_STEP(journalMoveAndClean);
    s.syslogClassInit = OK_STEP(syslogClassInit);
    s.globalContextClassInit = OK_STEP(globalContextClassInit);
    s.dateTimeClassInit = OK_STEP(dateTimeClassInit);
    s.taskClassInit = OK_STEP(taskClassInit);
    s.masterThreadClassInit = OK_STEP(masterThreadClassInit);
    s.logEntryProcessorClassInit = OK_STEP(logEntryProcessorClassInit);
    s.alertEventProcessorClassInit = OK_STEP(alertEventProcessorClassInit);
    s.schedulerClassInit = OK_STEP(schedulerClassInit);
    s.databaseManagerClassInit = OK_STEP(databaseManagerClassInit);
    s.emailThreadClassInit = OK_STEP(emailThreadClassInit);
    s.pdfDashboardManagerClassInit = OK_STEP(pdfDashboardManagerClassInit);
    s.ldapClassInit = OK_STEP(ldapClassInit);
    s.loadLibIdn = OK_STEP(loadLibIdn);
    s.ldapClassFini = VOID_STEP(ldapClassFini);
    s.pdfDashboardManagerClassFini = VOID_STEP(pdfDashboardManagerClassFini);
    s.emailThreadClassFini = VOID_STEP(emailThreadClassFini);
    s.databaseManagerClassFini = VOID_STEP(databaseManagerClassFini);
    s.schedulerClassFini = VOID_STEP(schedulerClassFini);
    s.alertEventProcessorClassFini = VOID_STEP(alertEventProcessorClassFini);
    s.logEntryProcessorClassFini = VOID_STEP(logEntryProcessorClassFini);
    s.masterThreadClassFini = VOID_STEP(masterThreadClassFini);
    s.taskClassFini = VOID_STEP(taskClassFini);
    s.dateTimeClassFini = VOID_STEP(dateTimeClassFini);
    s.globalContextClassFini = VOID_STEP(globalContextClassFini);
    s.syslogClassFini = VOID_STEP(syslogClassFini);
    // Written out because it keeps its first argument for the tests. Its result counts too: a
    // failure here stands for settings that could not be saved.
    s.cfgTreeClassFini = [](bool normal, bool) {
        g_normalShutdown = normal;
        return Step("cfgTreeClassFini");
    };
    s.shutdownControllerClassFini = VOID_STEP(shutdownControllerClassFini);
    s.removeConsoleHandlers = VOID_STEP(removeConsoleHandlers);
    s.shutdownControllerClose = VOID_STEP(shutdownControllerClose);
    s.createServerRunningFile = OK_STEP(createServerRunningFile);
    s.createPidFile = OK_STEP(createPidFile);
    s.startupNetworking = OK_STEP(startupNetworking);
    s.cleanupNetworking = VOID_STEP(cleanupNetworking);
    s.configureSSL = VOID_STEP(configureSSL);
    s.cleanupSSL = VOID_STEP(cleanupSSL);
    // Two tasks are the smallest number that shows the loop over the processors, with the indices
    // 0 and 1.
    s.logEntryProcessorTaskCount = [] { return uint32_t(2); };
    s.createAlertEventProcessorTask = OK_STEP(createAlertEventProcessorTask);
    // The index goes into the name so that a test can let the first task succeed and the second
    // fail, which leaves a half-finished set of tasks to clean up.
    s.createLogEntryProcessorTask = [](uint32_t i) {
        return Step(i == 0 ? "createLogEntryProcessorTask0" : "createLogEntryProcessorTask1");
    };
    s.createSchedulerTask = OK_STEP(createSchedulerTask);
    s.deleteSchedulerTask = OK_STEP(deleteSchedulerTask);
    s.deleteLogEntryProcessorTask = [](uint32_t) { return Step("deleteLogEntryProcessorTask"); };
    s.deleteAlertEventProcessorTask = OK_STEP(deleteAlertEventProcessorTask);
    // This step reports 0 for success, the opposite sense of the bool steps, so the result of Step
    // is translated. The thread starts and the update check below do the same.
    s.initializeAllDatabases = [] { return Step("initializeAllDatabases") ? 0 : 1; };
    s.unloadAllDatabases = VOID_STEP(unloadAllDatabases);
    s.startMasterThread = [] { return Step("startMasterThread") ? 0 : 7; };
    s.stopMasterThread = OK_STEP(stopMasterThread);
    s.releaseMasterThread = VOID_STEP(releaseMasterThread);
    // Works out from the record whether the thread exists: its start must have been called and
    // must not be the step that failed. With "startMasterThread" as the failing step the answer
    // stays false, and the stop sequence must then leave out the stop.
    s.masterThreadExists = [] {
        for (const std::string& c : g_calls)
            if (c == "startMasterThread") return g_failAt != "startMasterThread";
        return false;
    };
    s.startEmailThread = [] { return Step("startEmailThread") ? 0 : 7; };
    s.stopEmailThread = OK_STEP(stopEmailThread);
    s.releaseEmailThread = VOID_STEP(releaseEmailThread);
    // Follows the same rule for the email thread, so a failed start counts as no thread.
    s.emailThreadExists = [] {
        for (const std::string& c : g_calls)
            if (c == "startEmailThread") return g_failAt != "startEmailThread";
        return false;
    };
    s.updateCheck = [] { return Step("updateCheck") ? 0 : 1; };
    s.waitForShutdownRequest = [] {
        Step("waitForShutdownRequest");
        return g_reason;
    };
    // Takes the exit code from the real ShutdownController::Outcome, so the mapping from reason to
    // code is tested and not copied. The return value is the wish to restart, which this stub
    // grants for reason 1 alone.
    s.handleShutdownReason = [](int reason, bool, int* exitCode) {
        Step("handleShutdownReason");
        *exitCode = ShutdownController::Outcome(reason, kShutdownWordShutdown, false).exitCode;
        return reason == 1;
    };
    s.runShutdownCallbacks = VOID_STEP(runShutdownCallbacks);
    s.joinMaintenanceThreads = VOID_STEP(joinMaintenanceThreads);
    s.deletePidFile = OK_STEP(deletePidFile);
    s.deleteServerRunningFile = OK_STEP(deleteServerRunningFile);
    return s;
}

// Runs one whole life of the main thread against the stubs and returns its exit code. The record
// and the switches are reset first, because they are globals that still hold the previous run.
int RunMainThread(const std::string& failAt, int reason = 0) {
    g_calls.clear();
    g_failAt = failAt;
    g_reason = reason;
    g_normalShutdown = true;
    // The two static flags stay as the last run left them. Clearing them here makes a true value
    // afterwards proof that this run set it.
    MainThread::sm_bShuttingDown = false;
    MainThread::sm_bRestartRequested = false;
    MainThread* mainThread = new MainThread(StubSubsystems());
    EXPECT_TRUE(Thread::CreateAndStart(mainThread));
    Thread::StopAndDelete(mainThread);
    // The exit code is read between the stop and the release: earlier it might not be final, and
    // after Release the object may be gone.
    int code = mainThread->ExitCode();
    mainThread->Release();
    return code;
}

bool Called(const char* name) {
    for (const std::string& c : g_calls)
        if (c == name) return true;
    return false;
}

// The index of the first call of that name. A name that was not called gives the size of the list,
// which is larger than any real index, so callers can test for presence and order with plain
// comparisons.
size_t Position(const char* name) {
    for (size_t i = 0; i < g_calls.size(); ++i)
        if (g_calls[i] == name) return i;
    return g_calls.size();
}

// Every finalisation runs, in reverse order of the set-up, whatever failed.
void ExpectAllFinalisations() {
    // The set-up began with the shutdown controller and ended with LDAP, so this list starts at
    // LDAP and closes with the controller.
    const char* kOrder[] = {"ldapClassFini", "pdfDashboardManagerClassFini", "emailThreadClassFini",
                            "databaseManagerClassFini",
                            "schedulerClassFini", "alertEventProcessorClassFini",
                            "logEntryProcessorClassFini", "masterThreadClassFini", "taskClassFini",
                            "dateTimeClassFini", "globalContextClassFini", "syslogClassFini",
                            "cfgTreeClassFini", "shutdownControllerClassFini",
                            "removeConsoleHandlers", "shutdownControllerClose"};
    size_t last = 0;
    for (const char* name : kOrder) {
        size_t at = Position(name);
        // Catches a step that was not called, whose position would be the list size and would
        // satisfy the order test below. A fatal failure here leaves this helper only; the calling
        // test goes on.
        ASSERT_LT(at, g_calls.size()) << name;
        EXPECT_GE(at, last) << name;
        last = at;
    }
    EXPECT_TRUE(MainThread::sm_bShuttingDown);
}

TEST(StartupSequence, OrderlyRunWaitsAndStopsEverything) {
    EXPECT_EQ(RunMainThread(""), 0);
    ExpectAllFinalisations();
    EXPECT_TRUE(g_normalShutdown);
    EXPECT_FALSE(MainThread::sm_bRestartRequested);
    // The services stop in their order after the wait.
    const char* kOrder[] = {"waitForShutdownRequest", "handleShutdownReason", "runShutdownCallbacks",
                            "stopEmailThread", "joinMaintenanceThreads", "unloadAllDatabases",
                            "stopMasterThread",
                            "deleteSchedulerTask", "deleteAlertEventProcessorTask",
                            "releaseMasterThread", "cleanupSSL", "cleanupNetworking",
                            "deletePidFile", "deleteServerRunningFile", "ldapClassFini"};
    // Positions must rise strictly. A missing name gets the size of the list, so the name after it
    // fails, as nothing lies beyond that. The last one, ldapClassFini, has no successor but was
    // already shown to be present by ExpectAllFinalisations.
    size_t last = 0;
    for (const char* name : kOrder) {
        EXPECT_GT(Position(name), last) << name;
        last = Position(name);
    }
}

TEST(StartupSequence, RestartReasonSetsTheRestartFlag) {
    // Reason 1 makes the stubbed handler ask for a restart. The exit code stays 0, so it is the
    // flag that tells a restart from a plain stop.
    EXPECT_EQ(RunMainThread("", 1), 0);
    EXPECT_TRUE(MainThread::sm_bRestartRequested);
}

// A supervisor must see a failure: a stop for an abnormal condition, out of
// memory or an unknown reason, and an orderly stop whose settings could not
// be saved, end with a non-zero code.
TEST(StartupSequence, FailedStopsExitNonZero) {
    struct Case {
        int reason;
        const char* failAt;
        int code;
    };
    // The failing step comes either from the end of the run (cfgTreeClassFini) or from the set-up
    // (upgradeSettings). In the second case the wait is not reached, so the reason in that row has
    // no influence and the upgrade's own code must come out.
    const Case kCases[] = {
        {SR_ABNORMAL, "", VMT_EXIT_ABNORMAL_SHUTDOWN},
        {SR_OUT_OF_MEMORY, "", VMT_EXIT_OUT_OF_MEMORY},
        {99, "", VMT_EXIT_ABNORMAL_SHUTDOWN},
        {SR_SIGTERM, "", VMT_EXIT_OK},
        {SR_SIGTERM, "cfgTreeClassFini", VMT_EXIT_SETTINGS_NOT_SAVED},
        // The first failure's code stays.
        {SR_ABNORMAL, "cfgTreeClassFini", VMT_EXIT_ABNORMAL_SHUTDOWN},
        {SR_SIGTERM, "upgradeSettings", VMT_EXIT_UPGRADE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.reason) + " " + c.failAt);
        EXPECT_EQ(RunMainThread(c.failAt, c.reason), c.code);
        ExpectAllFinalisations();
    }
}

TEST(StartupSequence, InjectedFailuresGiveTheirExitCodes) {
    // `ran` separates the two kinds of failure. If the set-up breaks off, Run does not begin and
    // no files are made; if Run itself fails, its stop sequence has to undo what was already done.
    struct Case {
        const char* failAt;
        int code;
        bool ran;             // Run started: the stop sequence and file deletion ran
        const char* message;  // the ALW/ERRO entry of the failing step ("" for none here)
    };
    // The rows follow the order in which the steps run. A new step needs a row here, a place in
    // the order test below, and an entry in ExpectAllFinalisations if it has a finalisation. The
    // messages must match the journalled text letter for letter.
    const Case kCases[] = {
        {"validatePrimarySettings", 3, false, "Could not establish primary settings specifications"},
        {"shutdownControllerInit", 5, false, "'ShutdownController::Init' failed"},
        {"shutdownControllerClassInit", 5, false, "'ShutdownController::ClassInit' failed"},
        {"cfgTreeClassInit", 5, false, "'CfgTree::ClassInit' failed"},
        {"upgradeSettings", 4, false, "'UpgradeTallyvane' failed"},
        {"validateSecondarySettings", 5, false, "'ValidateSecondarySettings' failed"},
        {"journalMoveAndClean", 5, false,
         "Failed moving the startup journal file into the journal directory"},
        {"syslogClassInit", 5, false, "'Syslog::ClassInit' failed -- unable to log audit information"},
        {"globalContextClassInit", 5, false, "'GlobalContext::ClassInit' failed"},
        {"dateTimeClassInit", 5, false, "'DateTime::ClassInit' failed"},
        {"taskClassInit", 5, false, "'VMTTask::ClassInit' failed"},
        {"masterThreadClassInit", 5, false, "'MasterThread::ClassInit' failed"},
        {"logEntryProcessorClassInit", 5, false, "'LEP::ClassInit' failed"},
        {"alertEventProcessorClassInit", 5, false, "'AEP::ClassInit' failed"},
        {"schedulerClassInit", 5, false, "'Scheduler::ClassInit' failed"},
        {"databaseManagerClassInit", 5, false, "'DatabaseManager::ClassInit' failed"},
        {"emailThreadClassInit", 5, false, "'EmailThread::ClassInit' failed"},
        {"pdfDashboardManagerClassInit", 5, false, "'PDFDashboardManager::ClassInit' failed"},
        {"ldapClassInit", 5, false, "'LdapSubSystem::ClassInit' failed"},
        {"loadLibIdn", 5, false, "'LIBIDNSubSystem::ClassInit' failed"},
        {"startupNetworking", 5, true, "'MgxSocket_StartupNetworking' failed -- system hsutting down"},
        {"createAlertEventProcessorTask", 6, true, "'MainThread::SysTasks_Init' failed"},
        {"createLogEntryProcessorTask1", 6, true, "'MainThread::SysTasks_Init' failed"},
        {"createSchedulerTask", 6, true, "'MainThread::SysTasks_Init' failed"},
        {"initializeAllDatabases", 7, true,
         "'DatabaseManager::InitializeAllDatabases' failed -- system shutting down"},
        // The real start functions journal their own failures.
        {"startMasterThread", 7, true, ""},
        {"startEmailThread", 7, true, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.failAt);
        JournalCapture journal(JL_ALW);
        EXPECT_EQ(RunMainThread(c.failAt), c.code);
        ExpectAllFinalisations();
        // The settings tree is told of a normal shutdown as soon as Run had begun, even though Run
        // then failed; a broken set-up reports false.
        EXPECT_EQ(g_normalShutdown, c.ran);
        // A failed start must go straight to the stop sequence: waiting here would leave a
        // half-started server idle until somebody stopped it.
        EXPECT_FALSE(Called("waitForShutdownRequest"));
        EXPECT_EQ(Called("deletePidFile"), c.ran);
        EXPECT_EQ(Called("deleteServerRunningFile"), c.ran);
        // Nothing after the failing step of the set-up ran.
        EXPECT_EQ(Called("createServerRunningFile"), c.ran);
        if (c.message[0]) {
            auto entry = journal.Find(c.message);
            ASSERT_TRUE(entry.has_value()) << journal.All();
            EXPECT_EQ(entry->severity, int(JS_ERRO));
            EXPECT_EQ(entry->component, JC_START);
            // The function recorded in the entry shows which half of the start noticed the
            // failure.
            EXPECT_EQ(entry->function, c.ran ? "MainThread::Run" : "MainThread::Run_Init");
        }
        EXPECT_EQ(journal.Has(kShutdownImmediatelyText), c.ran) << journal.All();
        if (std::string(c.failAt) == "startEmailThread") {
            // The master thread was running: it is stopped before its release.
            EXPECT_LT(Position("stopMasterThread"), Position("releaseMasterThread"));
        }
        // The thread was never made, so masterThreadExists answers false and a stop would have
        // nothing to act on.
        if (std::string(c.failAt) == "startMasterThread") {
            EXPECT_FALSE(Called("stopMasterThread"));
        }
    }
}

TEST(StartupSequence, SetUpRunsInItsOrderAndTheSystemTasksPerProcessor) {
    JournalCapture journal(JL_DEB);
    EXPECT_EQ(RunMainThread(""), 0);
    const std::vector<std::string> kStart = {
        "validatePrimarySettings", "shutdownControllerInit", "addConsoleHandlers",
        "shutdownControllerClassInit", "cfgTreeClassInit", "upgradeSettings",
        "validateSecondarySettings", "journalMoveAndClean", "syslogClassInit",
        "globalContextClassInit", "dateTimeClassInit", "taskClassInit", "masterThreadClassInit",
        "logEntryProcessorClassInit", "alertEventProcessorClassInit", "schedulerClassInit",
        "databaseManagerClassInit", "emailThreadClassInit", "pdfDashboardManagerClassInit",
        "ldapClassInit", "loadLibIdn",
        // Run
        "createServerRunningFile", "createPidFile", "startupNetworking", "configureSSL",
        "createAlertEventProcessorTask", "createLogEntryProcessorTask0",
        "createLogEntryProcessorTask1", "createSchedulerTask", "initializeAllDatabases",
        "startMasterThread", "startEmailThread", "updateCheck", "waitForShutdownRequest"};
    // Checked first and fatally, because the next line builds a range of kStart.size() elements
    // from the beginning of g_calls and would otherwise run past its end. The calls after the wait
    // belong to the stop sequence and are left to the other tests.
    ASSERT_GE(g_calls.size(), kStart.size());
    EXPECT_EQ(std::vector<std::string>(g_calls.begin(), g_calls.begin() + kStart.size()), kStart);
    // One task per log entry processor, numbered from 0, removed again.
    EXPECT_TRUE(journal.Has("'MasterThread::CreateLogEntryProcessorTask' success (1 of 0..1)"));
    // "0 of 0..1" is the first of two tasks, where the range names the lowest and highest index.
    // Counting it shows that no index was created twice.
    EXPECT_EQ(journal.Count("'MasterThread::CreateLogEntryProcessorTask' success (0 of 0..1)"), 1);
    EXPECT_TRUE(journal.Has("'MasterThread::DeleteLogEntryProcessorTask' success (1 of 0..1)"));
    EXPECT_TRUE(journal.Has("==> PRESS 'CTRL+C' TO SHUTDOWN TALLYVANE")) << journal.All();
    EXPECT_FALSE(journal.Has(kShutdownImmediatelyText));
    // The start and stop lines carry the version line.
    EXPECT_EQ(journal.Matching("Starting...\n").size(), 1u);
    EXPECT_EQ(journal.Matching("Stopping...\n").size(), 1u);
    EXPECT_TRUE(journal.Has("LibidnLicenseAgreement.txt"));
}

// The real LDAP step: ValidateUser's external login reaches the LDAP login
// (which, with no settings tree, fails reading its realms: 1) instead of the
// built-in refusal (22), and the report filters' phases are registered; the
// finalisation undoes both.
TEST(DefaultSubsystems, LdapStepInstallsTheLoginAndTheReportFilters) {
    const MainThreadSubsystems& s = DefaultMainThreadSubsystems();
    WebRequestUser request;
    // A precondition for the expected codes: without a settings tree the LDAP login fails on its
    // first need for settings. The StartupFiles fixture sets this pointer back to null after each
    // test, so the two can run in either order.
    ASSERT_EQ(CfgTree::sm_settingsTree, nullptr);
    EXPECT_EQ(ValidateExternalUser(&request, "SOMEONE", "x"), RC_NO_SUCH_USER);
    ASSERT_TRUE(s.ldapClassInit());
    // The changed code is the proof that the hook is in place. The same user and password gave
    // RC_NO_SUCH_USER before the step and must give it again after the finalisation.
    EXPECT_EQ(ValidateExternalUser(&request, "SOMEONE", "x"), RC_FAILURE);
    EXPECT_EQ(LdapFilter_Hooks().generateFilters, &GenerateFilters);
    EXPECT_NE(LdapFilter_Hooks().failReport, nullptr);
    s.ldapClassFini();
    EXPECT_EQ(ValidateExternalUser(&request, "SOMEONE", "x"), RC_NO_SUCH_USER);
    EXPECT_EQ(LdapFilter_Hooks().generateFilters, nullptr);
    EXPECT_EQ(LdapFilter_Hooks().failReport, nullptr);
}

// ---------------------------------------------------------------------------
// Start-up files over a real settings tree
// ---------------------------------------------------------------------------

class StartupFiles : public ::testing::Test {
protected:
    // Gives each test a program directory and a settings tree of its own, and points the
    // process-wide paths, tree and commit handler at them. TearDown has to undo what is changed
    // here.
    void SetUp() override {
        // A writable array and not a literal, because mkdtemp replaces the six X characters in
        // place.
        char pattern[] = "/tmp/vmt_main_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Kept so that TearDown can go back. The tests name files such as startup.txt without a
        // directory, so the working directory must be the fresh one.
        old_ = fs::current_path();
        fs::current_path(dir_);
        program_ = dir_.string() + "/";
        // The table receives a pointer into program_, not a copy, so the string must not be
        // changed while a test runs. It ends in "/" because file names are appended directly, as
        // in program_ + "settings/".
        RootPathTable[RPT_PROGRAM_DIRECTORY] = program_.c_str();
        // The "system" directory is left out on purpose: the first test expects the start itself
        // to create it.
        for (const char* d : {"settings_default", "updates", "utilities", "webclient"})
            fs::create_directory(dir_ / d);
        root_ = new CfgNode("settings", "");
        // The lock and the directory flag are in place before the tree is published through
        // sm_settingsTree, so no user of the tree can meet it half made.
        root_->CreateTreeLock();
        root_->SetDirectoryFlag(true);
        CfgTree::sm_settingsTree = root_;
        // Commits succeed without touching the disk (the store is tested
        // on its own).
        oldCommit_ = CfgNode::SetCommitHandler([](CfgNode*, const std::string&) { return true; });
        // The path is remembered once it has been worked out, and the one from an earlier test
        // would name a directory that no longer exists.
        ResetServerRunningFilePath();
    }
    void TearDown() override {
        CfgNode::SetCommitHandler(oldCommit_);
        // The global pointer is cleared before the tree is destroyed, so that nothing can reach a
        // deleted node through it.
        CfgTree::sm_settingsTree = nullptr;
        root_->DestroyTreeLock();
        delete root_;
        // Leaves the temporary directory before deleting it, so the process is not left with a
        // working directory that has vanished.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    fs::path dir_;
    fs::path old_;
    std::string program_;
    // Owned by the fixture and deleted in TearDown; sm_settingsTree merely refers to the same
    // node.
    CfgNode* root_ = nullptr;
    // The handler that was active before the test. It is put back afterwards so that other tests
    // commit as they did before.
    CfgNode::CommitFn oldCommit_ = nullptr;
};

TEST_F(StartupFiles, StartupFileCreatesTheAdministratorAndKeepsOnlyPrimaryLines) {
    fs::create_directory(dir_ / "D");
    // The quote inside the password checks that the value runs to the closing quote of the line
    // and does not end at the first one.
    const std::string login = "S3cr\"t";
    {
        std::ofstream out("startup.txt");
        out << "journal-level=\"debug\"\n"
            << "databases-root=\"" << (dir_ / "D").string() << "\"\n"
            << "username=\"YWQibWluXA==\"\n"  // ad"min\ in Base64
            << "password=\"" << login << "\"\n";
    }
    // The second argument creates the missing nodes, so the passphrase node exists with no value
    // when the start runs. The end of this test expects it to have been filled in.
    root_->FindPath("preferences.protocols.http.ssl.password", true);
    Arguments args({"vmtally"});
    // The primary step must come first: it sets the journal level and the roots, and the secondary
    // step afterwards works on the settings tree and the administrator.
    ASSERT_TRUE(MainThread::ValidatePrimarySettings());
    EXPECT_EQ(g_journalLevel.load(), int(JL_DEB));
    ASSERT_NE(GetSettingsRootPath(), nullptr);
    EXPECT_EQ(std::string(GetSettingsRootPath()), program_ + "settings/");
    EXPECT_TRUE(fs::is_directory(dir_ / "system"));
    EXPECT_EQ(std::string(GetRootPath(RPT_WEBCLIENT)), program_ + "webclient/");

    ASSERT_TRUE(MainThread::ValidateSecondarySettings());
    std::string databases;
    root_->GetChildValue(databases, "preferences.paths.databases", "");
    // The value is stored with a "/" added, although the line in startup.txt had none.
    EXPECT_EQ(databases, (dir_ / "D").string() + "/");
    EXPECT_EQ(std::string(GetRootPath(RPT_DATABASES)), databases);
    std::string journal;
    root_->GetChildValue(journal, "preferences.paths.journal", "");
    EXPECT_EQ(journal, program_ + "journal/");
    EXPECT_TRUE(root_->FindChild("databases")->GetDirectoryFlag());
    EXPECT_FALSE(root_->FindChild("local_users")->GetDirectoryFlag());

    CfgNode* admin = root_->FindPath("local_users.user_admin", false);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->FindChild("username")->Value(), "ad\\\"min\\\\");
    EXPECT_EQ(admin->FindChild("b64username")->Value(), "YWQibWluXA==");
    EXPECT_EQ(admin->FindChild("administrator")->Value(), "true");
    // Starts out true so that the false expected below can only have been written by the check
    // itself.
    bool oldForm = true;
    EXPECT_EQ(CheckPasswordChecksum(admin->FindChild("password_checksum")->Value().c_str(),
                                    login.c_str(), &oldForm),
              PWC_MATCH);
    EXPECT_FALSE(oldForm);
    // The TLS key's passphrase is its own, not the administrator's.
    std::string keyPassword = root_->FindPath("preferences.protocols.http.ssl.password", false)->Value();
    EXPECT_FALSE(keyPassword.empty());
    EXPECT_NE(keyPassword, login);

    EXPECT_EQ(ReadFile("isready.txt"), "administrator exists");
    // The databases root has moved into the settings and the credentials have become the
    // administrator, so of the four lines only the journal level has to stay for the next start.
    EXPECT_EQ(ReadFile("startup.txt"), "journal-level=\"debug\"\n");
    struct stat st = {};
    ASSERT_EQ(stat("startup.txt", &st), 0);
    // The mask leaves only the permission bits. The rewritten file must be readable and writable
    // by its owner and closed to everybody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A name the environment (or the command line) overrode keeps its line in
// startup.txt: the next start must see it again.
TEST_F(StartupFiles, StartupLineOverriddenFromTheEnvironmentIsKept) {
    fs::create_directory(dir_ / "D");
    fs::create_directory(dir_ / "E");
    // Kept as one string because the same bytes are expected back at the end, while the username
    // and password lines must be gone.
    const std::string line = "databases-root=\"" + (dir_ / "D").string() + "\"\n";
    std::ofstream("startup.txt") << line << "username=\"YWRtaW4=\"\npassword=\"x\"\n";
    // The variable's name is the option name with "vmt" in front. It points at E while the file
    // says D, so the stored value shows which source won.
    setenv("vmtdatabases-root", (dir_ / "E").c_str(), 1);
    Arguments args({"vmtally"});
    ASSERT_TRUE(MainThread::ValidatePrimarySettings());
    ASSERT_TRUE(MainThread::ValidateSecondarySettings());
    unsetenv("vmtdatabases-root");
    EXPECT_EQ(ReadFile("startup.txt"), line);
    std::string databases;
    root_->GetChildValue(databases, "preferences.paths.databases", "");
    EXPECT_EQ(databases, (dir_ / "E").string() + "/");
}

// A rewrite that fails leaves the credentials in startup.txt: the operator
// must learn of it.
TEST_F(StartupFiles, FailedStartupFileRewriteIsJournalled) {
    const std::string text = "journal-level=\"normal\"\nusername=\"YWRtaW4=\"\npassword=\"x\"\n";
    std::ofstream("startup.txt") << text;
    fs::create_directory("startup.txt.tmp-vmt");  // the rewrite cannot make its temporary
    Arguments args({"vmtally"});
    ASSERT_TRUE(MainThread::ValidatePrimarySettings());
    JournalCapture journal(JL_NOR);
    // The start still succeeds: the administrator has been created by then, and the failed rewrite
    // is reported in the journal only. The check at the end shows that the original file was left
    // whole.
    EXPECT_TRUE(MainThread::ValidateSecondarySettings());
    EXPECT_TRUE(journal.Has("Failed to rewrite 'startup.txt' (10) -- it may still hold the administrator's "
                            "credentials"))
        << journal.All();
    EXPECT_EQ(ReadFile("startup.txt"), text);
}

// The credentials must come from a source of their own kind: an item of
// either name that is also one of the known options stops the start.
TEST_F(StartupFiles, CredentialsOfTheWrongGroupStopTheStart) {
    // An administrator exists from the beginning, so a refusal below can only come from the wrong
    // group and not from a missing administrator.
    root_->AddNode("local_users", "")->AddNode("alice", "")->AddNode("administrator", "true");
    struct Case {
        const char* name;
        int group;
    };
    const Case kCases[] = {{"username", OPT_PRIMARY}, {"password", OPT_SECONDARY}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OptionItem item = {0, "", c.name, "YWRtaW4=", OPT_PARSED | OPT_SRC_FILE | c.group, nullptr};
        ASSERT_EQ(g_startupOptions.MergeOrAppendSetting(item), RC_SUCCESS);
        // Looks the item up again because the merge may have joined an existing entry or added a
        // new one, and then sets the group on the stored item directly. The expected failure thus
        // does not depend on how the merge treats flags.
        const int index = g_startupOptions.FindOption(c.name).index;
        g_startupOptions.SetOptionFlags(index, c.group);
        JournalCapture journal(JL_NOR);
        EXPECT_FALSE(HandleExternalStartupOptions());
        EXPECT_TRUE(journal.Has(std::string("Non-external group for '") + c.name + "' startup option"))
            << journal.All();
        // The refusal must name the option but not its value, since for this option the value is
        // the password.
        if (std::string(c.name) == "password") {
            EXPECT_EQ(journal.All().find("YWRtaW4="), std::string::npos);
        }
        // With only the group flag taken away the same call must succeed, which shows that the
        // group alone caused the refusal. It also cleans the process-wide option list for the next
        // case and the later tests.
        g_startupOptions.ClearOptionFlags(index, c.group);
        EXPECT_TRUE(HandleExternalStartupOptions()) << journal.All();
    }
}

TEST_F(StartupFiles, RootNamingAFileStopsTheStart) {
    // (The option lists are process-wide, so other rejected values are
    // covered end to end, one process each.)
    fs::remove_all(dir_ / "webclient");
    std::ofstream("webclient") << "a file";
    // The four directories made by SetUp are otherwise complete, so the file standing in place of
    // "webclient" is the one thing the start can object to.
    Arguments args({"vmtally"});
    EXPECT_FALSE(MainThread::ValidatePrimarySettings());
}

// A root of the longest accepted length is stored with its "/" appended; the
// next start, which reads it back from the settings, must accept it again.
TEST_F(StartupFiles, LongestRootStoredByOneStartIsAcceptedByTheNext) {
    std::string longest = dir_.string();
    // Builds a path of exactly kStartupRootValueMax characters from components of at most 100,
    // since file systems limit the length of a single name. From the 20 characters of the
    // temporary directory the first two passes lead to 121 and 222; the last component is cut to
    // fit.
    while (longest.size() < kStartupRootValueMax) {
        longest += '/';
        longest += std::string(std::min<size_t>(100, kStartupRootValueMax - longest.size()), 'd');
    }
    ASSERT_EQ(longest.size(), kStartupRootValueMax);
    fs::create_directories(longest);
    // There are no credentials in this start-up file, so an administrator must already be in the
    // tree or the secondary step would refuse the start for that reason.
    root_->FindPath("local_users.bob.administrator", true)->SetNodeValue("true");
    std::ofstream("startup.txt") << "databases-root=\"" << longest << "\"\n";
    Arguments args({"vmtally"});
    ASSERT_TRUE(MainThread::ValidatePrimarySettings());
    ASSERT_TRUE(MainThread::ValidateSecondarySettings());
    std::string stored;
    root_->GetChildValue(stored, "preferences.paths.databases", "");
    EXPECT_EQ(stored, longest + "/");

    // Without the file, the second start shows that the stored value, now one character longer
    // than the limit because of its "/", is taken back.
    fs::remove("startup.txt");
    ASSERT_TRUE(MainThread::ValidatePrimarySettings());
    EXPECT_TRUE(MainThread::ValidateSecondarySettings());
    EXPECT_EQ(std::string(GetRootPath(RPT_DATABASES)), longest + "/");
}

TEST_F(StartupFiles, NoAdministratorStopsTheStart) {
    // A user whose administrator value is "false" does not count. The file isready.txt must stay
    // absent until one with "true" exists, because its presence announces that there is an
    // administrator.
    root_->AddNode("local_users", "")->AddNode("alice", "")->AddNode("administrator", "false");
    EXPECT_FALSE(HandleExternalStartupOptions());
    EXPECT_FALSE(fs::exists("isready.txt"));
    root_->FindPath("local_users.bob.administrator", true)->SetNodeValue("true");
    EXPECT_TRUE(HandleExternalStartupOptions());
    EXPECT_TRUE(fs::exists("isready.txt"));
}

TEST_F(StartupFiles, OrphanedFavoritesAreDeleted) {
    // db1 has a report named "daily", so that favourite stays and "gone" has to go. db2 has no
    // reports node at all, and its favourite must survive: a missing list is not read as an empty
    // one.
    CfgNode* db = root_->FindPath("user_info.u1.roles.r1.databases.db1", true);
    db->FindPath("reports.daily", true);
    db->FindPath("favorite.daily", true);
    db->FindPath("favorite.gone", true);
    CfgNode* noReports = root_->FindPath("user_info.u1.roles.r1.databases.db2", true);
    noReports->FindPath("favorite.kept", true);
    EXPECT_TRUE(MainThread::DeleteOrphanedFavoriteReports());
    EXPECT_NE(db->FindPath("favorite.daily", false), nullptr);
    EXPECT_EQ(db->FindPath("favorite.gone", false), nullptr);
    EXPECT_NE(noReports->FindPath("favorite.kept", false), nullptr);
}

TEST_F(StartupFiles, LeftoverServerRunningFileCountsACrash) {
    // The port becomes part of the file name, so it is set before the path is asked for. The count
    // of 2 and the time of 0 are starting values whose change can be seen.
    root_->FindPath("preferences.protocols.http.port", true)->SetNodeValue("8123");
    root_->FindPath("preferences.update.crash_count", true)->SetNodeValue("2");
    root_->FindPath("preferences.update.crash_time", true)->SetNodeValue("0");
    const std::string path = program_ + "server_running_8123.txt";
    EXPECT_EQ(std::string(GetServerRunningFilePath()), path);
    // With no file left behind, the check succeeds; the leftover is written only after this line.
    EXPECT_EQ(TestServerRunningFileExistence(), RC_SUCCESS);
    std::ofstream(path) << "2020-01-02 03:04:05\r\nrest";
    EXPECT_EQ(CreateServerRunningFile(), RC_SUCCESS);
    EXPECT_TRUE(GlobalContext::sm_bRepairNeeded);
    EXPECT_EQ(root_->FindPath("preferences.update.crash_count", false)->Value(), "3");
    EXPECT_NE(root_->FindPath("preferences.update.crash_time", false)->Value(), "0");
    std::string stamp = ReadFile(path);
    // A time stamp in the form "2020-01-02 03:04:05" has 19 characters. The exact size shows that
    // the old content, including "rest", was replaced and not overwritten in part.
    EXPECT_EQ(stamp.size(), 19u);
    EXPECT_NE(stamp, "2020-01-02 03:04:05");

    EXPECT_EQ(CreatePidFile(), RC_SUCCESS);
    EXPECT_EQ(ReadFile("vmtally.pid"), std::to_string(getpid()));
    EXPECT_TRUE(DeletePidFile());
    EXPECT_TRUE(DeleteServerRunningFile());
    EXPECT_FALSE(DeletePidFile());  // already gone: journalled, reported
}

// The server-running file is named by the port the master thread listens
// on: a setting that names no port counts as missing (0).
TEST_F(StartupFiles, ServerRunningFileReadsThePortAsTheListenerDoes) {
    CfgNode* port = root_->FindPath("preferences.protocols.http.port", true);
    // Apart from the first, each value breaks in its own way: too large for an integer, above the
    // highest port 65535, a trailing letter, a negative number, and nothing at all. "80x" must
    // give 0 and not 80.
    for (const char* value : {"8123", "99999999999", "70000", "80x", "-1", ""}) {
        SCOPED_TRACE(value);
        port->SetNodeValue(value);
        // Needed after each change of the port, because the path worked out for the previous value
        // would be returned again.
        ResetServerRunningFilePath();
        const std::string expected = std::string(value) == "8123" ? "8123" : "0";
        EXPECT_EQ(std::string(GetServerRunningFilePath()), program_ + "server_running_" + expected + ".txt");
    }
}

// The crash count is saved at once; when that fails the server says so.
TEST_F(StartupFiles, CrashCountThatCannotBeSavedIsJournalled) {
    root_->FindPath("preferences.protocols.http.port", true)->SetNodeValue("8124");
    root_->FindPath(kSettingCrashCount, true)->SetNodeValue("4");
    root_->FindPath(kSettingCrashTime, true)->SetNodeValue("0");
    std::vector<std::string> committed;
    // The commit handler is a lambda without captures, so it reaches the test's local list through
    // this static pointer. The pointer is good only while the test body runs; TearDown then puts
    // the earlier handler back.
    static std::vector<std::string>* s_committed = nullptr;
    s_committed = &committed;
    static bool s_fail = false;
    CfgNode::SetCommitHandler([](CfgNode* node, const std::string&) {
        s_committed->push_back(node->GetNodePath());
        return !s_fail;
    });
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        s_fail = fail;
        committed.clear();
        // Writes a leftover file for each pass, so each pass counts one crash whatever the
        // previous one left behind.
        std::ofstream(program_ + "server_running_8124.txt") << "2020-01-02 03:04:05";
        JournalCapture journal(JL_NOR);
        // A count that cannot be saved does not stop the start: the result is the same in both
        // passes, and only the journal entry differs.
        EXPECT_EQ(CreateServerRunningFile(), RC_SUCCESS);
        EXPECT_EQ(committed.size(), 1u);
        EXPECT_EQ(journal.Has("Failed to record the unclean shutdown in 'preferences.update.crash_count'"), fail)
            << journal.All();
    }
    // Two passes lead from 4 to 5 to 6. The value in the tree rises even in the pass whose commit
    // fails, since the failure concerns the saving alone.
    EXPECT_EQ(root_->FindPath(kSettingCrashCount, false)->Value(), "6");
    EXPECT_TRUE(DeleteServerRunningFile());
}

// ---------------------------------------------------------------------------
// Maintenance threads
// ---------------------------------------------------------------------------

// A move that runs until it is cancelled (or, failing that, for a bounded
// while), then waits at a gate the test opens: JoinAll must cancel every
// move and return only once each has ended.
std::atomic<int> g_movesCancelled{0};
// Counted up as the last act of a move, so a JoinAll that returned too early would be seen with a
// number below 3.
std::atomic<int> g_movesEnded{0};
std::atomic<bool> g_moveGate{false};
// Polls the condition and gives up after 30 seconds with false, so a fault shows as a failed test
// and not as a hang. The steady clock keeps the limit independent of changes to the system time.
bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}
// A job of the named database without a request behind it.
struct TestJob : MoveDatabase {
    // Jobs are made with new and not deleted by the tests: MaintenaceThread::Start takes them
    // over, even when it fails.
    explicit TestJob(const std::string& handle) {
        MgxString_Copy(database, sizeof database, handle.c_str());
    }
};

// Stands in for the real move. If no cancel arrives within the limit it returns without touching
// either counter, and the test then fails on its numbers. The wait at the gate is bounded too, so
// a gate that stays shut cannot block JoinAll for good.
int MoveUntilCancelled(MoveDatabase* job) {
    if (!WaitUntil([&] { return job->cancelled.load(); })) return RC_FAILURE;
    ++g_movesCancelled;
    WaitUntil([] { return g_moveGate.load(); });
    ++g_movesEnded;
    return RC_WRONG_STATE;
}

// The verifier derived ahead is the one taken only for the text it was
// started for; any other text, or none started, is derived when taken.
TEST(AdministratorVerifier, TakesTheVerifierDerivedAheadOnlyForItsOwnText) {
    // Static because the observer below is a lambda without captures, and atomic because the
    // derivation may run on another thread while the test reads it.
    static std::atomic<std::thread::id> derivedOn;
    SetPasswordDerivationObserverForTest([] { derivedOn = std::this_thread::get_id(); });
    struct Case {
        const char* label;
        std::vector<const char*> started;
        const char* taken;
        bool ahead;
    };
    // In the case started twice the later text replaces the earlier one. Starting with an empty
    // text must do nothing, so the verifier is then derived on the calling thread when it is
    // taken.
    const Case kCases[] = {
        {"same text", {"S3cret"}, "S3cret", true},
        {"other text", {"S3cret"}, "0ther", false},
        {"none started", {}, "n0ne", false},
        {"started twice", {"first", "second"}, "second", true},
        {"empty text starts nothing", {""}, "S3cret", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        for (const char* text : c.started) StartAdministratorVerifier(text);
        // Wipes what the starts may have recorded. A default id differs from that of any running
        // thread, so the check for work done ahead holds whether the observer fires before or
        // after this line.
        derivedOn = std::thread::id();
        char* verifier = TakeAdministratorVerifier(c.taken);
        ASSERT_NE(verifier, nullptr);
        // Derived on the main thread only when nothing matching ran ahead;
        // a derivation ahead may have begun before the id was cleared.
        if (c.ahead) {
            EXPECT_NE(derivedOn.load(), std::this_thread::get_id());
        } else {
            EXPECT_EQ(derivedOn.load(), std::this_thread::get_id());
        }
        // Whichever way the verifier came about, it must fit the text it was taken for; the loop
        // below shows that it does not fit another text that was started earlier.
        EXPECT_EQ(CheckPasswordChecksum(verifier, c.taken, nullptr), PWC_MATCH);
        for (const char* text : c.started) {
            if (*text && strcmp(text, c.taken) != 0) {
                EXPECT_EQ(CheckPasswordChecksum(verifier, text, nullptr), PWC_MISMATCH);
            }
        }
        // The caller owns the returned text and must release it with free, not delete.
        free(verifier);
    }
    SetPasswordDerivationObserverForTest(nullptr);
}

TEST(Maintenance, JoinAllCancelsRunningMovesAndWaitsForThem) {
    g_movesCancelled = 0;
    g_movesEnded = 0;
    g_moveGate = false;
    MaintenaceThread::SetMoveFunctionForTest(&MoveUntilCancelled);
    for (int i = 0; i < 3; ++i) {
        auto* job = new TestJob("db" + std::to_string(i));
        // Registered before the start, so that JoinAll can find the job and set its cancel flag,
        // and so that the thread has an entry to remove at its end.
        EXPECT_TRUE(RegisterRunningMove(job));
        EXPECT_TRUE(MaintenaceThread::Start(job));
    }
    EXPECT_EQ(MaintenaceThread::Count(), 3u);
    // The gate opens once every move has seen its cancel flag; JoinAll has
    // not returned by then, since no move has ended.
    std::atomic<bool> joinReturned{false};
    // Starts out true, so the test fails if the opener never writes it. It needs no atomic: it is
    // read after opener.join(), which orders the two accesses.
    bool returnedBeforeTheGate = true;
    // A thread of its own is needed because JoinAll blocks this one until the gate is open. The
    // gate is opened even if the wait for the three cancels runs out, so that the test can end.
    std::thread opener([&] {
        EXPECT_TRUE(WaitUntil([] { return g_movesCancelled.load() == 3; }));
        returnedBeforeTheGate = joinReturned.load();
        g_moveGate = true;
    });
    EXPECT_EQ(MaintenaceThread::JoinAll(), 3u);
    // Sampled directly after JoinAll returns: a move ending later would raise the counter and hide
    // an early return.
    const int endedAtReturn = g_movesEnded.load();
    joinReturned = true;
    opener.join();
    EXPECT_FALSE(returnedBeforeTheGate);
    EXPECT_EQ(endedAtReturn, 3);
    EXPECT_EQ(MaintenaceThread::Count(), 0u);
    // Each thread took its job out of the registry of running moves.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FindRunningMove(("db" + std::to_string(i)).c_str()), nullptr);
    // Null takes the replacement away again, so that the tests below run without it.
    MaintenaceThread::SetMoveFunctionForTest(nullptr);
}

// A registered job whose thread cannot be made is freed and leaves no
// entry behind that a cancel would later write through.
TEST(Maintenance, AThreadThatCannotBeMadeLeavesNoEntryBehind) {
    auto* job = new TestJob("dbx");
    ASSERT_TRUE(RegisterRunningMove(job));
    // Makes the next non-throwing allocation of exactly this size fail, which hits the thread
    // object and no other. The zero after the call withdraws the request in case it was not used
    // up.
    RefuseNextNothrowNew(sizeof(MaintenaceThread));
    EXPECT_FALSE(MaintenaceThread::Start(job));
    RefuseNextNothrowNew(0);
    EXPECT_EQ(FindRunningMove("dbx"), nullptr);
    // The cancel must report that there is nothing to cancel; an entry still in place would lead
    // it to the freed job.
    EXPECT_FALSE(CancelRunningMove("dbx"));
}

TEST(Maintenance, MovesOfUnknownDatabasesEndAndAreJoined) {
    for (int i = 0; i < 3; ++i) {
        auto* job = new TestJob("db" + std::to_string(i));
        // These jobs are not registered and no replacement move is set, so the threads run the
        // ordinary move for databases that nobody knows, and it has to end by itself.
        EXPECT_TRUE(MaintenaceThread::Start(job));
    }
    // An upper limit and not an exact number, because a thread may already have ended and been
    // taken off the count by now.
    EXPECT_LE(MaintenaceThread::Count(), 3u);
    MaintenaceThread::JoinAll();
    EXPECT_EQ(MaintenaceThread::Count(), 0u);
    // A second call finds nothing left to join and must return 0 at once.
    EXPECT_EQ(MaintenaceThread::JoinAll(), 0u);
}

}  // namespace
