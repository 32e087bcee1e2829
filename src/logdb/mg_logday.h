// Day tables and record counting.
//
// Besides the counters of each hour, a database keeps for every dataset one
// counters table over each whole UTC day (file "<fields>.dct" in the day
// directory), so reports over whole days need not add 24 hour tables. The
// day counters live in a LogDay, which the open hour tables of that day and
// kind (main or video) share: each holds one reference on it.
//
// The database context keeps its day tables in a singly linked list, newest
// first (ProfileContext::openDays), guarded by ltcProfileAccess. A day table
// with no reference stays in the list until the next hour-table open walks
// past it, the log entry processor closes the hours the log has left behind
// with the whole day among them (CloseLeftHourTables), or the database
// closes; it is then closed with saving.
//
// Crash safety. An hour's ".hip" marker tells the next load that the hour's
// derived files may lag behind its records; the repair then rebuilds every
// day from the first marked hour's day on. A day whose hours are all closed
// has no marker left, so its ".dct" must be on disk by then: the hour table
// that gives back a day's last reference saves the day's counters before it
// removes its own marker (mg_logtable.h). A day with an open hour is
// rebuilt by the repair, so a flush leaves it unsaved, unless the database
// keeps no records to rebuild from: FlushLogTable then saves the day
// counters with the hour tables.
//
// This file also holds two operations that serve the hour tables:
// AddRecordToCounters, which counts one stored record into a counters table
// as the processing step of its dataset counted the log entry (used when
// hours are rebuilt from their records), and FlushDataSets, which writes all
// datasets of a database.
//
// Journal entries: level 0, ERRO, component DATAB.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mg_result.h"

class CountersSetSave;
class ProfileContext;
struct CTree;
struct DataSet;

// Heap tag of a day table; the first byte becomes '!' when it is freed.
constexpr const char kLogDayTag[8] = "=LOGDAY";

struct LogDay {
    char tag[8];
    // One per open hour table of the day; changed with atomic operations.
    std::atomic<int32_t> references;
    // Set by expiry: closing the day writes no counters (stays set).
    uint8_t discard;
    int64_t day;  // hour number of the day's first hour
    uint8_t video;
    // One table per single-field and per multi-field dataset, in the order of
    // the context's dataset arrays; owned.
    CTree** singleCounters;
    CTree** multiCounters;
    LogDay* next;  // in the context's day list
};

// Opens the day table of `day` (the hour number of its first hour) and kind:
// the day counters of every single-field, then every multi-field dataset,
// each read from its ".dct" (an empty table when the file is missing). 0
// with *out holding one reference; 2 out of memory; or the failing load's
// code ("Failed to 'LoadCounters' for single fields in the Log Day." or
// "... for multi-fields ..."), with *out null and nothing left allocated.
int OpenLogDay(ProfileContext* context, int64_t day, bool video, LogDay** out);

// Saves every day counters table that changed, single-field ones first,
// unless the discard flag is set. 0, or the first failing save's code
// ("SaveDayCounters for %s FAILED %d"); the failed table stays dirty, so a
// later save writes it. The caller holds ltcProfileModify (no hour table of
// the day is being written meanwhile).
int SaveLogDay(ProfileContext* context, LogDay* day);
// SaveLogDay in steps, so that a flush writes the files of several days and
// hours together (WriteCountersSets between the two): the day's changed
// tables picked into sets[0] (single-field) and sets[1] (multi-field),
// nothing with the discard flag set, 2 when memory runs out; then the sets
// put in place in that order, with SaveLogDay's result and journal entry.
int PrepareLogDaySave(ProfileContext* context, LogDay* day, CountersSetSave (&sets)[2]);
int CommitLogDaySave(ProfileContext* context, CountersSetSave (&sets)[2]);

// With `save`, SaveLogDay (a failure ends the close with its code, leaving
// the day table as it was); then frees the counters and the record. 0 or
// the failing save's code. The caller has unlinked the day from the list.
int CloseLogDay(ProfileContext* context, LogDay* day, bool save);

// Unlinks every day table from the context's day list and closes it
// (CloseLogDay). 0, or the last failing close's code ("Failed to close log
// day for database '%s'"); a day that fails to close is freed all the same.
// The caller holds ltcProfileModify and ltcProfileAccess and has closed the
// hour tables.
int CloseAllLogDays(ProfileContext* context, bool save);

// Adds the counters of one ".main" record (mg_logdb.h) to `tree` under the
// keys that the processing step of `dataSet` (mg_db_fields.h) counted its
// log entry under, so that hours rebuilt from their records get the counters
// a clean run wrote. Let w be the record's category word and b0..b3 its
// bytes, lowest first:
//   single field            the field's value
//   category, separate      b0, then each later byte up to the last non-zero
//                           one (w 0 gives key 0, as an entry without a
//                           category)
//   category, merged        w, when w is not 0
//   pair / triplet          PairToId / TripletToId of the field values (the
//                           whole category word where the category field is
//                           merged)
//   ... with category       one key per byte in the category position: b0
//                           always, then each next byte while it is not 0
// The record does not tell an empty category value from none, nor trailing
// empty parts from no parts; those rare entries count as no category.
// 0, or 2 when a row cannot be made (the first failure ends the call).
// `dataSet` is interned into (pairs and triplets): the caller holds its
// step lock or owns the context alone.
int AddRecordToCounters(ProfileContext* context, const uint8_t* record, DataSet* dataSet,
                        CTree* tree);

// Saves the new items of every single-field, then every multi-field
// dataset, each under its step lock (spinning until it is free), on several
// threads, and sets the owner's dbDiskDataSets to the sum of their file
// sizes. A failure ends the flush (no later dataset is started, those
// already started finish) and the first one in that order counts: code 6
// journals "Corruption detected in FlushDataSets() for %s", code 2 "Out of
// memory in FlushDataSets() for %s"; any failure requests the database's
// unload (RequestDatabaseUnload). The caller holds no step lock of a
// dataset, except `heldStep` (-1: none), whose dataset is saved under the
// caller's hold. Each thread holds one step lock at a time and waits for
// nothing while it holds it, so a log entry processor may call this while
// it holds the lock of the step it runs.
void FlushDataSets(ProfileContext* context, int32_t heldStep = -1);
// Forces to disk what every dataset's file gained since its last sync
// (SyncDataSet), each under its step lock, on several threads: before a
// resume point counts on the records that hold their ids. The caller holds
// no step lock. 0, or 6 when a file could not be synced (journalled as a
// failed flush, and the unload requested).
int SyncDataSets(ProfileContext* context);
// Makes the ".set" file of each single-field dataset hold every id below
// its bound (`bounds`, one per single-field dataset in the context's order):
// a dataset whose saved ids already reach its bound is passed over without
// its step lock; the others are saved as FlushDataSets saves them (step
// locks one at a time, `heldStep` held by the caller; the first failure
// journalled as there and the unload requested). The owner's
// dbDiskDataSets is left to FlushDataSets. For writers of records, which
// hold single-field ids only.
void FlushSingleDataSetsTo(ProfileContext* context, const uint32_t* bounds, int32_t heldStep);
