// The master thread's socket pass on its own: fairness when more sockets
// wait than one pass can poll, deadlines, and the wake-up descriptor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/mg_task_internal.h"
#include "core/task_engine_harness.h"

namespace {

constexpr int64_t kClock = 100000;

class MasterSocketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetTaskTables();
        ASSERT_TRUE(MasterThread::ClassInit());
        GlobalContext::SetMasterClock(kClock);
        master = MasterThread::GetReferencedToMasterThread();
        ASSERT_TRUE(master->OpenWakeUp());
    }
    void TearDown() override {
        master->Release();
        ResetTaskTables();
        MasterThread::ClassFini();
        for (MgxSocket s : sockets) MgxSocket_close(s);
    }
    // Puts slot index of table into a socket wait on a fresh socket pair;
    // the peer end gets a byte when readable is asked for.
    VMTTask* Wait(int table, int index, int32_t kind, TaskState state, bool ready,
                  int64_t due = kClock + 60) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        sockets.push_back(pair[0]);
        sockets.push_back(pair[1]);
        if (ready && state == TS_WAIT_READABLE) {
            EXPECT_EQ(send(pair[1], "x", 1, 0), 1);
        }
        if (!ready && state == TS_WAIT_WRITABLE) {
            // Fill the socket so that it is not writable.
            MgxSocket_SetNonBlocking(pair[0], true);
            char block[4096] = {};
            while (send(pair[0], block, sizeof block, MSG_DONTWAIT) > 0) {
            }
        }
        VMTTask* task = &TaskTable_Get(table).slots[index];
        VMTTask_Clear(task);
        task->kind = kind;
        task->socket = pair[0];
        task->dueTime.store(due);
        TaskTable_Get(table).inUse->fetch_add(1);
        TaskTable_Get(table).waiting->fetch_add(1);
        task->state.store(state);
        return task;
    }
    // A worker's answer "wait again" for every slot made ready.
    static void Rearm(VMTTask* task, TaskState state) {
        TaskTable_Get(TaskTable_ForKind(task->kind)).waiting->fetch_add(1);
        task->state.store(state);
    }

    MasterThread* master = nullptr;
    std::vector<MgxSocket> sockets;
};

TEST_F(MasterSocketsTest, EveryWaitingSocketIsServedWithinTwoPassesWhenTheyDoNotFit) {
    // Web requests and MG link connections wait to read, FTP sources to
    // write: more readers than one set takes, and writers below or above it.
    struct Case {
        int web, mgLink, ftpWriters;
    };
    const Case kCases[] = {{50, 40, 80}, {50, 40, 10}, {20, 60, 70}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.web << "/" << c.mgLink << "/" << c.ftpWriters);
        ResetTaskTables();
        struct Waiter {
            VMTTask* task;
            TaskState state;
        };
        std::vector<Waiter> waiters;
        for (int i = 0; i < c.web; ++i)
            waiters.push_back({Wait(TT_WEB_REQUEST, i, TK_WEB_REQUEST, TS_WAIT_READABLE, true),
                               TS_WAIT_READABLE});
        for (int i = 0; i < c.mgLink; ++i)
            waiters.push_back({Wait(TT_MG_LINK, i * 7, TK_MG_LINK, TS_WAIT_READABLE, true),
                               TS_WAIT_READABLE});
        for (int i = 0; i < c.ftpWriters; ++i)
            waiters.push_back({Wait(TT_FTP_SOURCE, i, TK_FTP_SOURCE, TS_WAIT_WRITABLE, true),
                               TS_WAIT_WRITABLE});
        std::map<const VMTTask*, int> lastServed;
        for (const Waiter& w : waiters) lastServed[w.task] = 0;
        for (int pass = 1; pass <= 8; ++pass) {
            SCOPED_TRACE(pass);
            SocketPassResult result = master->CheckSockets();
            EXPECT_EQ(result.readEntries, kSocketSetSize);  // the wake-up descriptor and 63 sockets
            EXPECT_EQ(result.writeEntries, std::min(kSocketSetSize, c.ftpWriters));
            EXPECT_EQ(result.timeoutMs, kSocketPassBusyTimeoutMs);
            std::set<const VMTTask*> unique(result.polled.begin(), result.polled.end());
            EXPECT_EQ(unique.size(), result.polled.size()) << "a socket placed twice in one pass";
            EXPECT_EQ(result.madeReady, int(result.polled.size()));
            for (const Waiter& w : waiters) {
                if (w.task->state.load() != TS_READY) continue;
                lastServed[w.task] = pass;
                Rearm(w.task, w.state);
            }
            // Fair: nobody waits more than two passes for its turn.
            if (pass >= 2) {
                for (const auto& [task, served] : lastServed) EXPECT_GE(served, pass - 1);
            }
            EXPECT_EQ(TaskTable_Get(TT_WEB_REQUEST).waiting->load(), c.web);
            EXPECT_EQ(TaskTable_Get(TT_MG_LINK).waiting->load(), c.mgLink);
            EXPECT_EQ(TaskTable_Get(TT_FTP_SOURCE).waiting->load(), c.ftpWriters);
        }
        // Once the waits fit again, the markers go and the time-out is the normal one.
        for (const Waiter& w : waiters) {
            if (TaskTable_Contains(TT_WEB_REQUEST, w.task)) continue;
            w.task->state.store(TS_FREE);
            TaskTable_Get(TaskTable_ForKind(w.task->kind)).waiting->fetch_sub(1);
        }
        SocketPassResult result = master->CheckSockets();
        EXPECT_EQ(result.timeoutMs, kSocketPassTimeoutMs);
        EXPECT_EQ(master->ReadMarker(), 0);
        EXPECT_EQ(result.madeReady, c.web);
    }
}

