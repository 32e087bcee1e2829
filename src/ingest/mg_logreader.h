// The log reader of a log source: its record in the database manager's
// list (LogReader: loading, unload requests, deletion), the working context
// of a loaded source (LogReaderContext, which its task in
// mg_log_source_task.cpp runs on), the history record of logsources.dat,
// and the cutting of W3C log text into lines and log entries.
//
// W3C extended log text is lines ended by LF or CR LF; lines beginning with
// "#" are comments, and a "#Fields: " line names the columns of the data
// lines below it, until the next such line. A log source fills its hold
// buffer with text, then calls GetLogLine until it hands out no line; each
// data line it hands out goes through the database's tokenizer
// (TokenizeLogLine, or TokenizeRoamletLogLine for databases of report type
// "roamlet"), which fills the source's reusable LogEntry (mg_logentry.h).
//
// Lines, tokens and values are cut in place with NUL bytes: every value is a
// pointer into the hold buffer, valid until the next GetLogLine call after
// which the source may move or refill the buffer. Nothing is allocated per
// line except a search term. A log source tokenizes its lines ahead on
// helper threads where it can (mg_tokenize_ahead.h): each from a copy of
// the line, into an entry copy; the walk through the lines is the same.
//
// Column map: each "#Fields: " line is mapped onto the database's log-field
// table (mg_db_fields.h); column i of a data line goes to the value slot of
// the database field that its log field feeds. A header that maps exactly as
// the previous one keeps the map.
//
// Time modes (the flags of the log field feeding the date_time column):
//   date_and_time  "yyyy-mm-dd" in date_time, "hh:mm:ss" in time, both UTC
//   gmtime         "[dd/mm/yyyy:hh:mm:ss", UTC
//   localtime      "[dd/Mon/yyyy:hh:mm:ss +hhmm", the zone subtracted
//   timestamp      decimal seconds since 1970, plus the UTC offset taken
//                  when the header was read
// The dated modes convert their calendar fields as UTC (timegm), so a file
// that crosses a daylight-saving change keeps true times on both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "core/mg_shared_text.h"
#include "core/mg_task.h"
#include "ingest/mg_log_checkpoint.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_log_history.h"
#include "ingest/mg_log_stream.h"
#include "ingest/mg_logentry.h"
#include "ingest/mg_tokenize_ahead.h"

class CfgNode;
class Profile;
class ProfileContext;
struct LogFieldRow;
struct LogReaderContext;
struct MGP_CONFIG;
struct PageViewCache;
struct FtpSession;
struct MGPStream;
struct ResourceReservation;

// ---------------------------------------------------------------------------
// The log source record
// ---------------------------------------------------------------------------

constexpr char kLogReaderTag[8] = "=READER";
constexpr char kLogReaderContextTag[8] = "=LOGRDR";

// LogReader::configState.
enum LogReaderConfigState : int32_t {
    LCS_DISABLED = 0,
    LCS_ENABLED = 1,
    LCS_DELETED = 2,  // deleted while loaded: its task removes it at the end
};
// LogReader::runState.
enum LogReaderRunState : int32_t {
    LRS_UNLOADED = 0,
    LRS_LOADING = 1,
    LRS_LOADED = 2,
    LRS_UNLOADING = 3,
};

// One configured log source in the database manager's log-source list
// (DatabaseManager::AddLogSource makes it). The manager lock guards the list
// and every field but `statusVersion` (atomic) and what the source's task
// owns while it is loaded (its context; `task` for the engine).
// LogSourceTaskLink (kind, slot, connection socket) is the first base, so
// the task's data pointer converts back with static_cast.
struct LogReader : LogSourceTaskLink {
    // Writes the tag; every other field is zero or empty.
    LogReader();
    // Marks the tag ('!'); the owned texts go with the record.
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    char tag[8];
    // Resources reserved while loaded (null while unloaded).
    ResourceReservation* reservation = nullptr;
    Profile* database = nullptr;              // the database it feeds
    // The working context while loaded (null while unloaded); the task owns
    // what is inside, the manager lock guards the pointer.
    LogReaderContext* context = nullptr;
    // The database context the source holds while loaded, with a use of the
    // source's kind counted on it.
    ProfileContext* databaseContext = nullptr;
    std::string handle;          // the node's name below log_sources.assigned
    SharedText label;            // replaced by the settings while the task reads it
    // The change version of log_sources.assigned taken when the source's
    // live status last changed (TouchStatusVersion).
    std::atomic<uint64_t> statusVersion{0};
    std::string serial;          // MG link sources
    std::string facility;        // MG link sources
    std::string templateHandle;  // MG link sources made from a template; else empty
    LogReader* next = nullptr;   // the manager's list
    int32_t configState = LCS_DISABLED;
    int32_t runState = LRS_UNLOADED;
    int32_t reason = 0;          // why it does not run (a ResultCode)

