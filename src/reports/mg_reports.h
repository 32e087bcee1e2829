// The report table: the 1024 report slots (ReportData) in which every report
// lives, whatever asked for it (a browser page, the web API, a scheduled
// run, the dashboard export), from its claim to its delivery.
//
// A slot moves through the states
//   0 free -> 1 set up (InitNewReport) -> 2 running (the caller, after
//   SetUpReport, just before queueing "InitReportGeneration") -> 3 finished
//   (CompleteReportGeneration) -> 4 complete (MarkReportResultDelivered)
// and back to 0 through FreeReportData: by the reaper (states 1 and 3 idle
// over 60 s, state 4 over 3600 s, a dashboard report's over 28800 s), by
// ReleaseReportData, CancelDatabaseReports, or reuse of the oldest complete
// slot when none is free. A running slot (2) is never freed from outside:
// ReleaseReportData only sets its release-requested flag, and its next phase
// completes it, which frees it.
//
// Report ids. id = slot index * 65536 + (serial & 0xFFFF), the serial taken
// from the process-wide counter (GlobalContext::sm_nReportSerial); a serial
// whose low 16 bits are 0 is skipped, so no live report ever has id 0, the
// id a free slot 0 reads. The id names a live report only while the slot's
// reportId equals it. Every look-up by id also names its requester: a slot
// made by another user counts as gone (see LockedReportData).
//
// Locking. Each slot has one spin lock word (LockReportData /
// UnlockReportData); every reader or writer of a slot outside the report's
// own task phases holds it, only for the reading or updating of the slot.
// It is not re-entrant, and no thread holds two slot locks, except
// InitNewReport's claim (at most two, both taken without waiting). The
// report's task phases use the slot without the lock; the fields they write
// while others may look (state, release requested, tasks in flight, percent
// done) are read and written through the atomic accessors below. Lock
// order: a slot lock before the database manager lock. InitNewReport and
// FreeReportData call the database manager (AcquireDatabaseContext /
// ReleaseDatabaseContext) while they hold a slot lock, so no code may take a
// slot lock while it holds the manager lock (the database task cancels a
// database's reports after it has let go of it).
//
// Ownership. The table owns its slots; a slot owns everything its pointers
// hold (query items, writer, obscurer, value sets, buffers, row list, result
// text) and one use of kind 7 of its database's context, all given back by
// FreeReportData.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/mg_spin_word.h"
#include "core/mg_socket_buffer.h"
#include "reports/mg_filter_match.h"

class CfgNode;
class DBObscureField;
class ProfileContext;
class RPTRowList;
class RPTRowReport;
class cOutput;
struct DataSet;
struct UserIndex;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

constexpr int32_t kReportSlotCount = 1024;
// Report ids: slot index in the upper 16 bits, serial in the lower.
constexpr int kReportIdSlotShift = 16;
constexpr uint32_t kReportIdSerialMask = 0xFFFF;
// The largest id whose slot exists (slot 1023, serial 65535).
constexpr int32_t kReportIdMax = kReportSlotCount * 65536 - 1;
// Heap tags of a slot and of a query item; a freed item's tag starts '!'.
constexpr const char kReportDataTag[8] = "=RPDATA";
constexpr const char kReportQueryItemTag[8] = "=RPQUER";
constexpr char kFreedTagMark = '!';
// The reaper runs at most once per interval; idle limits by state.
constexpr int64_t kReportReapInterval = 60;        // seconds
constexpr int64_t kReportIdleLimitUnfinished = 60; // states 1 and 3
constexpr int64_t kReportIdleLimitComplete = 3600; // state 4
constexpr int64_t kReportIdleLimitDashboard = 28800;  // state 4, dashboard reports
// A complete report over data that was still arriving is stale this long
// after its last touch.
constexpr int64_t kReportStaleAge = 300;  // seconds
// Text fields of a slot (with their terminator).
constexpr size_t kReportUserNameSize = 256;
constexpr size_t kReportUserDnSize = 512;
constexpr size_t kReportRoleSize = 256;
constexpr size_t kReportLabelSize = 256;
// Columns of a report.
constexpr int32_t kReportMaxColumns = 32;
// The use kind under which a slot holds its database (a report task kind).
constexpr int kReportDatabaseUseKind = 7;

