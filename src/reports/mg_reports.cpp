// The report table: slots, their lock words, claim, reaping, freeing and
// cancelling; see mg_reports.h.
#include "reports/mg_reports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_indexes.h"
#include "reports/mg_output.h"
#include "reports/mg_rptrowlist.h"
#include "reports/mg_summary.h"
#include "settings/mg_cfg_node.h"

namespace {

// Zero-initialised at start, each slot carrying its tag.
ReportData g_reportTable[kReportSlotCount];

std::atomic<ReportClockFn> g_clock{nullptr};

// The next report id of slot `index`; serials whose low 16 bits are 0 are
// skipped, so that no live report has the id 0 that a free slot 0 reads.
uint32_t NextReportId(int32_t index) {
    // The value before the add plus one is this caller's own serial, so parallel claims get
    // different serials. With slot 3, serial 65536 has zero low bits and is skipped; 65537 gives 3
    // * 65536 + 1 = 196609.
    uint32_t serial;
    do {
        serial = GlobalContext::sm_nReportSerial.fetch_add(1) + 1;
    } while ((serial & kReportIdSerialMask) == 0);
    return (uint32_t(index) << kReportIdSlotShift) | (serial & kReportIdSerialMask);
}

bool IsIdle(const ReportData* report, int64_t now) {
    const int64_t idle = now - report->lastTouched;
    // Free and running slots are never idle, so the reaper leaves a report in progress alone
    // however long it runs. A complete dashboard report answers to the dashboard limit alone;
    // other complete reports go when either limit is passed.
    switch (report->state) {
        case RS_SET_UP:
        case RS_FINISHED: return idle > kReportIdleLimitUnfinished;
        case RS_COMPLETE:
            return (idle > kReportIdleLimitComplete && !report->dashboard) ||
                   idle > kReportIdleLimitDashboard;
        default: return false;
    }
}

// At most one thread, at most once per interval: frees idle slots. Slots
// whose lock is taken are skipped.
void ReapIdleReports(int64_t now) {
    uint32_t idle = 0;
    // A thread that finds the flag taken returns at once instead of waiting; the time of the last
    // reaping is read and written under the flag, so two threads cannot both find the interval
    // elapsed.
    if (!GlobalContext::sm_nReaperBusy.compare_exchange_strong(idle, 1)) return;
    if (now - GlobalContext::sm_tLastReaping.load() >= kReportReapInterval) {
        GlobalContext::sm_tLastReaping.store(now);
        for (ReportData& slot : g_reportTable) {
            if (!TryLockReportData(&slot)) continue;
            if (IsIdle(&slot, now)) FreeReportData(&slot);
            UnlockReportData(&slot);
        }
    }
    GlobalContext::sm_nReaperBusy.store(0);
}

// The first free slot, else the complete slot touched longest ago (lower
// index on a tie), its lock held; null when every slot is busy.
ReportData* ClaimSlot(int64_t now) {
    // The best candidate stays locked while the search goes on, so no other thread can take it; it
    // is unlocked when an older one or a free slot turns up. With complete slots last touched at
    // 50, 30 and 30 the second is returned. The locks are only tried, so holding one while testing
    // the next cannot deadlock.
    ReportData* candidate = nullptr;
    int64_t oldest = now;
    for (ReportData& slot : g_reportTable) {
        if (!TryLockReportData(&slot)) continue;
        if (slot.state == RS_FREE) {
            if (candidate) UnlockReportData(candidate);
            return &slot;
        }
        if (slot.state == RS_COMPLETE && (!candidate || slot.lastTouched < oldest)) {
            if (candidate) UnlockReportData(candidate);
            candidate = &slot;
            oldest = slot.lastTouched;
            continue;
        }
        UnlockReportData(&slot);
    }
    return candidate;
}

void FreeQueryItem(ReportQueryItem* item) {
    // The key set is the item's own only when keyFromDetail is set; otherwise just the pointer is
    // dropped.
    if (item->keyFromDetail) FreeDataSet(item->keyDataSet);
    item->keyDataSet = nullptr;
    CfgNode::DeleteNode(&item->filterRoot);
    free(item->groupLabel);
    item->groupLabel = nullptr;
    delete[] item->hours;
    item->hours = nullptr;
    delete[] item->hourVideoFlags;
    item->hourVideoFlags = nullptr;
    item->hourCount = 0;
}

void FreeQueryItemResults(ReportQueryItem* item) {
    item->rowSpace = 0;
    item->rowKeyBase = 0;
    item->rowCount = 0;
    FreeDataSet(item->reducedKeySet);
    item->reducedKeySet = nullptr;
    item->reducedKeyCount = 0;
    FreeDataSet(item->spareKeyDataSet);
    item->spareKeyDataSet = nullptr;
    FreeDataSet(item->otherDataSet);
    item->otherDataSet = nullptr;
    delete[] item->timeGroups;
    item->timeGroups = nullptr;
}

void CancelDatabaseReportsHook(ProfileContext* context) { CancelDatabaseReports(context); }

}  // namespace

