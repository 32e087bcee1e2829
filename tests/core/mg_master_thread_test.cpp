// The master thread over real loopback sockets: the web connection limit,
// the limit shared by MG link connections and log sources, the drain at
// stop, and start-up settings.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "core/task_engine_harness.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "web/mg_webserver.h"

namespace {

// True when the server closed the connection (end of stream or reset).
bool ClosedByServer(MgxSocket s) {
    char byte;
    ssize_t n = recv(s, &byte, 1, 0);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

std::string Exchange(MgxSocket s, const char* request) {
    send(s, request, strlen(request), MSG_NOSIGNAL);
    std::string reply;
    char buffer[512];
    ssize_t n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, size_t(n));
    return reply;
}

// Request heads the web server has read while it waits for their bodies.
int HeadsReceived() {
    std::lock_guard<std::mutex> lock(JournalCapture::Lock());
    int n = 0;
    for (const std::string& line : JournalCapture::Lines())
        n += line.find("Request head received, waiting for the body") != std::string::npos;
    return n;
}

// A connection that holds a web slot with its request: a whole head whose
// body never comes, so its slot is never given to a new connection.
MgxSocket ConnectWithHead(uint16_t port) {
    MgxSocket s = ConnectLoopback(port);
    const char* head = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    if (s >= 0) send(s, head, strlen(head), MSG_NOSIGNAL);
    return s;
}

// True while the server has neither closed the connection nor sent anything.
bool StillOpen(MgxSocket s) {
    pollfd ready{s, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

class MasterThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        MgxSocket_StartupNetworking();
        WebServer_RegisterTaskHooks();
        Ingest_RegisterTaskHooks();
    }
    JournalCapture journal;
};

TEST_F(MasterThreadTest, FiftyFirstWebConnectionWaitsForAFreeSlot) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(4));
    const uint16_t port = engine.HttpPort();
    ASSERT_NE(port, 0);
    std::atomic<int32_t>& inUse = *TaskTable_Get(TT_WEB_REQUEST).inUse;
    std::vector<MgxSocket> clients;
    for (int i = 0; i < kWebRequestSlots; ++i) {
        MgxSocket s = ConnectWithHead(port);
        ASSERT_GE(s, 0);
        clients.push_back(s);
    }
    ASSERT_TRUE(WaitFor([&] { return inUse.load() == kWebRequestSlots; }));
    ASSERT_TRUE(WaitFor([] { return HeadsReceived() == kWebRequestSlots; }));
    ASSERT_TRUE(WaitFor([] { return TaskTable_Get(TT_WEB_REQUEST).waiting->load() == kWebRequestSlots; }));

    // The next connection stays in the listen queue, neither closed nor taken.
    MgxSocket excess = ConnectLoopback(port);
    ASSERT_GE(excess, 0);
    const char* request = "GET /x HTTP/1.0\r\n\r\n";
    send(excess, request, strlen(request), MSG_NOSIGNAL);
    ASSERT_TRUE(WaitFor([] {
        return JournalCapture::Has("Web server leaves new connections waiting: all 50 web request slots are busy");
    }));
    EXPECT_EQ(inUse.load(), kWebRequestSlots);

    // A request answered frees its slot, and the waiting connection takes it.
    std::string reply = Exchange(clients[17], "hello");
    EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
    MgxSocket_close(clients[17]);
    clients.erase(clients.begin() + 17);
    reply = Exchange(excess, "");
    EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
    MgxSocket_close(excess);

    // At stop every waiting request runs at once and ends.
    engine.Stop();
    EXPECT_EQ(inUse.load(), 0);
    EXPECT_EQ(TaskTable_Get(TT_WEB_REQUEST).waiting->load(), 0);
    for (MgxSocket s : clients) {
        EXPECT_TRUE(ClosedByServer(s));
        MgxSocket_close(s);
    }
}