enum ReportState : int32_t {
    RS_FREE = 0,
    RS_SET_UP = 1,
    RS_RUNNING = 2,
    RS_FINISHED = 3,   // result not yet delivered
    RS_COMPLETE = 4,
};
enum ReportFormat : uint32_t { RF_HTML = 1, RF_CSV = 2, RF_PDF = 3, RF_CACHE = 4 };
enum ReportAction : uint32_t { RA_SCREEN = 1, RA_EMAIL = 2, RA_DOWNLOAD = 3, RA_ARCHIVE = 4 };
enum ReportSource : uint32_t { RSRC_BROWSER = 0, RSRC_WEB_API = 1, RSRC_SCHEDULE = 2 };
// Column display modes.
enum ReportColumnDisplay : uint8_t { RCD_NONE = 0, RCD_DISPLAYED = 1, RCD_BOTH = 2 };

// Called by FreeReportData (code 2) when a scheduled run's or a web API
// request's report is freed before its delivery took the callback over;
// `context` is the address of the slot's completion-context field, which the
// callback may take (and clear). 1 means delivered, 2 failed.
typedef void (*ReportCompletionFn)(void** context, int code);

// ---------------------------------------------------------------------------
// Query items
// ---------------------------------------------------------------------------

// One query item of a report: one per group of a group report, else one.
// An array of them (new[]) is owned by the slot. Set-up fills the column
// map, group label and filter root; the filter, query and merge phases the
// rest.
struct ReportQueryItem {
    char heapTag[8] = {'=', 'R', 'P', 'Q', 'U', 'E', 'R', '\0'};
    // Database field of each column position; -1 for none.
    int32_t columnFields[kReportMaxColumns];
    char* groupLabel = nullptr;       // malloc'ed; the group filter's label
    // The filter definitions added at set-up (AddFilters), detached and
    // owned: "filter_tmproot" with one child per source ("role", "report",
    // "adhoc", "group") holding copies of the definitions.
    CfgNode* filterRoot = nullptr;
    // The compiled filters (GenerateFilters), one set per definition with
    // field filters, in the order the definitions were visited.
    FilterSetList filterSets;
    // The hours the item reads: start times and video flags (new[]).
    int64_t* hours = nullptr;
    uint8_t* hourVideoFlags = nullptr;
    int32_t hourCount = 0;
    // Summary results (the query and merge phases).
    uint8_t useDetail = 0;            // counters computed from the records
    uint8_t keyFromDetail = 0;        // keyDataSet made for this report
    DataSet* keyDataSet = nullptr;
    // Row keys of the item: distinct keys, and the first one (FinalizeSummaryQuery).
    uint64_t rowSpace = 0;
    uint64_t rowKeyBase = 0;
    uint64_t rowCount = 0;            // rows the merge created for the item
    // Ids of the counters rows that pass the item's filters (an in-memory
    // single data set, owned), and its value count; null / 0 when none.
    DataSet* reducedKeySet = nullptr;
    uint32_t reducedKeyCount = 0;
    DataSet* spareKeyDataSet = nullptr;
    DataSet* otherDataSet = nullptr;
    // Per visited hour h, the time group of time column c at [h * 2 + c] (new[]).
    int64_t* timeGroups = nullptr;
    // Per time column, the number of its time groups; 1 for a missing one.
    int64_t timeGroupCounts[2] = {1, 1};
    // Summary preparation (mg_summary.h). Counters slots number a data
    // set's counters tables in the hour and day tables: a single-field data
    // set's index, or the single-field count plus a multi-field data set's
    // position; -1 for none.
    int32_t keyPositions[3] = {0, 1, 2};     // key columns among keyDataSet's fields
    int32_t keyCountersSlot = -1;
    DataSet* countersDataSet = nullptr;      // a stored data set (not owned) or null
    int32_t countersPositions[3] = {0, 1, 2};  // key columns, then filter-only fields
    int32_t countersSlot = -1;
    uint32_t keyValueCount = 1;              // ids at or above it are left out
    int32_t filterOnlyFields[3] = {-1, -1, -1};
    int32_t filterOnlyCount = 0;
    uint8_t filtered = 0;                    // some set restricts a data field
    uint8_t firstHourIncluded = 0;
    uint8_t wholeDays = 1;                   // day counters may replace hour counters
    // Detail reports (mg_detail_report.h): the filters name one user of the
    // database's user-index field, whose id is userId.
    uint8_t userIndexShortcut = 0;
    uint32_t userId = 0;

    ReportQueryItem() {
        for (int32_t& field : columnFields) field = -1;
    }
};

// ---------------------------------------------------------------------------
// The slot
// ---------------------------------------------------------------------------

