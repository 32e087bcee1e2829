// The process exit of the server and its exit codes.
//
// VmtExit is the one way the server ends its process on purpose: it journals
// the code with the place that asked for the exit, then leaves through the C
// library's exit, so that the process's exit handlers (static destructors)
// run. The program's own main returns its code through VmtExit with the
// no-exit flag set, so that every exit is journalled the same way.
#pragma once

// Exit codes of vmtally.
enum VmtExitCode : int {
    VMT_EXIT_OK = 0,                  // orderly shutdown; help, version, a request sent
    VMT_EXIT_COMMAND_LINE = 2,        // argv[0], program directory, options
    VMT_EXIT_PRIMARY_SETTINGS = 3,    // change of directory, primary settings
    VMT_EXIT_UPGRADE = 4,             // settings upgrade failed
    VMT_EXIT_INITIALIZATION = 5,      // a class set-up, the administrator, networking
    VMT_EXIT_SYSTEM_TASKS = 6,        // an alert, log entry processor or scheduler task
    VMT_EXIT_SERVICES = 7,            // main thread, databases, master or e-mail thread
    VMT_EXIT_ABNORMAL_SHUTDOWN = 8,   // stopped for an abnormal internal condition
                                      // (failed master thread or worker, unexpected
                                      // signal, unrecognised reason)
    VMT_EXIT_SETTINGS_NOT_SAVED = 9,  // an orderly stop whose settings save failed
    VMT_EXIT_REQUEST_NOT_SENT = 10,   // a restart or shutdown request found no running
                                      // server to take it (none, or one still starting)
    VMT_EXIT_RESTARTING_PID = 61,     // "--restarting-pid" under "--web" or "--service"
    VMT_EXIT_OUT_OF_MEMORY = 71,      // second out-of-memory condition; a shutdown
                                      // for out of memory
};

// Journals "Exiting process -- exit code: %d (%s:%d:%s)" (source file, line
// and function; null texts print as empty): ALW/ERRO for a non-zero code.
// With noExit it returns after that entry. Otherwise a zero code is
// journalled ALW/INFO and the process ends with the code (exit handlers run);
// the call does not return then.
void VmtExit(int code, const char* file, int line, const char* function, bool noExit);

// Tests: replaces the final exit (null restores the C library's exit). The
// replacement must not return (it may throw or longjmp in a test).
typedef void (*VmtExitFunction)(int code);
void SetVmtExitFunctionForTest(VmtExitFunction function);