// Held or half-sent requests can fill every web slot. Each time a connection
// finds them all busy is a debug entry; at the default level an entry comes
// at most once a minute, with the count of such times since the last one.
TEST_F(MasterThreadTest, WaitsForAWebSlotAreJournalledOnceAMinute) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(2));
    const uint16_t port = engine.HttpPort();
    ASSERT_NE(port, 0);
    std::atomic<int32_t>& inUse = *TaskTable_Get(TT_WEB_REQUEST).inUse;
    auto connect = [&](std::vector<MgxSocket>& clients) {
        MgxSocket s = ConnectWithHead(port);
        ASSERT_GE(s, 0);
        clients.push_back(s);
    };
    // Every slot held by a connection whose head the server has read, then
    // one connection more.
    auto fill = [&](std::vector<MgxSocket>& clients) {
        const int base = HeadsReceived();
        for (int i = 0; i < kWebRequestSlots; ++i) connect(clients);
        ASSERT_TRUE(WaitFor([&] { return HeadsReceived() == base + kWebRequestSlots; }));
        connect(clients);
    };
    auto entries = [](int count) {
        return JournalCapture::Count("Web server left new connections waiting " + std::to_string(count) +
                                     " time(s) because all 50 web request slots are busy");
    };
    auto waits = [] {
        return JournalCapture::Count("Web server leaves new connections waiting: all 50 web request slots are busy");
    };
    std::vector<MgxSocket> clients;
    fill(clients);
    // The debug line comes first, the entry right after it.
    ASSERT_TRUE(WaitFor([&] { return waits() == 1 && entries(1) == 1; }));
    EXPECT_EQ(inUse.load(), kWebRequestSlots);

    // A slot freed goes to the waiting connection; the next wait within the
    // minute is counted, not journalled.
    shutdown(clients[0], SHUT_WR);
    ASSERT_TRUE(ClosedByServer(clients[0]));
    ASSERT_TRUE(WaitFor([] {
        return TaskTable_Get(TT_WEB_REQUEST).waiting->load() == kWebRequestSlots &&
               HeadsReceived() == kWebRequestSlots + 1;
    }));
    connect(clients);
    ASSERT_TRUE(WaitFor([&] { return waits() == 2; }));
    EXPECT_EQ(entries(1), 1);

    // A minute on, full again with new connections, the next wait is
    // journalled with the count since the first entry.
    const int64_t later = TestClock::Now().fetch_add(kWebSlotWaitJournalSeconds) + kWebSlotWaitJournalSeconds;
    MasterThread::Signal();
    ASSERT_TRUE(WaitFor([&] { return GlobalContext::GetMasterClock() == later; }));
    for (MgxSocket s : clients) MgxSocket_close(s);
    clients.clear();
    ASSERT_TRUE(WaitFor([&] { return inUse.load() == 0; }));
    fill(clients);
    ASSERT_TRUE(WaitFor([&] { return waits() >= 3 && entries(2) == 1; }));
    EXPECT_EQ(entries(1), 1);
    engine.Stop();
    for (MgxSocket s : clients) MgxSocket_close(s);
}

