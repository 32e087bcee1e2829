// Log sources: where a database's logs come from and when.
//
// A log source is one origin of log data for one database: a local
// directory that is scanned ("hfp", task kind 17), an FTP server ("ftp",
// kind 16) or an appliance that pushes its logs over the MG link ("mgp",
// kind 15). Its definition is the settings node log_sources.assigned.<handle>
// (label, database, state, type, for "mgp" serial and facility, an optional
// frequency, and the keys its reader reads at load); log_sources.templates
// holds the rules that turn an MG link connection into a source, and
// log_sources.unassigned the connections that matched none.
//
// The database manager keeps one LogReader (mg_logreader.h) per assigned
// source in its log-source list, under the manager lock, and offers the
// operations on definitions, loading, status and history as
// DatabaseManager members (mg_profile.h). A loaded source runs as one task
// (DatabaseManager::PhasedLogSource): it sleeps until its schedule's next
// run, reads, and unloads when asked, when its schedule ends, or on a fatal
// error (with an alert, and for reasons 27 and 29 the source is disabled).
//
// Handles. Every handle that reaches these operations from outside is
// accepted only as 1 to 47 of A-Z a-z 0-9 _ - (IsValidDatabaseHandle): it
// names a checkpoint file and a settings node. New sources are named by
// NewLogSourceHandle: "assigned_" and 32 hex digits of the system's secure
// random source.
//
// Secrets. The browser's copies (CloneLogSourcesNodeWithStatus) show every
// secret (the FTP password) as kSecretValueMask; an update that posts the
// mask, or leaves the secret out, keeps the stored value.
//
// Journal components: LOGSO for the sources' tasks, DBMGR for definitions,
// lists and history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ingest/mg_logreader.h"

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// A label: 1 to 63 characters, unique among the sources of one database
// (and among templates).
constexpr size_t kLogSourceLabelMaxLength = 63;
// GetLogSourceList reserves this much per source: a pointer and a handle of
// up to 47 characters with its terminator.
constexpr size_t kLogSourceListEntrySize = 56;
// AddLogSource's caller kinds beside kAddAtStartup (0) and kAddFromBrowser
// (4): the MG link set-up and the adoption of an unassigned record, with the
// manager lock held.
constexpr int kAddFromMGLink = 15;

// Settings.
constexpr const char kLogSourcesNode[] = "log_sources";
constexpr const char kLogSourcesUnassignedPath[] = "log_sources.unassigned";
constexpr const char kAssignedNodeName[] = "assigned";
constexpr const char kTemplatesNodeName[] = "templates";
constexpr const char kUnassignedNodeName[] = "unassigned";
constexpr const char kUnassignedHandlePrefix[] = "unassigned_";
// The frequency of a database's file sources without one of their own.
constexpr const char kSourceFrequencyKey[] = "frequency";
constexpr const char kNextRunTimeKey[] = "next_run_time";

// Socket waits of a source's task: the first would-block yields and sets a
// deadline this far ahead, the next few run again at once, then the task
// waits for the socket until the deadline.
constexpr int64_t kSourceSocketWaitSeconds = 30;
constexpr int32_t kQuickReceiveAttempts = 5;
// A Unix FTP server silent on the control connection during a transfer
// gets this many more waits before the transfer is given up as if it had
// sent kFtpDosTimeoutReply.
constexpr int32_t kUnixTransferWaits = 25;
constexpr const char kFtpDosTimeoutReply[] = "421 Tallyvane DoS protection timeout.\r\n";
// While databases are still being loaded at start, a source looks again
// this often; a stopping source waits this long between looks for its
// entries in flight.
constexpr int64_t kStartupLoadingWaitSeconds = 2;
constexpr int64_t kDrainWaitSeconds = 1;

// The repair alert sent once after an unclean shutdown.
constexpr const char kRepairDoneBody[] = "Database repair has completed (successfully)";
constexpr const char kRepairFailedBody[] = "Database repair has completed (with failure)";
constexpr const char kRepairSubject[] = "Database Repair Has Completed";

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// GetLogSourceStatus.
struct LogSourceStatus {
    int32_t kind;
    int32_t configState;
    int32_t runState;
    int32_t reason;
    int32_t processing;  // 1: loaded and a run in progress
};

// GetLogSourceInfo: the four states always; the rest 0 unless stated.
// Texts are cut to fit and terminated.
struct LogSourceInfo {
    int32_t kind;
    int32_t configState;
    int32_t runState;
    int32_t reason;
    // Loaded: totals of the files read since load, the wait of the current
    // run, processing and active milliseconds.
    int64_t commentLines;
    int64_t filteredLines;
    int64_t linesRead;
    int64_t bytesRead;
    int64_t runWaitMs;
    int64_t processingMs;
    int64_t activeMs;
    // A file is open: its counters, the files queued, milliseconds since it
    // was opened (and the same less its wait time), its name.
    int64_t fileCommentLines;
    int64_t fileFilteredLines;
    int64_t fileLinesRead;
    int64_t fileBytesRead;
    int64_t filesQueued;
    int64_t fileElapsedMs;
    int64_t fileActiveMs;
    char fileName[kLogSourcePathSize];
    // A history record was written since load: its texts and end time.
    char historyFileName[kHistoryFileNameSize];
    char historyDirectory[kHistoryDirectorySize];
    char historyPattern[kHistoryPatternSize];
    char historyHandle[kHistoryHandleSize];
    int64_t historyEndTime;
};

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// The reason word of a source: 0 "none", 2 "memory_exceeded", 3
// "fds_exceeded", 16 "disk_exceeded", 27 "invalid_setting", 29 "disabled",
// any other "error".
const char* LogSourceReasonWord(int reason);
// The status word of a source of a loaded database: "unloaded", "loading",
// "processing" (loaded, a run in progress) or "loaded", "unloading",
// "unknown". The caller holds the manager lock.
const char* LogSourceStatusWord(const LogReader* reader);
// A new handle: `prefix` ("assigned_" or "unassigned_") and 32 lower-case
// hex digits from the system's secure random source.
std::string NewLogSourceHandle(const char* prefix);
// The kind of a type word: 17 "hfp", 16 "ftp", 15 "mgp", 0 otherwise.
int32_t LogSourceKindOfType(const std::string& type);
