/*
 * Turns argv into the program's location and into actions on the command-line flags, and starts a
 * successor when the server restarts itself. ExtractExecutableDirectoryAndFilename fills static
 * buffers that ChangeToExecutableDirectory then makes absolute; the shutdown requester and the
 * restart code build on the result. ValidateCommandLine has to pass before the flag handlers run,
 * because they don't check values or combinations again. The web/service handler comes before the
 * restart, shutdown and pid handlers, which read the two context flags it sets.
 */
#include "frame/mg_command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

#include "core/mg_build_info.h"
#include "core/mg_exit.h"
#include "core/mg_journal.h"
#include "core/mg_shutdown.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "frame/mg_main.h"

// ValidateCommandLine and PrintUsage both walk this table, so a row makes an option accepted and
// listed, but its effect needs code elsewhere. Row order affects only the usage listing, since
// names are compared whole. kCommandLineOptionCount must follow the rows: with too few rows the
// last ones would have a null name, which PrintUsage would pass to "%s".
const CommandLineOption CommandLineOptionTable[kCommandLineOptionCount] = {
    {"-h", "display usage", false},
    {"--help", "display usage", false},
    {"-v", "display version information and exit", false},
    {"-V", "display version information and then run Tallyvane", false},
    {"--version", "display version information and exit", false},
    {"--Version", "display version information and then run Tallyvane", false},
    {"--web", "run with 'web' context (testing only)", false},
    {"--service", "run Tallyvane as a service", false},
    {"--restart", "restart Tallyvane", false},
    {"--shutdown", "shutdown Tallyvane", false},
    {"--shutdown-unrecognized", "shutdown Tallyvane (testing only)", false},
    {"--shutdown-unspecified", "shutdown Tallyvane (testing only)", false},
    {"--restarting-pid", "delay new Tallyvane until old pid has stopped", true},
    {"--journal-level", "journal level to be honored", true},
    {"--settings-root", "settings root", true},
    {"--settings-default", "settings default", true},
    {"--system-root", "system root", true},
    {"--updates-root", "updates root", true},
    {"--utilities-root", "utilities root", true},
    {"--webclient-root", "webclient root", true},
    {"--databases-root", "default root for newly-created databases", true},
    {"--journal-root", "journal root", true},
    {"--archive-root", "archive root", true},
};

namespace {

// Static storage, so all three read as empty strings until filled. The getters return pointers
// into these buffers, so a text obtained before ChangeToExecutableDirectory changes under its
// holder.
char g_szOriginal[kCommandLinePathSize];
char g_szDirectory[kCommandLinePathSize];
char g_szFilename[kCommandLinePathSize];

constexpr const char* kRestartingPidOption = "--restarting-pid";

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// Null when the arguments have not been stored yet or argc is 0, so callers test the result before
// using it.
const char* Argv0() {
    return (MainThread::sm_argc >= 1 && MainThread::sm_argv) ? MainThread::sm_argv[0] : nullptr;
}

// Whether path exists, and whether it is a directory.
void StatPath(const char* path, bool* exists, bool* isDirectory) {
    bool directory = false;
    *exists = path[0] != '\0' && MgxFile_Stat(path, nullptr, nullptr, &directory, nullptr);
    *isDirectory = *exists && directory;
}

// Splits `path` at its last "/" (or "\") into directory and name.
void SplitPath(const char* path, char* directory, char* name) {
    // Both separators are looked for, and the later one in the text marks the split.
    // "/opt/tv/server" gives "/opt/tv" and "server".
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    const char* last = slash > backslash ? slash : backslash;
    if (last) {
        MgxString_Copy(name, kCommandLinePathSize, last + 1);
        size_t length = size_t(last - path);
        // The only separator is the first character, as in "/server". The directory is then the
        // root itself, not an empty text.
        if (length == 0) {
            MgxString_Copy(directory, kCommandLinePathSize, "/");
        } else {
            // The length is below kCommandLinePathSize only because callers limit the path to
            // kCommandLineArgv0SplitMax first; this copy has no check of its own.
            memcpy(directory, path, length);
            directory[length] = '\0';
        }
    } else {
        // A bare name such as "server" is taken to lie in the current directory, so the directory
        // becomes ".".
        MgxString_Copy(name, kCommandLinePathSize, path);
        MgxString_Copy(directory, kCommandLinePathSize, ".");
    }
}

// Leaves a text that already ends in "/" alone, so the root stays "/" and repeated calls add
// nothing. An empty text becomes "/". The buffer must hold kCommandLinePathSize bytes; a text of
// 511 characters has no room left and stays unchanged without notice.
void AppendSlash(char* buffer) {
    size_t length = strlen(buffer);
    if (length == 0 || buffer[length - 1] != '/') {
        if (length + 1 < kCommandLinePathSize) {
            buffer[length] = '/';
            buffer[length + 1] = '\0';
        }
    }
}

}  // namespace

