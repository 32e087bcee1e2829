// MainThread::Main: the process around the MainThread object.
#include "frame/mg_main.h"

#include <new>

#include "core/mg_exit.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_shutdown.h"
#include "frame/mg_command_line.h"

int MainThread::sm_argc = 0;
char** MainThread::sm_argv = nullptr;
// Both context flags are set while the command line is handled and stay false in a plain console
// run.
std::atomic<bool> MainThread::sm_bWebContext{false};
std::atomic<bool> MainThread::sm_bServiceContext{false};
std::atomic<bool> MainThread::sm_bRestartRequested{false};
std::atomic<bool> MainThread::sm_bShuttingDown{false};

MainThread::MainThread(const MainThreadSubsystems& subsystems) : m_subsystems(subsystems) {
    SetRunInCaller(true);
    SetBaseName("main");
    m_nExitCode = 0;
}

int MainThread::Main(int argc, char** argv) { return Main(argc, argv, DefaultMainThreadSubsystems()); }

// Runs as one chain in which a failing step sets exitCode and skips the later ones. Failures don't
// return early, so the ClassFini calls at the end are reached from each branch; flags that end the
// process through VmtExit leave from the middle instead.
int MainThread::Main(int argc, char** argv, const MainThreadSubsystems& subsystems) {
    // Stored first because the command-line functions take no arguments and read these two.
    sm_argc = argc;
    sm_argv = argv;
    int exitCode = VMT_EXIT_OK;
    // Before anything else: a stop signal that comes while the server is
    // still starting (or waiting for its predecessor) is recorded, not fatal,
    // and honoured once the start-up can stop cleanly.
    ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler();

    if (!Thread::ClassInit()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "'Thread::ClassInit' failed");
        exitCode = VMT_EXIT_INITIALIZATION;
    } else if (!ThreadContext::ClassInit()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "'ThreadContext::ClassInit' failed");
        exitCode = VMT_EXIT_INITIALIZATION;
    } else if (argc < 1 || !argv || !argv[0] || !argv[0][0] ||
               !ExtractExecutableDirectoryAndFilename()) {
        exitCode = VMT_EXIT_COMMAND_LINE;
    } else if (!ChangeToExecutableDirectory()) {
        exitCode = VMT_EXIT_PRIMARY_SETTINGS;
    } else {
        // Filled only after ChangeToExecutableDirectory, so that the directory entry is the
        // absolute form with its trailing "/".
        RootPathTable[RPT_PROGRAM_DIRECTORY] = GetExecutableDirectory();
        RootPathTable[RPT_EXECUTABLE_NAME] = GetExecutableFilename();
        exitCode = ValidateCommandLine();
        if (exitCode == VMT_EXIT_OK) {
            // The order matters: help and version end the process before any request is sent, and
            // the context flags must be set before the two handlers after them read them.
            ProcessCommandLineFlag_Help();
            ProcessCommandLineFlag_Version();
            ProcessCommandLineFlags_WebOrService();
            ProcessCommandLineFlags_RestartOrShutdown();
            ProcessCommandFlag_RestartingPid();

            // With a valid "--restarting-pid" the wait for the predecessor is over by now, so the
            // journal is opened only after that process has ended.
            if (!Journal::ClassInit()) {
                JOURNAL(JL_ALW, JS_ERRO, JC_START,
                        "'Journal::ClassInit' failed initialization -- exiting immediately");
                exitCode = VMT_EXIT_INITIALIZATION;
            } else {
                MainThread* mainThread = new (std::nothrow) MainThread(subsystems);
                if (!mainThread) {
                    JOURNAL(JL_ALW, JS_CRIT, JC_START,
                            "Failed creating new MainThread -- exiting immediately");
                    exitCode = VMT_EXIT_SERVICES;
                } else {
                    if (!Thread::CreateAndStart(mainThread)) {
                        JOURNAL(JL_ALW, JS_CRIT, JC_START,
                                "Failed during CreateAndStart of MainThread -- exiting immediately");
                        exitCode = VMT_EXIT_SERVICES;
                    } else {
                        Thread::StopAndDelete(mainThread);
                        // Read before the Release below, which gives up this function's reference
                        // to the object.
                        exitCode = mainThread->ExitCode();
                    }
                    // Reached whether or not the thread started, so the reference is given up in
                    // both cases.
                    mainThread->Release();
                }
            }
            Journal::ClassFini();
            // A restart needs an orderly end: with any other exit code no successor is started.
            // Web and service runs are left out, matching ProcessCommandFlag_RestartingPid, which
            // refuses the pid option there.
            if (exitCode == VMT_EXIT_OK && sm_bRestartRequested && !sm_bWebContext &&
                !sm_bServiceContext) {
                CreateNewProcessForRestart();
            }
        }
    }
    ThreadContext::ClassFini();
    Thread::ClassFini();
    return exitCode;
}
