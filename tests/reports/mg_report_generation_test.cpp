// A report's run: the run record, the "RPT001" audit line written once,
// what the slot keeps after completion, the failure keywords, and whole
// runs through the task engine from "InitReportGeneration" to the end.
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"
#include "reports/mg_report_generation.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "logdb/mg_db_fields.h"
#include "reports/mg_report_setup.h"
#include "reports/report_test_support.h"
#include "support/audit_capture.h"

namespace {

class ReportRun : public ReportServer {
protected:
    void SetUp() override {
        ReportServer::SetUp();
        // The capture starts once the server fixture is up and is reset before that fixture is
        // torn down, so it lives strictly inside the server's lifetime.
        audit = std::make_unique<AuditCapture>();
    }
    void TearDown() override {
        audit.reset();
        ReportServer::TearDown();
    }
    static std::vector<std::string> Audit() { return AuditCapture::Lines(); }
    std::unique_ptr<AuditCapture> audit;
    JournalCapture journal;
};

TEST_F(ReportRun, RunRecordNamesTheColumnsByType) {
    ReportData* report = SetUpTopHosts();
    ASSERT_NE(report, nullptr);
    report->queryItems[0].columnFields[0] = 4;
    report->queryItems[0].columnFields[1] = 9;
    report->queryItems[0].columnFields[2] = 3;
    report->lastTouched = 1700000000;  // 2023-11-14 22:13:20 UTC
    report->columnCount = 3;
    struct Case {
        int32_t type;
        const char* start;
        const char* end;
    };
    // The flag of BuildReportRunRecord picks the start or the end form, and only type 5 differs
    // between them: "group: 4|9" at the start, "4|9" at the end. Types 1 to 3 list as many of the
    // fields 4, 9, 3 as they have levels, although numCols stays 3.
    const Case kCases[] = {{1, "4\"", "4\""},
                           {2, "4|9\"", "4|9\""},
                           {3, "4|9|3\"", "4|9|3\""},
                           {4, "group: 4\"", "group: 4\""},
                           {5, "group: 4|9\"", "4|9\""},
                           {6, "logdetail\"", "logdetail\""}};
    for (const Case& c : kCases) {
        report->reportType = c.type;
        const std::string head = "reportName=\"Top hosts ( " + std::to_string(report->reportId) +
                                 " )\" database=\"" + alpha->Get()->Label() + " ( alpha )\" action=\"1\" "
                                 "format=\"1\" source=\"0\" type=\"" + std::to_string(c.type) +
                                 "\" numCols=\"3\" rows=\"0\" requested=\"20231114221320\" gentime=\"0\" "
                                 "columns=\"";
        char record[kReportRunRecordSize];
        BuildReportRunRecord(report, false, record);
        EXPECT_EQ(record, head + c.start) << c.type;
        BuildReportRunRecord(report, true, record);
        EXPECT_EQ(record, head + c.end) << c.type;
    }
}

TEST_F(ReportRun, CompletionWritesTheAuditLineOnce) {
    ReportData* report = SetUpTopHosts();
    ASSERT_NE(report, nullptr);
    SetReportState(report, RS_RUNNING);
    // While a report runs, generationTime holds its start time; completion replaces it with the
    // elapsed seconds. The test clock is moved on by 42, so the field and the record's gentime
    // both become 42.
    report->generationTime = Clock();
    Now().fetch_add(42);
    CompleteReportGeneration(report, false, nullptr);
    // The second call must change nothing. Another pass would write a second audit line and take
    // the elapsed 42 for a start time, which would spoil gentime.
    CompleteReportGeneration(report, false, nullptr);
    const std::vector<std::string> audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    char record[kReportRunRecordSize];
    BuildReportRunRecord(report, true, record);
    EXPECT_EQ(audit[0], std::string("RPT001 [") + record + "] Report run by User  ( u1 )");
    EXPECT_NE(std::string(record).find("gentime=\"42\""), std::string::npos) << record;
    EXPECT_EQ(report->generationTime, 42);
    const std::string end = "Report Generation End: reportName=\"Top hosts ( " +
                            std::to_string(report->reportId) + " )\"";
    EXPECT_EQ(journal.Count(end), 1);
    EXPECT_EQ(ReportStateOf(report), RS_FINISHED);
    EXPECT_EQ(ReportPercentDone(report), 99.0f);
}

TEST_F(ReportRun, WhatTheSlotKeepsAfterCompletion) {
    struct Case {
        const char* what;
        uint32_t action, source;
        bool dashboard;
        int code;
        int32_t state;
        bool resultsKept;
        const char* text;  // result text, null for none
    };
    // Results stay in the slot for just one of these cases: a successful, on-screen browser report
    // that is not for a dashboard. A failed report keeps its request and an error keyword instead,
    // where code 28 gets the general "reportFailed". The scheduled report gives its slot back
    // altogether.
    const Case kCases[] = {
        {"on screen", RA_SCREEN, RSRC_BROWSER, false, 0, RS_FINISHED, true, nullptr},
        {"e-mail", RA_EMAIL, RSRC_WEB_API, false, 0, RS_FINISHED, false, nullptr},
        {"download", RA_DOWNLOAD, RSRC_BROWSER, false, 0, RS_FINISHED, false, nullptr},
        {"dashboard", RA_SCREEN, RSRC_BROWSER, true, 0, RS_FINISHED, false, nullptr},
        {"failed", RA_SCREEN, RSRC_BROWSER, false, 23, RS_FINISHED, false, "ldapNotFound"},
        {"out of memory", RA_SCREEN, RSRC_BROWSER, false, 2, RS_FINISHED, false, "noMemory"},
        {"other code", RA_SCREEN, RSRC_BROWSER, false, 28, RS_FINISHED, false, "reportFailed"},
        {"scheduled", RA_ARCHIVE, RSRC_SCHEDULE, false, 0, RS_FREE, false, nullptr},
    };
    for (const Case& c : kCases) {
        ReportData* report = SetUpTopHosts(c.action, c.source);
        ASSERT_NE(report, nullptr) << c.what;
        const uint32_t id = report->reportId;
        report->dashboard = c.dashboard;
        // A non-null buffer makes it visible whether completion dropped the computed results.
        report->rowBuffer = malloc(64);  // computed data
        SetReportState(report, RS_RUNNING);
        // Code 0 goes through the same function and means success, so one call serves the whole
        // table.
        EXPECT_EQ(FailReportGeneration(report, c.code), 0);
        EXPECT_EQ(ReportStateOf(report), c.state) << c.what;
        // A freed slot no longer belongs to this report, so its fields are not checked.
        if (c.state == RS_FREE) continue;
        EXPECT_EQ(report->rowBuffer != nullptr, c.resultsKept) << c.what;
        EXPECT_EQ(bool(report->failed), c.text != nullptr) << c.what;
        if (c.text) {
            EXPECT_STREQ(report->resultText.m_pData, c.text) << c.what;
        }
        EXPECT_EQ(report->queryItems != nullptr, true) << c.what;  // the request stays
        if (c.code) {
            EXPECT_EQ(journal.Count("Report Generation Failed: reportID=\"" + std::to_string(id) +
                                    "\" statusID=\"" + std::to_string(c.code) + "\" error=\"" + c.text +
                                    "\""),
                      1);
        }
    }
}

// A report queued as the browser queues it runs through the filters to
// the end; a report released while it runs is freed by its next phase.
TEST_F(ReportRun, QueuedReportsRunToTheirEnd) {
    ReportData* mailed = SetUpTopHosts(RA_EMAIL);
    ASSERT_NE(mailed, nullptr);
    mailed->firstLevelRows = -1;
    ReportData* released = SetUpTopHosts();
    ASSERT_NE(released, nullptr);
    for (ReportData* report : {mailed, released}) {
        // The slot stays locked from the state change until the task is queued. Whoever takes the
        // lock next finds the report either untouched or running with its task created, and for
        // the second report already released.
        LockReportData(report);
        SetReportState(report, RS_RUNNING);
        if (report == released) ReleaseReportData(report);
        ASSERT_TRUE(CreateReportInitTask("InitReportGeneration", &InitReportGeneration, report));
        UnlockReportData(report);
    }
    ASSERT_TRUE(WaitFor([&] { return ReportStateOf(mailed) == RS_FINISHED; }, kManagerWaitMs));
    ASSERT_TRUE(WaitFor([&] { return ReportStateOf(released) == RS_FREE; }, kManagerWaitMs));
    // The wait polls the state without holding the slot. The lock is taken before the other fields
    // are read, because worker threads may have written them.
    LockReportData(mailed);
    EXPECT_EQ(mailed->firstLevelRows, kReportDefaultMaxRows);
    EXPECT_FALSE(mailed->failed);
    EXPECT_EQ(mailed->tasksInFlight, 0);
    UnlockReportData(mailed);
    int starts = 0;
    {
        // Worker threads can add journal lines at the same time, so the list is walked under its
        // lock.
        std::lock_guard<std::mutex> hold(JournalCapture::Lock());
        for (const std::string& line : JournalCapture::Lines())
            starts += line.rfind("Report Generation Start: reportName=\"Top hosts", 0) == 0;
    }
    // The released report also logs its start and writes an audit line before its slot is freed,
    // hence two of each.
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(Audit().size(), 2u);
}

}  // namespace