// ---------------------------------------------------------------------------
// Table, lock words, clock
// ---------------------------------------------------------------------------

ReportData* ReportSlot(int32_t index) {
    if (uint32_t(index) >= uint32_t(kReportSlotCount)) return nullptr;
    return &g_reportTable[index];
}

void LockReportData(ReportData* report) { report->lock.Lock(); }

bool TryLockReportData(ReportData* report) { return report->lock.TryLock(); }

void UnlockReportData(ReportData* report) { report->lock.Unlock(); }

void Reports_SetClock(ReportClockFn clock) { g_clock.store(clock); }

int64_t ReportNow() {
    // Loaded once, so a clock exchanged by another thread between test and call cannot lead to a
    // call through null.
    ReportClockFn clock = g_clock.load();
    return clock ? clock() : GlobalContext::GetMasterClock();
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

ReportData* InitNewReport(ProfileContext* context, uint32_t format, uint32_t action,
                          uint32_t source, const char* userName, const char* role,
                          bool videoReport) {
    const int64_t now = ReportNow();
    ReapIdleReports(now);
    ReportData* report = ClaimSlot(now);
    if (!report) return nullptr;
    // ClaimSlot may return a complete report, whose data and database use must go before the slot
    // is filled anew. The slot's lock is held from the claim on.
    FreeReportData(report);

    const char* handle = context ? context->handle : nullptr;
    if (DatabaseManager::AcquireDatabaseContext(handle, kReportDatabaseUseKind,
                                                &report->databaseContext) != RC_SUCCESS ||
        !report->databaseContext) {
        report->databaseContext = nullptr;
        UnlockReportData(report);
        return nullptr;
    }
    report->reportId = NextReportId(int32_t(report - g_reportTable));
    report->rowList = nullptr;
    report->secondLevelValues = new (std::nothrow) std::set<uint32_t>();
    report->thirdLevelValues = new (std::nothrow) std::set<uint32_t>();
    snprintf(report->userName, sizeof(report->userName), "%.255s", userName ? userName : "");
    snprintf(report->role, sizeof(report->role), "%.255s", role ? role : "");
    report->format = format;
    report->action = action;
    report->source = source;
    report->output = CreateReportOutput(format);
    if (report->output) report->obscurer = new (std::nothrow) DBObscureField();
    // The allocations are checked together, after the last one, since FreeReportData gives back
    // whichever succeeded, and the database use with them. The journal line comes first because
    // the freeing zeroes reportId.
    if (!report->secondLevelValues || !report->thirdLevelValues || !report->output ||
        !report->obscurer) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Insufficient memory to create report %u",
                report->reportId);
        FreeReportData(report);
        UnlockReportData(report);
        return nullptr;
    }
    report->videoReport = videoReport ? 1 : 0;
    report->lastTouched = now;
    // The state is set last, so a reader without the lock does not see a set-up report before its
    // fields are filled. The slot is returned locked; the caller must unlock it.
    SetReportState(report, RS_SET_UP);
    return report;
}

void ReleaseReportData(ReportData* report) {
    // The phases of a running report still use its data, so it is flagged for release rather than
    // freed. In the other states the slot is emptied at once. The caller holds the lock.
    if (ReportStateOf(report) == RS_RUNNING) {
        std::atomic_ref<uint8_t>(report->releaseRequested).store(1, std::memory_order_release);
        return;
    }
    FreeReportData(report);
}

void FreeReportData(ReportData* report) {
    delete report->secondLevelValues;
    report->secondLevelValues = nullptr;
    delete report->thirdLevelValues;
    report->thirdLevelValues = nullptr;
    UserIndexFree(report->userIndex);
    report->userIndex = nullptr;
    if (report->completionCallback) {
        ReportCompletionFn callback = report->completionCallback;
        // Cleared before the call, so the callback runs at most once.
        report->completionCallback = nullptr;
        callback(&report->completionContext, 2);
    }
    for (int32_t i = 0; report->queryItems && i < report->queryItemCount; ++i) {
        // The files are named after the item's key data set: before it goes.
        if (report->queryItems[i].useDetail) DeleteReportCounterFiles(report, i);
        FreeQueryItem(&report->queryItems[i]);
    }
    FreeReportResults(report);
    SBFree(&report->resultText);
    free(report->groupLabel);
    report->groupLabel = nullptr;
    if (report->queryItems) {
        for (int32_t i = 0; i < report->queryItemCount; ++i)
            report->queryItems[i].heapTag[0] = kFreedTagMark;
        delete[] report->queryItems;
        report->queryItems = nullptr;
    }
    delete report->output;
    report->output = nullptr;
    DatabaseManager::ReleaseDatabaseContext(report->databaseContext, kReportDatabaseUseKind);
    report->databaseContext = nullptr;
    // Everything after the state is zeroed, then the state itself, last, so
    // that a reader of the state without the lock finds a free slot empty.
    constexpr size_t kFirstCleared = offsetof(ReportData, state) + sizeof(report->state);
    // Callers unlock the slot after this call, so the lock word must lie before the state, outside
    // the cleared range. A field placed after the state loses its value here, so an owning pointer
    // among them must be freed above.
    memset(reinterpret_cast<char*>(report) + kFirstCleared, 0, sizeof(ReportData) - kFirstCleared);
    SetReportState(report, RS_FREE);
}

