// Task workers under load: every phase of many tasks across the tables runs
// exactly once per step with mixed results, and the worker pool's limits.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "core/task_engine_harness.h"

namespace {

// 1000 tasks: 100,000 phases, also in the ThreadSanitizer copy (about 2 s).
constexpr int kPhasesPerTask = 100;
constexpr int kWorkers = 8;

struct Job : LogSourceTaskLink {
    int id = 0;
    int target = 0;
    bool socketKind = false;
    MgxSocket readable = MGX_INVALID_SOCKET;  // always has a byte waiting
    MgxSocket writable = MGX_INVALID_SOCKET;  // always has room
    std::atomic<int> runs{0};
    std::atomic<bool> running{false};
};

std::atomic<int64_t> g_phases{0};
std::atomic<int> g_violations{0};
std::atomic<int> g_finished{0};

PhaseResult MixedPhase(VMTTask* task) {
    Job* job = static_cast<Job*>(static_cast<LogSourceTaskLink*>(task->data));
    // The slot is running and this worker holds its claim; no other worker
    // runs the same task meanwhile.
    if (task->state.load() != TS_RUNNING || task->claim.load() != 1) g_violations.fetch_add(1);
    if (job->running.exchange(true)) g_violations.fetch_add(1);
    int run = job->runs.fetch_add(1) + 1;
    g_phases.fetch_add(1);
    PhaseResult result;
    if (run >= job->target) {
        result = PR_DONE;
        task->socket = MGX_INVALID_SOCKET;
        g_finished.fetch_add(1);
    } else {
        switch ((run * 7 + job->id) % 10) {
            case 0: case 1: case 2: result = PR_RUN_AGAIN; break;
            case 3: case 4: result = PR_YIELD; break;
            case 5:
                result = PR_TIMED_WAIT;
                task->dueTime.store(GlobalContext::GetMasterClock());
                break;
            case 6:
            case 7:
                if (job->socketKind) {
                    result = PR_WAIT_READABLE;
                    task->socket = job->readable;
                    task->dueTime.store(GlobalContext::GetMasterClock() + 1000000);
                } else {
                    result = PR_YIELD;
                }
                break;
            default:
                if (job->socketKind) {
                    result = PR_WAIT_WRITABLE;
                    task->socket = job->writable;
                    task->dueTime.store(GlobalContext::GetMasterClock() + 1000000);
                } else {
                    result = PR_RUN_AGAIN;
                }
                break;
        }
    }
    job->running.store(false);
    return result;
}

// A clock that moves one second at every read, so that every pass of the
// master thread is a timer pass.
std::atomic<int64_t> g_fastClock{1700000000};
int64_t FastClock() { return g_fastClock.fetch_add(1); }

TEST(TaskWorkerTest, EveryPhaseRunsExactlyOnceAcrossTablesWithMixedResults) {
    JournalCapture journal;
    EngineHarness engine;
    GlobalContext::SetClockSource(&FastClock);
    TaskIngestHooks hooks;
    hooks.phasedLogSource = &MixedPhase;
    TaskEngine_RegisterIngestHooks(hooks);
    ASSERT_TRUE(engine.Start(kWorkers));
    g_phases = 0;
    g_violations = 0;
    g_finished = 0;

    struct Spread {
        bool (*create)(const char*, PhaseFunction, void*);
        int32_t logKind;  // when create is null: a log source of this kind
        int count;
    };
    const Spread kSpread[] = {
        {CreateHighPriorityTask, 0, 20},    {CreateReportOutputTask, 0, 32},
        {CreateReportSortTask, 0, 300},     {CreateReportQueryTask, 0, 32},
        {CreateReportInitTask, 0, 100},     {CreateScheduledReportInitTask, 0, 100},
        {CreateMediumPriorityTask, 0, 20},  {CreateLowPriorityTask, 0, 96},
        {nullptr, TK_FTP_SOURCE, 200},      {nullptr, TK_DIRECTORY_SOURCE, 100},
    };
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<MgxSocket> sockets;
    for (const Spread& s : kSpread) {
        for (int i = 0; i < s.count; ++i) {
            auto job = std::make_unique<Job>();
            job->id = int(jobs.size());
            job->target = kPhasesPerTask;
            if (s.create == nullptr) {
                job->kind = s.logKind;
                job->socketKind = s.logKind == TK_FTP_SOURCE;
                if (job->socketKind) {
                    int pair[2];
                    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
                    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
                    job->readable = pair[0];
                    job->writable = pair[1];
                    sockets.push_back(pair[0]);
                    sockets.push_back(pair[1]);
                }
                ASSERT_TRUE(CreateLogSourceTask(job.get()));
            } else {
                ASSERT_TRUE(s.create("MixedPhase", &MixedPhase, static_cast<LogSourceTaskLink*>(job.get())));
            }
            jobs.push_back(std::move(job));
        }
    }
    // Timed waits are ended by the master thread's timer pass; keep it
    // passing as a busy server's wake-ups would.
    std::atomic<bool> stop{false};
    std::thread nudger([&] {
        while (!stop.load()) {
            MasterThread::Signal();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const int total = int(jobs.size());
    bool finished = WaitFor([&] { return g_finished.load() == total; }, 30000);
    stop.store(true);
    nudger.join();
    if (!finished) {
        // Where the unfinished tasks stand, before the engine is stopped.
        std::string states;
        for (int t = 0; t < kTaskTableCount; ++t) {
            const TaskTableInfo& info = TaskTable_Get(t);
            int count[6] = {};
            for (int i = 0; i < info.size; ++i) ++count[info.slots[i].state.load()];
            states += std::string(info.name) + ": ready " + std::to_string(count[1]) + " running " +
                      std::to_string(count[2]) + " read " + std::to_string(count[3]) + " write " +
                      std::to_string(count[4]) + " timed " + std::to_string(count[5]) + "; ";
        }
        states += "awake " + std::to_string(TaskEngine_WorkersAwake()) + " running " +
                  std::to_string(TaskEngine_WorkersRunning());
        ADD_FAILURE() << g_finished.load() << " of " << total << " finished; " << states;
        engine.Stop();
        for (MgxSocket s : sockets) MgxSocket_close(s);
        return;
    }
    EXPECT_EQ(g_violations.load(), 0);
    EXPECT_EQ(g_phases.load(), int64_t(total) * kPhasesPerTask);
    for (const auto& job : jobs) EXPECT_EQ(job->runs.load(), kPhasesPerTask) << job->id;
    for (int t = 0; t < kTaskTableCount; ++t) EXPECT_EQ(TaskTable_Get(t).inUse->load(), 0) << t;
    EXPECT_EQ(TaskTable_Get(TT_FTP_SOURCE).waiting->load(), 0);
    EXPECT_EQ(TaskTable_SharedLogSourceCount().load(), 0);
    engine.Stop();
    for (MgxSocket s : sockets) MgxSocket_close(s);
}

// Tasks sleeping on events whose due time has always passed: the master's
// timer pass and a thread calling VMTEvent::Wake both move them out of the
// same timed wait, and tasks end while both go on. Only one of them may
// make a wait ready; a second move would run a phase twice at once, or run
// a slot already freed.
struct Sleeper {
    VMTEvent event{};
    std::atomic<int> runs{0};
    std::atomic<bool> running{false};
};
constexpr int kSleeperRuns = 200;

PhaseResult SleeperPhase(VMTTask* task) {
    Sleeper* sleeper = static_cast<Sleeper*>(task->data);
    if (sleeper == nullptr || task->state.load() != TS_RUNNING) {
        g_violations.fetch_add(1);
        return PR_DONE;
    }
    if (sleeper->running.exchange(true)) g_violations.fetch_add(1);
    const bool last = sleeper->runs.fetch_add(1) + 1 >= kSleeperRuns;
    MgxCritSec_Enter(sleeper->event.lock);
    if (last) {
        sleeper->event.task = nullptr;
    } else {
        sleeper->event.task = task;
        sleeper->event.sleeping = 1;
        task->dueTime.store(GlobalContext::GetMasterClock());
    }
    MgxCritSec_Leave(sleeper->event.lock);
    sleeper->running.store(false);
    if (last) g_finished.fetch_add(1);
    return last ? PR_DONE : PR_TIMED_WAIT;
}

TEST(TaskWorkerTest, ATimedWaitEndedByTheTimerAndByAWakeRunsOnce) {
    EngineHarness engine;
    GlobalContext::SetClockSource(&FastClock);
    ASSERT_TRUE(engine.Start(kWorkers));
    g_violations = 0;
    g_finished = 0;
    constexpr int kSleepers = 64;
    std::vector<std::unique_ptr<Sleeper>> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        sleepers.push_back(std::make_unique<Sleeper>());
        ASSERT_TRUE(VMTEvent::Init(&sleepers.back()->event));
        ASSERT_TRUE(CreateLowPriorityTask("SleeperPhase", &SleeperPhase, sleepers.back().get()));
    }
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop.load()) {
            for (auto& sleeper : sleepers) VMTEvent::Wake(&sleeper->event);
            MasterThread::Signal();
        }
    });
    const bool finished = WaitFor([&] { return g_finished.load() == kSleepers; }, 60000);
    stop.store(true);
    waker.join();
    EXPECT_TRUE(finished) << g_finished.load() << " of " << kSleepers << " finished";
    engine.Stop();
    EXPECT_EQ(g_violations.load(), 0);
    for (auto& sleeper : sleepers) {
        EXPECT_EQ(sleeper->runs.load(), kSleeperRuns);
        VMTEvent::Fini(&sleeper->event);
    }
    EXPECT_EQ(TaskTable_Get(TT_LOW_PRIORITY).inUse->load(), 0);
}

