// Batches and queues of the log entry processor, with processor tasks
// driven on the test's thread: how a reader's entries form batches, when a
// sleeping task is woken, the read gate, flush markers and the holds of a
// flush, the save of an hour the log has left, suspending the processors
// and holding a database, and the wakes of a source waiting for its resume
// point.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/mg_thread.h"
#include "ingest/lep_test_support.h"
#include "ingest/mg_lep_internal.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_work_node.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = kTestDay + 8;

// The batches in a database's work queue: entry count, hour and part.
struct Queued {
    uint32_t count;
    int64_t hour;
    bool video;
    bool operator==(const Queued&) const = default;
};
std::vector<Queued> WorkQueue(const ProfileContext* db) {
    std::vector<Queued> out;
    for (const WORK_NODE* n = db->workHead; n; n = n->next)
        out.push_back({n->count, n->table.hour, n->video != 0});
    return out;
}
std::ostream& operator<<(std::ostream& out, const Queued& q) {
    return out << "{" << q.count << ", " << q.hour << (q.video ? ", video}" : "}");
}

TestLogEntry EntryAt(int64_t hour, uint32_t n, bool video = false) {
    return MakeEntry(hour, n, video);
}

class LepQueueTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalContext::SetMasterClock(1000); }
    void Load(LepDatabase& d) {
        ASSERT_EQ(d.Load(), RC_SUCCESS);
        d.List();
    }
    // The size of the database's host dataset file (its header alone when
    // nothing was flushed).
    uintmax_t HostSetSize(const LepDatabase& d) {
        return fs::file_size(d.db.profile.rootDirectory + "04.set");
    }
};

// 300 entries of one hour make batches of 128 and 128; the flush queues the
// 44 left. An entry of the next hour queues the batch before it at once,
// each part fills its own batch, and markers travel alone with hour 0.
TEST_F(LepQueueTest, EntriesFormBatchesOfOneHourOnePartAndMarkersAlone) {
    ProcessorScope processor(1);
    LepDatabase d;
    Load(d);
    for (uint32_t n = 0; n < 300; ++n) ASSERT_EQ(d.Queue(EntryAt(kHour, n)), RC_SUCCESS);
    EXPECT_EQ(WorkQueue(d.context), (std::vector<Queued>{{128, kHour, false}, {128, kHour, false}}));
    EXPECT_EQ(d.reader.batches[0].count, 44u);
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    EXPECT_EQ(WorkQueue(d.context).back(), (Queued{44, kHour, false}));
    EXPECT_EQ(d.reader.batches[0].count, 0u);

    for (uint32_t n = 0; n < 10; ++n) ASSERT_EQ(d.Queue(EntryAt(kHour + 1, n)), RC_SUCCESS);
    ASSERT_EQ(d.Queue(EntryAt(kHour + 1, 10, true)), RC_SUCCESS);
    ASSERT_EQ(d.Queue(EntryAt(kHour + 2, 11)), RC_SUCCESS);
    EXPECT_EQ(WorkQueue(d.context).back(), (Queued{10, kHour + 1, false}));
    ASSERT_EQ(LogEntryProcessor::QueueLogEntry(&d.reader, MarkerEntry(LEM_HOUR_TABLES), false),
              RC_SUCCESS);
    ASSERT_EQ(LogEntryProcessor::QueueLogEntry(&d.reader, MarkerEntry(LEM_DATASETS), false),
              RC_SUCCESS);
    EXPECT_EQ(WorkQueue(d.context).back(), (Queued{1, kHour + 2, false}));
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    const std::vector<Queued> queue = WorkQueue(d.context);
    ASSERT_EQ(queue.size(), 7u);
    EXPECT_EQ(std::vector<Queued>(queue.end() - 2, queue.end()),
              (std::vector<Queued>{{2, 0, false}, {1, kHour + 1, true}}));
    EXPECT_EQ(d.reader.inFlight.load(), 7);
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 7u);
    EXPECT_EQ(LogEntryProcessor::QueueLogEntry(&d.reader, nullptr, false), RC_INVALID_ARGUMENT);

    DirectTasks tasks(1);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(d.reader.inFlight.load(), 0);
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);
    EXPECT_EQ(d.context->workInProgress.load(), 0u);
}

