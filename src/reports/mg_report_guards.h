// Scoped holders through which the web layer touches shared report and
// database state: LockedReportData holds one report slot's spin lock,
// ProfileContextGuard one counted use of a loaded database's context. Both
// acquire in their constructor, release in their destructor, and throw their
// own exception when the acquisition fails; nothing is held after a throw.
//
// A slot lock is not re-entrant: a thread that holds a slot (through a
// holder or LockReportData) must not build a second holder for it. Holders
// keep a slot only for the reading or updating of that slot.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "core/mg_global_context.h"
#include "reports/mg_reports.h"

class ProfileContext;

// "Invalid reportId": the id or index names no slot. "Invalid report id":
// the slot no longer holds that report (freed or reused), or it belongs to
// another user.
class LockedReportDataException : public std::runtime_error {
public:
    explicit LockedReportDataException(const char* message) : std::runtime_error(message) {}
};

constexpr const char* kInvalidReportSlotText = "Invalid reportId";
constexpr const char* kInvalidReportIdText = "Invalid report id";

class LockedReportData {
public:
    // By report id, for the requester: the slot is the id's upper 16 bits
    // (ids below 0 or above kReportIdMax: "Invalid reportId", no lock
    // touched). After taking the lock the slot must hold that id and belong
    // to the requester (ReportBelongsTo), else the lock is released before
    // "Invalid report id" is thrown. The slot's state is not looked at.
    LockedReportData(int32_t reportId, const ReportRequester& requester);
    // By slot index 0..1023 (the running-report list walks the table):
    // whatever the slot holds. Other indexes: "Invalid reportId".
    struct BySlotIndex {};
    LockedReportData(BySlotIndex, int32_t slotIndex);
    virtual ~LockedReportData();
    LockedReportData(const LockedReportData&) = delete;
    LockedReportData& operator=(const LockedReportData&) = delete;

    // The held slot; never null while the holder lives.
    ReportData* Get() const { return m_report; }
    ReportData* operator->() const { return m_report; }

private:
    ReportData* m_report = nullptr;
};

// "Unable to aquire profile context" (spelled as the clients see it).
class ProfileContextException : public std::runtime_error {
public:
    ProfileContextException() : std::runtime_error(kText) {}
    static constexpr const char* kText = "Unable to aquire profile context";
};

class ProfileContextGuard {
public:
    // Counts one use of `useKind` (the web handlers pass 4) of the loaded
    // database named by `handle` (DatabaseManager::AcquireDatabaseContext);
    // throws ProfileContextException when the handle is null, names no
    // database, or the database is not loaded.
    ProfileContextGuard(const char* handle, int32_t useKind);
    // Gives the use back.
    ~ProfileContextGuard();
    ProfileContextGuard(const ProfileContextGuard&) = delete;
    ProfileContextGuard& operator=(const ProfileContextGuard&) = delete;

    ProfileContext* Get() const { return m_context; }
    ProfileContext* operator->() const { return m_context; }

private:
    ProfileContext* m_context = nullptr;
    int32_t m_useKind;
};

// The data-read gate: one report phase at a time searches the open tables
// or loads hour and counters files (summary merge and detail loading share
// it). Take returns false when another phase holds it: yield and try again.
inline bool TakeDataReadGate() {
    uint32_t expected = 0;
    return GlobalContext::sm_nDataReadGate.compare_exchange_strong(expected, 1,
                                                                   std::memory_order_acquire);
}
inline void ReleaseDataReadGate() {
    GlobalContext::sm_nDataReadGate.fetch_sub(1, std::memory_order_release);
}
