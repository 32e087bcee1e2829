// The server program from its entry point to its exit code.
//
// MainThread::Main keeps the arguments, sets up the thread classes, takes the
// program directory from argv[0], checks and answers the command line
// (mg_command_line.h), opens the journal and runs the MainThread object's
// three phases on the process's own main thread:
//   Run_Init  every subsystem's class set-up, in a fixed order (22 steps);
//   Run       the server-running and pid files, networking, TLS, the system
//             tasks, the databases, the master and e-mail threads; then the
//             wait for a shutdown reason and the orderly stop of all that;
//   Run_Fini  every class finalised in reverse order.
// The first failing step ends the start with its exit code (mg_exit.h).
//
// The frame sits at the top of the build: it calls into every subsystem, but
// always through MainThreadSubsystems, a table of entry points that the
// program fills with the real ones (DefaultMainThreadSubsystems) and that
// tests fill with their own.
//
// Threads: everything here runs on the process's main thread. Other threads
// read MainThread::sm_bShuttingDown only.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mg_thread.h"

class MasterThread;

// The time-zone line's zone name is cut to this many characters.
constexpr size_t kTimeZoneNameMax = 99;
// The console line that tells an operator how to stop the server.
inline constexpr char kPressCtrlCText[] = "PRESS 'CTRL+C' TO SHUTDOWN TALLYVANE";
inline constexpr char kShutdownImmediatelyText[] =
    "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF SOME FAILURE CONDITION DURING STARTUP";

// The entry points of the subsystems that the start-up and shutdown sequence
// drives. Every member must be set (DefaultMainThreadSubsystems sets all).
struct MainThreadSubsystems {
    // Run_Init steps 2 to 22 (step 1 is the start-up journal entry).
    bool (*validatePrimarySettings)();
    bool (*shutdownControllerInit)();
    void (*addConsoleHandlers)();
    bool (*shutdownControllerClassInit)();
    bool (*cfgTreeClassInit)();
    bool (*upgradeSettings)();
    bool (*validateSecondarySettings)();
    bool (*journalMoveAndClean)();
    bool (*syslogClassInit)();
    bool (*globalContextClassInit)();
    bool (*dateTimeClassInit)();
    bool (*taskClassInit)();
    bool (*masterThreadClassInit)();
    bool (*logEntryProcessorClassInit)();
    bool (*alertEventProcessorClassInit)();
    bool (*schedulerClassInit)();
    bool (*databaseManagerClassInit)();
    bool (*emailThreadClassInit)();
    bool (*pdfDashboardManagerClassInit)();
    bool (*ldapClassInit)();
    bool (*loadLibIdn)();

    // Run_Fini, in its order (the reverse of the above).
    void (*ldapClassFini)();
    void (*pdfDashboardManagerClassFini)();
    void (*emailThreadClassFini)();
    void (*databaseManagerClassFini)();
    void (*schedulerClassFini)();
    void (*alertEventProcessorClassFini)();
    void (*logEntryProcessorClassFini)();
    void (*masterThreadClassFini)();
    void (*taskClassFini)();
    void (*dateTimeClassFini)();
    void (*globalContextClassFini)();
    void (*syslogClassFini)();
    // False when the settings could not be saved (or copied after a failed
    // start).
    bool (*cfgTreeClassFini)(bool normalShutdown, bool save);
    void (*shutdownControllerClassFini)();
    void (*removeConsoleHandlers)();
    void (*shutdownControllerClose)();

