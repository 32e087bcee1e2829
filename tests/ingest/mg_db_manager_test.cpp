// The registry and its access with the real task engine: use counts by
// kind, status, information, the list, the purge preview's entry and the
// disk usage per file system; and the lock order beside ingestion: the log
// storage asks for an unload while it holds a database's table locks, and
// the calls that take the manager lock and then those table locks run
// beside it without a deadlock (the ThreadSanitizer copy checks the order).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ingest/db_manager_test_support.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "support/record_writer.h"

namespace {

namespace fs = std::filesystem;

using ManagerAccess = ManagerServer;

TEST_F(ManagerAccess, UsesAreCountedByKindAndHoldTheUnload) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    ProfileContext* context = nullptr;
    EXPECT_EQ(DatabaseManager::AcquireDatabaseContext(nullptr, TK_WEB_REQUEST, &context),
              RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", TK_WEB_REQUEST, nullptr),
              RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::AcquireDatabaseContext("Alpha", TK_WEB_REQUEST, &context),
              RC_NOT_FOUND);
    EXPECT_EQ(context, nullptr);

    // Kind 5 is not counted: the unload does not wait for it.
    ProfileContext* uncounted = nullptr;
    ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", TK_WAKE_UP, &uncounted), RC_SUCCESS);
    DatabaseManager::ReleaseDatabaseContext(uncounted, TK_WAKE_UP);
    ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("beta", TK_WAKE_UP, &uncounted), RC_SUCCESS);
    ASSERT_EQ(DatabaseManager::UnloadDatabase("beta", RC_SUCCESS), RC_SUCCESS);
    EXPECT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    EXPECT_EQ(DatabaseManager::AcquireDatabaseContext("beta", TK_WEB_REQUEST, &context),
              RC_WRONG_STATE);

    // Web, report and log source uses hold it until given back.
    struct Case {
        int kind;
        const char* name;
    };
    for (const Case& c : {Case{TK_WEB_REQUEST, "web"}, Case{TK_UI_REPORT, "report"},
                          Case{TK_DIRECTORY_SOURCE, "directory source"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
        ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", c.kind, &context), RC_SUCCESS);
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_SUCCESS), RC_SUCCESS);
        // Several passes of the task's waiting phase go by.
        const int64_t start = TestClock::Read();
        ASSERT_TRUE(WaitFor([&] { return TestClock::Read() > start + 20; }, kManagerWaitMs));
        EXPECT_EQ(Status("alpha").runState, PRS_UNLOADING);
        // Its context still exists while the unload waits, but no new use
        // is given out.
        ExpectAcquireRefused("alpha", c.kind);
        DatabaseManager::ReleaseDatabaseContext(context, c.kind);
        ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
        ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    }
}

// A log source holds its database through its own kind of use, given back
// without the manager lock when its reader context goes; giving it back
// wakes the waiting unload.
TEST_F(ManagerAccess, LogSourceUsesHoldTheUnloadUntilGivenBack) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    LogReader reader;
    reader.kind = TK_FTP_SOURCE;
    DatabaseManager::LockLoadedList();
    for (Profile* p = DatabaseManager::FirstLoaded(); p; p = p->nextLoaded)
        if (p->handle == "alpha") reader.database = p;
    DatabaseManager::UnlockLoadedList();
    ASSERT_NE(reader.database, nullptr);
    {
        DatabaseManagerLock lock;
        ASSERT_EQ(DatabaseManager::AcquireLogSourceContext(&reader), RC_SUCCESS);
    }
    ASSERT_NE(reader.databaseContext, nullptr);
    EXPECT_EQ(reader.databaseContext->ftpSourceUses.load(), 1u);
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", RC_SUCCESS), RC_SUCCESS);
    const int64_t start = TestClock::Read();
    ASSERT_TRUE(WaitFor([&] { return TestClock::Read() > start + 20; }, kManagerWaitMs));
    EXPECT_EQ(Status("alpha").runState, PRS_UNLOADING);
    // The waiting task looks again when the use is given back, not at a
    // later second: with the clock standing still the unload still ends.
    StopTicking();
    std::thread([&] { DatabaseManager::ReleaseLogSourceContext(&reader); }).join();
    EXPECT_EQ(reader.databaseContext, nullptr);
    EXPECT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
}