    // Loads the source: reserves its resources, opens its context and
    // starts its task. With `enable` a disabled source is enabled first
    // ("enable" written and committed). An MG link source (kind 15) needs
    // the record of its accepted connection. 0 (also when already loading
    // or loaded); 29 an MG link source without `mgp`; 26 disabled without
    // `enable`, deleted, unloading, or its database not enabled or not
    // loaded; a reservation refusal (2, 3, 16, 1: also kept as the reason);
    // an open failure; 1 when no task slot is free. The caller holds the
    // manager lock.
    static int Load(LogReader* reader, bool enable, MGP_CONFIG* mgp = nullptr);
    // Allocates nothing itself: fills the context that Load allocated
    // (sockets, buffers, database context, bound operations). 0 or the
    // failure, journalled. The caller holds the manager lock.
    static int OpenLogReaderContext(LogReader* reader, MGP_CONFIG* mgp);
    // Frees the context (a deleted source's checkpoint file goes too) and
    // gives back its database use. The caller holds the manager lock.
    static void CloseLogReaderContext(LogReader* reader);
    // Asks a loaded source to unload with `reason`; nothing for a source
    // that is unloaded or unloading. Its task sees the stop request at its
    // next pass, which is made due now. The caller holds the manager lock.
    static void RequestUnload(LogReader* reader, int reason);
    // Removes the source for good: 0 when done now (checkpoint file and
    // settings node removed), 29 while it still runs (it is marked deleted
    // and its task removes it when it ends). The record stays for the
    // caller to unlink and free after 0. The caller holds the manager lock.
    static int Fini(LogReader* reader);
    // The database's log.processing.frequency changed: a loaded file source
    // without a frequency of its own takes the schedule again at once. The
    // caller holds the manager lock.
    static void OnDatabaseFrequencyChanged(LogReader* reader);
    // Raises the source's status version from log_sources.assigned (the
    // browser's copy shows changed sources). Takes the settings-tree lock.
    static void TouchStatusVersion(LogReader* reader);
    // Writes the checkpoint of the file being read (or puts back the one
    // read at load and not yet passed); nothing when no line of the file was
    // read. Run by the source's task.
    static void WriteCheckpointFile(LogReader* reader);
    // Reads and consumes the checkpoint at open: 0, or 1 when it cannot be
    // read or removed; a mismatched or old checkpoint is dropped (0). The
    // caller holds LogReadersDat.
    static int ReadCheckpointFile(LogReader* reader);
};

// ---------------------------------------------------------------------------
// Log source history of a database (logsources.dat)
// ---------------------------------------------------------------------------

constexpr const char kLogSourceHistoryFile[] = "logsources.dat";
// Text sizes of the history record (terminator included).
constexpr size_t kHistoryFileNameSize = 512;
constexpr size_t kHistoryDirectorySize = 512;
constexpr size_t kHistoryPatternSize = 128;

// One record of logsources.dat: one closed file session, little-endian,
// 1312 bytes, texts NUL-terminated and zero-padded.
struct LogSourceHistoryRecord {
    uint32_t valid;             // 1
    uint32_t kind;              // 15 MG link, 16 FTP, 17 local directory
    int32_t utcOffset;          // seconds east of UTC; 999 without a header
    uint32_t fileTime;          // the FTP file's time in seconds (0: unknown)
    int64_t startTime;
    int64_t endTime;
    int64_t firstLogEntry;
    int64_t lastLogEntry;
    uint64_t commentLines;
    uint64_t filteredLines;
    uint64_t totalLogLines;
    uint64_t totalBytes;
    uint64_t totalProcessingTime;  // ms
    uint64_t activeTime;           // ms
    uint64_t fileSize;
    uint32_t closeReason;       // 1 checkpoint, 2 error, 3 shutdown, 4 end of file, 5 no headers
    uint32_t closeStatus;       // 1 failed, 2 closed, 3 deleted, 4 renamed, 5 moved
    char fileName[kHistoryFileNameSize];
    char directory[kHistoryDirectorySize];
    char pattern[kHistoryPatternSize];
    char handle[kHistoryHandleSize];
};
static_assert(sizeof(LogSourceHistoryRecord) == 1312, "a history record is 1312 bytes");

