// Queue functions, table limits, result application, high-water marks,
// system task binding and VMTEvent, without any engine thread running.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/task_engine_harness.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_schedule.h"

namespace {

// The slot needs a phase pointer, but no engine thread runs here; the tests hand results to
// TaskEngine_ApplyResult themselves.
PhaseResult NoPhase(VMTTask*) { return PR_DONE; }

// Each test starts with empty task tables and the master clock at 5000, the base of the due times
// expected below. The tables and the settings pointer are global, so TearDown takes the pointer
// back before the fixture's settings object goes away.
class TaskQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetTaskTables();
        ASSERT_TRUE(MasterThread::ClassInit());
        GlobalContext::SetMasterClock(5000);
        TaskEngine_SetSettings(&settings);
        Ingest_RegisterTaskHooks();
        Services_RegisterTaskHooks();
    }
    void TearDown() override {
        TaskEngine_SetSettings(nullptr);
        ResetTaskTables();
        MasterThread::ClassFini();
    }
    MapSettings settings;
    JournalCapture journal;
};

TEST_F(TaskQueueTest, QueueFunctionsFillTheirTableUpToItsSizeAndReuseFreedSlots) {
    struct Case {
        const char* name;
        bool (*create)(const char*, PhaseFunction, void*);
        int table;
        int32_t kind;
        int32_t state;
    };
    // Tasks in TS_TIMED_WAIT get the clock's 5000 as due time and so are due at the next timer
    // pass; the output, sort and query stages start as TS_READY and need no pass.
    const Case kCases[] = {
        {"high", CreateHighPriorityTask, TT_HIGH_PRIORITY, TK_HIGH_PRIORITY, TS_TIMED_WAIT},
        {"medium", CreateMediumPriorityTask, TT_MPW, TK_MEDIUM_PRIORITY, TS_TIMED_WAIT},
        {"low", CreateLowPriorityTask, TT_LOW_PRIORITY, TK_LOW_PRIORITY, TS_TIMED_WAIT},
        {"output", CreateReportOutputTask, TT_REPORT_OUTPUT, TK_REPORT_OUTPUT, TS_READY},
        {"sort", CreateReportSortTask, TT_REPORT_SORT, TK_REPORT_SORT, TS_READY},
        {"query", CreateReportQueryTask, TT_REPORT_FILTER, TK_REPORT_FILTER, TS_READY},
        {"ui", CreateReportInitTask, TT_UI_REPORT, TK_UI_REPORT, TS_TIMED_WAIT},
        {"scheduled", CreateScheduledReportInitTask, TT_SCHEDULED_REPORT, TK_SCHEDULED_REPORT,
         TS_TIMED_WAIT},
    };
    int data = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const TaskTableInfo& info = TaskTable_Get(c.table);
        for (int i = 0; i < info.size; ++i) ASSERT_TRUE(c.create("P", NoPhase, &data));
        EXPECT_FALSE(c.create("P", NoPhase, &data));
        EXPECT_EQ(info.inUse->load(), info.size);
        // A slot in the middle shows that freed slots are found wherever they are. As the rest of
        // the table is full, "Q" can land nowhere else.
        VMTTask& slot = info.slots[info.size / 2];
        EXPECT_EQ(slot.state.load(), c.state);
        EXPECT_EQ(slot.kind, c.kind);
        EXPECT_EQ(slot.socket, MGX_INVALID_SOCKET);
        EXPECT_EQ(slot.dueTime.load(), 5000);
        EXPECT_EQ(slot.data, &data);
        EXPECT_STREQ(slot.phaseName, "P");
        // A slot freed by its phase's "done" is the next one taken.
        TaskEngine_ApplyResult(&slot, PR_DONE);
        EXPECT_EQ(info.inUse->load(), info.size - 1);
        EXPECT_EQ(slot.state.load(), TS_FREE);
        EXPECT_EQ(slot.kind, TK_NONE);
        EXPECT_EQ(slot.data, nullptr);
        ASSERT_TRUE(c.create("Q", NoPhase, &data));
        EXPECT_STREQ(slot.phaseName, "Q");
    }
}

