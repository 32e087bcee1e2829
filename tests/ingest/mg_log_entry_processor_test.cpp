// The log entry processor's tasks: the task count, binding, and whole runs
// on the task engine (master thread and workers) with one and with eight
// processor tasks, whose files an independent reader checks against the
// entries queued and against each other; and a record file that cannot be
// written, which unloads only its database while the others go on.
#include "ingest/mg_log_entry_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/task_engine_harness.h"
#include "ingest/lep_test_support.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_logday.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = kTestDay + 8;

TEST(LogEntryProcessorTest, TaskCountRule) {
    struct Case {
        int configured;
        unsigned processors;
        uint32_t count;
    };
    const Case kCases[] = {
        {0, 8, 8}, {0, 0, 1}, {0, 64, 32}, {3, 8, 3}, {32, 1, 32}, {100, 8, 32}, {-1, 8, 32},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(LogEntryProcessor::TaskCountRule(c.configured, c.processors), c.count)
            << c.configured << " on " << c.processors << " processors";
}

TEST(LogEntryProcessorTest, ClassInitReadsTheTaskCountAndSetsTheThreshold) {
    JournalCapture journal;
    {
        ProcessorScope processor(100);
        EXPECT_EQ(LogEntryProcessor::TaskCount(), 32u);
        EXPECT_EQ(LogEntryProcessor::QueueThreshold(), 19200u);
        EXPECT_TRUE(LogEntryProcessor::ClassInit());
        EXPECT_TRUE(JournalCapture::Has("'sm_bClassInitDone' is already true"));
    }
    ProcessorScope processor(2);
    EXPECT_EQ(LogEntryProcessor::TaskCount(), 2u);
    EXPECT_EQ(LogEntryProcessor::QueueThreshold(), 1200u);
}

// A slot takes one task; a running task is not let go; a task that
// finishes (shutdown with nothing queued and no database loaded) unbinds
// itself.
TEST(LogEntryProcessorTest, ATaskIsBoundOnceAndUnbindsItselfAtTheEnd) {
    JournalCapture journal;
    ProcessorScope processor(1);
    TaskShutdownAccess access;
    access.isShuttingDown = &TestShutdown::IsShuttingDown;
    TaskEngine_SetShutdownAccess(access);
    VMTTask task{}, other{};
    VMTTask_Clear(&task);
    VMTTask_Clear(&other);
    ASSERT_TRUE(LogEntryProcessor::AssociateTask(5, &task));
    EXPECT_FALSE(LogEntryProcessor::AssociateTask(5, &other));
    EXPECT_TRUE(JournalCapture::Has("'LogEntryProcessor' (5) cannot setup non-NULL 'VMTTask'"));
    EXPECT_STREQ(task.phaseName, "PhasedLogEntryProcessor");
    EXPECT_EQ(task.kind, TK_LOG_ENTRY_PROCESSOR);
    EXPECT_EQ(LogEntryProcessor::BoundTasks(), 1u);
    task.state.store(TS_RUNNING);
    EXPECT_FALSE(LogEntryProcessor::DisassociateTask(5));
    EXPECT_EQ(LogEntryProcessor::PhasedLogEntryProcessor(&task), PR_TIMED_WAIT);  // asleep
    EXPECT_EQ(LogEntryProcessor::ActiveTasks(), 0u);
    TestShutdown::Flag().store(true);
    EXPECT_EQ(LogEntryProcessor::PhasedLogEntryProcessor(&task), PR_DONE);
    TestShutdown::Flag().store(false);
    TaskEngine_SetShutdownAccess(TaskShutdownAccess{});
    EXPECT_TRUE(JournalCapture::Has("##### Log Entry Processor (5) is finished #####"));
    EXPECT_EQ(LogEntryProcessor::BoundTasks(), 0u);
    EXPECT_EQ(LogEntryProcessor::ActiveTasks(), 0u);
    EXPECT_TRUE(LogEntryProcessor::DisassociateTask(5));
}

// ---------------------------------------------------------------------------
// Whole runs on the task engine
// ---------------------------------------------------------------------------

// The engine with `tasks` processor tasks on `workers` workers, the
// processor and the loaded list.
class EngineRun {
public:
    EngineRun(uint32_t tasks, int workers) : m_harness(false) {
        m_harness.settings.values[kSettingLogEntryProcessorTaskCount] = std::to_string(tasks);
        Ingest_RegisterTaskHooks();
        EXPECT_TRUE(DatabaseManager::ClassInit());
        EXPECT_TRUE(LogEntryProcessor::ClassInit());
        EXPECT_TRUE(m_harness.Start(workers));
        for (uint32_t i = 0; i < tasks; ++i)
            EXPECT_TRUE(MasterThread::CreateLogEntryProcessorTask(i));
    }
    ~EngineRun() { Stop(); }
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;
    // The databases must be out of the loaded list: the processors then end
    // with the engine's drain.
    void Stop() {
        if (m_stopped) return;
        m_stopped = true;
        m_harness.Stop();
        EXPECT_EQ(LogEntryProcessor::BoundTasks(), 0u);
        LogEntryProcessor::ClassFini();
        DatabaseManager::ClassFini();
    }

private:
    EngineHarness m_harness;
    bool m_stopped = false;
};

// Queues the entries through the reader as a log source does: pausing
// while the read gate is closed, waking the processors now and then as
// other components do (so that several tasks work at once), flushing the
// reader at the end.
void Produce(LepDatabase& d, const std::vector<TestLogEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        while (LogEntryProcessor::ReadGateClosed(d.context))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(d.Queue(entries[i]), RC_SUCCESS);
        if (i % 2000 == 0) WakeLogEntryProcessors();
    }
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
}