// ValidateLogSourceStatsFromDisk, LoadLogSourceStatsFromDisk,
// ExpireLogSourceStatsFromDisk: mg_log_history.h

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Tokenizer results beside 0 (entry ready).
enum TokenizeResult : int {
    TR_ENTRY = 0,
    TR_FILTERED = 17,  // skip the line: dropped by the authentication filter
    TR_BAD_LINE = 18,  // not a usable line
};

// The header line that names the columns.
constexpr const char kW3CFieldsPrefix[] = "#Fields: ";
// A buffer filled to within this many bytes of its usable size without one
// line end is an over-long line and is dropped.
constexpr int32_t kOverLongLineMargin = 8;
// The least hold buffer a source is given, whatever the setting says (a
// missing one reads 0): a buffer with no room to receive into would keep a
// network source from ever getting on, and one of a few bytes holds no line.
constexpr int32_t kMinHoldBufferSize = 4096;
// Entries dated before 2000-01-01 00:00:00 UTC are bad lines.
constexpr int64_t kEarliestEntryTime = 946684800;
// The column whose presence marks a header of the newer format; without it
// two more fields are mandatory.
constexpr const char kContentTypeColumn[] = "rs(Content-Type)";
// Search terms that are not well-formed UTF-8 become U+FFFD.
constexpr const char kReplacementCharacter[] = "\xEF\xBF\xBD";
// The value an allowed request's filter result becomes.
constexpr const char kAllowedValue[] = "Allowed";
// Category given to failed requests without a category.
constexpr const char kNetworkErrorsCategory[] = "Network Errors";
// The category whose requests may carry a search term.
constexpr const char kSearchEngineCategory[] = "Search Engines/Portals";

// ---------------------------------------------------------------------------
// The line-cutting state of a log source
// ---------------------------------------------------------------------------

// One column of the current header.
struct LogColumn {
    const LogFieldRow* logField;    // the log field of the column's name; null: unknown name
    const LogFieldRow* definition;  // the log field in use; null: the column is skipped
    char** value;                   // its slot in the context's LogEntry
    int32_t* length;
};

// The part of a log source's context that GetLogLine and the tokenizers
// use. The log reader's context embeds it (its first base, so the bound
// tokenize operation can take either) and one source's task uses it at a
// time; nothing here locks.
//
// The reader, at open: sets `database`, the labels and the hold buffer, and
// creates the entry with AttachDatabase. Per file: points `fileName` at the
// file's name, sets `fileOpenTick`, the counters to 0 and, with a checkpoint
// to resume from, `resumePending` and `resumeLineCount`; after the file,
// ResetHeader. Between fills it moves the unread rest
// (readPosition, fill bytes) to the start of the buffer and appends after it.
struct LogLineContext {
    LogLineContext() = default;
    // Frees the column map and the entry.
    ~LogLineContext();
    LogLineContext(const LogLineContext&) = delete;
    LogLineContext& operator=(const LogLineContext&) = delete;

    // Sets the database (borrowed; it must outlive its use here) and creates
    // the entry buffer of its size. False when memory runs out.
    bool AttachDatabase(ProfileContext* db);
    // Forgets the header: no column map, header invalid. The map's memory is
    // kept for the next file.
    void ResetHeader();

    // Borrowed: the database and the texts of messages (labels, the current
    // file name); all must stay live while the context is in use.
    ProfileContext* database = nullptr;
    const char* sourceLabel = "";
    const char* fileName = "";

    // Hold buffer (the reader's): holdSize usable bytes and one spare byte
    // after them. `fill` bytes of text start at readPosition and end at
    // most at the spare byte, which GetLogLine may overwrite and put back.
    char* holdBuffer = nullptr;
    int32_t holdSize = 0;
    int32_t fill = 0;
    char* readPosition = nullptr;
    // The line GetLogLine handed out (null: none) and its first terminating
    // NUL, and the byte after the line that was overwritten by its second
    // terminating NUL (0: none).
    char* currentLine = nullptr;
    char* currentLineEnd = nullptr;
    uint8_t savedChar = 0;