TEST_F(TaskQueueTest, LogSourcesShareOneLimitOf500) {
    // Sized once: tasks and readers point at each other, so a vector that grew later would leave
    // the slots with dead pointers.
    std::vector<LogReader> readers(501);
    for (int i = 0; i < 300; ++i) {
        readers[i].kind = TK_FTP_SOURCE;
        ASSERT_TRUE(CreateLogSourceTask(&readers[i]));
    }
    for (int i = 300; i < 500; ++i) {
        readers[i].kind = TK_DIRECTORY_SOURCE;
        ASSERT_TRUE(CreateLogSourceTask(&readers[i]));
    }
    EXPECT_EQ(TaskTable_SharedLogSourceCount().load(), 500);
    readers[500].kind = TK_FTP_SOURCE;
    // 300 FTP and 200 directory sources reach the limit together, so both kinds are refused
    // although neither has 500 of its own.
    EXPECT_FALSE(CreateLogSourceTask(&readers[500]));
    readers[500].kind = TK_DIRECTORY_SOURCE;
    EXPECT_FALSE(CreateLogSourceTask(&readers[500]));
    readers[500].kind = TK_LOW_PRIORITY;
    EXPECT_FALSE(CreateLogSourceTask(&readers[500]));
    EXPECT_FALSE(CreateLogSourceTask(nullptr));

    VMTTask* slot = readers[0].task;
    EXPECT_EQ(slot->state.load(), TS_TIMED_WAIT);
    EXPECT_STREQ(slot->phaseName, "PhasedLogSource");
    // The slot holds the base-class pointer as void*. It has to be cast back to LogSourceTaskLink,
    // not LogReader, since the two addresses may differ.
    EXPECT_EQ(slot->data, static_cast<LogSourceTaskLink*>(&readers[0]));
    // Freeing one source frees room in the shared limit.
    TaskEngine_ApplyResult(slot, PR_DONE);
    EXPECT_EQ(TaskTable_SharedLogSourceCount().load(), 499);
    readers[500].kind = TK_DIRECTORY_SOURCE;
    EXPECT_TRUE(CreateLogSourceTask(&readers[500]));
}

TEST_F(TaskQueueTest, MGLinkConnectionBecomesALogSourceInPlace) {
    // An accepted connection whose handshake phase is running.
    VMTTask& slot = TaskTable_Get(TT_MG_LINK).slots[7];
    // Set up by hand: the connection is counted once in its table and once in the shared limit.
    // CreateLogSourceTask must take over that count instead of adding to it, so both are still 1
    // at the end.
    slot.kind = TK_MG_LINK;
    slot.socket = 42;
    slot.state.store(TS_RUNNING);
    TaskTable_Get(TT_MG_LINK).inUse->store(1);
    TaskTable_SharedLogSourceCount().store(1);
    LogReader reader;
    reader.kind = TK_MG_LINK;
    reader.task = &slot;
    ASSERT_TRUE(CreateLogSourceTask(&reader));
    // The socket moves from the slot to the reader, so that it has a single owner and is not
    // closed twice.
    EXPECT_EQ(reader.socket, 42);
    EXPECT_EQ(slot.socket, MGX_INVALID_SOCKET);
    EXPECT_EQ(slot.state.load(), TS_RUNNING);  // the running phase's result decides
    EXPECT_EQ(slot.phase, &DatabaseManager::PhasedLogSource);
    EXPECT_EQ(TaskTable_SharedLogSourceCount().load(), 1);
    EXPECT_EQ(TaskTable_Get(TT_MG_LINK).inUse->load(), 1);
    // A reader without a connection slot is refused.
    LogReader stray;
    stray.kind = TK_MG_LINK;
    EXPECT_FALSE(CreateLogSourceTask(&stray));
}

TEST_F(TaskQueueTest, HighWaterMarksOnlyRise) {
    struct Case {
        const char* stored;  // null: node missing
        int tasks;
        const char* expected;
    };
    // A count above the stored number replaces it (3 with 5 tasks gives 5), a lower one does not
    // (7 stays), text that is no number gives way to the count, and a missing node is not created.
    const Case kCases[] = {{"3", 5, "5"}, {"7", 5, "7"}, {"junk", 2, "2"}, {nullptr, 4, nullptr}};
    for (const Case& c : kCases) {
        ResetTaskTables();
        settings.values.clear();
        if (c.stored) settings.values[kUIMaxReportsPath] = c.stored;
        for (int i = 0; i < c.tasks; ++i) ASSERT_TRUE(CreateReportInitTask("R", NoPhase, nullptr));
        if (c.expected)
            EXPECT_EQ(settings.values[kUIMaxReportsPath], c.expected);
        else
            EXPECT_EQ(settings.values.count(kUIMaxReportsPath), 0u);
    }
    // Scheduled reports have a node of their own, separate from the one for the UI reports.
    settings.values[kScheduledMaxReportsPath] = "0";
    ASSERT_TRUE(CreateScheduledReportInitTask("S", NoPhase, nullptr));
    EXPECT_EQ(settings.values[kScheduledMaxReportsPath], "1");
}

