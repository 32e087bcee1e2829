// The database expiry job. Its phases run on a real slot of the expire-job
// table, driven here as a worker drives it, on a master clock the test sets:
// a whole job over the 20-day fixture, the 11-second pause before the second
// pass, shutdowns in every phase (what the callback is told, and that no
// suspension or hold is left behind), and the refusals. Then the entry
// points against the database manager with its task engine: the browser's
// purge and the scheduler's expiry, and an unload while a job waits for the
// processors.
#include "ingest/mg_db_expire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_master_thread.h"
#include "ingest/db_manager_test_support.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_profile.h"
#include "logdb/expire_test_support.h"
#include "logdb/mg_logdb_expire.h"
#include "settings/mg_cfg_node.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kClockStart = 1700000000;

bool Journalled(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(JournalCapture::Lock());
    for (const std::string& line : JournalCapture::Lines())
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}
int JournalCount(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(JournalCapture::Lock());
    int n = 0;
    for (const std::string& line : JournalCapture::Lines())
        n += line.find(fragment) != std::string::npos;
    return n;
}

// What the completion callback was told (on a worker thread).
struct Completion {
    static std::atomic<int>& Status() {
        static std::atomic<int> status{-1};
        return status;
    }
    static std::atomic<int>& Calls() {
        static std::atomic<int> calls{0};
        return calls;
    }
    static void Reset() {
        Status() = -1;
        Calls() = 0;
    }
    static void Record(CfgNode** holder, int status) {
        EXPECT_NE(holder, nullptr);
        EXPECT_NE(*holder, nullptr);  // the event; the job frees it
        Status() = status;
        ++Calls();
    }
};

// One phase run as a worker runs it.
struct PhaseStep {
    std::string phase;
    int result;
    int64_t waitSeconds;  // for a timed wait: due time - clock
};

// A loaded copy of the fixture, the master mutex for the expire-job table
// and a master clock the test sets. No worker runs: Drive is the worker.
class ExpireJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MasterThread::ClassInit());
        Ingest_RegisterTaskHooks();
        GlobalContext::SetMasterClock(kClockStart);
        Completion::Reset();
        LoadFixtureCopy(db);
        db.profile.configState = PCS_ENABLE;
        db.profile.runState = PRS_LOADED;
        db.profile.taskPhase = DTP_DONE;
        db.profile.context = db.context.get();
    }
    void TearDown() override {
        EXPECT_EQ(context()->expireJob, nullptr);
        // Nothing of a suspension or hold is left behind.
        EXPECT_EQ(context()->readHold.load(), 0u);
        EXPECT_EQ(context()->taskHolds[0].load(), 0u);
        EXPECT_TRUE(LogEntryProcessor::TakeSuspenderPlace());
        LogEntryProcessor::RaiseSuspendRequest();
        LogEntryProcessor::ResumeAfterSuspend();
        db.profile.context = nullptr;
        EXPECT_EQ(CloseAllLogTables(context(), true), RC_SUCCESS);
        MasterThread::ClassFini();
    }
    ProfileContext* context() { return db.context.get(); }

    int Start(int64_t expireBefore) {
        CfgNode* event = new CfgNode("event", "");
        const int result = Profile_Expire(&db.profile, expireBefore, event, &Completion::Record);
        if (result != RC_SUCCESS) delete event;  // a refused start leaves it with the caller
        return result;
    }

    // Runs the job's task until it ends; before each phase `before` may set
    // the shutdown flag. A timed wait moves the clock to its due time.
    std::vector<PhaseStep> Drive(const std::function<void(const std::string&)>& before = {}) {
        std::vector<PhaseStep> steps;
        ExpireDatabaseJob* job = context()->expireJob;
        if (!job || !job->m_pTask) {
            ADD_FAILURE() << "no job task";
            return steps;
        }
        VMTTask* task = job->m_pTask;
        for (int i = 0; i < 100000; ++i) {
            const std::string phase = task->phaseName;
            if (before) before(phase);
            task->state.store(TS_RUNNING);
            const int result = task->phase(task);
            const int64_t wait = task->dueTime.load() - GlobalContext::GetMasterClock();
            steps.push_back({phase, result, result == PR_TIMED_WAIT ? wait : 0});
            if (result == PR_TIMED_WAIT) GlobalContext::SetMasterClock(task->dueTime.load());
            TaskEngine_ApplyResult(task, result);
            if (result == PR_DONE) break;
        }
        EXPECT_EQ(task->state.load(), TS_FREE);
        return steps;
    }

    // A day directory the delete job cannot remove (a link, never followed).
    void AddUndeletableDay() {
        const std::string elsewhere = db.dir.path() + "/elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, DayDirectory(db, FixtureDay(-2)));
    }

    TestDatabase db;
    JournalCapture journal;
};