// The background checks, run by hand on a manager whose start-up queued
// none: the slow check measures one loaded database per run, rests 1800
// seconds after a pass that measured one and 60 after one that found none
// loaded; the fast check refreshes the memory estimates every 60 seconds.
TEST_F(ManagerAccess, BackgroundChecksMeasureOneDatabasePerRun) {
    StartServer(false);
    {
        DatabaseManagerLock lock;
        ASSERT_EQ(DatabaseManager::InitializeLists(), RC_SUCCESS);
    }
    VMTTask task{};
    // A timed wait of `seconds` from the master clock of the call.
    auto waits = [&](PhaseFunction phase, int64_t seconds) {
        const int64_t before = GlobalContext::GetMasterClock();
        EXPECT_EQ(phase(&task), PR_TIMED_WAIT);
        const int64_t due = task.dueTime.load();
        EXPECT_GE(due, before + seconds);
        EXPECT_LE(due, GlobalContext::GetMasterClock() + seconds);
    };
    // Nothing loaded: one run per listed database, then the pass ends.
    EXPECT_EQ(DatabaseManager::PhasedDatabaseSlowCheck(&task), PR_YIELD);
    EXPECT_EQ(DatabaseManager::PhasedDatabaseSlowCheck(&task), PR_YIELD);
    waits(&DatabaseManager::PhasedDatabaseSlowCheck, kSlowCheckIdleSeconds);

    ASSERT_EQ(DatabaseManager::LoadDatabase("alpha"), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    fs::create_directories(Root("alpha") + "main/480000");
    WriteFile(Root("alpha") + "main/480000/0.main", std::string(1000, 'x'));
    EXPECT_EQ(DatabaseManager::PhasedDatabaseSlowCheck(&task), PR_YIELD);
    EXPECT_EQ(DatabaseManager::PhasedDatabaseSlowCheck(&task), PR_YIELD);
    waits(&DatabaseManager::PhasedDatabaseSlowCheck, kSlowCheckRestSeconds);
    DatabaseInfo info{};
    ASSERT_EQ(DatabaseManager::GetDatabaseInfo("alpha", &info), RC_SUCCESS);
    EXPECT_EQ(info.dbDisk, 1000);

    waits(&DatabaseManager::PhasedDatabaseFastCheck, kFastCheckSeconds);
    ASSERT_EQ(DatabaseManager::GetDatabaseInfo("alpha", &info), RC_SUCCESS);
    EXPECT_GT(info.dbMemory, 0);
}

// Main hours 100 to 200 and video hours 150 to 300 (past a fixed day): the
// range both parts cover is 150 to 200.
TEST_F(ManagerAccess, InformationGivesTheHourRangeBothPartsCover) {
    for (auto [part, first, last] : {std::tuple{"main", 100, 200}, std::tuple{"video", 150, 300}})
        for (int hour : {first, last}) {
            const int64_t h = kTestDay + hour;
            const std::string day = Root("alpha") + part + "/" + std::to_string(DayOfHour(h));
            fs::create_directories(day);
            WriteFile(day + "/" + std::to_string(HourOfDay(h)) + ".bag", "");
        }
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    DatabaseInfo info{};
    EXPECT_EQ(DatabaseManager::GetDatabaseInfo(nullptr, &info), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::GetDatabaseInfo("gamma", &info), RC_NOT_FOUND);
    ASSERT_EQ(DatabaseManager::GetDatabaseInfo("alpha", &info), RC_SUCCESS);
    EXPECT_EQ(info.firstLogHour, (kTestDay + 150) * 3600);
    EXPECT_EQ(info.lastLogHour, (kTestDay + 200) * 3600);
    EXPECT_EQ(info.runState, PRS_LOADED);
    EXPECT_EQ(info.configState, PCS_ENABLE);
    EXPECT_STREQ(info.label, "Label of alpha");
    EXPECT_EQ(std::string(info.rootDirectory), Root("alpha"));
    EXPECT_STREQ(info.elapsed, "");

    // Newest first: the reverse of the order of the "databases" node.
    std::vector<std::string> stored;
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgNode* all = CfgTree::sm_settingsTree->FindChild("databases");
        for (int i = all->GetChildCount() - 1; i >= 0; --i)
            stored.push_back(all->GetChildByIndex(i)->Name());
    }
    char** list = nullptr;
    ASSERT_EQ(DatabaseManager::GetDatabaseList(&list), RC_SUCCESS);
    std::vector<std::string> listed;
    for (char** p = list; *p; ++p) listed.push_back(*p);
    EXPECT_EQ(listed, stored);
    free(list);
    EXPECT_EQ(DatabaseManager::GetDatabaseList(nullptr), RC_INVALID_ARGUMENT);
}

TEST_F(ManagerAccess, PurgePreviewOfLoadedDatabasesOnly) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    uint64_t lines = 7, total = 0, first = 0, date = 7;
    EXPECT_EQ(DatabaseManager::GetDBStatusAfterPurgePercentage(nullptr, 10, &lines, &total, &first,
                                                               &date),
              RC_INVALID_ARGUMENT);
    // No requests yet: nothing written.
    EXPECT_EQ(DatabaseManager::GetDBStatusAfterPurgePercentage("beta", 10, &lines, &total, &first,
                                                               &date),
              32);
    EXPECT_EQ(total, 0u);
    ProfileContext* context = nullptr;
    ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("beta", TK_SCHEDULER, &context), RC_SUCCESS);
    {
        RecordWriter writer(context);
        WriteHour(writer, kTestDay + 30, 40);
        ASSERT_EQ(writer.Flush(), RC_SUCCESS);
    }
    DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
    EXPECT_EQ(DatabaseManager::GetDBStatusAfterPurgePercentage("beta", 10, &lines, &total, &first,
                                                               &date),
              32);
    EXPECT_EQ(total, 40u);
    EXPECT_EQ(first, uint64_t(kTestDay + 24) * 3600);
    ASSERT_EQ(DatabaseManager::UnloadDatabase("beta", RC_SUCCESS), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    EXPECT_EQ(DatabaseManager::GetDBStatusAfterPurgePercentage("beta", 10, &lines, &total, &first,
                                                               &date),
              RC_NOT_FOUND);
}