TEST_F(TaskQueueTest, ResultsMoveTheSlot) {
    ASSERT_TRUE(CreateLowPriorityTask("L", NoPhase, nullptr));
    VMTTask& slot = TaskTable_Get(TT_LOW_PRIORITY).slots[0];
    // A wake-early task never sleeps more than 2 seconds past the clock.
    slot.wakeEarly = 1;
    // 8600 lies 3600 past the clock. With wakeEarly it is cut to 5000 + 2 = 5002; without it,
    // below, the same value stays.
    slot.dueTime.store(5000 + 3600);
    TaskEngine_ApplyResult(&slot, PR_TIMED_WAIT);
    EXPECT_EQ(slot.state.load(), TS_TIMED_WAIT);
    EXPECT_EQ(slot.dueTime.load(), 5002);
    slot.wakeEarly = 0;
    slot.dueTime.store(5000 + 3600);
    TaskEngine_ApplyResult(&slot, PR_TIMED_WAIT);
    EXPECT_EQ(slot.dueTime.load(), 5000 + 3600);
    TaskEngine_ApplyResult(&slot, PR_YIELD);
    EXPECT_EQ(slot.state.load(), TS_READY);
    // Only watched kinds wait on sockets; any other wait ends at its deadline.
    TaskEngine_ApplyResult(&slot, PR_WAIT_READABLE);
    EXPECT_EQ(slot.state.load(), TS_TIMED_WAIT);
    // An unknown result neither spins nor loses the task.
    TaskEngine_ApplyResult(&slot, 9);
    EXPECT_EQ(slot.state.load(), TS_TIMED_WAIT);
    EXPECT_EQ(slot.dueTime.load(), 5001);

    LogReader reader;
    reader.kind = TK_FTP_SOURCE;
    ASSERT_TRUE(CreateLogSourceTask(&reader));
    // A watched kind with a socket number goes into the socket wait, and its table's waiting count
    // rises. The number is just stored; nothing polls it here.
    reader.task->socket = 3;
    TaskEngine_ApplyResult(reader.task, PR_WAIT_WRITABLE);
    EXPECT_EQ(reader.task->state.load(), TS_WAIT_WRITABLE);
    EXPECT_EQ(TaskTable_Get(TT_FTP_SOURCE).waiting->load(), 1);
}

TEST_F(TaskQueueTest, SystemTasksBindOnceAndUnbindOnlyWhenFreed) {
    ASSERT_TRUE(AlertEventProcessor::ClassInit());
    ASSERT_TRUE(LogEntryProcessor::ClassInit());
    ASSERT_TRUE(MasterThread::CreateAlertEventProcessorTask());
    VMTTask& alert = TaskTable_Get(TT_HIGH_PRIORITY).slots[0];
    EXPECT_EQ(alert.kind, TK_ALERT_PROCESSOR);
    EXPECT_EQ(alert.state.load(), TS_TIMED_WAIT);
    EXPECT_STREQ(alert.phaseName, "AlertEventProcessor::Startup");
    EXPECT_FALSE(MasterThread::CreateAlertEventProcessorTask());
    // One refused call journals both the task already bound and the failed search for a slot.
    EXPECT_TRUE(JournalCapture::Has("'AlertEventProcessor' cannot setup non-NULL 'VMTTask'"));
    EXPECT_TRUE(JournalCapture::Has("'AlertEventProcessor' could NOT locate available 'VMTTask'"));
    // Still in use: refused; freed by its last phase: let go.
    EXPECT_FALSE(MasterThread::DeleteAlertEventProcessorTask());
    TaskEngine_ApplyResult(&alert, PR_DONE);
    // Unbinding is a separate step after the slot was freed, and it may be repeated: with nothing
    // bound it succeeds.
    EXPECT_TRUE(MasterThread::DeleteAlertEventProcessorTask());
    EXPECT_TRUE(MasterThread::DeleteAlertEventProcessorTask());

    ASSERT_TRUE(MasterThread::CreateLogEntryProcessorTask(3));
    EXPECT_FALSE(MasterThread::CreateLogEntryProcessorTask(3));
    EXPECT_TRUE(JournalCapture::Has("'LogEntryProcessor' (3) cannot setup non-NULL 'VMTTask'"));
    EXPECT_EQ(LogEntryProcessor::BoundTasks(), 1u);
    VMTTask& lep = TaskTable_Get(TT_LOG_ENTRY).slots[0];
    EXPECT_EQ(lep.kind, TK_LOG_ENTRY_PROCESSOR);
    TaskEngine_ApplyResult(&lep, PR_DONE);
    EXPECT_TRUE(MasterThread::DeleteLogEntryProcessorTask(3));
    EXPECT_EQ(LogEntryProcessor::BoundTasks(), 0u);

    ASSERT_TRUE(MasterThread::CreateSchedulerTask());
    EXPECT_EQ(TaskTable_Get(TT_MPW).slots[0].kind, TK_SCHEDULER);
    // Binding the scheduler sets its next scan to the current clock, so the first scan is due at
    // once.
    EXPECT_EQ(Scheduler::NextScanTime(), 5000);
    TaskEngine_ApplyResult(&TaskTable_Get(TT_MPW).slots[0], PR_DONE);
    EXPECT_TRUE(MasterThread::DeleteSchedulerTask());

    // An expiry job is bound through its database's context.
    Profile profile;
    profile.label.Set("db1");
    ProfileContext context(&profile);
    ExpireDatabaseJob job;
    job.context = &context;
    // The create call gets just the context and reaches the job through this pointer, so it must
    // be set beforehand.
    context.expireJob = &job;
    ASSERT_TRUE(MasterThread::CreateExpireDatabaseJobTask(&context));
    EXPECT_EQ(TaskTable_Get(TT_LOW_PRIORITY).slots[0].kind, TK_EXPIRE_DATABASE);
    EXPECT_EQ(TaskTable_Get(TT_LOW_PRIORITY).slots[0].data, &job);
    EXPECT_FALSE(MasterThread::DeleteExpireDatabaseJobTask(&context));
    TaskEngine_ApplyResult(job.m_pTask, PR_DONE);
    EXPECT_TRUE(MasterThread::DeleteExpireDatabaseJobTask(&context));
    // Unbinding also clears the job's pointer; until then it names a slot that is already free and
    // may be given to another task.
    EXPECT_EQ(job.m_pTask, nullptr);
    LogEntryProcessor::ClassFini();
    AlertEventProcessor::ClassFini();
}