std::vector<std::string> PhaseNames(const std::vector<PhaseStep>& steps) {
    std::vector<std::string> names;
    for (const PhaseStep& s : steps)
        if (names.empty() || names.back() != s.phase) names.push_back(s.phase);
    return names;
}

TEST_F(ExpireJobTest, ExpiresTheDatabaseWhileHoldingIt) {
    ASSERT_EQ(Start(FixtureCutoff()), RC_SUCCESS);
    ASSERT_NE(context()->expireJob, nullptr);
    ExpireDatabaseJob* job = context()->expireJob;
    EXPECT_EQ(job->m_pTask->kind, TK_EXPIRE_DATABASE);
    EXPECT_EQ(job->phase, EJP_STARTUP);
    uint32_t heldDuringExpiry = 0;
    const auto steps = Drive([&](const std::string& phase) {
        if (phase == "ExpireDatabaseJob::ExpireProcessing")
            heldDuringExpiry = context()->readHold.load();
    });
    EXPECT_EQ(PhaseNames(steps),
              (std::vector<std::string>{"ExpireDatabaseJob::Startup", "ExpireDatabaseJob::SuspendStarting",
                                        "ExpireDatabaseJob::SuspendFinishing",
                                        "ExpireDatabaseJob::ExpireProcessing",
                                        "ExpireDatabaseJob::Shutdown"}));
    for (const PhaseStep& s : steps) EXPECT_NE(s.result, PR_TIMED_WAIT) << s.phase;
    EXPECT_EQ(heldDuringExpiry, 1u);
    EXPECT_TRUE(Journalled("Expiring database 'Label of db1'"));
    EXPECT_TRUE(JournalCapture::Has("Expired database 'Label of db1'"));
    EXPECT_EQ(Completion::Calls().load(), 1);
    EXPECT_EQ(Completion::Status().load(), ECS_DONE);
    EXPECT_EQ(ListedHours(context(), false), KeptMainHours());
    EXPECT_EQ(ListedHours(context(), true), KeptVideoHours());
    // db_requests recomputed from the hours that remain.
    EXPECT_EQ(db.profile.dbRequests.load(),
              int64_t(kEntriesPerHour * (KeptMainHours().size() + KeptVideoHours().size())));
    EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(0))));
}

// A leftover of the first pass: the job waits 11 s of the master clock
// before the second pass and reports the day that stayed.
TEST_F(ExpireJobTest, WaitsElevenSecondsBeforeTheSecondPass) {
    AddUndeletableDay();
    ASSERT_EQ(Start(FixtureCutoff()), RC_SUCCESS);
    const auto steps = Drive();
    std::vector<int64_t> waits;
    for (const PhaseStep& s : steps)
        if (s.result == PR_TIMED_WAIT) waits.push_back(s.waitSeconds);
    EXPECT_EQ(waits, std::vector<int64_t>{kExpireSecondPassDelaySeconds});
    EXPECT_EQ(JournalCount("Expiring database 'Label of db1' (delay a few seconds before second pass)"), 1);
    EXPECT_EQ(JournalCount("Expiring database 'Label of db1' (second pass)"), 1);
    EXPECT_TRUE(JournalCapture::Has("Expired database 'Label of db1' (one or more day directories [1] "
                                    "were not completely removed)"));
    EXPECT_EQ(Completion::Status().load(), ECS_DONE);
    EXPECT_EQ(ListedHours(context(), false), KeptMainHours());
}