// With no task awake, the batch that makes the queued count one task's
// worth of work (kBatchesPerAwakeTask) wakes the first sleeping task, and a
// flush wakes it at once.
TEST_F(LepQueueTest, ASleepingTaskWakesOnceATasksWorthIsQueuedOrAtAFlush) {
    ProcessorScope processor(1);
    ASSERT_EQ(LogEntryProcessor::QueueThreshold(), 600u);
    LepDatabase d;
    Load(d);
    DirectTasks tasks(1);
    ASSERT_TRUE(tasks.RunUntilIdle());
    ASSERT_TRUE(tasks.Sleeping(0));
    EXPECT_EQ(LogEntryProcessor::ActiveTasks(), 0u);
    // Entries of two hours in turn: each queues the batch before it.
    for (uint32_t n = 0; n < kBatchesPerAwakeTask; ++n)
        ASSERT_EQ(d.Queue(EntryAt(kHour + n % 2, n)), RC_SUCCESS);
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), kBatchesPerAwakeTask - 1);
    EXPECT_TRUE(tasks.Sleeping(0));
    ASSERT_EQ(d.Queue(EntryAt(kHour, kBatchesPerAwakeTask)), RC_SUCCESS);
    EXPECT_FALSE(tasks.Sleeping(0));
    EXPECT_EQ(tasks.Task(0).dueTime.load(), 1000);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);

    ASSERT_EQ(d.Queue(EntryAt(kHour, 1)), RC_SUCCESS);
    EXPECT_TRUE(tasks.Sleeping(0));
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    EXPECT_FALSE(tasks.Sleeping(0));
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(d.reader.inFlight.load(), 0);
}

// A task that finds no batch it may take sleeps, however much is queued:
// polling would keep a worker from every other task. The party that held
// the step gives it back, which wakes one task (the queue holds more than
// the awake tasks' share), and the batches go through.
TEST_F(LepQueueTest, AnIdleTaskSleepsAndAStepGivenBackWakesOne) {
    ProcessorScope processor(3);
    LepDatabase d;
    Load(d);
    DirectTasks tasks(3);
    ASSERT_TRUE(tasks.RunUntilIdle());
    // The first step is busy elsewhere: no task finds a batch it may take.
    d.context->LockStep(0);
    for (uint32_t n = 0; n <= 100; ++n) ASSERT_EQ(d.Queue(EntryAt(kHour + n % 2, n)), RC_SUCCESS);
    ASSERT_EQ(LogEntryProcessor::QueuedWorkNodes(), 100u);
    for (uint32_t i = 0; i < 3; ++i) LogEntryProcessor::Wake(i);
    // A task looks once more when work came since its last look, then
    // sleeps.
    for (uint32_t i = 0; i < 3; ++i) {
        int runs = 1;
        while (tasks.Run(i) != PR_TIMED_WAIT && runs < 3) ++runs;
        EXPECT_TRUE(tasks.Sleeping(i)) << "task " << i << " after " << runs << " runs";
    }
    EXPECT_EQ(LogEntryProcessor::ActiveTasks(), 0u);
    d.context->UnlockStep(0);
    EXPECT_EQ(LogEntryProcessor::SleepingTasks(), 2u);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);
}

