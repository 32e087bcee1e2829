// Helpers of the report engine tests: a server whose databases "alpha" and
// "beta" are loaded (the database manager's test server) and whose database
// "gamma" is defined but disabled, all three with the time fields in front
// of the field-model fixture's fields as the shipped field model has them,
// the report engine's hooks registered, and the report clock under the
// test's control. Every slot is freed at the end, before the databases go.
// Report files of delivery actions go below "system/" (temporary archives)
// and "archive/" (preferences.paths.archive) of the test's directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_root_paths.h"
#include "ingest/db_manager_test_support.h"
#include "reports/mg_report_guards.h"
#include "reports/mg_report_setup.h"
#include "reports/mg_reports.h"

// The time fields, in the order and at the indexes 0 to 6 the shipped field
// model gives them: the index is the unit of a time column.
inline const std::vector<std::string> kTimeFields = {"year", "month",       "week",       "date",
                                                     "hour", "day_of_week", "hour_of_day"};

class ReportServer : public ManagerServer {
protected:
    void SetUp() override {
        std::string timeFields;
        for (const std::string& name : kTimeFields)
            timeFields += "  " + name + " = {\n    time_based = \"true\"\n  } # " + name + "\n";
        dbFields.insert(dbFields.find('\n') + 1, timeFields);
        fixture.fieldOrder.insert(fixture.fieldOrder.begin(), kTimeFields.begin(), kTimeFields.end());
        ManagerServer::SetUp();
        WriteFile(defaults + "/databases/gamma.cfg",
                  DefinitionText("gamma", "v9_1", databases, "disable", fixture));
        std::filesystem::create_directories(databases + "/gamma");
        Reports_SetClock(&Clock);
        Now().store(kStart);
        GlobalContext::sm_tLastReaping.store(0);
        StartServer();
        if (HasFatalFailure()) return;
        systemRoot = dir.file("system") + "/";
        previousSystemRoot = RootPathTable[RPT_SYSTEM];
        RootPathTable[RPT_SYSTEM] = systemRoot.c_str();
        {
            ScopedTreeLock hold(CfgTree::sm_settingsTree);
            CfgTree::sm_settingsTree->SetChildValue("preferences.paths.archive",
                                                    dir.file("archive").c_str());
        }
        Reports_RegisterHooks();
        ASSERT_TRUE(WaitForRunState("alpha", 2));
        ASSERT_TRUE(WaitForRunState("beta", 2));
        alpha = std::make_unique<ProfileContextGuard>("alpha", TK_WEB_REQUEST);
        beta = std::make_unique<ProfileContextGuard>("beta", TK_WEB_REQUEST);
    }

    void TearDown() override {
        FreeAllReports();
        alpha.reset();
        beta.reset();
        ManagerServer::TearDown();
        RootPathTable[RPT_SYSTEM] = previousSystemRoot;
        Reports_UnregisterHooks();
        Reports_SetClock(nullptr);
    }

    // Writes each path's value into the running settings tree.
    static void SetSettings(const std::vector<std::pair<std::string, const char*>>& settings) {
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        for (const auto& [path, value] : settings)
            ASSERT_TRUE(CfgTree::sm_settingsTree->SetChildValue(path.c_str(), value)) << path;
    }

    // Reports started by a case run on, and their phases read the slot
    // without its lock until they mark it finished: a fixture whose cases
    // start reports waits for that before the slots are freed.
    static void WaitForRunningReports() {
        EXPECT_TRUE(WaitFor([] {
            for (int32_t i = 0; i < kReportSlotCount; ++i)
                if (ReportStateOf(ReportSlot(i)) == RS_RUNNING) return false;
            return true;
        }, kManagerWaitMs));
    }

    static void FreeAllReports() {
        for (int32_t i = 0; i < kReportSlotCount; ++i) {
            ReportData* slot = ReportSlot(i);
            LockReportData(slot);
            FreeReportData(slot);
            UnlockReportData(slot);
        }
    }

    // A claimed report of user "u1", its lock given back.
    ReportData* Claim(ProfileContext* context, uint32_t format = RF_HTML, uint32_t action = RA_SCREEN,
                      uint32_t source = RSRC_BROWSER, const char* user = "u1") {
        ReportData* report = InitNewReport(context, format, action, source, user, "r1", false);
        if (report) UnlockReportData(report);
        return report;
    }

    // A report of user "u1" over alpha set up from a one-level summary
    // definition over cs_host and requests, its lock given back; null when
    // the claim or the set-up failed.
    ReportData* SetUpTopHosts(uint32_t action = RA_SCREEN, uint32_t source = RSRC_BROWSER) {
        ReportData* report = InitNewReport(alpha->Get(), RF_HTML, action, source, "u1", "r1", false);
        if (!report) return nullptr;
        CfgNode def("def", "");
        def.AddNode("type", "1_level_summary");
        def.AddNode("label", "Top hosts");
        def.FindPath("columns.0.dbfield", true)->SetNodeValue("cs_host");
        def.FindPath("columns.1.dbfield", true)->SetNodeValue("requests");
        const int result = SetUpReport(report, &def, nullptr, nullptr, nullptr, nullptr);
        UnlockReportData(report);
        return result == 0 ? report : nullptr;
    }

    static std::atomic<int64_t>& Now() {
        static std::atomic<int64_t> now{0};
        return now;
    }
    static int64_t Clock() { return Now().load(); }
    static constexpr int64_t kStart = 1700000000;

    std::unique_ptr<ProfileContextGuard> alpha, beta;
    std::string systemRoot;
    const char* previousSystemRoot = nullptr;
};