// A shutdown (the server's or an unload's) in each phase: the job undoes
// its suspension or hold and ends through its shut-down phase. The callback
// hears "unfinished" unless the expiry had finished; before any expiry run
// nothing was expired.
TEST_F(ExpireJobTest, ShutdownInEveryPhaseEndsTheJobCleanly) {
    struct Case {
        const char* phase;  // the flag is set before this phase runs
        bool pause;         // before the second pass's wait ends instead
        bool expired;
    } const kCases[] = {
        {"ExpireDatabaseJob::Startup", false, false},
        {"ExpireDatabaseJob::SuspendStarting", false, false},
        {"ExpireDatabaseJob::SuspendFinishing", false, false},
        {"ExpireDatabaseJob::ExpireProcessing", false, false},
        {"ExpireDatabaseJob::ExpireProcessing", true, true},
    };
    const std::vector<int64_t> allMain = ListedHours(context(), false);
    AddUndeletableDay();
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.phase) + (c.pause ? " (pause)" : ""));
        Completion::Reset();
        ASSERT_EQ(Start(FixtureCutoff()), RC_SUCCESS);
        ExpireDatabaseJob* job = context()->expireJob;
        Drive([&](const std::string& phase) {
            const bool paused = job->expiry && job->expiry->state == ES_BETWEEN_PASSES;
            if (phase == c.phase && paused == c.pause) job->shutdown.store(1);
        });
        EXPECT_EQ(Completion::Calls().load(), 1);
        EXPECT_EQ(Completion::Status().load(), ECS_UNFINISHED);
        EXPECT_EQ(context()->readHold.load(), 0u);
        if (!c.expired) {
            EXPECT_EQ(ListedHours(context(), false), allMain);
        }
        EXPECT_TRUE(LogEntryProcessor::TakeSuspenderPlace());
        LogEntryProcessor::RaiseSuspendRequest();
        LogEntryProcessor::ResumeAfterSuspend();
    }
    // The server's shutdown callbacks reach a running job.
    ASSERT_EQ(Start(FixtureCutoff()), RC_SUCCESS);
    ShutdownController::sm_cblShutdown.RunAll();
    EXPECT_EQ(context()->expireJob->shutdown.load(), 1);
    Drive();
    EXPECT_EQ(Completion::Status().load(), ECS_UNFINISHED);
}

TEST_F(ExpireJobTest, RefusesWhatItCannotStart) {
    // One job per database.
    ASSERT_EQ(Start(FixtureCutoff()), RC_SUCCESS);
    CfgNode* kept = new CfgNode("event", "");
    EXPECT_EQ(Profile_Expire(&db.profile, FixtureCutoff(), kept, &Completion::Record), RC_FAILURE);
    delete kept;  // a refused start leaves the event with the caller
    EXPECT_TRUE(JournalCapture::Has("Cannot initiate new expire database task for database "
                                    "'Label of db1' because one is still in progress"));
    Drive();

    EXPECT_EQ(Profile_Expire(&db.profile, 0, nullptr, nullptr), RC_FAILURE);
    EXPECT_TRUE(JournalCapture::Has("Cannot initiate new expire database task for database "
                                    "'Label of db1' because expiration time (0) is invalid"));

    struct Case {
        uint32_t configState, taskPhase, runState;
        const char* message;
    } const kCases[] = {
        {PCS_DISABLE, DTP_DONE, PRS_LOADED,
         "Cannot expire database that is not enabled -- state:0 (Label of db1:db1)"},
        {PCS_ENABLE, DTP_OPEN, PRS_LOADED,
         "Cannot expire database that is not finished loading -- phase:1 (Label of db1:db1)"},
        {PCS_ENABLE, DTP_DONE, PRS_UNLOADING,
         "Cannot expire database that is not loaded -- status:3 (Label of db1:db1)"},
    };
    for (const Case& c : kCases) {
        db.profile.configState = c.configState;
        db.profile.taskPhase = c.taskPhase;
        db.profile.runState = c.runState;
        EXPECT_EQ(Profile_Expire(&db.profile, FixtureCutoff(), nullptr, nullptr), RC_WRONG_STATE);
        EXPECT_TRUE(JournalCapture::Has(c.message)) << c.message;
        EXPECT_EQ(context()->expireJob, nullptr);
    }
}

// ---------------------------------------------------------------------------
// The entry points, with the database manager and its task engine
// ---------------------------------------------------------------------------