const char* GetOriginalArgv0() { return g_szOriginal; }
const char* GetExecutableDirectory() { return g_szDirectory; }
const char* GetExecutableFilename() { return g_szFilename; }

// Works in two attempts: first argv[0] as given, then, if that names nothing on disk, the path the
// platform reports for the running program. The directory gets its trailing "/" only on success,
// and on failure both directory and name end up empty while the original copy may remain.
bool ExtractExecutableDirectoryAndFilename() {
    const char* argv0 = Argv0();
    if (!argv0) return false;
    size_t length = strlen(argv0);
    // The 1 is for the terminating null, so 511 characters is the longest argv[0] that can be
    // kept.
    if (length + 1 > kCommandLinePathSize) {
        Print("\n*** 'ExtractExecutableDirectoryAndFilename' failure: 'argv[0]' (%s) is too long "
              "(%u < %u) for copying as original ***\n",
              argv0, unsigned(kCommandLinePathSize), unsigned(length + 1));
        return false;
    }
    MgxString_Copy(g_szOriginal, sizeof g_szOriginal, argv0);
    // Lengths 508 to 511 get this far: the original is stored, but the call still fails. The lower
    // limit keeps room in the 512-byte directory buffer for the slash added later.
    if (length > kCommandLineArgv0SplitMax) {
        Print("\n*** 'ExtractExecutableDirectoryAndFilename' failure: 'argv[0]' (%s) is too long "
              "for copying as directory or filename ***\n",
              argv0);
        return false;
    }
    SplitPath(argv0, g_szDirectory, g_szFilename);

    bool directoryExists = false, directoryIsDirectory = false;
    bool fileExists = false, fileIsDirectory = false;
    StatPath(g_szDirectory, &directoryExists, &directoryIsDirectory);
    StatPath(argv0, &fileExists, &fileIsDirectory);
    // StatPath looks at argv[0] relative to the current directory, so this has to happen before
    // ChangeToExecutableDirectory moves away from it.
    if (directoryIsDirectory && fileExists && !fileIsDirectory) {
        AppendSlash(g_szDirectory);
        return true;
    }
    // Started through PATH: argv[0] is a bare name that is no file here. The
    // running program's own path tells where it lies.
    if (!fileExists) {
        // An argv[0] that names an existing directory does not get here; it goes straight to the
        // failure message.
        char self[kCommandLinePathSize];
        if (MgxProcess_GetExecutablePath(self, sizeof self) && strlen(self) <= kCommandLineArgv0SplitMax) {
            char directory[kCommandLinePathSize];
            char name[kCommandLinePathSize];
            SplitPath(self, directory, name);
            bool de = false, dd = false, fe = false, fd = false;
            StatPath(directory, &de, &dd);
            StatPath(self, &fe, &fd);
            if (dd && fe && !fd) {
                // The buffers are overwritten only after the substitute path has passed all
                // checks, so the message below still shows the names taken from argv[0].
                MgxString_Copy(g_szDirectory, sizeof g_szDirectory, directory);
                MgxString_Copy(g_szFilename, sizeof g_szFilename, name);
                AppendSlash(g_szDirectory);
                return true;
            }
        }
    }
    Print("\n*** Executable directory or filename is invalid ('%s' %s; '%s' %s) ***\n",
          g_szDirectory,
          directoryIsDirectory ? "directory exists"
                               : (directoryExists ? "exists as file" : "directory is non-existent"),
          g_szFilename,
          fileExists ? (fileIsDirectory ? "exists as directory" : "file exists")
                     : "file is non-existent");
    // Cleared after the message has used them, so that the getters don't hand out a location that
    // failed the checks.
    g_szDirectory[0] = '\0';
    g_szFilename[0] = '\0';
    return false;
}