// Waits until every batch of the database is through, then has it flushed
// as the database task does.
void FinishAndFlush(LepDatabase& d) {
    ASSERT_TRUE(WaitFor([&] { return d.reader.inFlight.load() == 0; }, 120000));
    LogEntryProcessor::QueueDatabaseFlush(d.context);
    ASSERT_TRUE(WaitFor(
        [&] {
            return d.context->newDataFlags.load() == 0 &&
                   d.context->workInProgress.load() == 0 &&
                   std::atomic_ref<uint32_t>(d.context->workQueued).load() == 0;
        },
        120000));
}

// Takes the database out of the loaded list as the database task's unload
// does: the processor tasks, which walk that list without its lock, are
// suspended around the removal.
void Unload(LepDatabase& d) {
    ASSERT_TRUE(WaitFor([] { return LogEntryProcessor::TakeSuspenderPlace(); }, 120000));
    LogEntryProcessor::RaiseSuspendRequest();
    ASSERT_TRUE(WaitFor([] { return LogEntryProcessor::AllSuspended(); }, 120000));
    LogEntryProcessor::ClearCurrentDatabase(d.context);
    d.Unlist();
    LogEntryProcessor::ResumeAfterSuspend();
}

// Entries of `hours` hours of one day, some of the video part.
std::vector<TestLogEntry> RunEntries(uint32_t count, uint32_t hours = 3) {
    std::vector<TestLogEntry> entries;
    for (uint32_t n = 0; n < count; ++n)
        entries.push_back(MakeEntry(kHour + int64_t(n) * hours / count, n, n % 10 == 9));
    return entries;
}

// What the entries must leave in the files, computed from the entries.
struct Expected {
    std::map<std::pair<int64_t, bool>, std::pair<int64_t, int64_t>> hourSums;  // count, bytes
    // By day, part and host.
    std::map<std::tuple<int64_t, bool, std::string>, std::pair<int64_t, int64_t>> dayHosts;
};
Expected Expect(const std::vector<TestLogEntry>& entries) {
    Expected e;
    for (const TestLogEntry& entry : entries) {
        const int64_t hour = entry.time / 3600;
        auto& sums = e.hourSums[{hour, entry.video}];
        ++sums.first;
        sums.second += entry.counters[1];
        for (const auto& [name, value] : entry.values) {
            if (name != "cs_host") continue;
            auto& host = e.dayHosts[{DayOfHour(hour), entry.video, value}];
            ++host.first;
            host.second += entry.counters[1];
        }
    }
    return e;
}