// A busy task that gives back a step with batches waiting wakes one more
// task while more than active x kBatchesPerAwakeTask work nodes are queued
// or in progress, so a backlog is not left to one task; with one task's
// share queued the other sleeps on.
TEST_F(LepQueueTest, ABusyTaskWakesAnotherWhileTheQueueHoldsMoreThanItsShare) {
    for (const uint32_t batches : {kBatchesPerAwakeTask, 3 * kBatchesPerAwakeTask}) {
        SCOPED_TRACE(std::to_string(batches) + " batches");
        ProcessorScope processor(2);
        LepDatabase d;
        Load(d);
        DirectTasks tasks(2);
        ASSERT_TRUE(tasks.RunUntilIdle());
        for (uint32_t n = 0; n <= batches; ++n)
            ASSERT_EQ(d.Queue(EntryAt(kHour + n % 2, n)), RC_SUCCESS);
        // The batch that made one task's worth woke the first task only.
        ASSERT_FALSE(tasks.Sleeping(0));
        ASSERT_TRUE(tasks.Sleeping(1));
        ASSERT_EQ(tasks.Run(0), PR_YIELD);
        EXPECT_EQ(tasks.Sleeping(1), batches == kBatchesPerAwakeTask);
        ASSERT_TRUE(tasks.RunUntilIdle());
        EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);
        EXPECT_EQ(d.reader.inFlight.load(), 0);
    }
}

// A batch queued while the only task, still counted awake, is on its way to
// sleep after finding no work wakes nobody: the task must look once more
// instead of sleeping on it, or the batch waits for the next wake, which
// after a reader's last batch or a database flush never comes.
TEST_F(LepQueueTest, ABatchQueuedAsTheLastTaskGoesToSleepIsStillTaken) {
    ProcessorScope processor(1);
    LepDatabase d;
    Load(d);
    DirectTasks tasks(1);
    ASSERT_TRUE(tasks.RunUntilIdle());
    ASSERT_TRUE(tasks.Sleeping(0));
    // Woken, as the phase function is entered, and past its last look at
    // the queues.
    auto& slot = *static_cast<lep::ProcessorSlot*>(tasks.Task(0).data);
    ASSERT_TRUE(slot.awakeAgain.exchange(0));
    lep::g_processor.active.fetch_add(1);
    ASSERT_EQ(d.Queue(EntryAt(kHour, 1)), RC_SUCCESS);
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    EXPECT_EQ(lep::GoToSleep(slot, &tasks.Task(0)), PR_YIELD);
    EXPECT_EQ(LogEntryProcessor::ActiveTasks(), 0u);
    tasks.Run(0);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(d.reader.inFlight.load(), 0);
    // Nothing new since: the next time it sleeps.
    WakeLogEntryProcessors();
    EXPECT_EQ(tasks.Run(0), PR_TIMED_WAIT);
    EXPECT_TRUE(tasks.Sleeping(0));
}

// Readers pause too while the queued work nodes hold more bytes than their
// limit (a few nodes here); the count goes back to 0 as the nodes are
// written, and the node that brings it to the limit wakes the reader.
TEST_F(LepQueueTest, TheReadGateClosesAboveTheQueuedBytesLimit) {
    ProcessorScope processor(1);
    LepDatabase d;
    Load(d);
    ASSERT_EQ(d.Queue(EntryAt(kHour, 0)), RC_SUCCESS);
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    const uint64_t oneNode = lep::g_processor.queuedBytes.load();
    ASSERT_GT(oneNode, d.context->workNodeSize);  // the node and its entry copy
    lep::g_processor.bytesLimit = 2 * oneNode;
    for (uint32_t n = 1; n < 3; ++n) {
        EXPECT_FALSE(LogEntryProcessor::ReadGateClosed(d.context)) << n;
        ASSERT_EQ(d.Queue(EntryAt(kHour + n, n)), RC_SUCCESS);
        ASSERT_EQ(d.Flush(), RC_SUCCESS);
    }
    EXPECT_TRUE(LogEntryProcessor::ReadGateClosed(d.context));
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 3u);  // far below the node threshold
    VMTTask reader;
    VMTTask_Clear(&reader);
    reader.state.store(TS_TIMED_WAIT);
    LogEntryProcessor::ListGateWaiter(&reader);
    DirectTasks tasks(1);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_FALSE(LogEntryProcessor::ReadGateClosed(d.context));
    EXPECT_EQ(reader.state.load(), TS_READY);
    EXPECT_EQ(lep::g_processor.queuedBytes.load(), 0u);
    LogEntryProcessor::UnlistGateWaiter(&reader);
    lep::g_processor.bytesLimit = kQueuedBytesLimit;
}