// Pointers are set to null after freeing, so running this before FreeReportData, which calls it
// again, frees nothing twice. The obscurer goes too, although InitNewReport created it with the
// slot.
void FreeReportResults(ReportData* report) {
    for (int32_t i = 0; report->queryItems && i < report->queryItemCount; ++i)
        FreeQueryItemResults(&report->queryItems[i]);
    report->rowSpaceSize = 0;
    report->nonZeroFirstLevelRows = 0;
    free(report->rowBuffer);
    report->rowBuffer = nullptr;
    delete report->rowList;
    report->rowList = nullptr;
    delete report->rowView;
    report->rowView = nullptr;
    delete report->obscurer;
    report->obscurer = nullptr;
    free(report->readBuffer);
    report->readBuffer = nullptr;
    free(report->firstLevelTotals);
    report->firstLevelTotals = nullptr;
    free(report->secondLevelTotals);
    report->secondLevelTotals = nullptr;
    free(report->grandTotals);
    report->grandTotals = nullptr;
    FreeDataSet(report->pairDataSet);
    report->pairDataSet = nullptr;
}

int CancelDatabaseReports(ProfileContext* context) {
    // A null context would match the free slots, whose databaseContext is null.
    if (!context) return RC_SUCCESS;
    for (ReportData& slot : g_reportTable) {
        // Waits for the lock, unlike the reaper, so that no slot is skipped; the calling thread
        // must not hold a slot. Running reports are merely flagged, so they may still use the
        // database when this returns.
        LockReportData(&slot);
        if (slot.databaseContext == context) ReleaseReportData(&slot);
        UnlockReportData(&slot);
    }
    return RC_SUCCESS;
}

int MarkReportResultDelivered(ReportData* report) {
    // Must precede the release: while the state is running, ReleaseReportData sets the flag
    // instead of freeing. E-mail and archive reports are freed here, others stay complete until
    // reaped or claimed.
    SetReportState(report, RS_COMPLETE);
    SetReportPercentDone(report, 0);
    SBFree(&report->resultText);
    if (report->action == RA_EMAIL || report->action == RA_ARCHIVE) ReleaseReportData(report);
    return RC_SUCCESS;
}

bool ReportBelongsTo(const ReportData* report, const ReportRequester& requester) {
    if (requester.administrator) return true;
    return requester.userName && strcmp(report->userName, requester.userName) == 0;
}

bool IsReportDataStale(const char* reportIdText, const ReportRequester& requester) {
    if (!reportIdText) return false;
    char* end = nullptr;
    const long long id = strtoll(reportIdText, &end, 10);
    // The range is tested on the wide number, before the cast to 32 bits could turn it into
    // another report's id. Text without leading digits is refused, while "12abc" reads as 12.
    if (end == reportIdText || id < 0 || id > kReportIdMax) return false;
    ReportData* report = ReportSlot(ReportSlotIndexOfId(int32_t(id)));
    if (!report) return false;
    LockReportData(report);
    // The id is tested under the lock, because the slot may have been reused since the id was
    // given out. New data counts only once the complete report has been untouched for longer than
    // kReportStaleAge.
    bool stale = report->reportId == uint32_t(id) && ReportBelongsTo(report, requester) &&
                 report->state == RS_COMPLETE &&
                 (report->unflushedData != 0 ||
                  (report->databaseContext && report->databaseContext->newDataFlags.load() != 0)) &&
                 ReportNow() - report->lastTouched > kReportStaleAge;
    UnlockReportData(report);
    return stale;
}

void Reports_RegisterHooks() {
    IngestReportHooks hooks;
    hooks.cancelDatabaseReports = &CancelDatabaseReportsHook;
    Ingest_RegisterReportHooks(hooks);
}

void Reports_UnregisterHooks() { Ingest_RegisterReportHooks(IngestReportHooks{}); }