// One slot. Everything from `state` on is zeroed when the slot is freed (the
// tag and the lock word stay), so the record holds only trivially copyable
// fields. Times are seconds since 1970 (UTC) of the report clock.
struct ReportData {
    char heapTag[8] = {'=', 'R', 'P', 'D', 'A', 'T', 'A', '\0'};
    SpinWord lock;                    // LockReportData

    int32_t state = RS_FREE;          // ReportState; ReportStateOf to read
    uint8_t releaseRequested = 0;     // set instead of freeing a running report
    uint8_t failed = 0;               // the result text holds the error keyword
    uint32_t reportId = 0;
    uint32_t unflushedData = 0;       // database new-data bits at query time
    uint8_t endJournalled = 0;        // the run's end record was written
    char userName[kReportUserNameSize] = "";
    char userDirectoryName[kReportUserDnSize] = "";  // LDAP users' DN
    char role[kReportRoleSize] = "";
    char reportLabel[kReportLabelSize] = "";
    char* groupLabel = nullptr;       // malloc'ed; group reports
    int32_t tasksInFlight = 0;
    ProfileContext* databaseContext = nullptr;  // one use of kind 7 held
    int64_t startTime = 0;            // the report's time range
    int64_t endTime = 0;
    int64_t lastTouched = 0;
    int64_t generationTime = 0;       // start of generation; elapsed once finished
    int32_t startRow = 0;
    int32_t firstLevelRowsShown = 0;
    int32_t firstLevelRows = 0;       // negative: all rows (bounded by maxRows)
    int32_t secondLevelRows = 0;
    int32_t thirdLevelRows = 0;
    int32_t maxRows = 0;              // of the delivery action; 0 none
    int32_t sortColumn = 0;           // database field index; negative none
    int32_t sortDirection = 0;        // 1 ascending, 0 descending
    double costPerByte = 0;
    double costPerSecond = 0;
    uint32_t format = 0;              // ReportFormat
    uint32_t action = 0;              // ReportAction
    uint32_t source = 0;              // ReportSource
    int32_t reportType = 0;           // RPTReportType (1..6)
    uint8_t columnVisible[kReportMaxColumns] = {};
    int32_t columnDisplayRow[kReportMaxColumns] = {};
    uint8_t columnDisplayMode[kReportMaxColumns] = {};  // ReportColumnDisplay
    int32_t columnCount = 0;
    ReportQueryItem* queryItems = nullptr;  // new[]
    int32_t queryItemCount = 0;
    int32_t currentQueryItem = 0;
    int32_t hoursCounted = 0;
    void* rowBuffer = nullptr;        // malloc'ed
    uint64_t rowSpaceSize = 0;
    uint32_t matchedRows = 0;
    uint64_t mergedCounterRows = 0;   // counters-table rows the merge has read
    uint32_t nonZeroFirstLevelRows = 0;
    int32_t secondLevelTotalsCount = 0;
    uint32_t nextOutputRow = 0;
    uint32_t firstLevelGroupsOutput = 0;
    int32_t rowSize = 0;
    uint32_t levels = 0;
    uint64_t* firstLevelTotals = nullptr;   // malloc'ed
    DataSet* pairDataSet = nullptr;
    uint64_t* secondLevelTotals = nullptr;  // malloc'ed
    uint64_t* grandTotals = nullptr;        // malloc'ed
    void* readBuffer = nullptr;       // malloc'ed
    int32_t hourIndex = 0;
    int32_t recordPosition = 0;
    int32_t batchSize = 0;
    UserIndex* userIndex = nullptr;
    uint32_t userRange = 0;
    int32_t batchNext = 0;
    int32_t batchRecords = 0;
    int64_t batchHour = 0;            // start of the hour whose records are in the read buffer
    int32_t rowsStored = 0;
    int32_t rowLimit = 0;
    uint8_t dashboard = 0;
    uint8_t showLast = 0;
    uint8_t videoReport = 0;
    uint8_t decodePunycode = 0;
    uint8_t applicationField = 0;
    int32_t applicationFieldIndex[3] = {};
    float percentDone = 0;            // 0..100; ReportPercentDone to read
    cOutput* output = nullptr;
    SocketBuffer resultText;          // JSON rows, or the error keyword
    ReportCompletionFn completionCallback = nullptr;
    void* completionContext = nullptr;  // owned by the callback's side
    std::set<uint32_t>* secondLevelValues = nullptr;
    std::set<uint32_t>* thirdLevelValues = nullptr;
    RPTRowList* rowList = nullptr;
    // What the row list's comparators read of this slot (a SummaryRowView,
    // made by the totals phase); freed with the row list.
    RPTRowReport* rowView = nullptr;
    DBObscureField* obscurer = nullptr;
    uint8_t chartsBuilt = 0;
};
static_assert(std::is_trivially_copyable_v<ReportData>, "a slot is zeroed when freed");
static_assert(std::is_standard_layout_v<ReportData>, "a slot is zeroed from its state on");