class ExpireEntryTest : public ManagerServer {
protected:
    // Writes hour 5 of days 0..3 and hour `today` into alpha, 3 entries
    // each, and flushes them.
    void WriteAlpha(int64_t today) {
        ProfileContext* context = nullptr;
        ASSERT_EQ(DatabaseManager::AcquireDatabaseContext("alpha", TK_SCHEDULER, &context),
                  RC_SUCCESS);
        {
            RecordWriter writer(context);
            for (int i = 0; i < 4; ++i) WriteHour(writer, FixtureDay(i) + 5, 3);
            WriteHour(writer, today, 3);
            ASSERT_EQ(writer.Flush(), RC_SUCCESS);
        }
        DatabaseManager::ReleaseDatabaseContext(context, TK_SCHEDULER);
    }
    static int64_t Requests(const char* handle) {
        DatabaseInfo info{};
        return DatabaseManager::GetDatabaseInfo(handle, &info) == RC_SUCCESS ? info.dbRequests : -1;
    }
    static bool JobRunning(const char* handle) {
        DatabaseManagerLock lock;
        ProfileContext* context = nullptr;
        if (DatabaseManager::AcquireDatabaseContext(handle, TK_WAKE_UP, &context) != RC_SUCCESS)
            return false;
        ScopedMutexLock reduce(context->reduceDatabase);
        return context->expireJob != nullptr;
    }
    JournalCapture journal;
};

TEST_F(ExpireEntryTest, PurgeAndScheduledExpiryRunTheJob) {
    setenv("TZ", "UTC", 1);
    tzset();
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const int64_t today = FixtureDay(2);
    WriteAlpha(today + 7);

    EXPECT_EQ(DatabaseManager::PurgeLogLineBasedOnDate(nullptr, 1), RC_INVALID_ARGUMENT);
    EXPECT_TRUE(JournalCapture::Has("Failed to get database handle"));
    EXPECT_EQ(DatabaseManager::PurgeLogLineBasedOnDate("nosuch", 1), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseManager::ExpireDatabase(nullptr, 1, nullptr, nullptr), RC_INVALID_ARGUMENT);
    EXPECT_EQ(DatabaseManager::ExpireDatabase("nosuch", 1, nullptr, nullptr), RC_NOT_FOUND);

    // The browser's purge of everything before day 1.
    ASSERT_EQ(DatabaseManager::PurgeLogLineBasedOnDate("alpha", HourStartTime(FixtureDay(1))),
              RC_SUCCESS);
    EXPECT_TRUE(JournalCapture::Has("Expiring database older than Sat Oct  5 00:00:00 2024\n"));
    ASSERT_TRUE(WaitFor([] { return JournalCapture::Has("Expired database 'Label of alpha'"); },
                        kManagerWaitMs));
    ASSERT_TRUE(WaitFor([] { return !JobRunning("alpha"); }, kManagerWaitMs));
    const std::string main = Root("alpha") + "main/";
    EXPECT_FALSE(fs::exists(main + std::to_string(FixtureDay(0))));
    EXPECT_TRUE(fs::exists(main + std::to_string(FixtureDay(1))));
    EXPECT_EQ(Requests("alpha"), 12);

    // The scheduler's expiry with its event and callback.
    JournalCapture::Clear();
    Completion::Reset();
    ASSERT_EQ(DatabaseManager::ExpireDatabase("alpha", HourStartTime(today), new CfgNode("e", ""),
                                              &Completion::Record),
              RC_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Completion::Calls() == 1; }, kManagerWaitMs));
    EXPECT_EQ(Completion::Status().load(), ECS_DONE);
    EXPECT_FALSE(fs::exists(main + std::to_string(FixtureDay(1))));
    EXPECT_TRUE(fs::exists(main + std::to_string(today)));
    EXPECT_EQ(Requests("alpha"), 9);
}

// An unload while the job waits for the processors: the job ends through
// its shut-down phase before the context is closed.
TEST_F(ExpireEntryTest, AnUnloadEndsAWaitingJob) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    WriteAlpha(FixtureDay(3) + 7);
    // Another party holds the processors' suspender place.
    ASSERT_TRUE(LogEntryProcessor::TakeSuspenderPlace());
    LogEntryProcessor::RaiseSuspendRequest();
    Completion::Reset();
    ASSERT_EQ(DatabaseManager::ExpireDatabase("alpha", HourStartTime(FixtureDay(3)),
                                              new CfgNode("e", ""), &Completion::Record),
              RC_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return JobRunning("alpha"); }, kManagerWaitMs));
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Completion::Calls() == 1; }, kManagerWaitMs));
    EXPECT_EQ(Completion::Status().load(), ECS_UNFINISHED);
    LogEntryProcessor::ResumeAfterSuspend();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    // Nothing was expired.
    EXPECT_TRUE(fs::exists(Root("alpha") + "main/" + std::to_string(FixtureDay(0))));
}

}  // namespace
