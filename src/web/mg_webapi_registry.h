// The web API's report registry: one entry per report that /api/create
// started, with the time a script last asked for it and the time it was
// first seen finished. The number of entries is what
// preferences.webapi.maxConcurrentReports bounds; an entry keeps counting
// after its report has finished, until it is cancelled or swept.
//
// Locking. One process-wide re-entrant Mutex guards the map. Every
// operation below takes it itself; a caller that must make several of them
// one unit (the limit check, the report's start and its insertion) holds
// WebAPIRegistry::GetMutex() around them. Lock order: the registry, then a
// report slot (LockedReportData), then the settings tree. Never take the
// registry while holding a slot or the settings-tree lock.
#pragma once

#include <cstdint>
#include <functional>

#include "core/mg_thread.h"

// The id of an entry made for a report the registry did not start.
constexpr uint32_t kWebAPINoReportId = 0xFFFFFFFF;
// An entry stays while it was looked at within this many seconds, or its
// report was first seen finished within this many seconds.
constexpr int64_t kWebAPIIdleSeconds = 600;
// completedAt of a report not yet seen finished.
constexpr int64_t kWebAPINotCompleted = -1;

struct WebAPIReportEntry {
    uint32_t reportId = kWebAPINoReportId;
    int64_t lastAccess = 0;                     // seconds of the master clock
    int64_t completedAt = kWebAPINotCompleted;  // seconds, or -1
};

class WebAPIRegistry {
public:
    // The registry's lock, for callers that join several operations.
    static Mutex* GetMutex();

    static size_t Count();
    // False when the registry holds at least `limit` entries. The limit is
    // compared as an unsigned number: 0 admits nothing, a negative limit
    // admits everything.
    static bool HasRoom(int limit);
    // Inserts or replaces the entry of `reportId`.
    static void Set(int32_t reportId, const WebAPIReportEntry& entry);
    // Stamps an existing entry's last access; false (nothing made) when
    // the id has none, so polls of reports the API did not start never
    // count against the limit.
    static bool Touch(int32_t reportId, int64_t now);
    // Stores `now` as the completion time unless one is stored already;
    // false when the id has no entry.
    static bool MarkCompleted(int32_t reportId, int64_t now);
    // The entry of an id; false when it has none.
    static bool Get(int32_t reportId, WebAPIReportEntry* entry);
    static bool Erase(int32_t reportId);
    static void EraseAll();
    // Visits every entry in id order under the lock; the visitor returns
    // false to have the entry erased. It must not call back into the
    // registry's map (the lock is re-entrant, the iteration is not).
    static void ForEach(const std::function<bool(int32_t, WebAPIReportEntry&)>& visit);
};

// The sweep of the scheduler's "cleanup_webapi" event, under the registry
// lock: an entry whose report is gone (freed, or its slot reused) is
// erased; a report seen finished gets its completion time; an entry not
// looked at for more than kWebAPIIdleSeconds whose report was not first
// seen finished within kWebAPIIdleSeconds either has its report released
// (a running one is only flagged) and is erased.
void CleanupWebAPI();

// The clock of the registry's times (the master clock); tests replace it.
// Null restores the master clock.
void SetWebAPIClock(int64_t (*clock)());
int64_t WebAPIClock();