// Fields read and written across threads without the slot lock.
inline int32_t ReportStateOf(const ReportData* report) {
    return std::atomic_ref<const int32_t>(report->state).load(std::memory_order_acquire);
}
inline void SetReportState(ReportData* report, int32_t state) {
    std::atomic_ref<int32_t>(report->state).store(state, std::memory_order_release);
}
inline bool IsReportReleaseRequested(const ReportData* report) {
    return std::atomic_ref<const uint8_t>(report->releaseRequested).load(std::memory_order_acquire);
}
inline void SetReportPercentDone(ReportData* report, float percent) {
    std::atomic_ref<float>(report->percentDone).store(percent, std::memory_order_relaxed);
}
inline float ReportPercentDone(const ReportData* report) {
    return std::atomic_ref<const float>(report->percentDone).load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The table and its lock words
// ---------------------------------------------------------------------------

// The slot of index 0..1023; null outside.
ReportData* ReportSlot(int32_t index);
// The slot index of an id (arithmetic shift); may lie outside 0..1023.
inline int32_t ReportSlotIndexOfId(int32_t reportId) { return reportId >> kReportIdSlotShift; }

// Spins (briefly, then yielding) until the lock word turns from 0 to 1.
void LockReportData(ReportData* report);
// One compare-exchange: true when the lock was taken.
bool TryLockReportData(ReportData* report);
// Stores 0 (release ordering).
void UnlockReportData(ReportData* report);

// The report clock: the master clock unless a test installs its own (null
// restores the master clock).
typedef int64_t (*ReportClockFn)();
void Reports_SetClock(ReportClockFn clock);
int64_t ReportNow();

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

// Claims a slot for a report over the caller's database (its handle is used
// to take the slot's own use of kind 7): reaps idle slots at most once a
// minute, takes the first free slot, else the complete one touched longest
// ago, frees its old content, gives it a new id, copies user and role (cut
// at 255 characters), format, action, source, creates the writer for the
// format and an empty field obscurer. Returns the slot in state 1 with its
// lock held (the caller fills it with SetUpReport, sets state 2, queues
// "InitReportGeneration", then unlocks; a failed queueing sets state 3), or
// null when no slot can be had, the database is not loaded, or memory runs
// out (the slot then stays or becomes free). The caller holds no slot lock.
ReportData* InitNewReport(ProfileContext* context, uint32_t format, uint32_t action,
                          uint32_t source, const char* userName, const char* role,
                          bool videoReport);

// Lock held by the caller. A running report only gets its release-requested
// flag (its next phase completes and frees it); any other is freed at once.
void ReleaseReportData(ReportData* report);
// Lock held by the caller (or the slot otherwise private): frees everything
// the slot holds, calls a pending completion callback with 2, gives the
// database use back and zeroes the slot (state 0, id 0).
void FreeReportData(ReportData* report);
// Frees the computed data (row space, row list, totals, buffers, obscurer)
// but keeps the slot, its request and its result text. Repeatable.
void FreeReportResults(ReportData* report);
// Releases (ReleaseReportData) every report over `context`, spinning on each
// slot's lock in turn. The caller holds no slot lock. Returns 0.
int CancelDatabaseReports(ProfileContext* context);
// Lock held by the caller, after the browser got the result text: state 4,
// progress 0, the text freed; an e-mail or archive report is freed.
int MarkReportResultDelivered(ReportData* report);

// Who looks a report up by id: a user's slot answers only to that user
// (the exact user name) or to an administrator.
struct ReportRequester {
    const char* userName = "";
    bool administrator = false;
};
// True when the requester may see the slot (its lock held).
bool ReportBelongsTo(const ReportData* report, const ReportRequester& requester);

// True when the report of id `reportIdText` (decimal) still stands, belongs
// to the requester, is complete, was computed over (or its database now
// has) data not yet flushed, and was last touched more than 300 s ago: the
// browser should refresh it. False otherwise, also for ids outside the
// table. The caller holds no slot lock.
bool IsReportDataStale(const char* reportIdText, const ReportRequester& requester);

// Registers CancelDatabaseReports with the database manager's unload (call
// once at start-up; Reports_UnregisterHooks undoes it).
void Reports_RegisterHooks();
void Reports_UnregisterHooks();
