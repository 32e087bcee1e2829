// Hour tables: every hour into which log entries are written, or whose
// files are rebuilt, is held in memory as a LogHourTable: its open record
// file with a write buffer of 1024 records, its hour sums, the hour counters
// of every dataset, its string bag, its user index and one reference on the
// day table of its day (mg_logday.h). A database keeps its open hour tables
// in one list ordered by hour, bounded by a maximum count that follows the
// server's file-descriptor budget, and closes the least recently used
// unreferenced tables when it needs room. The database's two hour lists
// (the stored main and video hours) are kept here too.
//
// Handles and references. A LogTableHandle names one open table; whoever
// holds a handle owns one reference on it (LogTableIndex::references,
// changed with atomic operations, also outside the locks). Each log reader
// owns one handle as its cache slot (the table it used last); the slot holds
// a reference of its own. Only a table with no reference is closed, except
// when the database as a whole closes.
//
// Locks (mg_profile_context.h), always in this order:
//   ltcProfileModify  held for the whole of GetLogTableCache, AdjustLogTable,
//                     FlushLogTable and SaveLeftHourTables, by expiry, and
//                     by whoever calls CloseLogTable or reads the hour lists
//   ltcProfileAccess  held while the open-table list or the day list is
//                     searched or changed (the _nolock functions need it)
// Both are taken after the database manager's lock and before any step
// lock; the log entry processor, which holds a step lock, only ever takes
// ltcProfileAccess itself (to search the list) and calls GetLogTableCache.
//
// The ".hip" marker. While a table is open its marker "<h>.hip" exists; a
// marker found at load makes the repair rebuild the hour's derived files
// from its records (mg_logdb_repair.h). A table is closed in this order:
// its files are saved; when it held the last reference on its day table,
// the day counters are saved; only when all of that succeeded is the marker
// removed. A table whose save ever failed keeps its marker, so the next
// load rebuilds it rather than trusting files that lag behind its records;
// so does a table whose open failed because a file derived from the hour's
// records (hour counters, user index, day counters) was refused as damaged.
//
// Write failures request the database's unload (RequestDatabaseUnload,
// mg_profile_context.h); the layer above acts on the request once it has
// released the locks.
//
// Journal entries: level 0, ERRO, component DATAB unless stated.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/mg_result.h"

class ProfileContext;
struct CTree;
struct LogDay;
struct StringBag;
struct UserIndex;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Heap tags; the first byte becomes '!' when the record is freed.
constexpr const char kLogHourTableTag[8] = "=LOGTAB";
constexpr const char kLogTableIndexTag[8] = "=LTABIX";
// An hour list grows by this many entries when full; hour discovery starts
// each list with room for kHourListInitialCapacity (60 days).
constexpr size_t kHourListGrowth = 240;
constexpr size_t kHourListInitialCapacity = 1440;
// The file-descriptor budget of open hour tables per database, as the
// alert processor starts it (preferences.log.processing.
// log_hours_in_memory.log_table_max_count, _target_count, _min_count and
// _min_age): the maximum number of open tables, the number idle tables are
// closed down to, the least number of tables, and the seconds a table must
// have been unused to count as idle.
constexpr uint32_t kDefaultLogTableMaxCount = 50;
constexpr uint32_t kDefaultLogTableTargetCount = 8;
constexpr uint32_t kDefaultLogTableMinCount = 2;
constexpr uint32_t kDefaultLogTableMinAge = 120;
// Idle tables GetLogTableCache closes at most per call.
constexpr int kMaxIdleClosesPerOpen = 10;
// InsertLogTableIndexIntoList_nolock: a node of that hour and kind is listed.
constexpr int kLogTableAlreadyListed = 19;
// GetLogTableCache: ".main" could not be opened, measured or cut to whole
// records.
constexpr int kLogTableRecordsFailed = 7;

