// The web API report registry and its sweep.
#include "web/mg_webapi_registry.h"

#include <atomic>
#include <map>

#include "core/mg_global_context.h"
#include "reports/mg_report_guards.h"
#include "reports/mg_reports.h"

namespace {

// Function-local statics: the registry exists before any request and
// whatever order the program's statics are built in.
Mutex& RegistryMutex() {
    static Mutex mutex;
    return mutex;
}
std::map<int32_t, WebAPIReportEntry>& Entries() {
    static std::map<int32_t, WebAPIReportEntry> entries;
    return entries;
}

// Null stands for the master clock. It is atomic because WebAPIClock reads it without taking the
// registry lock.
std::atomic<int64_t (*)()> g_clock{nullptr};

}  // namespace

Mutex* WebAPIRegistry::GetMutex() {
    return &RegistryMutex();
}

size_t WebAPIRegistry::Count() {
    ScopedMutexLock lock(GetMutex());
    return Entries().size();
}

bool WebAPIRegistry::HasRoom(int limit) {
    ScopedMutexLock lock(GetMutex());
    // With a limit of 2 and two entries, 2 < 2 is false; a limit of -1 converts to 4294967295 and
    // lets the entry in.
    return Entries().size() < size_t(unsigned(limit));
}

void WebAPIRegistry::Set(int32_t reportId, const WebAPIReportEntry& entry) {
    ScopedMutexLock lock(GetMutex());
    Entries()[reportId] = entry;
}

bool WebAPIRegistry::Touch(int32_t reportId, int64_t now) {
    ScopedMutexLock lock(GetMutex());
    auto found = Entries().find(reportId);
    // The lookup uses find because operator[] would insert a default entry for an unknown id, and
    // that entry would count against the limit.
    if (found == Entries().end()) return false;
    found->second.lastAccess = now;
    return true;
}

bool WebAPIRegistry::MarkCompleted(int32_t reportId, int64_t now) {
    ScopedMutexLock lock(GetMutex());
    auto found = Entries().find(reportId);
    if (found == Entries().end()) return false;
    // Only the first sighting sticks: a report marked at 1000 and polled again at 1300 keeps 1000,
    // so polling cannot extend the completion window.
    if (found->second.completedAt == kWebAPINotCompleted) found->second.completedAt = now;
    return true;
}

bool WebAPIRegistry::Get(int32_t reportId, WebAPIReportEntry* entry) {
    ScopedMutexLock lock(GetMutex());
    auto found = Entries().find(reportId);
    if (found == Entries().end()) return false;
    // The entry is copied out, so the caller keeps no pointer into the map once the lock is gone.
    // A null `entry` only asks whether the id exists.
    if (entry) *entry = found->second;
    return true;
}

bool WebAPIRegistry::Erase(int32_t reportId) {
    ScopedMutexLock lock(GetMutex());
    return Entries().erase(reportId) != 0;
}

void WebAPIRegistry::EraseAll() {
    ScopedMutexLock lock(GetMutex());
    Entries().clear();
}

void WebAPIRegistry::ForEach(const std::function<bool(int32_t, WebAPIReportEntry&)>& visit) {
    ScopedMutexLock lock(GetMutex());
    auto& entries = Entries();
    for (auto at = entries.begin(); at != entries.end();) {
        if (visit(at->first, at->second))
            ++at;
        else
            at = entries.erase(at);
    }
}

void SetWebAPIClock(int64_t (*clock)()) {
    g_clock.store(clock);
}

int64_t WebAPIClock() {
    // Loaded once, so the pointer tested is the pointer called even if SetWebAPIClock runs in
    // between.
    int64_t (*clock)() = g_clock.load();
    return clock ? clock() : GlobalContext::GetMasterClock();
}

void CleanupWebAPI() {
    ScopedMutexLock lock(WebAPIRegistry::GetMutex());
    const int64_t now = WebAPIClock();
    // The sweep acts for the server: every user's report is visible to it.
    const ReportRequester server{"", true};
    WebAPIRegistry::ForEach([&](int32_t id, WebAPIReportEntry& entry) {
        try {
            LockedReportData slot(id, server);
            // Stamping comes before the idle tests, so a report first seen finished by this sweep
            // has a completion age of 0 and survives it. With last access 1000 and completion
            // 1500, a sweep at 1700 keeps the entry (700 and 200 seconds), while one at 2101
            // releases it (1101 and 601).
            if (ReportStateOf(slot.Get()) == RS_FINISHED &&
                entry.completedAt == kWebAPINotCompleted)
                entry.completedAt = now;
            // Signed arithmetic: a completion time of -1 always passes the
            // second test.
            if (now - entry.lastAccess > kWebAPIIdleSeconds &&
                now - entry.completedAt > kWebAPIIdleSeconds) {
                ReleaseReportData(slot.Get());
                return false;
            }
            return true;
        } catch (const LockedReportDataException&) {
            // Freed, or the slot holds another report now: only the entry goes.
            return false;
        }
    });
}