// Needs a successful ExtractExecutableDirectoryAndFilename first, since it starts from the
// directory stored there. Afterwards a relative argv[0] no longer resolves as it did at the start,
// so later code uses the stored directory and name.
bool ChangeToExecutableDirectory() {
    // "./" means the process is already in the right place, and only the absolute path has to be
    // read back.
    if (strcmp(g_szDirectory, "./") != 0 && strcmp(g_szDirectory, ".\\") != 0) {
        if (chdir(g_szDirectory) != 0) {
            Print("\n*** 'chdir' failed to change the current working directory to '%s' (error "
                  "%d) ***\n",
                  g_szDirectory, errno);
            return false;
        }
    }
    // One byte is held back for the slash. getcwd may use 511 bytes, thus a path of at most 510
    // characters, and AppendSlash then fills the buffer exactly: 510 + "/" + null = 512.
    if (!getcwd(g_szDirectory, kCommandLinePathSize - 1)) {
        Print("\n*** 'getcwd' failed to retrieve the current working directory (error %d) ***\n",
              errno);
        g_szDirectory[0] = '\0';
        return false;
    }
    NormalizePathSeparators(g_szDirectory);
    AppendSlash(g_szDirectory);
    return true;
}

// Compares the lengths of the two names before their text, so a prefix is no match: "--shutdown"
// has 10 characters and "--shutdown-unrecognized" 23. "--settings-root=/srv" matches
// "--settings-root" because both names end after 15 characters. Null on either side is no match.
bool CommandLineArgumentMatches(const char* argument, const char* optionName) {
    if (!argument || !optionName) return false;
    size_t a = strcspn(argument, "=");
    size_t o = strcspn(optionName, "=");
    return a == o && strncmp(argument, optionName, a) == 0;
}

bool FindCommandLineArgument(const char* optionName) {
    for (int i = 1; i < MainThread::sm_argc; ++i)
        if (CommandLineArgumentMatches(MainThread::sm_argv[i], optionName)) return true;
    return false;
}

// Checks each argument alone first, then the combinations. Repeating an option is accepted.
// "--restarting-pid" together with "--web" or "--service" also passes here;
// ProcessCommandFlag_RestartingPid refuses that pair with its own exit code.
int ValidateCommandLine() {
    for (int i = 1; i < MainThread::sm_argc; ++i) {
        const char* argument = MainThread::sm_argv[i];
        const CommandLineOption* row = nullptr;
        for (const CommandLineOption& option : CommandLineOptionTable) {
            if (CommandLineArgumentMatches(argument, option.name)) {
                row = &option;
                break;
            }
        }
        // Only the presence of "=" counts: "--journal-level=" passes with an empty value, while
        // "--journal-level" and "--help=1" are both refused.
        bool hasValue = strchr(argument, '=') != nullptr;
        if (!row || hasValue != row->takesValue) {
            PrintUsage();
            return VMT_EXIT_COMMAND_LINE;
        }
    }
    const bool restart = FindCommandLineArgument("--restart");
    const bool anyShutdown = FindCommandLineArgument("--shutdown") ||
                             FindCommandLineArgument("--shutdown-unrecognized") ||
                             FindCommandLineArgument("--shutdown-unspecified");
    // The refusals from here on return the same code as a malformed argument but print no usage.
    if (FindCommandLineArgument("--web") && FindCommandLineArgument("--service"))
        return VMT_EXIT_COMMAND_LINE;
    if (restart && anyShutdown) return VMT_EXIT_COMMAND_LINE;
    if (FindCommandLineArgument(kRestartingPidOption) && (restart || anyShutdown))
        return VMT_EXIT_COMMAND_LINE;
    return VMT_EXIT_OK;
}

// The column is 23 wide to fit "--shutdown-unrecognized", the longest name in the table.
void PrintUsage() {
    const char* argv0 = Argv0();
    if (!argv0 || !argv0[0]) {
        Print("*** Unspecified (non-existent) program name in 'argv[0]' ***\n");
        return;
    }
    Print("Descriptions:\n");
    for (const CommandLineOption& option : CommandLineOptionTable)
        Print("     %23s : %s\n", option.name, option.description);
}

void FormatVersionLine(char* buffer, size_t size) {
    snprintf(buffer, size, "%s (%s), %s Version %s, Build %s, %s", GetProductName(), "64-bit",
             "Release", GetVersionString(), GetBuildNumber(), GetWindowsVersion());
}

void PrintVersion() {
    char line[1024];
    FormatVersionLine(line, sizeof line);
    Print("%s\n%s\n", line, GetRightsNotice());
}