// Disk usage is added up per file system: any directory of the volume the
// databases lie on counts them, whatever its path; another file system
// counts none of them.
TEST_F(ManagerAccess, DiskUsageIsSummedPerFileSystem) {
    int64_t dataSets = -1, memory = -1;
    EXPECT_EQ(DatabaseManager::SumDatabaseDiskUsage(databases.c_str(), &dataSets, &memory),
              RC_FAILURE);
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    DatabaseInfo alpha{}, beta{};
    ASSERT_EQ(DatabaseManager::GetDatabaseInfo("alpha", &alpha), RC_SUCCESS);
    ASSERT_EQ(DatabaseManager::GetDatabaseInfo("beta", &beta), RC_SUCCESS);
    ASSERT_GT(alpha.dbMemory, 0);

    // A sibling whose name only begins like the databases directory.
    const std::string sibling = databases + "2";
    fs::create_directories(sibling);
    for (const std::string& directory : {databases, sibling, dir.path()}) {
        SCOPED_TRACE(directory);
        ASSERT_EQ(DatabaseManager::SumDatabaseDiskUsage(directory.c_str(), &dataSets, &memory),
                  RC_SUCCESS);
        EXPECT_EQ(memory, alpha.dbMemory + beta.dbMemory);
        EXPECT_GE(dataSets, 0);
    }
    ASSERT_EQ(DatabaseManager::SumDatabaseDiskUsage("/proc", &dataSets, &memory), RC_SUCCESS);
    EXPECT_EQ(memory, 0);
    EXPECT_EQ(dataSets, 0);
}

// A wait that does not end in time fails the test program at once: a
// deadlock would otherwise hang it.
void WaitOrAbort(const std::function<bool()>& condition, const char* what) {
    if (WaitFor(condition, kManagerWaitMs)) return;
    fprintf(stderr, "Timed out waiting for %s: the threads are deadlocked\n", what);
    fflush(stderr);
    std::abort();
}

// Ingestion (the test record writer) churns through hour tables with room
// for two, while three threads call what takes the manager lock and then
// the database's table locks. The last hour cannot be opened (a file stands
// where its day directory would go), so the storage asks for the unload
// while it holds ltcProfileModify; the database task unloads the database
// once the writer has let go.
TEST_F(ManagerAccess, UnloadRequestsUnderTableLocksDoNotDeadlockWithTheManager) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ProfileContext* context = nullptr;
    ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", TK_SCHEDULER, &context), RC_SUCCESS);
    ASSERT_TRUE(DatabaseManager::AdjustAllLogTables(2, 0, 0));
    const int64_t blockedDay = kTestDay + 3 * kHoursPerDay;
    WriteFile(Root("alpha") + "main/" + std::to_string(blockedDay), "not a day directory");

    std::atomic<bool> writerDone{false};
    std::atomic<int> lastResult{0};
    std::thread writer([&] {
        RecordWriter w(context);
        uint32_t n = 0;
        for (int round = 0; round < 4; ++round)
            for (int64_t hour = kTestDay; hour < blockedDay; hour += 5)
                if (w.Write(MakeEntry(hour, n++)) != RC_SUCCESS) lastResult = -1;
        lastResult = w.Write(MakeEntry(blockedDay + 1, n));
        writerDone = true;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> callers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            uint64_t lines = 0, total = 0, first = 0, date = 0;
            for (int i = 0; !stop.load(); ++i) {
                if (t == 0) DatabaseManager::AdjustAllLogTables(2 + i % 2, 0, 0);
                DatabaseInfo info;
                if (t == 1) DatabaseManager::GetDatabaseInfo("alpha", &info);
                if (t == 2)
                    DatabaseManager::GetDBStatusAfterPurgePercentage("alpha", 50, &lines, &total,
                                                                     &first, &date);
            }
            ++callers;
        });

    WaitOrAbort([&] { return writerDone.load(); }, "the record writer");
    writer.join();
    EXPECT_EQ(lastResult.load(), RC_OPEN_FAILED);
    WaitOrAbort([] { return Status("alpha").runState == PRS_UNLOADING; }, "the unload to start");
    DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
    WaitOrAbort([] { return Status("alpha").runState == PRS_UNLOADED; }, "the unload to end");
    stop = true;
    WaitOrAbort([&] { return callers.load() == 3; }, "the manager's callers");
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Status("alpha").reason, RC_OPEN_FAILED);
    EXPECT_EQ(Status("alpha").configState, PCS_ENABLE);
    EXPECT_EQ(Status("beta").runState, PRS_LOADED);
}

}  // namespace
