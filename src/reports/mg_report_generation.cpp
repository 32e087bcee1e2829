// Start, completion and failure of a report's run; see
// mg_report_generation.h.
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"
#include "reports/mg_report_generation.h"

#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "ingest/mg_profile.h"
#include "reports/mg_filter.h"
#include "reports/mg_output.h"
#include "reports/mg_rptrowlist.h"
#include "settings/mg_ldap_login.h"

namespace {

// Returned by value: in BuildReportRunRecord the temporary string lives until the snprintf call
// that reads its characters has ended.
std::string DatabaseLabel(const ReportData* report) {
    return report->databaseContext ? report->databaseContext->Label() : "";
}
// A missing database or handle gives an empty text, so the record's %s never receives a null
// pointer.
const char* DatabaseHandle(const ReportData* report) {
    return report->databaseContext && report->databaseContext->handle
               ? report->databaseContext->handle
               : "";
}

// The columns part: the database fields of the current query item's first
// columns, by report type.
void AppendColumns(const ReportData* report, bool end, char* out, size_t size) {
    // Without a valid current query item the columns stay -1 and are printed like that.
    int32_t f[3] = {-1, -1, -1};
    if (report->queryItems && report->currentQueryItem >= 0 &&
        report->currentQueryItem < report->queryItemCount) {
        const ReportQueryItem& item = report->queryItems[report->currentQueryItem];
        for (int i = 0; i < 3; ++i) f[i] = item.columnFields[i];
    }
    // Each format ends with the quote that closes the columns=" opened by BuildReportRunRecord, so
    // a new report type must bring its own closing quote.
    switch (report->reportType) {
        case RPT_TWO_LEVEL_SUMMARY: snprintf(out, size, "%d|%d\"", f[0], f[1]); break;
        case RPT_THREE_LEVEL_SUMMARY: snprintf(out, size, "%d|%d|%d\"", f[0], f[1], f[2]); break;
        case RPT_ONE_LEVEL_GROUP: snprintf(out, size, "group: %d\"", f[0]); break;
        case RPT_TWO_LEVEL_GROUP:
            // The start and end records differ only for this type: fields 4 and 7 give group: 4|7
            // at the start and 4|7 at the end.
            snprintf(out, size, end ? "%d|%d\"" : "group: %d|%d\"", f[0], f[1]);
            break;
        case RPT_LOG_DETAIL: snprintf(out, size, "logdetail\""); break;
        default: snprintf(out, size, "%d\"", f[0]); break;
    }
}

void ShortRunRecord(const ReportData* report, char* record) {
    snprintf(record, kReportRunRecordSize, "reportName=\"%s ( %d )\"", report->reportLabel,
             int32_t(report->reportId));
}

// The field is a plain integer in the slot. While tasks of the report can run at the same time,
// every access to it has to go through such an atomic reference.
std::atomic_ref<int32_t> TasksInFlight(ReportData* report) {
    return std::atomic_ref<int32_t>(report->tasksInFlight);
}

// Writes the end record once per run.
void RecordRunEnd(ReportData* report) {
    // InitReportGeneration clears this flag, which is what allows the next run in the same slot to
    // write its own end record.
    if (report->endJournalled) return;
    report->endJournalled = 1;
    char record[kReportRunRecordSize];
    BuildReportRunRecord(report, true, record);
    std::string displayName;
    LookupUserDisplayName(displayName, report->userName);
    AUDIT(AUDIT_RPT001, record, displayName.c_str(), report->userName);
    // The buffer is reused: the audit entry gets the full record, the journal line only the label
    // and id.
    ShortRunRecord(report, record);
    JOURNAL(JL_NOR, JS_INFO, JC_REPOR, "Report Generation End: %s", record);
}

}  // namespace

void BuildReportRunRecord(const ReportData* report, bool end, char* record) {
    char requested[32] = "";
    const time_t touched = time_t(report->lastTouched);
    struct tm utc;
    // When the time cannot be converted, the text stays empty and the record is still written.
    if (gmtime_r(&touched, &utc)) strftime(requested, sizeof(requested), "%Y%m%d%H%M%S", &utc);
    const int head = snprintf(
        record, kReportRunRecordSize,
        "reportName=\"%s ( %d )\" database=\"%s ( %s )\" action=\"%d\" format=\"%d\" "
        "source=\"%d\" type=\"%d\" numCols=\"%d\" rows=\"%d\" requested=\"%s\" gentime=\"%d\" "
        "columns=\"",
        report->reportLabel, int32_t(report->reportId), DatabaseLabel(report).c_str(),
        DatabaseHandle(report), int(report->action), int(report->format), int(report->source),
        report->reportType, report->columnCount, int(report->matchedRows), requested,
        int32_t(report->generationTime));
    // The count is the length needed, not the length stored. A head of 1023 characters still
    // passes and leaves one byte, so the columns part then adds only its terminator.
    if (head < 0 || size_t(head) >= kReportRunRecordSize) {
        ShortRunRecord(report, record);
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "%s", kRunRecordOverflowText);
        return;
    }
    // Writing starts on the head's terminator, which joins the two parts. A head of 1000
    // characters leaves 24 bytes for the columns.
    AppendColumns(report, end, record + head, kReportRunRecordSize - size_t(head));
}