// A peer that connects and sends nothing (or a byte now and then) cannot
// keep others out: with every slot busy, a new connection takes the slot of
// the connection accepted first among those without a whole request head,
// silent ones (after a short grace) before those that have sent a part; a
// connection that has sent its head keeps its slot. The slots given are
// journalled as a count, at most once a minute.
TEST_F(MasterThreadTest, ANewConnectionTakesTheSlotOfTheOldestWithoutARequestHead) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(2));
    const uint16_t port = engine.HttpPort();
    ASSERT_NE(port, 0);
    std::atomic<int32_t>& inUse = *TaskTable_Get(TT_WEB_REQUEST).inUse;
    // The oldest has sent its head, the next a part of one; all the others
    // are silent, and give their slots first.
    std::vector<MgxSocket> holders = {ConnectWithHead(port), ConnectLoopback(port)};
    ASSERT_TRUE(WaitFor([] { return HeadsReceived() == 1; }));
    ASSERT_EQ(send(holders[1], "GET", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(WaitFor([&] { return inUse.load() == 2; }));
    for (int i = 2; i < kWebRequestSlots; ++i) {
        holders.push_back(ConnectLoopback(port));
        ASSERT_TRUE(WaitFor([&] { return inUse.load() == i + 1; }));
    }
    ASSERT_TRUE(WaitFor([] { return TaskTable_Get(TT_WEB_REQUEST).waiting->load() == kWebRequestSlots; }));

    for (int k = 2; k <= 3; ++k) {
        SCOPED_TRACE(k);
        MgxSocket honest = ConnectLoopback(port);
        ASSERT_GE(honest, 0);
        const std::string reply = Exchange(honest, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
        MgxSocket_close(honest);
        EXPECT_TRUE(ClosedByServer(holders[k]));
        EXPECT_TRUE(StillOpen(holders[0]));
        EXPECT_TRUE(StillOpen(holders[1]));
        EXPECT_TRUE(StillOpen(holders[k + 1]));
        // A new silent connection takes the slot the answered one left.
        ASSERT_TRUE(WaitFor([&] { return inUse.load() == kWebRequestSlots - 1; }));
        holders.push_back(ConnectLoopback(port));
        ASSERT_TRUE(WaitFor([] { return TaskTable_Get(TT_WEB_REQUEST).waiting->load() == kWebRequestSlots; }));
    }
    EXPECT_TRUE(WaitFor([] {
        return JournalCapture::Count("Web server gave the slots of 1 connection(s) without a whole request head to "
                                     "new connections: all 50 web request slots were busy") == 1;
    }));
    engine.Stop();
    for (MgxSocket s : holders) MgxSocket_close(s);
}

// A transient accept error ends the pass (and, for want of resources,
// rests the listener a second); it never stops the listener or the server.
TEST_F(MasterThreadTest, TransientAcceptErrorsKeepTheListener) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(1));
    const uint16_t port = engine.HttpPort();
    ASSERT_NE(port, 0);
    std::vector<MgxSocket> clients;
    int accepted = 0;
    for (int error : {ECONNABORTED, EINTR, EPROTO, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        SCOPED_TRACE(error);
        MgxSocket_FailNextAcceptForTest(error);
        // With its head, the connection outlives the clock moved on below.
        MgxSocket client = ConnectWithHead(port);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        EXPECT_TRUE(WaitFor([&] {
            return JournalCapture::Has("Web server CLR accept deferred by error " + std::to_string(error));
        }));
        // The next pass after a rest takes the waiting connection.
        TestClock::Now().fetch_add(1);
        MasterThread::Signal();
        ++accepted;
        EXPECT_TRUE(WaitFor([&] { return TaskTable_Get(TT_WEB_REQUEST).inUse->load() == accepted; }));
        EXPECT_EQ(engine.HttpPort(), port);
    }
    EXPECT_EQ(TestShutdown::PostedReason(), 0);
    engine.Stop();
    for (MgxSocket client : clients) MgxSocket_close(client);
}

// A log source that holds its slot until shutdown: the limit test needs
// its 100 sources alive however early the master thread's first timer pass
// runs them.
PhaseResult IdleLogSource(VMTTask* task) {
    if (TaskEngine_IsShuttingDown()) return PR_DONE;
    task->dueTime.store(GlobalContext::GetMasterClock() + 3600);
    return PR_TIMED_WAIT;
}

TEST_F(MasterThreadTest, MGLinkConnectionsAndLogSourcesShareTheLimit) {
    MgxSystem_SetMaxOpenFiles(4096);
    TaskIngestHooks hooks = TaskEngine_IngestHooks();
    hooks.phasedLogSource = &IdleLogSource;
    TaskEngine_RegisterIngestHooks(hooks);
    EngineHarness engine;
    engine.EnableMGLink(FindFreePort());
    ASSERT_TRUE(engine.Start(4));
    const uint16_t port = engine.MGPPort();
    ASSERT_NE(port, 0);
    std::atomic<int32_t>& mgInUse = *TaskTable_Get(TT_MG_LINK).inUse;
    std::atomic<int32_t>& shared = TaskTable_SharedLogSourceCount();

    // 100 sources leave room for 400 connections.
    std::vector<LogReader> readers(100);
    for (LogReader& reader : readers) {
        reader.kind = TK_DIRECTORY_SOURCE;
        ASSERT_TRUE(CreateLogSourceTask(&reader));
    }
    std::vector<MgxSocket> clients;
    for (int i = 0; i < 400; ++i) {
        MgxSocket s = ConnectLoopback(port);
        ASSERT_GE(s, 0);
        clients.push_back(s);
        ASSERT_TRUE(WaitFor([&] { return mgInUse.load() == i + 1; })) << i;
    }
    EXPECT_EQ(shared.load(), 500);
    MgxSocket excess = ConnectLoopback(port);
    ASSERT_GE(excess, 0);
    EXPECT_TRUE(ClosedByServer(excess));
    MgxSocket_close(excess);
    LogReader ftp;
    ftp.kind = TK_FTP_SOURCE;
    EXPECT_FALSE(CreateLogSourceTask(&ftp));

    // An appliance that hangs up is noticed although far more sockets wait
    // than one pass can poll; its slot goes back to the shared limit.
    MgxSocket_close(clients[399]);
    clients.pop_back();
    ASSERT_TRUE(WaitFor([&] { return shared.load() == 499; }));
    EXPECT_TRUE(CreateLogSourceTask(&ftp));
    EXPECT_EQ(shared.load(), 500);
    engine.Stop();
    EXPECT_EQ(shared.load(), 0);
    for (MgxSocket s : clients) MgxSocket_close(s);
}

// A task that sleeps an hour, then ends when it sees the shutdown.
std::atomic<int> g_sleeperRuns{0};
PhaseResult HourSleeper(VMTTask* task) {
    if (g_sleeperRuns.fetch_add(1) > 0 && TaskEngine_IsShuttingDown()) return PR_DONE;
    task->dueTime.store(GlobalContext::GetMasterClock() + 3600);
    return PR_TIMED_WAIT;
}

TEST_F(MasterThreadTest, DrainEndsAnHourLongWaitWithinTwoSeconds) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(2));
    g_sleeperRuns = 0;
    ASSERT_TRUE(CreateLowPriorityTask("HourSleeper", &HourSleeper, nullptr));
    TestClock::Now().fetch_add(1);  // the next pass is a timer pass
    MasterThread::Signal();
    ASSERT_TRUE(WaitFor([] { return g_sleeperRuns.load() == 1; }));
    VMTTask& slot = TaskTable_Get(TT_LOW_PRIORITY).slots[0];
    ASSERT_TRUE(WaitFor([&] { return slot.state.load() == TS_TIMED_WAIT; }));
    const int64_t before = TestClock::Now().load();

    TestShutdown::Flag().store(true);
    MasterThread::Signal();
    // The drain pulls the wait in to two seconds past the master clock ...
    ASSERT_TRUE(WaitFor([&] { return slot.dueTime.load() == before + 2; }));
    EXPECT_EQ(g_sleeperRuns.load(), 1);
    // ... and the task runs once the clock gets there.
    TestClock::Now().fetch_add(2);
    EXPECT_TRUE(WaitFor([] { return g_sleeperRuns.load() == 2; }));
    EXPECT_TRUE(WaitFor([] { return !MasterThread::Instance()->IsServing(); }));
    engine.Stop();
    EXPECT_EQ(TaskTable_Get(TT_LOW_PRIORITY).inUse->load(), 0);
    EXPECT_EQ(TestShutdown::PostedReason(), SR_ABNORMAL);  // the stop posts reason 4
}

