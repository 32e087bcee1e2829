// The process-wide table of directory and file texts that the server's
// components look up by index. Directory roots end in "/". Entries point
// into buffers owned by the start-up options (or, for the program
// directory and executable name, by the process entry); an entry is null
// until the step that knows its value fills it.
#pragma once

#include <cstddef>
#include <string_view>

enum RootPathIndex : int {
    RPT_SETTINGS_DEFAULT = 0,  // "settings-default" option
    RPT_SYSTEM = 1,            // "system-root"
    RPT_UPDATES = 2,           // "updates-root"
    RPT_UTILITIES = 3,         // "utilities-root"
    RPT_WEBCLIENT = 4,         // "webclient-root"
    RPT_DATABASES = 5,         // "databases-root"
    RPT_JOURNAL = 6,           // "journal-root"
    RPT_ARCHIVE = 7,           // "archive-root"
    RPT_PROGRAM_DIRECTORY = 8, // absolute program directory
    RPT_EXECUTABLE_NAME = 9,   // last path component of argv[0]
    RPT_PID_FILE = 10,         // kPidFileName
};

// Number of entries in RootPathTable.
constexpr int kRootPathCount = 11;
// Size of every root buffer: at most 511 characters and the terminator.
constexpr size_t kRootPathBufferSize = 512;
// The pid file name (entry 10, a constant).
inline constexpr char kPidFileName[] = "vmtally.pid";

// Written while the process has one thread (start-up) and read by any
// thread afterwards. Changing an entry's text at run time (the journal
// root, for example) is done by the owner of the buffer, which then tells
// the component that uses it (Journal::ReloadJournalFile).
extern const char* RootPathTable[kRootPathCount];

// The entry at `index`, or null for an index outside the table or an
// entry not filled yet.
const char* GetRootPath(int index);

// Whether `value` fits a root buffer as a directory root holds it: with its
// final '/', added when missing. The one measure for every directory a
// user may give, so a value that is taken can also be applied.
bool FitsRootPath(std::string_view value);

// Points entry `index` (a directory root) at a copy of `value`, for a root
// an administrator moves while the server runs. Earlier texts stay valid
// until the process ends, so a reader holding one is never left with a
// freed or half-written text. False for an index outside the table or a
// value that does not fit (FitsRootPath).
bool SetRootPath(int index, const char* value);
