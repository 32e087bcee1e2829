// Scoped holders of report slots and database contexts; see
// mg_report_guards.h.
#include "reports/mg_report_guards.h"

#include "ingest/mg_profile.h"

LockedReportData::LockedReportData(int32_t reportId, const ReportRequester& requester) {
    ReportData* report = ReportSlot(ReportSlotIndexOfId(reportId));
    if (!report) throw LockedReportDataException(kInvalidReportSlotText);
    LockReportData(report);
    // The id is compared under the lock, since until then another thread may free the slot or
    // claim it for a newer report. The unlock comes before the throw because a constructor that
    // throws never gets its destructor run.
    if (report->reportId != uint32_t(reportId) || !ReportBelongsTo(report, requester)) {
        UnlockReportData(report);
        throw LockedReportDataException(kInvalidReportIdText);
    }
    m_report = report;
}

LockedReportData::LockedReportData(BySlotIndex, int32_t slotIndex) {
    ReportData* report = ReportSlot(slotIndex);
    if (!report) throw LockedReportDataException(kInvalidReportSlotText);
    LockReportData(report);
    m_report = report;
}

LockedReportData::~LockedReportData() {
    if (m_report) UnlockReportData(m_report);
    m_report = nullptr;
}

ProfileContextGuard::ProfileContextGuard(const char* handle, int32_t useKind) : m_useKind(useKind) {
    DatabaseManager::AcquireDatabaseContext(handle, useKind, &m_context);
    // m_context starts null and the result code is not looked at, so a null pointer is the one
    // sign of failure. The destructor does not run after this throw.
    if (!m_context) throw ProfileContextException();
}

ProfileContextGuard::~ProfileContextGuard() {
    if (m_context) DatabaseManager::ReleaseDatabaseContext(m_context, m_useKind);
    m_context = nullptr;
}