// Readers pause while more work nodes are queued than the threshold, and
// while their database is held; a paused reader's task sleeps until the
// queue falls to the threshold or the hold is lifted.
TEST_F(LepQueueTest, TheReadGateClosesAboveTheThresholdAndForAHeldDatabase) {
    ProcessorScope processor(1);
    LepDatabase d;
    Load(d);
    for (uint32_t n = 0; n <= 600; ++n) ASSERT_EQ(d.Queue(EntryAt(kHour + n % 2, n)), RC_SUCCESS);
    EXPECT_FALSE(LogEntryProcessor::ReadGateClosed(d.context));
    ASSERT_EQ(d.Queue(EntryAt(kHour + 1, 601)), RC_SUCCESS);
    EXPECT_TRUE(LogEntryProcessor::ReadGateClosed(d.context));
    VMTTask reader;
    VMTTask_Clear(&reader);
    reader.state.store(TS_TIMED_WAIT);
    LogEntryProcessor::ListGateWaiter(&reader);
    LogEntryProcessor::ListGateWaiter(&reader);  // listed once
    DirectTasks tasks(1);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_FALSE(LogEntryProcessor::ReadGateClosed(d.context));
    EXPECT_EQ(reader.state.load(), TS_READY);

    reader.state.store(TS_TIMED_WAIT);
    LogEntryProcessor::HoldDatabase(d.context);
    EXPECT_TRUE(LogEntryProcessor::ReadGateClosed(d.context));
    LogEntryProcessor::ReleaseDatabaseHold(d.context);
    EXPECT_FALSE(LogEntryProcessor::ReadGateClosed(d.context));
    EXPECT_EQ(reader.state.load(), TS_READY);

    reader.state.store(TS_TIMED_WAIT);
    LogEntryProcessor::UnlistGateWaiter(&reader);
    LogEntryProcessor::HoldDatabase(d.context);
    LogEntryProcessor::ReleaseDatabaseHold(d.context);
    EXPECT_EQ(reader.state.load(), TS_TIMED_WAIT);
}

// When a marker batch reaches the final step, what is flushed: the datasets
// for value 2 and the hour tables for value 1, each only when the database
// has new data of that kind and no other batch; datasets only with no log
// source using the database, hour tables only with no file source in a
// run. Hour tables are never flushed without the datasets before them.
TEST_F(LepQueueTest, MarkersFlushOnlyNewDataOfALoneBatchUnderTheSourceRules) {
    struct Case {
        const char* name;
        uint32_t marker;
        uint32_t directorySources;
        uint32_t readingSources;
        bool batchBehind;  // another batch of the database queued behind the marker
        bool datasetsFlushed;
        bool hourTablesFlushed;
    };
    const Case kCases[] = {
        {"both, alone", LEM_ALL, 0, 0, false, true, true},
        {"datasets with a directory source", LEM_DATASETS, 1, 0, false, false, false},
        {"hour tables with a directory source", LEM_HOUR_TABLES, 1, 0, false, true, true},
        {"hour tables while a file is read", LEM_HOUR_TABLES, 0, 1, false, false, false},
        {"hour tables with a batch behind", LEM_HOUR_TABLES, 0, 0, true, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProcessorScope processor(1);
        LepDatabase d;
        Load(d);
        DirectTasks tasks(1);
        d.context->directorySourceUses = c.directorySources;
        d.context->readingSources.store(c.readingSources);
        for (uint32_t n = 0; n < 20; ++n) ASSERT_EQ(d.Queue(EntryAt(kHour, n)), RC_SUCCESS);
        ASSERT_EQ(LogEntryProcessor::QueueLogEntry(&d.reader, MarkerEntry(c.marker), false),
                  RC_SUCCESS);
        if (c.batchBehind) {
            ASSERT_EQ(d.Queue(EntryAt(kHour, 20)), RC_SUCCESS);
        }
        JournalCapture journal(JL_NOR);
        ASSERT_EQ(d.Flush(), RC_SUCCESS);
        ASSERT_TRUE(tasks.RunUntilIdle());
        EXPECT_EQ(HostSetSize(d) > 28, c.datasetsFlushed);
        EXPECT_EQ(journal.Count("Flushing all log tables for database 'Label of db1'"),
                  c.hourTablesFlushed ? 1 : 0);
        EXPECT_EQ(d.context->newDataFlags.load(),
                  (c.datasetsFlushed ? 0u : 2u) | (c.hourTablesFlushed ? 0u : 1u));
        EXPECT_EQ(d.context->readHold.load(), 0u);
        EXPECT_EQ(d.context->taskHolds[0].load(), 0u);
        EXPECT_FALSE(d.context->stepLocks[d.context->stepCount - 1].IsHeld());
        EXPECT_EQ(LogEntryProcessor::SlotState(0), LPS_RUNNING);
        EXPECT_EQ(d.reader.inFlight.load(), 0);
    }
}

// A database with no new data: the database task's flush queues nothing,
// and a reader's marker batch passes the final step, flushing nothing.
TEST_F(LepQueueTest, AMarkerWithoutNewDataFlushesNothing) {
    ProcessorScope processor(1);
    LepDatabase d;
    Load(d);
    DirectTasks tasks(1);
    LogEntryProcessor::QueueDatabaseFlush(d.context);
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);
    JournalCapture journal(JL_NOR);
    ASSERT_EQ(LogEntryProcessor::QueueLogEntry(&d.reader, MarkerEntry(LEM_ALL), false), RC_SUCCESS);
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(journal.Count("Flushing all log tables for database 'Label of db1'"), 0);
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);
    EXPECT_EQ(LogEntryProcessor::SlotState(0), LPS_RUNNING);
}