    // Resume from a checkpoint: while pending, data lines up to line
    // resumeLineCount of the file are skipped. The first line past it clears
    // the flag and fills the resume figures; the reader then frees its
    // checkpoint record.
    uint8_t resumePending = 0;
    uint64_t resumeLineCount = 0;
    int64_t resumeTime = 0;          // master clock when the resume ended
    int32_t resumeSkippedMs = 0;     // milliseconds from file open to then
    int32_t resumeSkippedLines = 0;  // the checkpoint's line count
    uint32_t fileOpenTick = 0;       // MgxSystem_GetTickCount at file open

    // Per-file counters: every line, comment lines, lines dropped by the
    // authentication filter, and lines without a valid header (the reader
    // adds the tokenizer's bad lines).
    uint32_t linesRead = 0;
    uint32_t commentLines = 0;
    uint32_t filteredLines = 0;
    uint32_t badLines = 0;

    // The entry buffer (owned) and the column map of the current header.
    LogEntry* entry = nullptr;
    LogColumn* columns = nullptr;  // owned (malloc)
    int32_t columnCapacity = 0;
    int32_t columnCount = 0;
    uint32_t timeMode = 0;       // LogFieldFlags of the date_time column
    int32_t utcOffset = 0;       // seconds east of UTC when the header was read
    int64_t firstEntryTime = 0;  // of the file
    int64_t lastEntryTime = 0;
    uint8_t contentTypeAbsent = 0;
    uint8_t headerValid = 0;
};

// ---------------------------------------------------------------------------
// The working context of a loaded log source
// ---------------------------------------------------------------------------

// LogReaderContext::readPhase.
enum ReadPhase : int32_t {
    RP_START = 0,      // start of a run (the schedule)
    RP_LIST = 1,       // list files
    RP_AFTER_LIST = 2, // local directories only
    RP_OPEN = 3,       // open the next file
    RP_READ = 4,       // read more
    RP_NEXT_LINE = 5,
    RP_ENTRY = 6,
    RP_CLOSE = 7,      // close the file
    RP_END_RUN = 8,
    RP_IDLE = 9,       // wait for the next run, or unload
};
// LogReaderContext::unloadCause.
enum UnloadCause : int32_t {
    UC_NONE = 0,       // end of a schedule, a stop without error
    UC_FATAL = 1,      // alert e-mail, and a source with reason 27 or 29 is disabled
    UC_REQUESTED = 2,
};
// LogReaderContext::errorState.
enum CloseErrorState : int32_t {
    CES_NONE = 0,
    CES_FATAL = 1,      // a close-file operation reported a fatal error
    CES_FTP_RETRY = 2,  // an FTP retry is planned
};
// LogReaderContext::ftpServerType (FtpServerType, mg_log_source_ftp.h): a
// Unix host is given time during long transfers (see the socket wait of
// PhasedLogSource).
constexpr int32_t kFtpServerUnix = 3;
// Size of the FTP control connection's reply buffer.
constexpr int32_t kReplyBufferSize = 1024;
// The text of a current file name, directory and pattern (terminator included).
constexpr size_t kLogSourcePathSize = 512;
constexpr size_t kLogSourcePatternSize = 128;

// The four operations bound at open by the source's type.
struct LogReaderContext;
typedef void (*GetLogBufferFn)(LogReaderContext* context);
typedef int (*CloseLogFileFn)(LogReaderContext* context);
typedef int (*TokenizeLineFn)(LogLineContext* context);
typedef int (*HandleEntryFn)(LogReaderContext* context, LogEntry* entry);

// The context of one loaded source (allocated by LogReader::Load, freed by
// LogReader::CloseLogReaderContext). Its task (DatabaseManager::
// PhasedLogSource, one worker at a time) owns every plain field. Other
// threads touch only the atomics: the stop request, the unload cause and
// the FTP fatal flag (LogReader::RequestUnload, Fini, under the manager
// lock), the frequency-changed flag, the processing flag (read for the
// status) and the queue's batches in flight (the log entry processors lower
// it).
// The running totals are read and written under the database's
// LogReadersDat lock.
struct LogReaderContext : LogLineContext {
    LogReaderContext();
    // Frees the buffers, the frequency copy and the alert text.
    ~LogReaderContext();

