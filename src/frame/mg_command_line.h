// The command line of vmtally: the option table, the checks of the
// arguments, the usage and version texts, the program directory and
// executable name taken from argv[0], and the start of a successor process
// when the server restarts itself. The MainThread members that act on the
// flags (help, version, web/service, restart/shutdown requests,
// "--restarting-pid") are declared in mg_main.h and defined in
// mg_command_line.cpp.
//
// These run before the journal file exists; their texts go to standard
// output and are flushed at once. All of them read MainThread::sm_argc and
// MainThread::sm_argv.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One row of the option table.
struct CommandLineOption {
    const char* name;
    const char* description;
    bool takesValue;  // the argument must carry "=value" (and others must not)
};

// Rows of the option table, and the buffers of the argv[0] texts.
constexpr int kCommandLineOptionCount = 23;
constexpr size_t kCommandLinePathSize = 512;
// argv[0] must be at most this long to be split into directory and name.
constexpr size_t kCommandLineArgv0SplitMax = 507;
// The wait for a predecessor prints its line every this many passes of one
// second.
constexpr int kRestartWaitPrintPasses = 5;
constexpr unsigned kRestartWaitPassMilliseconds = 1000;

extern const CommandLineOption CommandLineOptionTable[kCommandLineOptionCount];

// The three argv[0] buffers: a copy of argv[0], the program directory and the
// executable name. Filled by ExtractExecutableDirectoryAndFilename; the
// directory is made absolute by ChangeToExecutableDirectory.
const char* GetOriginalArgv0();
const char* GetExecutableDirectory();
const char* GetExecutableFilename();

// Splits argv[0] into directory and name and checks both. When argv[0] names
// no file (the program was found through PATH), the running program's own
// path is used instead. False, after printing why, when argv[0] is too long
// or no valid directory and executable can be found.
bool ExtractExecutableDirectoryAndFilename();
// Changes to the program directory and reads it back as an absolute path
// with "/" separators and a trailing "/". False, after printing why, on
// failure.
bool ChangeToExecutableDirectory();

// True when the part of `argument` before its first "=" equals the part of
// `optionName` before its first "=" (case-sensitive).
bool CommandLineArgumentMatches(const char* argument, const char* optionName);
// True when any argument from index 1 matches optionName.
bool FindCommandLineArgument(const char* optionName);
// 0 when every argument names an option of the table with "=value" exactly
// when the option takes one and no forbidden combination is given; else 2
// (the usage is printed for an unknown or malformed argument).
int ValidateCommandLine();
void PrintUsage();
// The version text: "%s (%s), %s Version %s, Build %s, %s\n%s\n".
void PrintVersion();

// The argument vector of a successor: the program's path, every argument
// from index 1 except "--restarting-pid", then "--restarting-pid=<pid>".
std::vector<std::string> BuildRestartArguments(const char* programPath, int argc,
                                               const char* const* argv, long pid);

// The wait for a predecessor (what "--restarting-pid" asks for). Returns when
// process pid no longer exists or is a zombie. isAlive and sleepMs may be
// replaced by tests (null: the platform layer's and a real sleep). Returns the
// passes made.
typedef bool (*ProcessAliveFunction)(long pid);
typedef void (*SleepFunction)(unsigned milliseconds);
int WaitForPreviousProcess(long pid, ProcessAliveFunction isAlive, SleepFunction sleepMs);