// Reads back the hour sums, records (with every 1024th record's check word)
// and the day counters of the host dataset, and compares them with what the
// entries say. The day counters are saved when the tables close.
void CheckFiles(const LepDatabase& d, const Expected& expected) {
    const uint32_t size = d.context->layout.recordSize;
    for (const auto& [key, sums] : expected.hourSums) {
        const auto& [hour, video] = key;
        SCOPED_TRACE("hour " + std::to_string(hour) + (video ? " video" : ""));
        const std::string file = FileBytes(HourFile(d.db, hour, ".sum", video));
        ASSERT_EQ(file.size(), 16u);
        EXPECT_EQ(I64At(file, 0), sums.first);
        EXPECT_EQ(I64At(file, 8), sums.second);
        const RecordFile records = ReadRecordFile(HourFile(d.db, hour, ".main", video), size);
        EXPECT_TRUE(records.wholeRecords);
        EXPECT_EQ(records.records, uint32_t(sums.first));
        EXPECT_EQ(records.checkedBlocks, uint32_t(sums.first) / kRecordsPerWriteBuffer);
        EXPECT_TRUE(records.checkWordsRight);
    }
    const std::vector<std::string> hosts = ReadStringSet(d.db.profile.rootDirectory + "04.set");
    std::set<int64_t> days;
    for (const auto& [key, sums] : expected.hourSums) days.insert(DayOfHour(key.first));
    std::map<std::tuple<int64_t, bool, std::string>, std::pair<int64_t, int64_t>> counted;
    for (const int64_t day : days) {
        for (const bool video : {false, true}) {
            for (const auto& [id, row] : ReadCounters(DayFile(d.db, day, "04.dct", video), 2)) {
                ASSERT_LT(id, hosts.size());
                counted[{day, video, hosts[id]}] = {row[0], row[1]};
            }
        }
    }
    EXPECT_EQ(counted, expected.dayHosts);
}

// N entries through QueueLogEntry and FlushLogEntry on the engine, once
// with one processor task and once with eight: the hour sums, records and
// their check words, and the day counters match the entries, and both runs
// write every file byte for byte alike: however many tasks share the
// pipeline, each step sees the batches in queue order.
TEST(LogEntryProcessorRunTest, OneAndEightTasksWriteWhatTheEntriesSay) {
    const std::vector<TestLogEntry> entries = RunEntries(20000);
    const Expected expected = Expect(entries);
    const uint32_t kTaskCounts[] = {1, 8};
    LepDatabase runs[2];
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(std::to_string(kTaskCounts[run]) + " tasks");
        LepDatabase& d = runs[run];
        ASSERT_EQ(d.Load(), RC_SUCCESS);
        {
            EngineRun engine(kTaskCounts[run], 8);
            d.List();
            Produce(d, entries);
            FinishAndFlush(d);
            Unload(d);
        }
        d.Close();
        EXPECT_EQ(d.db.profile.dbRequests.load(), int64_t(entries.size()));
        EXPECT_EQ(TakeDatabaseUnloadRequest(&d.db.profile), 0u);
        CheckFiles(d, expected);
    }
    const auto one = TreeFiles(runs[0].db.profile.rootDirectory);
    const auto eight = TreeFiles(runs[1].db.profile.rootDirectory);
    ASSERT_EQ(one.size(), eight.size());
    for (const auto& [path, bytes] : one) {
        ASSERT_TRUE(eight.count(path)) << path;
        EXPECT_TRUE(eight.at(path) == bytes) << path;
    }
}

