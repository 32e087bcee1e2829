// The move handlers' own part: who may cancel a move, and a job whose
// maintenance thread does not start leaves the registry of running moves.
#include "web/mg_db_actions.h"

#include <gtest/gtest.h>

#include <string>

#include "core/mg_xplat.h"
#include "ingest/mg_db_move_database.h"
#include "support/journal_capture.h"
#include "support/web_handler_call.h"

namespace {

// A move job with nothing but its database handle filled in; the registry calls below look the job
// up by that handle.
struct TestJob : MoveDatabase {
    explicit TestJob(const char* handle) { MgxString_Copy(database, sizeof database, handle); }
};

bool g_startOk = false;
MoveDatabase* g_started = nullptr;
// Stands in for the thread starter and takes ownership either way. On failure it unregisters and
// deletes the job, so the caller must not touch it after false; on success it keeps the pointer in
// g_started for the test to free.
bool Starter(MoveDatabase* job) {
    if (!g_startOk) {
        UnregisterRunningMove(job);
        delete job;
        return false;
    }
    g_started = job;
    return true;
}

}  // namespace

TEST(MoveActions, OnlyAnAdministratorCancelsAMove) {
    JournalCapture journal;
    TestJob job("db1");
    ASSERT_TRUE(RegisterRunningMove(&job));
    EXPECT_EQ(CallHandler(&CancelMoveDatabase, "database=db1", false).status, 401);
    EXPECT_EQ(journal.Count("Non-admin attempted CancelMoveDatabase: user_x"), 1);
    EXPECT_FALSE(job.cancelled.load());
    EXPECT_EQ(CallHandler(&CancelMoveDatabase, "database=db1", true).status, 200);
    EXPECT_TRUE(job.cancelled.load());
    // The lookup no longer finds a cancelled move, although the job object itself is still alive
    // on this stack.
    EXPECT_EQ(FindRunningMove("db1"), nullptr);
    // Nothing to cancel: accepted all the same.
    EXPECT_EQ(CallHandler(&CancelMoveDatabase, "database=db1", true).status, 200);
}

TEST(MoveActions, AJobWhoseThreadDoesNotStartIsGone) {
    JournalCapture journal;
    struct Case {
        const char* what;
        MaintenanceThreadStarter starter;
        bool startOk;
        ResultCode result;
    };
    const Case kCases[] = {
        {"no starter installed", nullptr, false, RC_NOT_INITIALISED},
        {"the start fails", &Starter, false, RC_NOT_INITIALISED},
        {"started", &Starter, true, RC_SUCCESS},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetMaintenanceThreadStarter(c.starter);
        g_startOk = c.startOk;
        auto* job = new TestJob("db2");
        ASSERT_TRUE(RegisterRunningMove(job));
        EXPECT_EQ(CreateMoveDatabaseTask(job), c.result);
        // The check goes by handle and not through the pointer, because a failed start may already
        // have deleted the job.
        EXPECT_EQ(FindRunningMove("db2") != nullptr, c.result == RC_SUCCESS);
    }
    EXPECT_EQ(journal.Count("'Maintenace::CreateAndStart' failed to create maintenance thread."), 2);
    // The started one is the thread's to free.
    UnregisterRunningMove(g_started);
    delete g_started;
    // The starter outlives the test, so it is taken out again; otherwise later tests would call
    // Starter.
    SetMaintenanceThreadStarter(nullptr);
}