TEST_F(TaskQueueTest, DatabaseHandlerTasksReportTheirSlot) {
    VMTTask* task = nullptr;
    ASSERT_TRUE(CreateDatabaseHandlerTask(&task));
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->phaseName, "PhasedDatabaseHandler");
    EXPECT_EQ(task->phase, &DatabaseManager::PhasedDatabaseHandler);
    ASSERT_TRUE(CreateCloudDownloadTask(&task));
    EXPECT_STREQ(task->phaseName, "PhasedCloudDownloadHandler");
    // The handler tasks share the medium-priority table, so filling it with ordinary tasks leaves
    // no room for the next handler.
    while (CreateMediumPriorityTask("M", NoPhase, nullptr)) {
    }
    EXPECT_FALSE(CreateDatabaseHandlerTask(&task));
    // The variable still held the earlier slot; on failure it is set to null, so the caller cannot
    // go on with that task.
    EXPECT_EQ(task, nullptr);
}

TEST_F(TaskQueueTest, EventWakesASleepingTaskThroughItsDueTime) {
    // Zeroed, because Init looks at the event's old state to notice a second initialization.
    VMTEvent event{};
    ASSERT_TRUE(VMTEvent::Init(&event));
    EXPECT_FALSE(VMTEvent::Init(&event));
    EXPECT_TRUE(JournalCapture::Has("VMTEvent::Init found pre-existing critical section"));
    VMTTask task;
    VMTTask_Clear(&task);
    task.dueTime.store(9999);
    event.task = &task;
    VMTEvent::Wake(&event);  // not sleeping: remembered
    EXPECT_EQ(event.wakePending, 1);
    EXPECT_EQ(task.dueTime.load(), 9999);
    // wakePending is still 1 from the first call. Waking a sleeping task clears both flags and
    // pulls the due time from 9999 back to the clock's 5000.
    event.sleeping = 1;
    VMTEvent::Wake(&event);
    EXPECT_EQ(event.sleeping, 0);
    EXPECT_EQ(event.wakePending, 0);
    EXPECT_EQ(task.dueTime.load(), 5000);
    EXPECT_EQ(task.state.load(), TS_FREE);  // not waiting: left alone
    // A task in its timed wait is made ready at once, not at the next timer
    // pass.
    task.state.store(TS_TIMED_WAIT);
    event.sleeping = 1;
    VMTEvent::Wake(&event);
    EXPECT_EQ(task.state.load(), TS_READY);
    VMTEvent::Fini(&event);
    VMTEvent::Fini(&event);
    EXPECT_TRUE(JournalCapture::Has("VMTEvent::Fini found non-existent critical section"));

    VMTTaskClass::ClassInit();
    VMTTaskClass::ClassInit();
    EXPECT_TRUE(JournalCapture::Has("'sm_bClassInitDone' is already true"));
    VMTTaskClass::ClassFini();
    VMTTaskClass::ClassFini();
    EXPECT_TRUE(JournalCapture::Has("'sm_bClassInitDone' is already false"));
}