// Once the newest entry counted is 600 s past an hour's end, the task that
// counted it saves that hour's table: its files reach the disk before any
// flush and the table stays open, so a late entry of the hour is still
// counted, by the next flush. A referenced table, and the table of a
// database that keeps no records, are left to that flush. A save that
// fails is handled as a failed flush: journalled, the table marked so that
// it keeps its in-progress marker, the database's unload requested.
TEST_F(LepQueueTest, AnHourTheLogHasLeftIsSavedAheadOfTheFlush) {
    struct Case {
        const char* name;
        bool referenced;
        bool records;
        bool blocked;  // a folder where a counters file's temporary file goes
    };
    const Case kCases[] = {
        {"unreferenced", false, true, false},
        {"referenced", true, true, false},
        {"without records", false, false, false},
        {"failing", false, true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProcessorScope processor(1);
        LepDatabase d;
        DatabaseText text;
        if (!c.records) text.statistics += "      save_detail_data = \"false\"\n";
        ASSERT_EQ(d.Load(text), RC_SUCCESS);
        d.List();
        DirectTasks tasks(1);
        JournalCapture journal(JL_NOR);
        auto count = [&](int64_t hour, uint32_t first, uint32_t entries) {
            for (uint32_t n = first; n < first + entries; ++n)
                ASSERT_EQ(d.Queue(EntryAt(hour, n)), RC_SUCCESS);
            ASSERT_EQ(d.Flush(), RC_SUCCESS);
            ASSERT_TRUE(tasks.RunUntilIdle());
        };
        auto openTable = [&] {
            ScopedMutexLock lock(d.context->ltcProfileAccess);
            return FindLogTableIndex_nolock(d.context, kHour, false);
        };
        const std::string sums = HourFile(d.db, kHour, ".sum");
        auto hostRequests = [&] {
            int64_t requests = 0;
            for (const auto& [key, row] : ReadCounters(HourFile(d.db, kHour, "04.cnt"), 2))
                requests += row[0];
            return requests;
        };
        count(kHour, 0, 200);
        count(kHour + 1, 0, 600);  // seconds 0 to 599 of the next hour
        EXPECT_FALSE(fs::exists(sums));
        LogTableIndex* index = openTable();
        ASSERT_NE(index, nullptr);
        if (c.referenced) index->references.fetch_add(1);
        if (c.blocked) fs::create_directories(HourFile(d.db, kHour, "04.cnt.tmp"));
        count(kHour + 1, 600, 1);
        EXPECT_EQ(openTable(), index);
        EXPECT_EQ(journal.Count("Flushing all log tables for database 'Label of db1'"), 0);
        if (c.blocked) {
            EXPECT_FALSE(fs::exists(sums));
            const std::string code = std::to_string(RC_OPEN_FAILED);
            EXPECT_EQ(journal.Count("SaveCounters for db1 FAILED " + code), 1);
            EXPECT_EQ(
                journal.Count("Return code of " + code + " when writing log table file for db1"),
                1);
            EXPECT_EQ(index->table->saveFailed, 1);
            EXPECT_NE(TakeDatabaseUnloadRequest(&d.db.profile), 0u);
            fs::remove(HourFile(d.db, kHour, "04.cnt.tmp"));  // for the close at the end
            continue;
        }
        if (c.referenced || !c.records) {
            EXPECT_FALSE(fs::exists(sums));
            if (c.referenced) index->references.fetch_sub(1);
        } else {
            ASSERT_TRUE(fs::exists(sums));
            EXPECT_EQ(I64At(FileBytes(sums), 0), 200);
            EXPECT_EQ(hostRequests(), 200);
        }
        count(kHour, 200, 1);
        ASSERT_EQ(LogEntryProcessor::QueueLogEntry(&d.reader, MarkerEntry(LEM_ALL), false),
                  RC_SUCCESS);
        count(kHour, 0, 0);
        EXPECT_EQ(journal.Count("Flushing all log tables for database 'Label of db1'"), 1);
        EXPECT_EQ(I64At(FileBytes(sums), 0), 201);
        EXPECT_EQ(hostRequests(), 201);
        EXPECT_EQ(TakeDatabaseUnloadRequest(&d.db.profile), 0u);
    }
}

// A source task waiting for its resume point sleeps until something it
// waits for happens: it is made ready when its last batch in flight is
// written and when the point is written, and left asleep once unlisted.
TEST_F(LepQueueTest, AResumePointWaiterWakesWhenItsBatchesAndThePointAreWritten) {
    ProcessorScope processor(1);
    LepDatabase d;
    Load(d);
    ASSERT_TRUE(StartResumePoint(d.context));
    VMTTask source;
    VMTTask_Clear(&source);
    source.state.store(TS_TIMED_WAIT);
    for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(d.Queue(EntryAt(kHour, n)), RC_SUCCESS);
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    const uint64_t ticket = RequestResumePoint(d.context, "assigned_wait", nullptr);
    ListResumePointWaiter(d.context, &source);
    ListResumePointWaiter(d.context, &source);  // listed once

    DirectTasks tasks(1);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(d.reader.inFlight.load(), 0);
    EXPECT_EQ(source.state.load(), TS_READY);

    source.state.store(TS_TIMED_WAIT);
    EXPECT_FALSE(ResumePointWritten(d.context, ticket));
    WriteResumePoint(d.context);
    EXPECT_TRUE(ResumePointWritten(d.context, ticket));
    EXPECT_EQ(source.state.load(), TS_READY);

    source.state.store(TS_TIMED_WAIT);
    UnlistResumePointWaiter(d.context, &source);
    WakeResumePointWaiters(d.context);
    EXPECT_EQ(source.state.load(), TS_TIMED_WAIT);
    EndResumePoint(d.context, true);
}

// A due flush waits until every bound task holds the database: the other
// task takes its hold at its next batch boundary and wakes the waiting
// task, and only then are the files written and the holds lifted.
TEST_F(LepQueueTest, AFlushWaitsUntilEveryTaskHoldsTheDatabase) {
    ProcessorScope processor(2);
    LepDatabase d;
    Load(d);
    DirectTasks tasks(2);
    for (uint32_t i = 0; i < 2; ++i) tasks.Run(i);  // both asleep
    for (uint32_t n = 0; n < 20; ++n) ASSERT_EQ(d.Queue(EntryAt(kHour, n)), RC_SUCCESS);
    ASSERT_EQ(LogEntryProcessor::QueueLogEntry(&d.reader, MarkerEntry(LEM_ALL), false), RC_SUCCESS);
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    // Task 0 alone carries both batches through every step.
    for (int i = 0; i < 100 && LogEntryProcessor::SlotState(0) != LPS_FLUSH_WAIT; ++i)
        tasks.Run(0);
    ASSERT_EQ(LogEntryProcessor::SlotState(0), LPS_FLUSH_WAIT);
    EXPECT_EQ(d.context->readHold.load(), 1u);
    EXPECT_EQ(tasks.Run(0), PR_TIMED_WAIT);
    EXPECT_EQ(tasks.Task(0).dueTime.load(), 1000 + kFlushWaitSeconds);
    EXPECT_EQ(HostSetSize(d), 28u) << "nothing flushed yet";
    EXPECT_EQ(d.context->taskHolds[1].load(), 0u);
    EXPECT_FALSE(tasks.Sleeping(1)) << "woken to take its hold";
    tasks.Run(1);
    EXPECT_EQ(d.context->taskHolds[1].load(), 1u);
    EXPECT_TRUE(tasks.Sleeping(1));
    // The hold wakes the waiting task: due now, not at the end of its wait.
    EXPECT_EQ(tasks.Task(0).dueTime.load(), 1000);
    EXPECT_EQ(tasks.Run(0), PR_YIELD);
    EXPECT_GT(HostSetSize(d), 28u);
    EXPECT_EQ(d.context->newDataFlags.load(), 0u);
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(d.context->taskHolds[i].load(), 0u);
    EXPECT_EQ(d.context->readHold.load(), 0u);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);
}