TEST_F(MasterThreadTest, StartUpSettings) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;  // "" value with key "-x": remove x
        bool starts;
        bool httpListener;  // when it starts: the HTTP listener is open
        const char* message;
    };
    const Case kCases[] = {
        {"no web node", {{"-preferences.protocols.http", ""}}, false, false,
         "Failed to find web server protocol configuration"},
        {"no ip", {{"-preferences.protocols.http.ip", ""}}, false, false,
         "Failed to find web server IP configuration"},
        {"long ip", {{"preferences.protocols.http.ip", "1234567890123456"}}, false, false,
         "Invalid configuration specification 'preferences.protocols.http.ip=1234567890123456'"},
        {"no port", {{"-preferences.protocols.http.port", ""}}, false, false,
         "Failed to find web server port configuration"},
        {"mgp port 0",
         {{"preferences.protocols.mgp", ""},
          {"preferences.protocols.mgp.ip", "127.0.0.1"},
          {"preferences.protocols.mgp.port", "0"}},
         true, true, "MGP listener disabled by configuration"},
        {"mgp without ip", {{"preferences.protocols.mgp", ""}}, true, true,
         "Failed to find MGP server IP configuration"},
        {"mgp port beyond range",
         {{"preferences.protocols.mgp", ""},
          {"preferences.protocols.mgp.ip", "127.0.0.1"},
          {"preferences.protocols.mgp.port", "4294967297"}},
         true, true, "Invalid configuration specification 'preferences.protocols.mgp.port=4294967297'"},
        // A port setting that names no port is journalled as written, and no
        // listener goes on a port nobody asked for (never cut down to port
        // 4464, never one the system picks).
        {"port beyond range", {{"preferences.protocols.http.port", "70000"}}, true, false,
         "Invalid configuration specification 'preferences.protocols.http.port=70000'"},
        {"port beyond 32 bits", {{"preferences.protocols.http.port", "99999999999"}}, true, false,
         "Invalid configuration specification 'preferences.protocols.http.port=99999999999'"},
        {"port 0", {{"preferences.protocols.http.port", "0"}}, true, false,
         "Invalid configuration specification 'preferences.protocols.http.port=0'"},
        {"port not a number", {{"preferences.protocols.http.port", "80x"}}, true, false,
         "Invalid configuration specification 'preferences.protocols.http.port=80x'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JournalCapture::Clear();
        EngineHarness engine;
        for (const auto& [key, value] : c.changes) {
            if (key[0] == '-')
                engine.settings.values.erase(key.substr(1));
            else
                engine.settings.values[key] = value;
        }
        GlobalContext::SetWorkerCount(1);
        ASSERT_TRUE(MasterThread::ClassInit());
        engine.master = MasterThread::GetReferencedToMasterThread();
        ASSERT_TRUE(engine.master->CreateAndStart());
        if (c.starts) {
            EXPECT_TRUE(WaitFor([&] { return engine.master->IsServing(); }));
            EXPECT_EQ(engine.MGPPort(), 0);
            EXPECT_EQ(engine.HttpPort() != 0, c.httpListener);
        } else {
            // A failed start still runs the stop, which posts shutdown reason 4.
            EXPECT_TRUE(WaitFor([] { return TestShutdown::PostedReason() == SR_ABNORMAL; }));
            EXPECT_FALSE(engine.master->IsServing());
        }
        EXPECT_TRUE(JournalCapture::Has(c.message));
        // A setting that does what it says is no error.
        if (strcmp(c.name, "mgp port 0") == 0) {
            EXPECT_FALSE(JournalCapture::IsError(c.message));
        }
        engine.Stop();
    }
}