// A log read far faster than its time passes: the hours it leaves behind
// are closed as it goes (down to the minimum count) rather than all kept
// open up to the maximum, as they would be while none is idle for the
// minimum age, and so is the day it has left (the next day's opens never
// walk past it); and the files still say what the entries say.
TEST(LogEntryProcessorRunTest, HoursAndDaysTheLogLeavesBehindAreClosedAsItGoes) {
    constexpr uint32_t kHours = 28;  // into the next day: 56 tables, main and video
    const std::vector<TestLogEntry> entries = RunEntries(24000, kHours);
    const Expected expected = Expect(entries);
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    uint32_t mostOpen = 0;
    {
        EngineRun engine(8, 8);
        d.List();
        std::atomic<bool> written{false};
        std::thread watch([&] {
            while (!written.load()) {
                {
                    ScopedMutexLock inner(d.context->ltcProfileAccess);
                    mostOpen = std::max(mostOpen, d.context->openTableCount);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        Produce(d, entries);
        FinishAndFlush(d);
        written = true;
        watch.join();
        {
            ScopedMutexLock inner(d.context->ltcProfileAccess);
            for (LogDay* day = d.context->openDays; day; day = day->next)
                EXPECT_EQ(day->day, kTestDay + kHoursPerDay) << "a day left behind is open";
        }
        Unload(d);
    }
    // The minimum count, the newest hour's two tables and those of the
    // hours that batches in flight, or the reader's cached table, still
    // held at the last closes: a few hours' worth, how many depending on
    // how far the reader ran ahead of the tasks (on two cores, eight tasks
    // have held seven hours' tables). Without the closes all 56 stay open
    // (the maximum is 120).
    EXPECT_LE(mostOpen, 24u);
    d.Close();
    EXPECT_EQ(d.db.profile.dbRequests.load(), int64_t(entries.size()));
    EXPECT_EQ(TakeDatabaseUnloadRequest(&d.db.profile), 0u);
    CheckFiles(d, expected);
}

// A task that finds nothing it may take sleeps rather than polls, since a
// polling task keeps a worker from every other task (a database's unload
// among them). With every batch waiting for a step another party holds,
// all tasks go to sleep; the holder's release wakes them, and every entry
// is written.
TEST(LogEntryProcessorRunTest, TasksSleepWhileTheStepTheyWaitForIsHeld) {
    constexpr uint32_t kTasks = 8;
    const std::vector<TestLogEntry> entries = RunEntries(4000);
    const Expected expected = Expect(entries);
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    {
        EngineRun engine(kTasks, 2);
        d.List();
        d.context->LockStep(0);
        for (const TestLogEntry& entry : entries) ASSERT_EQ(d.Queue(entry), RC_SUCCESS);
        ASSERT_EQ(d.Flush(), RC_SUCCESS);
        WakeLogEntryProcessors();
        EXPECT_TRUE(WaitFor([] { return LogEntryProcessor::SleepingTasks() == kTasks; }, 60000))
            << LogEntryProcessor::SleepingTasks() << " of " << kTasks << " tasks asleep";
        EXPECT_GT(LogEntryProcessor::QueuedWorkNodes(), 0u);
        d.context->UnlockStep(0);
        FinishAndFlush(d);
        Unload(d);
    }
    d.Close();
    EXPECT_EQ(d.db.profile.dbRequests.load(), int64_t(entries.size()));
    CheckFiles(d, expected);
}

// While the processors ingest one database, another enters and leaves the
// loaded list over and over, as loads and unloads do. The processors walk
// that list without its lock, the unload suspending them around each
// removal: every entry of the busy database is still written, and the
// ThreadSanitizer build sees no walk meet a change of the list.
TEST(LogEntryProcessorRunTest, DatabasesEnterAndLeaveTheListWhileAnotherIngests) {
    const std::vector<TestLogEntry> entries = RunEntries(20000);
    const Expected expected = Expect(entries);
    LepDatabase busy;
    LepDatabase other;
    ASSERT_EQ(busy.Load(), RC_SUCCESS);
    ASSERT_EQ(other.Load(), RC_SUCCESS);
    {
        EngineRun engine(8, 8);
        busy.List();
        std::atomic<bool> produced{false};
        std::thread reader([&] {
            Produce(busy, entries);
            produced = true;
        });
        int changes = 0;
        while (!produced.load() || changes < 10) {
            other.List();
            Unload(other);
            ++changes;
        }
        reader.join();
        FinishAndFlush(busy);
        Unload(busy);
    }
    busy.Close();
    EXPECT_EQ(busy.db.profile.dbRequests.load(), int64_t(entries.size()));
    EXPECT_EQ(other.db.profile.dbRequests.load(), 0);
    CheckFiles(busy, expected);
}

// Three databases ingest at once; the first one's record file of one hour
// is a full device. Only that database's unload is requested (with the
// write error); its batches are still released, and the others keep every
// entry.
TEST(LogEntryProcessorFailureTest, AFailedRecordWriteUnloadsOnlyItsDatabase) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    JournalCapture journal;
    EngineRun engine(8, 8);
    LepDatabase databases[3];
    for (LepDatabase& d : databases) ASSERT_EQ(d.Load(), RC_SUCCESS);
    LepDatabase& failing = databases[0];
    fs::create_directories(failing.db.profile.mainPath + std::to_string(DayOfHour(kHour)));
    fs::create_symlink("/dev/full", HourFile(failing.db, kHour, ".main"));
    const std::vector<TestLogEntry> entries = RunEntries(6000);
    for (LepDatabase& d : databases) d.List();
    std::vector<std::thread> readers;
    for (LepDatabase& d : databases) readers.emplace_back([&] { Produce(d, entries); });
    for (std::thread& reader : readers) reader.join();
    for (LepDatabase& d : databases) FinishAndFlush(d);
    for (LepDatabase& d : databases) Unload(d);
    engine.Stop();
    EXPECT_EQ(TakeDatabaseUnloadRequest(&failing.db.profile), uint32_t(RC_WRITE_FAILED));
    EXPECT_EQ(failing.reader.inFlight.load(), 0);
    EXPECT_EQ(JournalCapture::Count("Failed to write 1024 records to the record file of log hour "
                                    "480000+8 of database 'Label of db1' (28)"),
              1);
    for (LepDatabase* d : {&databases[1], &databases[2]}) {
        EXPECT_EQ(TakeDatabaseUnloadRequest(&d->db.profile), 0u);
        d->Close();
        CheckFiles(*d, Expect(entries));
    }
}

}  // namespace