    char tag[8];
    LogReader* owner = nullptr;
    int32_t kind = 0;
    VMTTask* task = nullptr;
    // The labels as they stood at open, for the context's messages: the
    // settings may replace the source's while its task runs.
    std::string databaseLabel;
    std::string sourceLabelText;
    // Takes copies of both labels and points `sourceLabel` at the second.
    void TakeLabels(std::string database, std::string source) {
        databaseLabel = std::move(database);
        sourceLabelText = std::move(source);
        sourceLabel = sourceLabelText.c_str();
    }

    // ---- cycle state ----
    int32_t readPhase = RP_START;
    int32_t step = 0;                   // sub-state of the bound operations
    std::atomic<int32_t> unloadCause{UC_NONE};
    int32_t sessionEndReason = 0;
    int32_t errorState = CES_NONE;
    int32_t closeStatus = 0;
    // The stop request: set by RequestUnload and Fini (which also make the
    // task due now) and by the task itself; cleared only for an FTP retry.
    std::atomic<uint8_t> stop{0};
    // Set while the start of a run waits for the databases' start-up
    // loading, whose end wakes the task (manager lock to read).
    std::atomic<uint8_t> startupWait{0};

    // ---- the schedule ----
    // A private detached copy of the frequency: a root named
    // kScheduleRootName with the "frequency" node and "next_run_time".
    CfgNode* frequency = nullptr;
    int64_t nextRunTime = 0;            // seconds; 0: no further run
    std::atomic<uint8_t> ownFrequency{0};
    uint8_t every = 0;                  // the copy has frequency.every
    std::atomic<uint8_t> frequencyChanged{0};
    std::atomic<uint8_t> processing{0}; // a run is in progress
    uint8_t dataRead = 0;               // entries were read since the last flush

    // ---- timing (milliseconds of the tick counter) ----
    uint32_t runStartTick = 0;
    uint8_t runTotalsDue = 0;           // the run's times are not yet in the totals
    uint32_t waitStartTick = 0;
    uint32_t fileWaitMs = 0;
    uint32_t runWaitMs = 0;
    uint32_t runMs = 0;
    int64_t openTime = 0;               // master clock at open
    int32_t pauseCount = 0;
    int32_t waitCounter = 0;

    // ---- the current file ----
    char currentFile[kLogSourcePathSize] = "";
    char directory[kLogSourcePathSize] = "";
    char pattern[kLogSourcePatternSize] = "";
    uint8_t compressed = 0;
    int32_t filesQueued = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesReceived = 0;

    // ---- running totals since load (LogReadersDat) ----
    uint64_t totalCommentLines = 0;
    uint64_t totalFilteredLines = 0;
    uint64_t totalLinesRead = 0;
    uint64_t totalProcessingMs = 0;
    uint64_t totalActiveMs = 0;
    uint64_t totalRunMs = 0;
    uint64_t totalWaitMs = 0;
    // The history record written last since load (valid when hasLastHistory).
    uint8_t hasLastHistory = 0;
    LogSourceHistoryRecord lastHistory{};

    // ---- network ----
    MgxSocket controlSocket = MGX_INVALID_SOCKET;  // FTP control connection
    MgxSocket dataSocket = MGX_INVALID_SOCKET;     // FTP data, or the MG link stream
    MgxSocket waitSocket = MGX_INVALID_SOCKET;     // the socket to wait on; none: -1
    uint8_t dataArrived = 0;
    int32_t ftpServerType = 0;
    uint8_t transferPending = 0;        // FTP: between RETR and the end of the transfer
    // A close-file operation that waits for a time, not a socket (an FTP
    // re-login spaced by retry_interval): master clock seconds, 0 none.
    int64_t closeDueTime = 0;

    // The FTP reply buffer (kReplyBufferSize bytes, replySize usable), the
    // raw buffer of received bytes before decompression and framing (FTP and
    // MG link), each with its fill; the hold buffer is LogLineContext's.
    char* replyBuffer = nullptr;
    int32_t replySize = 0;
    int32_t replyFill = 0;
    char* rawBuffer = nullptr;
    int32_t rawSize = 0;
    int32_t rawFill = 0;

    // ---- FTP failure and retry ----
    std::atomic<uint8_t> ftpFatal{0};
    std::string alertText;              // the FTP client's alert, sent at unload
    int32_t retryAttempts = 0;
    int32_t retryInterval = 0;          // seconds
    int32_t retryCount = 0;
    uint8_t retryEnabled = 0;
    uint8_t retryableError = 0;
    // The rest of an FTP source's state (mg_log_source_ftp.h); owned.
    FtpSession* ftp = nullptr;