TEST_F(MasterThreadTest, HttpPortEqualToHttpsPortOpensOnlyTheHttpsListener) {
    // The listeners follow the global context: a TLS context and its port.
    const uint16_t port = FindFreePort();
    int tlsContext = 0;
    EngineHarness engine;
    engine.settings.values["preferences.protocols.http.port"] = std::to_string(port);
    GlobalContext::SetTlsContext(&tlsContext);
    GlobalContext::SetHttpsPort(port);
    ASSERT_TRUE(engine.Start(1));
    EXPECT_EQ(engine.HttpPort(), 0);
    EXPECT_EQ(engine.master->ListenerPort(BS_HTTPS), port);
    EXPECT_EQ(GlobalContext::GetPrimaryPort(), int(port));
    char text[160];
    snprintf(text, sizeof text,
             "Disabled HTTP port redirection due to invalid duplicate configuration of HTTP and "
             "HTTPS port number %d",
             int(port));
    EXPECT_TRUE(JournalCapture::Has(text));
    engine.Stop();
    GlobalContext::SetTlsContext(nullptr);
    GlobalContext::SetHttpsPort(0);
}

// The phase records the Thread it runs on.
std::atomic<Thread*> g_phaseThread{nullptr};
PhaseResult RecordThread(VMTTask*) {
    g_phaseThread.store(ThreadContext::GetCurrentThread());
    return PR_DONE;
}

