// The report archive: where a report delivered as a file (e-mail, download,
// archive action) is written, and the settings entry that records it once
// written.
//
// Names. Every archive takes one number from a process-wide counter (0 at
// program start). Its entry name is "<time label>_<n>" and its file label
// "<time label>_<n + 1>", the time label being the master clock in local
// time as "%Y%m%d_%H%M" (empty for a clock of 0 or less). The counter is
// taken atomically, so set-ups on several threads never share a number; a
// number whose "archives.guids" entry already exists (left by an earlier run
// in the same minute) is passed over, and the report file is created
// exclusively: a name already on disk makes the archive take the next free
// number (CreateArchiveFile). Nothing already archived is overwritten.
//
// Directories. A temporary archive (every delivery but the archive action)
// lies below the system directory, an archived report below the database's
// "archive_directory" option or else "preferences.paths.archive"; in both
// cases in a sub-directory named after the user. The user name becomes one
// safe path component there (MgxFile_SanitizeName: no separator, never "."
// or ".."); the settings entry keeps the name as it is.
//
// The settings entry, written wholly under the settings tree's lock and
// committed: archives.guids.<entry name> with size, user, role, database,
// format, filelabel, location, report, temp, start, end; and the per-user
// index archives.users.<user>.<entry name> = <entry name>. Names are
// descended by exact name, so a user name with dots is one node.
//
// Ownership: a writer (or the dashboard export) creates a cArchive, owns it
// and its open file, and uses it from one task at a time. The functions
// below take the settings tree's lock themselves; callers must not hold a
// lock that ranks after it. Journal entries use the component ARCHI.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/mg_file.h"

struct ReportData;

// Longest directory or file path an archive holds (the file layer's limit,
// cFile): a user whose directory would not fit is refused.
constexpr size_t kArchivePathMax = kFilePathMax;
// Longest archive directory value taken from the settings.
constexpr size_t kArchiveDirectoryMax = 511;
// Format of the time label of entry names and file labels.
constexpr char kArchiveTimeLabelFormat[] = "%Y%m%d_%H%M";
// Numbers an archive tries before it gives up finding a free name.
constexpr uint32_t kArchiveNameAttempts = 10000;
// The file name used when a report label cannot be made a file name.
constexpr char kArchiveErrorFileName[] = "ErrorNormalizingFilename";

struct cArchive {
    std::string entryName;      // key of the settings entry
    std::string userName;       // the report's user, whole
    std::string fileLabel;      // "<time label>_<n + 1>"; then the file's name
    std::string directoryPath;  // the user's directory; then the file's full path
    std::string reportLabel;
    int64_t startTime = 0;      // master clock at SetupArchive
    int64_t endTime = 0;        // master clock at SaveArchiveEntry
    FILE* file = nullptr;       // the report file while open (owned)
    uint8_t temporary = 0;      // 1: below the system directory
    std::string timeLabel;      // of the set-up, kept for renumbering

    cArchive() = default;
    ~cArchive() { CloseArchive(); }
    cArchive(const cArchive&) = delete;
    cArchive& operator=(const cArchive&) = delete;

    // Chooses the directory (creating it with its parents; a failure there
    // shows when the file is opened) and the names. `database` may be null.
    // False, journalled, when there is no archive location, no user, or the
    // user's directory path would pass kArchivePathMax, or when no free
    // number was found.
    bool SetupArchive(const char* user, const char* database, bool temporaryArchive);
    // Creates the report file "<report label>_<file label><extension>" in
    // the user's directory exclusively (sanitised; kArchiveErrorFileName
    // when the label cannot be sanitised), taking the next free number while
    // the name exists. On success the file label becomes the file's name,
    // the directory path its full path, and `file` the open stream (closed
    // again unless keepOpen). False when the path would be too long or the
    // file cannot be created (names untouched but for a renumbering).
    bool CreateArchiveFile(const char* reportLabelText, const char* extension, bool keepOpen);
    // Records the entry (see above) and commits "archives". `format` 2 is
    // "csv", any other "pdf". False, journalled, when a node cannot be made;
    // a failed commit does not change the result.
    bool SaveArchiveEntry(const char* role, const char* database, uint32_t format);
    // Empties the names and the report label and closes the file; the
    // directory path, times and flag stay.
    void CloseArchive();
};

// The report-level entry: nothing for an e-mailed report (its file goes
// after sending), else SaveArchiveEntry with the report's role, database
// handle and format.
bool SaveReportArchiveEntry(cArchive* archive, ReportData* report);

// "Program start" for the counter: 0 again. Tests use it to stand for a
// restart.
void Archive_ResetCounter();
