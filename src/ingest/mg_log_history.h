// The log source history of a database: "logsources.dat" in the database
// directory, one fixed-size record appended per closed file session, and the
// totals computed from it.
//
// The file only grows by appends. It shrinks only through a rewrite (invalid
// records at load, records of expired hours): the kept records go to
// "logsources.tmp", which then replaces the history in one rename, so a
// crash leaves the old or the new history. A record cut short by a crash
// during an append counts as invalid and goes at the next rewrite, so later
// appends stay aligned.
//
// Locking: every reader and writer of the file and of the database's totals
// holds the database's log-source statistics lock
// (ProfileContext::logReadersDat); the functions taking a ProfileContext
// take it themselves (it is re-entrant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ingest/mg_log_checkpoint.h"

class ProfileContext;
struct LogSourceTotals;

// Bytes of one history record on disk.
constexpr size_t kLogHistoryRecordSize = 1312;
// History file and its rewrite, in the database directory.
constexpr char kLogHistoryFileName[] = "logsources.dat";
constexpr char kLogHistoryTempName[] = "logsources.tmp";
// A valid record's handle begins so.
constexpr char kAssignedHandlePrefix[] = "assigned_";
// Width of the handle field (with its NUL).
constexpr size_t kHistoryHandleSize = 48;
// utc_offset of a session that read no header.
constexpr int32_t kNoHeaderUtcOffset = 999;

// Session end reasons and close statuses recorded per session.
enum SessionEndReason : uint32_t {
    SER_CHECKPOINT = 1,
    SER_ERROR = 2,
    SER_SHUTDOWN = 3,
    SER_END_OF_FILE = 4,
    SER_NO_HEADERS = 5,
};
enum CloseStatus : uint32_t {
    CS_FAILED = 1,
    CS_CLOSED = 2,
    CS_DELETED = 3,
    CS_RENAMED = 4,
    CS_MOVED = 5,
};

// Indexes of the seven sums of LogSourceTotals::file and ::push.
enum LogSourceSum : int {
    LSS_COMMENT_LINES = 0,
    LSS_FILTERED_LINES,
    LSS_LINES_READ,
    LSS_FILE_SIZE,
    LSS_BYTES_READ,
    LSS_PROCESSING_MS,
    LSS_ACTIVE_MS,
};

// One history record. On disk, little-endian:
//    0 u32 valid (1)       4 u32 kind (15, 16, 17)   8 i32 utc offset  12 u32 file time
//   16 i64 start time     24 i64 end time           32 i64 first entry
//   40 i64 last entry     48 u64 comment lines      56 u64 filtered lines
//   64 u64 lines          72 u64 bytes              80 u64 processing ms
//   88 u64 active ms      96 u64 file size         104 u32 close reason
//  108 u32 close status  112 char[512] file name   624 char[512] directory
// 1136 char[128] pattern 1264 char[48] source handle
// The file time (the file's modification time in seconds, as the FTP server
// gave it) took bytes that older records leave zero: 0 means unknown.
// Texts decoded from a file always end inside their field.
struct LogHistoryRecord {
    uint32_t valid = 1;
    uint32_t kind = 0;
    int32_t utcOffset = 0;
    uint32_t fileTime = 0;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t firstLogEntry = 0;
    int64_t lastLogEntry = 0;
    uint64_t commentLines = 0;
    uint64_t filteredLines = 0;
    uint64_t totalLogLines = 0;
    uint64_t totalBytes = 0;
    uint64_t totalProcessingTime = 0;
    uint64_t activeTime = 0;
    uint64_t fileSize = 0;
    uint32_t closeReason = 0;
    uint32_t closeStatus = 0;
    char fileName[kLogPathSize] = "";
    char directory[kLogPathSize] = "";
    char pattern[kCheckpointPatternSize] = "";
    char handle[kHistoryHandleSize] = "";

    // valid 1 and a handle that begins "assigned_".
    bool IsValid() const;
};

void EncodeLogHistoryRecord(const LogHistoryRecord& record, uint8_t out[kLogHistoryRecordSize]);
void DecodeLogHistoryRecord(const uint8_t in[kLogHistoryRecordSize], LogHistoryRecord* record);

// "<databaseDirectory>logsources.dat" (or .tmp) into path (kLogPathSize
// bytes); false when it does not fit.
bool MakeLogHistoryPath(const char* databaseDirectory, char* path);

// Appends the record to the history and forces it to disk (a new file's
// name too); false (journalled "Failed to append
// (%d) record to log source history file '%s'") when it cannot.
bool AppendLogHistoryRecord(const char* databaseDirectory, const LogHistoryRecord& record);

// Adds the record into the totals: kind 15 into the MG link sums, other
// kinds into the file sums with one more file session. A sum stops at
// INT64_MAX.
void AddLogHistoryToTotals(const LogHistoryRecord& record, LogSourceTotals* totals);

// A log source's own running totals over its history.
struct LogSourceRunningTotals {
    uint64_t commentLines = 0;
    uint64_t linesRead = 0;
    uint64_t filteredLines = 0;
    uint64_t processingMs = 0;
    uint64_t activeMs = 0;
    uint64_t bytesAllFiles = 0;

    void Add(const LogHistoryRecord& record);
};

// Adds every valid record of source `handle` in the history into *totals
// and copies the last one to *last (when given; *found tells whether there
// was one). The caller holds the statistics lock. False when the history
// cannot be opened (no file: true, nothing added).
bool SumLogSourceHistory(const char* databaseDirectory, const char* handle,
                         LogSourceRunningTotals* totals, LogHistoryRecord* last, bool* found);

// The files of source `handle` that were read whole but whose post action
// failed: those whose last record (by file name) ended at the end of the
// file or without headers with status "failed". In the order of those
// records. The caller holds the statistics lock. False when the history
// cannot be opened (no file: true, none).
bool ListFilesAwaitingPostAction(const char* databaseDirectory, const char* handle,
                                 std::vector<LogHistoryRecord>* files);

// Recomputes the database's log-source totals from its history (zeroed
// first when the file opens; left alone when it does not).
void LoadLogSourceStatsFromDisk(ProfileContext* context);
// Rewrites the history without invalid records ("Dropping invalid record %d
// from log session history file '%s'"); untouched when all are valid.
void ValidateLogSourceStatsFromDisk(ProfileContext* context);
// Rewrites the history without invalid records and without records whose
// last entry's hour is no longer one of the database's hours.
void ExpireLogSourceStatsFromDisk(ProfileContext* context);