// A task that checks for work and goes to sleep until woken, and a thread
// that hands it work and wakes it while the phase, past its look for work,
// has not yet returned its timed wait: the phase holds on until the wake
// has been made. The clock stands still and the due time is never reached,
// so a wake lost in that gap leaves the task asleep for good.
struct Pinger {
    std::atomic<bool> work{false};
    std::atomic<bool> wakeMade{false};
    std::atomic<int> rounds{0};
    std::atomic<VMTTask*> task{nullptr};
};
constexpr int kPingRounds = 500;

PhaseResult PingerPhase(VMTTask* task) {
    Pinger* pinger = static_cast<Pinger*>(task->data);
    if (pinger->work.exchange(false) && pinger->rounds.fetch_add(1) + 1 >= kPingRounds)
        return PR_DONE;
    pinger->wakeMade.store(false);
    pinger->task.store(task);
    // A failed round stops the engine; the wait must not outlast it.
    while (!pinger->wakeMade.load() && !TaskEngine_IsShuttingDown()) std::this_thread::yield();
    if (TaskEngine_IsShuttingDown()) return PR_DONE;
    task->dueTime.store(INT64_MAX);
    return PR_TIMED_WAIT;
}

TEST(TaskWorkerTest, AWakeThatComesWhileTheSleepingPhaseRunsIsNotLost) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(2));
    Pinger pinger;
    ASSERT_TRUE(CreateLowPriorityTask("PingerPhase", &PingerPhase, &pinger));
    // Queued in a timed wait due now: the master thread's timer pass may
    // start its first run before this wake does.
    TaskEngine_MakeReady(&TaskTable_Get(TT_LOW_PRIORITY).slots[0]);
    for (int round = 0; round < kPingRounds; ++round) {
        ASSERT_TRUE(WaitFor([&] { return pinger.task.load() != nullptr; }));
        VMTTask* task = pinger.task.exchange(nullptr);
        pinger.work.store(true);
        EXPECT_FALSE(TaskEngine_MakeReady(task));  // still running
        pinger.wakeMade.store(true);
        ASSERT_TRUE(WaitFor([&] { return pinger.rounds.load() > round; }))
            << "round " << round << " was never woken";
    }
    EXPECT_TRUE(WaitFor([] { return TaskTable_Get(TT_LOW_PRIORITY).inUse->load() == 0; }));
}