// The status word of a handle: how the table was found, or why none was.
enum LogTableStatus : int32_t {
    LTS_NONE = 0,
    LTS_READER_CACHE = 2,      // the log entry processor: its reader's cached table
    LTS_PROCESSOR_SEARCH = 3,  // the log entry processor: found by its own search
    LTS_FOUND = 4,             // GetLogTableCache: found in the list
    LTS_OPENED = 5,            // GetLogTableCache: opened
    LTS_EVICT_FAILED = 1010,   // closing a table for room at the maximum failed
    LTS_IDLE_CLOSE_FAILED = 1020,
    LTS_NO_MEMORY_TABLE = 1030,  // also: the hour list could not grow
    LTS_NO_MEMORY_SUMS = 1042,
    LTS_NO_MEMORY_SINGLE = 1050,
    LTS_NO_MEMORY_MULTI = 1060,
    LTS_MARKER_FAILED = 1070,  // the ".hip" marker could not be created
    LTS_RECORDS_FAILED = 1080,
    LTS_SINGLE_COUNTERS_FAILED = 1090,
    LTS_MULTI_COUNTERS_FAILED = 1100,
    LTS_STRING_BAG_FAILED = 1110,  // also: the bag's file could not be opened
    LTS_USER_INDEX_FAILED = 1120,
    LTS_NO_MEMORY_NODE = 1130,
    LTS_INSERT_FAILED = 1140,
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One open hour. Allocated with its write buffer; owned by its list node
// from GetLogTableCache to CloseLogTable. Its counters, bag, index, sums
// and buffer are changed by the log entry processor under the step lock of
// the processing step concerned (mg_db_fields.h), and saved under
// ltcProfileModify while no step writes the table (the processor holds the
// database, or the table has no reference).
struct LogHourTable {
    char tag[8];
    int64_t hour;
    // Records in ".main" plus those buffered: counted from the file size at
    // open, raised by one per record appended.
    uint32_t recordCount;
    // ".main", open for appending; null when the database keeps no records
    // (its save_detail_data setting is off).
    FILE* records;
    int64_t* hourSums;        // the context's counterCount values (".sum")
    CTree** singleCounters;   // one per single-field dataset
    CTree** multiCounters;    // one per multi-field dataset
    StringBag* stringBag;
    // Null when the hour holds records but no index (it was lost): such an
    // hour is read whole by reports and never gets a partial index.
    UserIndex* userIndex;
    LogDay* day;              // one reference held
    // kRecordsPerWriteBuffer records of the context's record size, and how
    // many of them are filled and not yet written.
    uint8_t* writeBuffer;
    uint32_t buffered;
    // Records of ".main" forced to disk by SyncLogTableFiles, and whether it
    // ran since the open: until then neither what ".main" held at the open
    // (a restore's cut, records a killed run left to the system) nor the
    // files the open made are known to be on disk.
    uint32_t recordsSynced;
    uint8_t syncedSinceOpen;
    uint8_t video;
    // Set when a save failed: the table keeps its ".hip" marker when closed.
    uint8_t saveFailed;
    // Set when the open refused a derived file as damaged: the table keeps
    // its marker too, so that the next load rebuilds the hour's files.
    uint8_t derivedRefused;
};

// The list node of one open table. After the tag, the five members up to
// the video flag are the words a handle copies.
struct LogTableIndex {
    char tag[8];
    LogTableIndex* self;
    LogHourTable* table;
    int64_t hour;
    int32_t status;
    uint8_t video;
    std::atomic<int32_t> references;
    // Set, under ltcProfileAccess, while SaveLeftHourTables writes the
    // table: whoever finds it then waits for ltcProfileModify.
    uint8_t saving;
    std::atomic<int64_t> lastUse;   // master clock seconds
    std::atomic<int64_t> useStamp;  // the context's use-stamp counter
    LogTableIndex* next;
    LogTableIndex* previous;
};

// A counted reference to an open table (index null: none).
struct LogTableHandle {
    LogTableIndex* index;
    LogHourTable* table;
    int64_t hour;
    int32_t status;  // LogTableStatus
    uint8_t video;
};

// ---------------------------------------------------------------------------
// Hour lists
// ---------------------------------------------------------------------------
//
// ProfileContext::mainHours and ::videoHours: start times (hour number x
// 3600) of the stored hours, ascending. Read and changed under
// ltcProfileModify once the context is shared.

// Appends `hour` to the main (video) list, growing it by kHourListGrowth
// entries when full; with `sort`, an entry smaller than its predecessor
// sorts the list again. False, nothing added, when the list cannot grow.
bool AddMainLogHour(ProfileContext* context, int64_t hour, bool sort);
bool AddVideoLogHour(ProfileContext* context, int64_t hour, bool sort);
// Binary search of the list of that kind.
bool IsLogHourRegistered(const ProfileContext* context, int64_t hour, bool video);

// ---------------------------------------------------------------------------
// The file-descriptor budget
// ---------------------------------------------------------------------------

// Limits of open hour tables per database (see kDefaultLogTableMaxCount).
struct LogHourBudget {
    uint32_t maximum;
    uint32_t target;
    uint32_t minimum;
    uint32_t minimumAge;  // seconds
};
// Fills the current budget; the alert processor installs one that reads its
// file-descriptor data under that data's own lock.
using LogHourBudgetSource = void (*)(LogHourBudget* budget);
// Installs the source (null: the defaults above). Set it before databases
// load.
void SetLogHourBudgetSource(LogHourBudgetSource source);

// Told of every table GetLogTableCache opens, with its record count at open,
// before any record is appended to it; called under ltcProfileModify. The
// ingestion layer keeps its resume point with it.
using LogTableOpenObserver = void (*)(ProfileContext* context, int64_t hour, bool video,
                                      uint32_t records);
// Installs the observer (null: none). Set it before databases load.
void SetLogTableOpenObserver(LogTableOpenObserver observer);
// Copies the budget into the context's hour-table limits; the database
// loader calls it when it opens the context.
void CopyLogHourBudget(ProfileContext* context);

// ---------------------------------------------------------------------------
// Opening, finding and giving back
// ---------------------------------------------------------------------------

// Finds or opens the table of `hour` and kind for a log reader. On entry
// `*handle` may name a table, whose reference is given back. On success
// (0) `*handle` and the reader's `*slot` both name the table (status
// LTS_FOUND or LTS_OPENED) and hold one reference each; the slot's previous
// table loses its reference. `slot` is the reader's cache slot (a zeroed
// handle for a caller without reader). Takes ltcProfileModify for the whole
// call; the caller may hold one step lock, `heldStep` (-1: none), but no
// other lock of the context.
//
// Room: while the maximum number of tables is open, the least recently used
// unreferenced table (of the requested kind, else the first unreferenced
// one) is closed with saving; a failed close gives LTS_EVICT_FAILED and
// its code ("Unable to close log table for %s"). With no unreferenced
// table the open goes on above the maximum. Then up to kMaxIdleClosesPerOpen
// tables unused for more than the minimum age are closed while more than
// the target are open (LTS_IDLE_CLOSE_FAILED). Before the first of these
// closes the datasets are flushed (FlushDataSets with `heldStep`), so the
// records and counters a close writes never refer to ids missing from the
// ".set" files.
//
// Opening: registers the hour in its hour list, creates the ".hip" marker
// (and the day directory), reads ".sum" (zeros when missing or short), opens
// ".main" for appending (a partial record left at its end by a crash is
// cut off and journalled), loads the hour counters of every dataset, opens
// the string bag (refusing a bag without file: the hour would not be found
// at the next load) and the user index (a new one only while the hour has
// no records), and takes a reference on the day table. A failure sets the
// handle's status (LTS_*), closes what was built with saving, requests the
// database's unload with its code (8 and 9 as 6) and returns the code: 2
// out of memory, 7 ".main" not opened, 10 marker or bag file not created,
// or the failing load's code. When that load refused an hour counters
// file, the user index or a day counters file (not for want of memory),
// what was built is closed without saving and the hour keeps its marker
// (journalled by the close), so the load after the unload rebuilds the
// hour's derived files from its records.
int GetLogTableCache(ProfileContext* context, LogTableHandle* slot, int64_t hour,
                     LogTableHandle* handle, bool video, int32_t heldStep = -1);

// The open table of `hour` and kind, searched from the list's tail; null
// when none is open. The caller holds ltcProfileAccess.
LogTableIndex* FindLogTableIndex_nolock(ProfileContext* context, int64_t hour, bool video);
// Notes a use of the table: its last use becomes the master clock and its
// use stamp the context's incremented use-stamp counter. No lock needed.
void TouchLogTableIndex(ProfileContext* context, LogTableIndex* index);
// The handle words of `index` with `status`. Adds no reference.
LogTableHandle MakeLogTableHandle(LogTableIndex* index, int32_t status);
// Gives back the handle's reference (if it names a table) and zeroes it.
void ReleaseLogTableHandle(LogTableHandle* handle);

// Changes the limits of open tables: the maximum when `maximum` is at least
// 1, the target and minimum age when above 0 (0 keeps a limit). When the
// maximum changed, closes the least recently used unreferenced tables (with
// saving) while more than the maximum are open, unless the server is
// shutting down. 0; 1 when a close failed ("Unable to close log table for
// %s", UNDEF; the unload requested); 33 when unreferenced tables ran out
// above the maximum ("Could not reduce the count of log hours for database
// (%s) to its new maximum (%u > %u)", WARN, UNDEF, not while shutting
// down); 28 for a null context. Takes ltcProfileModify.
int AdjustLogTable(ProfileContext* context, int maximum, int target, int minimumAge);

// ---------------------------------------------------------------------------
// Saving and closing
// ---------------------------------------------------------------------------

// Brings the table's files up to date without closing it: the string bag is
// flushed first, so records never point past the bag's end on disk; then
// the buffered records are appended (a short write is cut back to whole
// records: "Database Corruption detected in SaveLogTable for %s", 6, the
// records stay buffered), the changed hour counters of every dataset saved
// ("SaveCounters for %s FAILED %d"), the user index's open ranges closed and
// the index saved ("SaveUserIndex for %s FAILED %d"), and the hour sums
// written ("Failed to 'open-database-file' for hours sums '%s:%s' (%d)" or
// "Failed to 'fwrite' hours sums '%s'", level 1: not a failure of the save).
// The first failure ends the save with its code ("FlushStringBag for %s
// FAILED %d" for the bag); any failure, sums included, marks the table
// saveFailed. The caller holds ltcProfileModify and no step writes the
// table.
int SaveLogTable(ProfileContext* context, LogHourTable* table);

// Forces to disk what a resume point, or the removal of the hour's marker,
// counts on: the records of ".main", the texts written to the string bag,
// and the day directory's entries (the hour's files, and derived files
// renamed in place or removed) when they were not synced since the open, or
// always with `entries`. Derived files are forced to disk as they are
// written (FileRewrite); an open table's are never trusted after an unclean
// end anyway, its marker standing. Records and texts on disk since the
// table's last sync are not synced again. False when a sync failed ("Failed
// to force the files of log hour %u+%u of '%s' to disk (%d)"): the table is
// marked saveFailed. The caller holds ltcProfileModify and no step writes
// the table.
bool SyncLogTableFiles(ProfileContext* context, LogHourTable* table, bool entries);

// SyncLogTableFiles for every open table, on several threads: called before
// a resume point is written. 0, or RC_WRITE_FAILED when a sync failed (the
// unload requested). Takes ltcProfileAccess to list the tables; the caller
// holds ltcProfileModify and no step writes the database's tables.
int SyncOpenLogTables(ProfileContext* context);

// Saves every open table from the highest hour to the lowest, and, in a
// database that keeps no records, the changed counters of every day table
// ("Flushing all log tables for database '%s'" and "Flushed all log tables
// for database '%s'", level 1, INFO). The first failure ends the walk: 6
// "Corruption detected in writing log table file for %s", 2 "Out of memory
// when writing log table file for %s", any other "Return code of %d when
// writing log table file for %s"; the unload is requested and the code
// returned. Takes ltcProfileModify and ltcProfileAccess; no step may write
// the database's tables meanwhile.
int FlushLogTable(ProfileContext* context);

// Saves the open tables of hours up to `throughHour` that hold counts not
// yet saved, keep records (a kill's restart takes an hour back to its
// resume point through them) and that nothing references (no batch of the
// log entry processor, no reader's cache slot, no report): once the log has
// moved on, their files go to disk while the log is still being read,
// instead of all at the next flush. The tables stay open, with their
// in-progress markers; their records and bags are forced to disk here too
// (SyncLogTableFiles), so that the resume point of the log's end syncs only
// the hours still open for it. Takes ltcProfileModify for the whole save; a
// failure is handled as FlushLogTable's.
int SaveLeftHourTables(ProfileContext* context, int64_t throughHour);

// Closes with saving, while more tables are open than the minimum count,
// the unreferenced tables of hours up to `throughHour` that keep records,
// least recently used first: the hours a log has left behind, which get no
// more lines (a late one reopens its hour from the files). Read faster than
// its time passes, a log leaves its hours long before they could count as
// idle (the minimum age), and every hour it passed would stay in memory up
// to the maximum count, some 10 MB each for a million lines a day. As
// before a close for room, the datasets are flushed first, here before the
// lock is taken; a table used after that flush stays open. Then the day
// tables of days that end at or before `throughHour` and that nothing
// references any more are closed too (their last hour saved them): a day
// table otherwise stays listed until an open walks past it, which the next
// day's opens never do, so a log read day after day kept the day before in
// memory (some 120 MB of counters for a million lines) all through the
// next. 0, or the first failed close's code ("Unable to close log table for
// %s", the close having requested the unload; "Unable to close log day for
// %s" when a day that could not be saved before fails again and stays).
// Takes ltcProfileModify; the caller holds no lock of the context, no step
// lock either.
int CloseLeftHourTables(ProfileContext* context, int64_t throughHour);

// Closes a table that is no longer in the list (null: 0). With `save`: the
// table is saved when the database's new-data flag for hour tables is set,
// and its day's counters when it held the day's last reference; failures
// journal "Error in CloseLogTable() for %s" and request the unload. The
// index, bag, counters, ".main" and sums are released and the table freed;
// its ".hip" marker is removed unless a save of it failed or its open
// refused a derived file (derivedRefused), journalled, and only once the
// hour's files are on disk (SyncLogTableFiles with `entries`; a failed sync
// counts as a failed save). Returns the first failure (save, day save,
// sync, bag close), else 0. The caller holds ltcProfileModify.
int CloseLogTable(ProfileContext* context, LogHourTable* table, bool save);

// Inserts `node` by hour (a main and a video node of one hour side by
// side): before the head when its hour is lower than the head's (or equal,
// of the other kind), after the tail when higher than the tail's (or equal,
// of the other kind), else before the first node whose hour is not lower.
// 0; kLogTableAlreadyListed (nothing inserted); 28 for null.
// Raises the open count. The caller holds ltcProfileAccess.
int InsertLogTableIndexIntoList_nolock(ProfileContext* context, LogTableIndex* node);
// Unlinks `node` (head, tail and count updated), marks its tag and frees
// it. 0; 20 when it is not in the list; 28 for null. The caller holds
// ltcProfileAccess.
int RemoveLogTableIndexFromList_nolock(ProfileContext* context, LogTableIndex* node);
// A new node for `table` with no reference (null without memory); freed by
// RemoveLogTableIndexFromList_nolock, or with delete while unlisted.
LogTableIndex* NewLogTableIndex(LogHourTable* table);

// Closes every open table (whatever its references) and then every day
// table, as the database's close does: 0, or the last failure ("Failed to
// close log table for database '%s'", "Failed to close log day for database
// '%s'"). Takes both list locks. No other thread may use the tables.
int CloseAllLogTables(ProfileContext* context, bool save);
