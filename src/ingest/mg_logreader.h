// The log reader of a log source: the task engine's link to it, and the
// cutting of W3C log text into lines and log entries.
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
// line except a search term.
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

#include <cstdint>

#include <string>

#include "core/mg_task.h"
#include "ingest/mg_log_history.h"  // the log source history of a database
#include "ingest/mg_logentry.h"

class Profile;
class ProfileContext;
struct LogFieldRow;

// ---------------------------------------------------------------------------
// The log source record
// ---------------------------------------------------------------------------

// One configured log source in the database manager's log-source list,
// guarded by the manager's lock. LogSourceTaskLink (kind, slot, connection
// socket) is the first base, so the task's data pointer converts back with
// static_cast. (Stand-in: the record's identity and states, and its
// operations below, which have nothing to start yet: no source is
// registered until the log source definitions exist.)
struct LogReader : LogSourceTaskLink {
    const char* sourceName = "";
    Profile* database = nullptr;              // the database it feeds
    // The database context the source holds while loaded (its reader
    // context's), with a use of the source's kind counted on it.
    ProfileContext* databaseContext = nullptr;
    std::string handle;
    std::string label;
    LogReader* next = nullptr;                // the manager's list
    int32_t configState = 0;                  // 0 disabled, 1 enabled, 2 deleted
    int32_t runState = 0;                     // 0 unloaded, 1 loading, 2 loaded, 3 unloading
    int32_t reason = 0;

    // Starts the source's task for its loaded database (with `enable`, a
    // disabled source is enabled first). Stand-in: 0, nothing started.
    // The caller holds the manager lock.
    static int Load(LogReader* reader, bool enable);
    // Asks a loaded source to unload with `reason`; nothing for a source
    // that is unloaded or unloading. The caller holds the manager lock.
    static void RequestUnload(LogReader* reader, int reason);
    // Removes the source for good (checkpoint, settings node): 0 when done,
    // 29 while it still runs (it is marked deleted and removes itself).
    // Stand-in: 0. The caller holds the manager lock.
    static int Fini(LogReader* reader);
    // The database's log.processing.frequency changed: a loaded file source
    // without a frequency of its own recomputes its next run time.
    // Stand-in: nothing runs. The caller holds the manager lock.
    static void OnDatabaseFrequencyChanged(LogReader* reader);
};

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
    // The line GetLogLine handed out (null: none), and the byte after it
    // that was overwritten by its second terminating NUL (0: none).
    char* currentLine = nullptr;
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

// Removes every "unlicensed" item (any case) from a ';'-separated category
// list in place: each occurrence with the character after it unless it ends
// the text, then a ';' left at the end. Returns the new length.
size_t StripUnlicensedCategories(char* text);