TEST_F(MasterSocketsTest, ReachedDeadlineMakesTheSlotReadyWithoutData) {
    VMTTask* late = Wait(TT_WEB_REQUEST, 3, TK_WEB_REQUEST, TS_WAIT_READABLE, false, kClock);
    VMTTask* early = Wait(TT_FTP_SOURCE, 9, TK_FTP_SOURCE, TS_WAIT_WRITABLE, false);
    SocketPassResult result = master->CheckSockets();
    EXPECT_EQ(late->state.load(), TS_READY);
    EXPECT_EQ(early->state.load(), TS_WAIT_WRITABLE);
    EXPECT_EQ(result.madeReady, 1);
    EXPECT_EQ(TaskTable_Get(TT_WEB_REQUEST).waiting->load(), 0);
    EXPECT_EQ(TaskTable_Get(TT_FTP_SOURCE).waiting->load(), 1);
    EXPECT_EQ(result.polled.size(), 1u);
}

TEST_F(MasterSocketsTest, WakeUpEndsThePollAndIsConsumed) {
    JournalCapture journal;
    MasterThread::Signal();
    MasterThread::Signal();
    auto start = std::chrono::steady_clock::now();
    SocketPassResult result = master->CheckSockets();
    EXPECT_EQ(result.madeReady, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    // Both signals were taken by one read: the next pass sleeps its time-out.
    start = std::chrono::steady_clock::now();
    master->CheckSockets();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_TRUE(JournalCapture::Lines().empty());
}

// Only this process writes the wake-up descriptor: anything else read from
// it is journalled and otherwise ignored, never a reason to stop the server.
TEST_F(MasterSocketsTest, MalformedWakeUpIsJournalledAndIgnored) {
    ScopedShutdownController shutdown;
    ASSERT_TRUE(shutdown.ok);
    JournalCapture journal;
    const int wake = task_internal::g_wakeFd.load();
    ASSERT_GE(wake, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sockets.push_back(pair[1]);
    ASSERT_EQ(send(pair[1], "w", 1, 0), 1);  // one byte where a count of eight belongs
    ASSERT_EQ(dup2(pair[0], wake), wake);
    MgxSocket_close(pair[0]);
    SocketPassResult result = master->CheckSockets();
    EXPECT_EQ(result.madeReady, 0);
    bool journalled = false;
    const std::string prefix = "SIG socket (" + std::to_string(wake) + ") recv failure ";
    for (const std::string& line : JournalCapture::Lines()) journalled |= line.rfind(prefix, 0) == 0;
    EXPECT_TRUE(journalled);
    EXPECT_EQ(TestShutdown::PostedReason(), 0);
}

}  // namespace