    // Run.
    bool (*createServerRunningFile)();  // result journalled, not fatal
    bool (*createPidFile)();            // result journalled, not fatal
    bool (*startupNetworking)();
    void (*cleanupNetworking)();
    void (*configureSSL)();
    void (*cleanupSSL)();
    uint32_t (*logEntryProcessorTaskCount)();
    bool (*createAlertEventProcessorTask)();
    bool (*createLogEntryProcessorTask)(uint32_t index);
    bool (*createSchedulerTask)();
    bool (*deleteSchedulerTask)();
    bool (*deleteLogEntryProcessorTask)(uint32_t index);
    bool (*deleteAlertEventProcessorTask)();
    int (*initializeAllDatabases)();
    void (*unloadAllDatabases)();
    // The master thread: started, then (at shutdown) stopped and released.
    // startMasterThread returns 0, or the failure's exit code after it has
    // journalled it (no instance, or the start failed).
    int (*startMasterThread)();
    bool (*stopMasterThread)();  // false: "'MasterThread::StopAndDelete' failed"
    void (*releaseMasterThread)();
    bool (*masterThreadExists)();
    // The e-mail thread: the same pattern.
    int (*startEmailThread)();
    bool (*stopEmailThread)();
    void (*releaseEmailThread)();
    bool (*emailThreadExists)();
    int (*updateCheck)();
    // Blocks until a shutdown reason arrives; returns it.
    int (*waitForShutdownRequest)();
    // Handles the reason (response file, journal line); returns whether the
    // reason asks for a restart and sets *exitCode to the exit code it
    // calls for (0 for an orderly stop).
    bool (*handleShutdownReason)(int reason, bool webOrServiceContext, int* exitCode);
    void (*runShutdownCallbacks)();
    // Cancels every maintenance thread (database moves) and waits for each
    // to end; before the databases are unloaded.
    void (*joinMaintenanceThreads)();
    bool (*deletePidFile)();
    bool (*deleteServerRunningFile)();
};

// The real entry points of every subsystem.
const MainThreadSubsystems& DefaultMainThreadSubsystems();

class MainThread : public Thread {
public:
    // Run in caller, thread name "main", exit code 0; uses `subsystems`
    // (copied).
    explicit MainThread(const MainThreadSubsystems& subsystems);

    // The process: returns the exit code (see mg_exit.h). argv must live
    // for the life of the process.
    static int Main(int argc, char** argv);
    // As Main, with the subsystems' entry points given (copied); test
    // programs wrap a real entry point with their own set-up.
    static int Main(int argc, char** argv, const MainThreadSubsystems& subsystems);

    // The system tasks: the alert processor's, one per log entry processor,
    // the scheduler's. Init stops at the first failure (false); Fini goes on.
    bool SysTasks_Init();
    void SysTasks_Fini();

    // Start-up files and settings (mg_startup_files.cpp).
    static bool ValidatePrimarySettings();
    static bool ValidateSecondarySettings();
    static bool DeleteOrphanedFavoriteReports();

    // Command line (mg_command_line.cpp). Each may end the process through
    // VmtExit as the command-line functions describe.
    static void ProcessCommandLineFlag_Help();
    static void ProcessCommandLineFlag_Version();
    static void ProcessCommandLineFlags_WebOrService();
    static void ProcessCommandLineFlags_RestartOrShutdown();
    static void ProcessCommandFlag_RestartingPid();
    static bool CreateNewProcessForRestart();

    int ExitCode() const { return m_nExitCode; }

    // The arguments as the process received them.
    static int sm_argc;
    static char** sm_argv;
    static std::atomic<bool> sm_bWebContext;
    static std::atomic<bool> sm_bServiceContext;
    static std::atomic<bool> sm_bRestartRequested;
    // Set once when shutdown begins; never cleared. Any thread may read it.
    static std::atomic<bool> sm_bShuttingDown;

protected:
    ~MainThread() override = default;

    bool Run_Init() override;
    void Run() override;
    void Run_Fini(bool initResult) override;

private:
    // Run's steps 14 to 23 (the stop of whatever was started).
    void Shutdown(bool startupFailed);
    // The journal lines of Run steps 2 and 3.
    static void JournalTimeZone();
    static void JournalStartupOptions();

    MainThreadSubsystems m_subsystems;
};

// The version fields of the start-up, stop and version texts.
// "%s (%s), %s Version %s, Build %s, %s": product, "64-bit", "Release",
// version, build, operating system.
void FormatVersionLine(char* buffer, size_t size);