void MainThread::ProcessCommandLineFlag_Help() {
    if (FindCommandLineArgument("-h") || FindCommandLineArgument("--help")) {
        PrintUsage();
        VmtExit(VMT_EXIT_OK, "mg_main", __LINE__, "MainThread::ProcessCommandLineFlag_Help", false);
    }
}

// The exiting forms are looked for first, so "-V -v" prints the version once and ends, whatever
// the order of the arguments.
void MainThread::ProcessCommandLineFlag_Version() {
    if (FindCommandLineArgument("-v") || FindCommandLineArgument("--version")) {
        PrintVersion();
        VmtExit(VMT_EXIT_OK, "mg_main", __LINE__, "MainThread::ProcessCommandLineFlag_Version",
                false);
    } else if (FindCommandLineArgument("-V") || FindCommandLineArgument("--Version")) {
        PrintVersion();
    }
}

// ValidateCommandLine has refused the two flags together, so stopping at the first one found
// misses nothing.
void MainThread::ProcessCommandLineFlags_WebOrService() {
    for (int i = 1; i < sm_argc; ++i) {
        if (CommandLineArgumentMatches(sm_argv[i], "--web")) {
            sm_bWebContext = true;
            break;
        }
        if (CommandLineArgumentMatches(sm_argv[i], "--service")) {
            sm_bServiceContext = true;
            break;
        }
    }
    // Called with false as well, so the signal handler gets the context on every start that
    // reaches this point.
    ShutdownSignalHandler::SetServiceContext(sm_bServiceContext.load());
}

// The first of the four flags in argument order decides; later ones are not looked at. The process
// then only delivers a request to a running server, and its exit code tells whether the request
// was sent.
void MainThread::ProcessCommandLineFlags_RestartOrShutdown() {
    const bool web = sm_bWebContext.load();
    const bool service = sm_bServiceContext.load();
    for (int i = 1; i < sm_argc; ++i) {
        const char* argument = sm_argv[i];
        // A separate flag is needed because a null word is a valid choice, the one for
        // "--shutdown-unspecified", and cannot also mean that nothing matched.
        bool found = true;
        const char* word = nullptr;
        if (CommandLineArgumentMatches(argument, "--restart")) {
            word = web ? kShutdownWordRestartByWeb
                       : (service ? kShutdownWordRestartByService : kShutdownWordRestart);
        } else if (CommandLineArgumentMatches(argument, "--shutdown")) {
            word = web ? kShutdownWordShutdownByWeb
                       : (service ? kShutdownWordShutdownByService : kShutdownWordShutdown);
        } else if (CommandLineArgumentMatches(argument, "--shutdown-unrecognized")) {
            word = "";
        } else if (CommandLineArgumentMatches(argument, "--shutdown-unspecified")) {
            word = nullptr;
        } else {
            found = false;
        }
        if (!found) continue;
        ShutdownController requester;
        // The directory is absolute and ends in "/" by now, because Main has run
        // ChangeToExecutableDirectory before the flags are handled.
        requester.SetProgramDirectory(g_szDirectory);
        const bool sent = requester.GenerateCrossProcess_ShutdownRequest(word);
        if (!sent) Print("No running Tallyvane took the request; try again once it has started\n");
        VmtExit(sent ? VMT_EXIT_OK : VMT_EXIT_REQUEST_NOT_SENT, "mg_main", __LINE__,
                "MainThread::ProcessCommandLineFlags_RestartOrShutdown", false);
        return;
    }
}

// There is no time limit: the loop ends only when the process is reported as not alive. The result
// is at least 1, as the sleep and the count come before the first check.
int WaitForPreviousProcess(long pid, ProcessAliveFunction isAlive, SleepFunction sleepMs) {
    // Every pass sleeps first, the first one too: the predecessor starts its
    // successor at the very end of its life and is gone a moment later.
    int passes = 0;
    for (;;) {
        if (sleepMs)
            sleepMs(kRestartWaitPassMilliseconds);
        else
            MgxSleep(kRestartWaitPassMilliseconds);
        ++passes;
        bool alive = isAlive ? isAlive(pid) : MgxProcess_IsAlive(pid_t(pid));
        if (!alive) break;
        // Prints at passes 5, 10, 15 and so on. The check above comes first, so a predecessor
        // found gone at pass 5 ends the wait without a line.
        if (passes % kRestartWaitPrintPasses == 0) {
            char stamp[64];
            time_t now = time(nullptr);
            struct tm local;
            localtime_r(&now, &local);
            strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
            Print("\n*** [%s] Restart is waiting until previous process (pid=%d) no longer "
                  "exists ***\n",
                  stamp, int(pid));
        }
    }
    return passes;
}