// The database task's and expiry job's protocol: one suspender at a time;
// every task suspended; a held database's batches wait in its queue while
// the tasks serve the other database; the release lets them through, and
// every count is back at 0.
TEST_F(LepQueueTest, SuspendedTasksResumeWithTheHeldDatabaseLeftAlone) {
    ProcessorScope processor(2);
    LepDatabase held, other;
    Load(held);
    Load(other);
    DirectTasks tasks(2);
    ASSERT_TRUE(tasks.RunUntilIdle());
    ASSERT_TRUE(LogEntryProcessor::TakeSuspenderPlace());
    EXPECT_FALSE(LogEntryProcessor::TakeSuspenderPlace());
    LogEntryProcessor::RaiseSuspendRequest();
    EXPECT_FALSE(LogEntryProcessor::AllSuspended());
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_TRUE(LogEntryProcessor::AllSuspended());
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(LogEntryProcessor::SlotState(i), LPS_SUSPENDED);
    LogEntryProcessor::ClearCurrentDatabase(held.context);
    LogEntryProcessor::HoldDatabase(held.context);
    LogEntryProcessor::ResumeAfterSuspend();
    EXPECT_TRUE(LogEntryProcessor::ReadGateClosed(held.context));
    EXPECT_FALSE(LogEntryProcessor::ReadGateClosed(other.context));

    for (LepDatabase* d : {&held, &other}) {
        for (uint32_t n = 0; n < 200; ++n) ASSERT_EQ(d->Queue(EntryAt(kHour, n)), RC_SUCCESS);
        ASSERT_EQ(d->Flush(), RC_SUCCESS);
    }
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(other.reader.inFlight.load(), 0);
    EXPECT_EQ(held.reader.inFlight.load(), 2);
    EXPECT_EQ(WorkQueue(held.context).size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(LogEntryProcessor::SlotState(i), LPS_RUNNING);

    LogEntryProcessor::ReleaseDatabaseHold(held.context);
    ASSERT_TRUE(tasks.RunUntilIdle());
    EXPECT_EQ(held.reader.inFlight.load(), 0);
    EXPECT_EQ(held.context->readHold.load(), 0u);
    for (uint32_t i = 0; i < kMaxLogEntryProcessors; ++i)
        EXPECT_EQ(held.context->taskHolds[i].load(), 0u) << i;
    EXPECT_EQ(LogEntryProcessor::SuspendedTasks(), 0u);
    EXPECT_TRUE(LogEntryProcessor::TakeSuspenderPlace());
}

}  // namespace