std::atomic<int> g_againRuns{0};
PhaseResult AlwaysAgain(VMTTask*) {
    return g_againRuns.fetch_add(1) < 100 && !TaskEngine_IsShuttingDown() ? PR_RUN_AGAIN
                                                                            : PR_DONE;
}

TEST(TaskWorkerTest, RunAgainTaskKeepsRunningWhileWorkersSleep) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(1));
    g_againRuns = 0;
    ASSERT_TRUE(CreateReportSortTask("AlwaysAgain", &AlwaysAgain, nullptr));
    // A "run again" never counts as work, so the worker goes to sleep
    // between rounds; its bounded wait brings it back without any signal.
    EXPECT_TRUE(WaitFor([] { return TaskTable_Get(TT_REPORT_SORT).inUse->load() == 0; }, 60000));
    EXPECT_GT(g_againRuns.load(), 100);
}

TEST(TaskWorkerTest, PoolOperationsRefuseBadIndexes) {
    JournalCapture journal;
    ASSERT_TRUE(MasterThread::ClassInit());
    EXPECT_FALSE(MasterThread::StopTaskWorkerThread(0));
    EXPECT_TRUE(JournalCapture::Has("MasterThread::StopTaskWorkerThread cannot stop -- no threads available"));
    EXPECT_FALSE(MasterThread::DeleteTaskWorkerThread(0));
    EXPECT_TRUE(JournalCapture::Has("MasterThread::DeleteTaskWorkerThread cannot delete -- no threads available"));
    EXPECT_FALSE(MasterThread::CreateTaskWorkerThread(64));
    EXPECT_TRUE(JournalCapture::Has(
        "MasterThread::CreateTaskWorkerThread cannot create thread with index at or beyond 64"));
    ASSERT_TRUE(MasterThread::CreateTaskWorkerThread(5));
    EXPECT_FALSE(MasterThread::CreateTaskWorkerThread(5));
    EXPECT_TRUE(JournalCapture::Has(
        "MasterThread::CreateTaskWorkerThread cannot create thread at index 5 -- already in use"));
    EXPECT_FALSE(MasterThread::StopTaskWorkerThread(4));
    EXPECT_TRUE(JournalCapture::Has(
        "MasterThread::StopTaskWorkerThread cannot stop thread at index 4 -- not in use"));
    EXPECT_FALSE(MasterThread::DeleteTaskWorkerThread(70));
    EXPECT_TRUE(JournalCapture::Has(
        "MasterThread::DeleteTaskWorkerThread cannot delete thread with index at or beyond 64"));
    EXPECT_TRUE(MasterThread::StopTaskWorkerThread(5));
    EXPECT_TRUE(MasterThread::DeleteTaskWorkerThread(5));
    EXPECT_EQ(TaskEngine_WorkersRunning(), 0);
    MasterThread::ClassFini();
}

}  // namespace