// A wake that finds the task still running its phase cannot move it yet;
// it must not be lost either: the timed wait that phase returns ends at
// once, any other result stands, and a task that is not running is left
// as it was.
TEST_F(TaskQueueTest, AWakeWhileThePhaseRunsEndsTheWaitItReturns) {
    struct Case {
        const char* name;
        int32_t stateAtWake;
        int result;
        bool madeReadyByWake;
        int32_t stateAfterResult;
    };
    // TaskEngine_MakeReady returns true just for the timed wait. For a running task the request is
    // kept until the phase's result: it turns PR_TIMED_WAIT into TS_READY, while a yield is ready
    // anyway and an ended task is freed. For a task that is already ready no request is kept, so
    // its later wait is a normal one.
    const Case kCases[] = {
        {"timed wait", TS_TIMED_WAIT, PR_TIMED_WAIT, true, TS_READY},
        {"running, then sleeps", TS_RUNNING, PR_TIMED_WAIT, false, TS_READY},
        {"running, then yields", TS_RUNNING, PR_YIELD, false, TS_READY},
        {"running, then ends", TS_RUNNING, PR_DONE, false, TS_FREE},
        {"ready", TS_READY, PR_TIMED_WAIT, false, TS_TIMED_WAIT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CreateLowPriorityTask("W", NoPhase, nullptr));
        VMTTask& slot = TaskTable_Get(TT_LOW_PRIORITY).slots[0];
        slot.state.store(c.stateAtWake);
        EXPECT_EQ(TaskEngine_MakeReady(&slot), c.madeReadyByWake);
        if (c.madeReadyByWake) {
            EXPECT_EQ(slot.state.load(), TS_READY);
        } else {
            // The due time is an hour ahead, so TS_READY after a timed wait can come from the
            // remembered wake alone.
            slot.dueTime.store(5000 + 3600);
            TaskEngine_ApplyResult(&slot, c.result);
            EXPECT_EQ(slot.state.load(), c.stateAfterResult);
        }
        // A wait it ended used the request up: the next sleep lasts until
        // its due time.
        if (c.result == PR_TIMED_WAIT) {
            slot.state.store(TS_RUNNING);
            TaskEngine_ApplyResult(&slot, PR_TIMED_WAIT);
            EXPECT_EQ(slot.state.load(), TS_TIMED_WAIT);
        }
        // The slot has to be free for the next round, which expects its task in slot 0 again. The
        // row that ends with PR_DONE has freed it already.
        if (slot.state.load() != TS_FREE) TaskEngine_ApplyResult(&slot, PR_DONE);
        EXPECT_EQ(TaskTable_Get(TT_LOW_PRIORITY).inUse->load(), 0);
    }
}

TEST_F(TaskQueueTest, TimerPassWakesDueAndWakeEarlyTasks) {
    MasterThread* master = MasterThread::GetReferencedToMasterThread();
    struct Case {
        int64_t due;
        uint8_t wakeEarly;
        bool ready;
    };
    // With the clock at 5000, a due time up to 5000 is reached. A wake-early task is also woken
    // when its due time is more than 2 seconds ahead: 5002 still sleeps, 5003 and 8600 wake. That
    // makes 4 of the 6 ready.
    const Case kCases[] = {{4999, 0, true}, {5000, 0, true}, {5001, 0, false},
                           {5002, 1, false}, {5003, 1, true}, {5000 + 3600, 1, true}};
    for (size_t i = 0; i < std::size(kCases); ++i)
        ASSERT_TRUE(CreateLowPriorityTask("T", NoPhase, nullptr));
    // Creation sets the due time to the clock, so the table's values go in afterwards.
    for (size_t i = 0; i < std::size(kCases); ++i) {
        VMTTask& slot = TaskTable_Get(TT_LOW_PRIORITY).slots[i];
        slot.dueTime.store(kCases[i].due);
        slot.wakeEarly = kCases[i].wakeEarly;
    }
    EXPECT_EQ(master->TimerPass(), 4);
    for (size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(TaskTable_Get(TT_LOW_PRIORITY).slots[i].state.load() == TS_READY,
                  kCases[i].ready)
            << i;
    // Gives back the reference taken by GetReferencedToMasterThread before TearDown calls
    // ClassFini.
    master->Release();
}

}  // namespace