TEST_F(MasterThreadTest, WorkersAndTheMasterAreServerThreads) {
    EngineHarness engine;
    ASSERT_TRUE(engine.Start(2));
    EXPECT_EQ(GlobalContext::GetWorkerCount(), 2u);  // the workers created
    EXPECT_EQ(strncmp(engine.master->GetFullName(), "master_thread_", 14), 0);
    g_phaseThread = nullptr;
    ASSERT_TRUE(CreateReportQueryTask("RecordThread", &RecordThread, nullptr));
    TaskEngine_WakeWorkers(1);
    ASSERT_TRUE(WaitFor([] { return g_phaseThread.load() != nullptr; }));
    Thread* worker = g_phaseThread.load();
    EXPECT_NE(dynamic_cast<TaskWorker*>(worker), nullptr);
    EXPECT_EQ(strncmp(worker->GetFullName(), "worker_thread_", 14), 0);
    EXPECT_EQ(strlen(worker->GetFullName()), strlen("worker_thread_") + 8);
    engine.Stop();
    EXPECT_EQ(GlobalContext::GetWorkerCount(), 0u);
}

TEST_F(MasterThreadTest, BusyMGLinkPortIsRetriedByATask) {
    // Hold the port so that the first bind fails.
    MgxSocket holder = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    ASSERT_TRUE(MgxSocket_ResolveIPv4("127.0.0.1", 0, &address));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t busy = ntohs(address.sin_port);

    EngineHarness engine;
    engine.EnableMGLink(busy);
    ASSERT_TRUE(engine.Start(1));
    EXPECT_EQ(engine.MGPPort(), 0);
    char text[128];
    snprintf(text, sizeof text,
             "MGP server port 127.0.0.1:%d unavailable due to initialization failure EADDRINUSE",
             int(busy));
    EXPECT_TRUE(JournalCapture::Has(text));
    VMTTask& retry = TaskTable_Get(TT_MPW).slots[0];
    EXPECT_STREQ(retry.phaseName, "OpenMGPPort");
    EXPECT_EQ(retry.dueTime.load(), TestClock::Now().load() + 5);

    // Once the port is free, the retry opens the listener.
    MgxSocket_close(holder);
    TestClock::Now().fetch_add(5);
    MasterThread::Signal();
    EXPECT_TRUE(WaitFor([&] { return engine.MGPPort() == busy; }));
    // The master thread may take the listener over before the worker that
    // opened it has given the task's slot back.
    EXPECT_TRUE(WaitFor([] { return TaskTable_Get(TT_MPW).inUse->load() == 0; }));
    engine.Stop();
}

}  // namespace