PhaseResult InitReportGeneration(VMTTask* task) {
    ReportData* report = static_cast<ReportData*>(task->data);
    if (!report) return PR_DONE;
    char record[kReportRunRecordSize];
    BuildReportRunRecord(report, false, record);
    JOURNAL(JL_NOR, JS_INFO, JC_REPOR, "Report Generation Start: %s", record);

    report->endJournalled = 0;
    // Holds the start time during the run; CompleteReportGeneration replaces it with the elapsed
    // seconds. A start at 1000 and an end at 1012 leave 12.
    report->generationTime = ReportNow();
    TasksInFlight(report).store(1);
    // With a maximum of 50, a count of -1 becomes 50. Without a positive maximum it stays
    // negative.
    if (report->firstLevelRows < 0 && report->maxRows > 0) report->firstLevelRows = report->maxRows;

    int code = RC_SUCCESS;
    ReportFilterState* state = new (std::nothrow) ReportFilterState();
    if (!state) {
        code = RC_OUT_OF_MEMORY;
    } else {
        // The state is filled before it is queued, because the filter phase may start using it as
        // soon as the task exists.
        state->report = report;
        state->step = kFilterStepPlain;
        if (!CreateReportQueryTask("GenerateFilters", &GenerateFilters,
                                   static_cast<LdapFilterRequest*>(state)))
            code = RC_QUEUE_FAILED;
    }
    if (code != RC_SUCCESS) {
        // The filter phase takes over the state only when queueing succeeds. Otherwise it is
        // destroyed here, before the report it points to is completed and possibly freed.
        ReportFilterState::Destroy(state, 1);
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Failed to queue tallyvane filter task: %d", code);
        FailReportGeneration(report, code);
    }
    // After a successful queueing the next phase may already be working on the report, so only the
    // task itself is touched from here on.
    task->data = nullptr;
    return PR_DONE;
}

void CompleteReportGeneration(ReportData* report, bool failed, const char* keyword) {
    if (!report) return;
    // Once per run: a second completion must not turn the elapsed seconds
    // into a difference of two durations.
    if (!report->endJournalled) report->generationTime = ReportNow() - report->generationTime;
    // Needs the elapsed time set just above, since the record prints it as gentime. It also sets
    // the flag that line tests, so the two steps cannot change places.
    RecordRunEnd(report);

    LockReportData(report);
    // Tested under the lock and before Finalize, so a report given up by its user delivers nothing
    // and never reaches the finished state.
    if (IsReportReleaseRequested(report)) {
        FreeReportData(report);
        UnlockReportData(report);
        return;
    }
    // Both output positions go back to the start before the writer delivers, so output begins with
    // the first row.
    report->nextOutputRow = 0;
    report->firstLevelGroupsOutput = 0;
    if (report->output) report->output->Finalize(report);
    SetReportPercentDone(report, 99);
    TasksInFlight(report).store(0);
    if (failed) {
        report->failed = 1;
        // Text gathered so far is dropped first, so the result text holds the keyword alone.
        SBFree(&report->resultText);
        if (SBAppend(&report->resultText, keyword ? keyword : kReportKeywordFailed) != 0)
            JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "No memory for the error of report %d",
                    int32_t(report->reportId));
    }
    // Last, so that a reader of the state without the lock finds the
    // outcome in place.
    SetReportState(report, RS_FINISHED);
    // Freeing comes after Finalize, which may still need the rows, and under the same lock as the
    // state change, so no other holder of the lock sees the finished report before its results are
    // dropped.
    if (report->source == RSRC_SCHEDULE) {
        FreeReportData(report);
    } else if (failed || report->dashboard || report->action == RA_EMAIL ||
               report->action == RA_DOWNLOAD || report->action == RA_ARCHIVE) {
        FreeReportResults(report);
    }
    UnlockReportData(report);
}

const char* ReportErrorKeyword(int code) {
    switch (code) {
        case RC_SUCCESS: return "";
        case RC_OUT_OF_MEMORY: return kReportKeywordNoMemory;
        case RC_AUTH_FAILED:
        case RC_WRONG_PASSWORD:
        case RC_HOST_UNREACHABLE: return kReportKeywordLdapConnect;
        case RC_NOT_FOUND:
        case RC_NO_SUCH_USER:
        case RC_MISSING_VALUE:
        case RC_NO_NAMING_ATTRIBUTE: return kReportKeywordLdapNotFound;
        case RC_NO_REPLY_IN_TIME:
        case RC_UNEXPECTED_RESPONSE: return kReportKeywordLdapReply;
        case RC_NOT_INITIALISED: return kReportKeywordLdapRequest;
        case RC_QUEUE_FAILED: return kReportKeywordQueueFailed;
        // A code without a case of its own still gives a keyword, so a failed report never ends
        // with an empty error text.
        default: return kReportKeywordFailed;
    }
}

int FailReportGeneration(ReportData* report, int code) {
    const char* keyword = ReportErrorKeyword(code);
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR,
            "Report Generation Failed: reportID=\"%d\" statusID=\"%d\" error=\"%s\"",
            report ? int32_t(report->reportId) : 0, code, keyword);
    // A null report is journalled with id 0 and then ignored by this call. For others the slot may
    // be freed on return, so the failing phase must not use the report afterwards.
    CompleteReportGeneration(report, code != RC_SUCCESS, keyword);
    return PR_DONE;
}
