// The web API report registry: its limit and its sweep over real report
// slots, with the registry's clock under the test's control.
#include "web/mg_webapi_registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "reports/mg_reports.h"
#include "services/mg_webapi_cleanup_hook.h"
#include "web/mg_webserver.h"

namespace {

int64_t g_now = 100000;
int64_t TestClock() {
    return g_now;
}

// Id of a report in slot `index` with serial `serial`.
int32_t IdOf(int32_t index, uint32_t serial) {
    return index * 65536 + int32_t(serial);
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        WebAPIRegistry::EraseAll();
        SetWebAPIClock(&TestClock);
    }
    void TearDown() override {
        WebAPIRegistry::EraseAll();
        SetWebAPIClock(nullptr);
        for (ReportData* slot : used) {
            LockReportData(slot);
            FreeReportData(slot);
            UnlockReportData(slot);
        }
    }
    // A report of another user in slot `index`, as a web API report.
    int32_t Report(int32_t index, uint32_t serial, int32_t state) {
        ReportData* slot = ReportSlot(index);
        slot->reportId = uint32_t(IdOf(index, serial));
        snprintf(slot->userName, sizeof slot->userName, "script_user");
        SetReportState(slot, state);
        used.push_back(slot);
        return IdOf(index, serial);
    }
    void Register(int32_t id, int64_t lastAccess) {
        WebAPIRegistry::Set(id, WebAPIReportEntry{uint32_t(id), lastAccess, kWebAPINotCompleted});
    }
    std::vector<ReportData*> used;
};

TEST_F(Registry, TheLimitIsComparedUnsigned) {
    struct Case {
        int limit;
        int entries;
        bool room;
    };
    const Case kCases[] = {{0, 0, false},   {-1, 0, true}, {-1, 50, true}, {10, 9, true},
                           {10, 10, false}, {1, 0, true},  {1, 1, false}};
    for (const Case& c : kCases) {
        WebAPIRegistry::EraseAll();
        for (int i = 0; i < c.entries; ++i) Register(i + 1, g_now);
        EXPECT_EQ(WebAPIRegistry::HasRoom(c.limit), c.room) << c.limit << " with " << c.entries;
    }
}

TEST_F(Registry, TouchAndCompletionOnlyChangeExistingEntries) {
    EXPECT_FALSE(WebAPIRegistry::Touch(7, g_now));
    EXPECT_FALSE(WebAPIRegistry::MarkCompleted(7, g_now));
    EXPECT_EQ(WebAPIRegistry::Count(), 0u);
    Register(7, 10);
    EXPECT_TRUE(WebAPIRegistry::Touch(7, 20));
    EXPECT_TRUE(WebAPIRegistry::MarkCompleted(7, 30));
    EXPECT_TRUE(WebAPIRegistry::MarkCompleted(7, 40));  // set once
    WebAPIReportEntry entry;
    ASSERT_TRUE(WebAPIRegistry::Get(7, &entry));
    EXPECT_EQ(entry.lastAccess, 20);
    EXPECT_EQ(entry.completedAt, 30);
    EXPECT_TRUE(WebAPIRegistry::Erase(7));
    EXPECT_FALSE(WebAPIRegistry::Erase(7));
}

TEST_F(Registry, TheSweepReleasesIdleReportsAndDropsVanishedOnes) {
    const int32_t idleRunning = Report(901, 11, RS_RUNNING);
    const int32_t polledRunning = Report(902, 12, RS_RUNNING);
    const int32_t finished = Report(903, 13, RS_FINISHED);
    // Slot 904 was reused: it holds serial 15 now, the entry names 14.
    Report(904, 15, RS_RUNNING);
    const int32_t reused = IdOf(904, 14);
    Register(idleRunning, g_now - kWebAPIIdleSeconds - 1);
    Register(polledRunning, g_now - 300);
    Register(finished, g_now - 5000);
    Register(reused, g_now);
    WebAPIRegistry::Set(int32_t(kWebAPINoReportId), WebAPIReportEntry{});

    CleanupWebAPI();
    // The idle running report is flagged for release and its entry gone.
    EXPECT_FALSE(WebAPIRegistry::Get(idleRunning, nullptr));
    EXPECT_TRUE(IsReportReleaseRequested(ReportSlot(901)));
    EXPECT_TRUE(WebAPIRegistry::Get(polledRunning, nullptr));
    EXPECT_FALSE(IsReportReleaseRequested(ReportSlot(902)));
    // The finished one was first seen finished now: it stays.
    WebAPIReportEntry entry;
    ASSERT_TRUE(WebAPIRegistry::Get(finished, &entry));
    EXPECT_EQ(entry.completedAt, g_now);
    EXPECT_EQ(ReportStateOf(ReportSlot(903)), RS_FINISHED);
    // Gone reports lose their entries; the slot's new report is untouched.
    EXPECT_FALSE(WebAPIRegistry::Get(reused, nullptr));
    EXPECT_FALSE(WebAPIRegistry::Get(int32_t(kWebAPINoReportId), nullptr));
    EXPECT_EQ(ReportSlot(904)->reportId, uint32_t(IdOf(904, 15)));
    EXPECT_EQ(ReportStateOf(ReportSlot(904)), RS_RUNNING);
    EXPECT_FALSE(IsReportReleaseRequested(ReportSlot(904)));

    // 600 s after its completion it is still kept; one second later both
    // times are past and the finished report is freed.
    g_now += kWebAPIIdleSeconds;
    WebAPIRegistry::Touch(polledRunning, g_now);
    CleanupWebAPI();
    EXPECT_TRUE(WebAPIRegistry::Get(finished, nullptr));
    g_now += 1;
    CleanupWebAPI();
    EXPECT_FALSE(WebAPIRegistry::Get(finished, nullptr));
    EXPECT_EQ(ReportStateOf(ReportSlot(903)), RS_FREE);
    EXPECT_EQ(ReportSlot(903)->reportId, 0u);
    EXPECT_TRUE(WebAPIRegistry::Get(polledRunning, nullptr));
    EXPECT_EQ(WebAPIRegistry::Count(), 1u);
}

// The scheduler's "cleanup_webapi" event runs the sweep the web server
// installs with its task hooks.
TEST_F(Registry, TheSchedulersHookRunsTheSweep) {
    SetWebAPICleanup(nullptr);
    Register(IdOf(906, 31), g_now);
    RunWebAPICleanup();
    EXPECT_EQ(WebAPIRegistry::Count(), 1u);
    WebServer_RegisterTaskHooks();
    RunWebAPICleanup();
    EXPECT_EQ(WebAPIRegistry::Count(), 0u);
    SetWebAPICleanup(nullptr);
}

TEST_F(Registry, AFinishedReportStaysWhileItIsPolled) {
    const int32_t id = Report(905, 21, RS_FINISHED);
    Register(id, g_now);
    CleanupWebAPI();
    for (int i = 0; i < 5; ++i) {
        g_now += 500;
        WebAPIRegistry::Touch(id, g_now);
        CleanupWebAPI();
        EXPECT_TRUE(WebAPIRegistry::Get(id, nullptr)) << i;
    }
}

}  // namespace