    // ---- queueing ----
    // The batches this source fills for the log entry processor; its
    // inFlight counts the batches queued and not yet written. Its database
    // is set at open.
    LogReaderQueue queue;
    // The page-view cache (mg_page_view.h; owned, made at open).
    PageViewCache* pageViews = nullptr;
    // The lines of the hold buffer tokenized ahead (mg_tokenize_ahead.h).
    TokenizedLines tokenizedAhead;

    // ---- file sources: queue, open file, resume, post-processing ----
    LogFileQueue files;                      // the files of this run, in order
    LogFileStream file;                      // the file being read (local)
    LogCheckpoint* pendingCheckpoint = nullptr;  // owned: read at load, not yet passed
    uint8_t resumedThisRun = 0;              // the current file began at a checkpoint
    // Exact resume (mg_log_resume_point.h): counted in the database's
    // sources in a file; the stage of the wait for a resume point before a
    // file is closed (ResumeWaitStage), the point waited for, when the
    // wait began and last queued a flush marker (master clock seconds), and
    // whether it queued one since its first.
    uint8_t inResumeFile = 0;
    uint8_t resumeWaitStage = 0;
    // Whether the close of the current file left its checkpoint (set by
    // CloseSession): a file that left none is finished with, and its
    // position goes from the resume point.
    uint8_t closeLeftCheckpoint = 0;
    uint8_t resumeAskedAgain = 0;
    uint64_t resumeTicket = 0;
    int64_t resumeWaitStart = 0;
    int64_t resumeAskedAt = 0;
    uint64_t fileSize = 0;                   // as listed
    // The open local file's modification time (ns) when opened; 0 while
    // none is open, and for FTP files. Kept with its resume position.
    int64_t fileModifiedNs = 0;
    uint64_t bytesAllFiles = 0;              // LogReadersDat
    uint32_t fileProcessingMs = 0;           // of the file just closed
    uint32_t fileActiveMs = 0;
    int64_t sessionStartTime = 0;            // master clock when the file opened
    uint8_t processSubdirectories = 0;
    int32_t postAction = 0;                  // LogPostAction
    char movePath[kLogSourcePathSize] = "";  // ends in '/'

    // ---- MG link sources: the connection's stream state (owned, mg_mgp.h) ----
    MGPStream* mgp = nullptr;

    // ---- the bound operations ----
    GetLogBufferFn getBuffer = nullptr;
    CloseLogFileFn closeFile = nullptr;
    TokenizeLineFn tokenizeLine = nullptr;
    HandleEntryFn handleEntry = nullptr;
};

// The root of a source's private frequency copy.
constexpr const char kScheduleRootName[] = "schedule_tmproot";

// ---- the read cycle and the file lists (mg_log_read_cycle.cpp,
// mg_log_session.cpp) ----

// Phases 1 to 7 of a run, on the source's task: returns -1 to go on with
// the phase the cycle left in context->readPhase, or a PhaseResult (2 while
// reading pauses for the processors, 3 while a close waits on its socket).
int RunReadCycle(VMTTask* task, LogReaderContext* context);
// The task frame's part of phase 7, after the close-file operation answered
// 0: the FTP retry and the fatal-error stop. Run by the source's task.
void ApplyCloseFileOutcome(LogReaderContext* context);
// Records the FTP client's communication alert (the FTP fatal flag and its
// text "Network Issue") for a connection given up (mg_log_source_ftp_client.cpp).
void RecordFtpCommunicationAlert(LogReaderContext* context);
// Frees the lists of files still to read.
void ClearFileLists(LogReaderContext* context);
// Releases the page views older than the last entry's time (bit 1) or
// every pending one (bit 2), queues a log-table flush (bit 4), then clears
// the data-read flag.
void FlushLogSourceData(LogReaderContext* context, uint32_t flags);
// The position a checkpoint of the current file would hold: the pending
// checkpoint while it is not yet passed, else the file and its lines read.
// False when there is none (no line read, no file, an MG link source).
bool CurrentCheckpoint(const LogReaderContext* context, LogCheckpoint* record);
// Adds the source's earlier sessions of logsources.dat to its running
// totals at open, and keeps the last as its last history record.
void LoadLogSourceTotals(LogReader* reader);
// Starts the session of the file just opened: marks data read, stamps the
// session's start and zeroes its line and byte counts and the hold buffer,
// then moves the cycle to reading.
void BeginFileSession(LogReaderContext* context);
// Appends the history record of the file just closed (reason: the
// session end reason, status: CloseStatus), writes or drops the checkpoint
// as the session ended (closeLeftCheckpoint says which), and adds the record
// to the database's totals. The close-file operations call it under the
// database's LogReadersDat.
void CloseSession(LogReaderContext* context, uint32_t reason, uint32_t status);
// True when an FTP file was read to its end and only its post action
// failed: its history record says it waits for that action alone, so it
// needs no checkpoint.
bool FtpFileWaitsForPostActionOnly(const LogReaderContext* context, uint32_t reason,
                                   uint32_t status);