void MainThread::ProcessCommandFlag_RestartingPid() {
    for (int i = 1; i < sm_argc; ++i) {
        const char* argument = sm_argv[i];
        if (!CommandLineArgumentMatches(argument, kRestartingPidOption)) continue;
        // Needs the context flags already set by ProcessCommandLineFlags_WebOrService.
        if (sm_bWebContext || sm_bServiceContext) {
            Print("\n*** Command line argument '%s' is invalid with '%s' -- immediately exiting "
                  "'%s' ***\n",
                  argument, sm_bWebContext ? "--web" : "--service", sm_argv[0]);
            VmtExit(VMT_EXIT_RESTARTING_PID, "mg_main", __LINE__,
                    "MainThread::ProcessCommandFlag_RestartingPid", false);
            return;
        }
        const char* equals = strchr(argument, '=');
        // Text without leading digits gives 0 and is refused below, so "--restarting-pid=abc"
        // leads to a normal start without a wait. The upper bound keeps the value within a 32-bit
        // signed process id.
        long pid = equals ? strtol(equals + 1, nullptr, 10) : 0;
        // This process's own id can only be a mistake: waiting for it to end
        // would never end.
        if (pid <= 0 || pid > 0x7fffffffL || pid == long(MgxProcess_GetId())) {
            JOURNAL(JL_ALW, JS_WARN, JC_START,
                    "Invalid restart pid (%d) was supplied -- going ahead with normal startup",
                    int(pid));
            return;
        }
        // A predecessor that is gone or a zombie (ended, not yet reaped by
        // its parent) has released everything this process needs. Its
        // answer to the restart request stays for whoever asked for it.
        WaitForPreviousProcess(pid, nullptr, nullptr);
        ShutdownController::sm_oController.KeepResponseOfPredecessor();
        JOURNAL(JL_ALW, JS_INFO, JC_START, "==> %s", "TALLYVANE HAS RESTARTED");
        return;
    }
}

std::vector<std::string> BuildRestartArguments(const char* programPath, int argc,
                                               const char* const* argv, long pid) {
    std::vector<std::string> arguments;
    arguments.emplace_back(programPath ? programPath : "");
    for (int i = 1; i < argc; ++i) {
        // The old pid must go: a server that was itself started by a restart still carries one,
        // and ProcessCommandFlag_RestartingPid acts on the first it finds, which would be the
        // wrong process.
        if (CommandLineArgumentMatches(argv[i], kRestartingPidOption)) continue;
        arguments.emplace_back(argv[i]);
    }
    // For pid 4321 this adds "--restarting-pid=4321", the "=value" form that ValidateCommandLine
    // demands.
    arguments.emplace_back(std::string(kRestartingPidOption) + "=" + std::to_string(pid));
    return arguments;
}

// Returns once the successor is spawned, while this process is still running; the pid passed along
// is this one's, and the successor waits for it to end.
bool MainThread::CreateNewProcessForRestart() {
    // The successor gets the arguments as a vector: nothing is joined into
    // one command line, so blanks and quotes in paths and values stay as
    // they were.
    std::string program = std::string(g_szDirectory) + g_szFilename;
    std::vector<std::string> arguments =
        BuildRestartArguments(program.c_str(), sm_argc, sm_argv, long(MgxProcess_GetId()));
    std::vector<char*> vector;
    // These pointers refer to the strings inside `arguments`, so that vector must not be changed
    // or destroyed before the spawn call returns.
    for (std::string& argument : arguments) vector.push_back(argument.data());
    // The null entry marks the end of the argument vector.
    vector.push_back(nullptr);
    pid_t pid = 0;
    if (!MgxProcess_Spawn(program.c_str(), vector.data(), &pid)) {
        // The joined text serves the journal line only; it is never used to start anything.
        std::string joined;
        for (const std::string& argument : arguments) {
            if (!joined.empty()) joined += ' ';
            joined += argument;
        }
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed 'CreateProcess' for restart using command line '%s' (%u)",
                joined.c_str(), unsigned(errno));
        return false;
    }
    return true;
}
