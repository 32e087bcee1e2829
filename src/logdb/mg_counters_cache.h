// Closed counters tables shared by summary reports.
//
// A summary report merges the counters tables of the hours and days it
// covers; once an hour or day is closed its table lives only in its ".cnt"
// or ".dct" file, and reading and checking a large file costs more than
// merging it. This cache keeps the tables read from those files for later
// reports, up to a byte budget, and hands out the least recently used last.
//
// Only closed tables read by the merge go through here: open tables are
// borrowed from their hour or day, a use-detail report's own files are
// read once, and ingestion's reloads for writing take a private copy
// (LoadCounters).
//
// Validity. Counters files are only ever replaced whole through a
// temporary file and a rename (SaveCounters), so a file is known by its
// path and its identity: device, inode, size and modification time to the
// nanosecond. Every use stats the path once; a changed or missing file
// drops the entry, and the file is read again. SaveCounters also drops the
// path it replaced, and a database's entries go when its context is freed.
//
// Sharing. A cached table is read only: no one adds to it, so any number of
// reports read it at once without the step lock. Each holder owns one
// reference (SharedCounters); an entry evicted or dropped while in use is
// freed by its last holder.
//
// Concurrency. One mutex guards the index; it is never held while a file is
// read. Two reports that miss the same file at once both read it; the
// first to finish is kept and the other's copy goes with its holder.
#pragma once

#include <cstdint>
#include <memory>

#include "logdb/mg_counters.h"

class ProfileContext;
struct DataSet;

// Bytes of table memory (node and row pages) the cache keeps at most. Large
// enough for a month of a busy database's day tables of one key; a table
// bigger than the whole budget is served but not kept.
constexpr uint64_t kCountersCacheBudget = uint64_t(512) << 20;

// Seconds a kept table may go unused before TrimCountersCache lets it go:
// long enough for the reports that a manager runs again and again over a
// week; a server at rest gives the memory back.
constexpr int64_t kCountersCacheIdleSeconds = 600;

// A table held by a reader: read only, freed with its last holder.
using SharedCounters = std::shared_ptr<CTree>;

// The table of the existing counters file of `kind` (DFK_HOUR_COUNTERS or
// DFK_DAY_COUNTERS) of `dataSet` for `hour` in the main part (video part
// with `part`), from the cache when the file is unchanged, else read (and
// kept). *result 0 with a table; otherwise null and *result as
// LoadExistingCounters gives it: the OpenDatabaseFile result for a missing
// or unopenable file, the CTreeLoad result for a damaged one (journalled by
// the load; never kept), 2 when memory runs out.
SharedCounters LoadCachedCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet,
                                  int kind, bool part, int* result);

// Forgets the table of the file at `path` (its holders keep their copy).
void CountersCacheDropFile(const char* path);
// Forgets every table read for `context`; called when the context is freed.
void CountersCacheDropDatabase(const ProfileContext* context);
// Forgets every table.
void CountersCacheEmpty();
// Forgets the tables unused for kCountersCacheIdleSeconds or more and, when
// any went, gives the counters spaces' free memory back to the system. The
// master thread calls it once a second (SetMasterSecondHook).
void TrimCountersCache();

// What the cache holds and has done since the process started.
struct CountersCacheFigures {
    uint64_t tables = 0;  // entries kept
    uint64_t bytes = 0;   // their table memory
    uint64_t hits = 0;    // uses served from the cache
    uint64_t loads = 0;   // files read (kept or not)
};
CountersCacheFigures CountersCacheState();

// Test seam: replaces the clock of the idle times (seconds; a steady clock
// when null).
void SetCountersCacheClockForTest(int64_t (*clock)());
// Test seam: replaces the byte budget (evicting down to it at once) and
// returns the previous one.
uint64_t SetCountersCacheBudget(uint64_t bytes);