// Makes the checkpoint's file the only one queued, to be read on after its
// lines; false when no memory was found for it.
bool QueueCheckpointFile(LogReaderContext* context, const LogCheckpoint& record);
// Gives back the checkpoint ReadCheckpointFile took (its file is removed
// already): the source lists its files as if there had been none.
void DropPendingCheckpoint(LogReaderContext* context);
// The entry hook: queues the entry (copied) as a main-part entry of the
// source's database. 0, or the processor's failure.
int QueueLogEntryDirect(LogReaderContext* context, LogEntry* entry);

// ---- local directory sources (type "hfp") ----
// Reads and checks the source's directory settings from its node at open
// (the caller holds the settings-tree lock): 0, or 27 journalled.
int OpenLocalLogSource(LogReader* reader, CfgNode* node);
// The bound get-buffer and close-file operations of a local directory.
void HFPGetLogBuffer(LogReaderContext* context);
int HFPCloseLogFile(LogReaderContext* context);
// Compares the text of the child at `path` with `text`: -1 when the child
// does not exist; otherwise the byte order of the common length, then 0
// for equal lengths, 1 when the value is longer, -1 when it is shorter.
int CompareChildValueToString(CfgNode* node, const char* path, const char* text);

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// Sets context->currentLine to the next data line of the hold buffer, or to
// null when the buffer holds no further complete line. On the way it counts
// lines, reads "#Fields: " headers (journalling missing mandatory fields),
// skips the lines of a pending resume and counts data lines without a valid
// header as bad. A buffer filled (from its start) to within
// kOverLongLineMargin bytes without a line end is dropped with a warning.
// The handed-out line ends in two NULs; its text stays valid until the next
// call.
void GetLogLine(LogLineContext* context);
// Puts back the byte after the current line that its second NUL took; the
// line keeps only its first.
inline void RestoreSavedChar(LogLineContext* c) {
    if (c->savedChar != 0) {
        *c->readPosition = char(c->savedChar);
        c->savedChar = 0;
    }
}

// Ends a pending resume: skipped ms = milliseconds since fileOpenTick,
// resume time = master clock, skipped lines = resumeLineCount; clears
// resumePending. GetLogLine calls it at the first line past the checkpoint;
// the reader calls it when a file ends exactly at its checkpoint.
void EndLogLineResume(LogLineContext* context);

// Splits the current line into the context's LogEntry and derives time,
// status, category, search term and counters. TR_ENTRY, TR_FILTERED (the
// filtered-line counter is raised) or TR_BAD_LINE. Needs a current line and
// a valid header.
int TokenizeLogLine(LogLineContext* context);
// The same for databases of report type "roamlet": no filter-result
// mapping, no status, no authentication filter, no "unlicensed" stripping,
// no "Network Errors", search terms only under exactly
// "Search Engines/Portals" without exclusions or UTF-8 check, no "HIT" rule.
// TR_ENTRY or TR_BAD_LINE.
int TokenizeRoamletLogLine(LogLineContext* context);
// The reader's step for one data line: the current line tokenized (taken
// from the lines tokenized ahead where it can be, else with tokenizeLine
// in place) and, as an entry, handed to handleEntry, a copy tokenized ahead
// lent to it; once the hook took an entry, the page views its time ages
// are released. The tokenize result when the line is no entry;
// RC_OUT_OF_MEMORY (journalled) when its copy could not be made; else the
// hook's result (0 when it took the entry).
int HandCurrentLine(LogReaderContext* context);

// Removes every "unlicensed" item (any case) from a ';'-separated category
// list in place: each occurrence with the character after it unless it ends
// the text, then a ';' left at the end. Returns the new length.
size_t StripUnlicensedCategories(char* text);
