// The task of a loaded log source on the real task engine: a "once"
// schedule in the past stops the source and leaves it enabled; a source
// without any frequency unloads on a fatal error with its alert; an unload
// with reason 27 or 29 disables the source in the settings and loading it
// enables it again; a source deleted while it runs goes when its task ends;
// entries in flight hold the end of the task, stopped or with no next run;
// loading refuses what cannot run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "ingest/db_manager_test_support.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_mgp.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_text.h"
#include "support/temp_dir.h"

namespace {

using LogSourceTasks = ManagerServer;

// The alert texts the task sends (one test at a time).
std::mutex g_alertLock;
std::vector<std::string> g_alerts;
int RecordAlert(const char* text) {
    std::lock_guard<std::mutex> hold(g_alertLock);
    g_alerts.emplace_back(text);
    return 0;
}
std::vector<std::string> Alerts() {
    std::lock_guard<std::mutex> hold(g_alertLock);
    return g_alerts;
}

void CaptureAlerts() {
    {
        std::lock_guard<std::mutex> hold(g_alertLock);
        g_alerts.clear();
    }
    IngestServiceHooks hooks = Ingest_ServiceHooks();
    hooks.sendAlertMessage = &RecordAlert;
    Ingest_RegisterServiceHooks(hooks);
}

// An empty log directory for the sources of these tests: they run the
// real reader, which must find nothing to read (and rename nothing).
const std::string& EmptyLogDirectory() {
    static TempDir logs{"mg_srclogs_"};
    return logs.path();
}

// The settings of a local-directory source of alpha reading the empty
// directory, with `frequency` text when given.
std::string SourceText(const std::string& handle, const std::string& label,
                       const std::string& frequency = "", const std::string& state = "enable") {
    return handle + " = {\n  label = \"" + label + "\"\n  database = \"alpha\"\n  state = \"" +
           state + "\"\n  type = \"hfp\"\n  dirname = \"" + EmptyLogDirectory() +
           "\"\n  filename = \"*.log\"\n  post = \"rename\"\n" + frequency + "} # " + handle + "\n";
}

// An enabled local-directory source of alpha, with `frequency` text when given.
int AddSource(const std::string& handle, const std::string& frequency = "",
              const std::string& state = "enable") {
    CfgNode* node = Posted(SourceText(handle, "Source " + handle, frequency, state));
    const int result = DatabaseManager::AddLogSource(&node, kAddFromBrowser);
    delete node;
    return result;
}

// Pretends that the processors owe the source's queue `count` batches.
void SetBatchesInFlight(LogReader* reader, uint32_t count) {
    DatabaseManagerLock lock;
    ASSERT_NE(reader->context, nullptr);
    reader->context->queue.inFlight.store(count);
}

// A batch the test claims is in flight, given back when the test ends however
// it ends: an owed batch holds the source's task, and with it the engine's
// stop at tear-down, for ever.
class OwedBatch {
public:
    explicit OwedBatch(LogReader* reader) : m_reader(reader) { SetBatchesInFlight(reader, 1); }
    ~OwedBatch() { Pay(); }
    OwedBatch(const OwedBatch&) = delete;
    OwedBatch& operator=(const OwedBatch&) = delete;
    void Pay() {
        if (!m_reader) return;
        DatabaseManagerLock lock;
        if (m_reader->context) m_reader->context->queue.inFlight.store(0);
        m_reader = nullptr;
    }

private:
    LogReader* m_reader;
};

LogSourceStatus SourceStatus(const std::string& handle) {
    LogSourceStatus status{};
    status.runState = -1;
    if (DatabaseManager::GetLogSourceStatus(handle.c_str(), &status) != RC_SUCCESS)
        status.runState = -1;
    return status;
}

bool WaitForSourceRunState(const std::string& handle, int runState) {
    return WaitFor([&] { return SourceStatus(handle).runState == runState; }, kManagerWaitMs);
}

bool Journalled(const std::string& message) {
    return JournalCapture::Has(message);
}

TEST_F(LogSourceTasks, AOnceScheduleInThePastStopsTheSourceAndKeepsItEnabled) {
    // Installed before any task journals.
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string handle = "assigned_once";
    ASSERT_EQ(AddSource(handle,
                        "  frequency = {\n    type = \"once\"\n    start = \"1600000000\"\n"
                        "  } # frequency\n"),
              RC_SUCCESS);
    ASSERT_TRUE(WaitFor(
        [&] { return Journalled("Unloaded log source 'Label of alpha:Source assigned_once'"); },
        kManagerWaitMs));
    EXPECT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
    EXPECT_TRUE(
        Journalled("File check scheduler stopped log source 'Label of alpha:Source "
                   "assigned_once'"));
    EXPECT_TRUE(Journalled("Unloaded log source 'Label of alpha:Source assigned_once'"));
    const LogSourceStatus status = SourceStatus(handle);
    EXPECT_EQ(status.configState, LCS_ENABLED);
    EXPECT_EQ(status.reason, 0);
    EXPECT_EQ(Value(("log_sources.assigned." + handle + ".state").c_str()), "enable");
    StopServer();  // before the capture goes
}

TEST_F(LogSourceTasks, ARecurringSourceWaitsForItsNextRunAndUnloadsOnRequest) {
    // Installed before any task journals.
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    // The first run starts when the source is loaded and the unload request
    // reaches the sleeping task at once: neither waits for a timer pass, so
    // the clock may stand still.
    StopTicking();
    const std::string handle = "assigned_every";
    // The database's frequency (every 5 minutes) applies.
    ASSERT_EQ(AddSource(handle), RC_SUCCESS);
    ASSERT_TRUE(WaitFor(
        [&] {
            return Journalled(
                "Checking new files for log source 'Label of alpha:Source assigned_every'");
        },
        kManagerWaitMs));
    EXPECT_EQ(SourceStatus(handle).runState, LRS_LOADED);
    ASSERT_EQ(DatabaseManager::UnloadLogSource(handle.c_str(), 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
    EXPECT_EQ(SourceStatus(handle).configState, LCS_ENABLED);
    EXPECT_FALSE(Journalled(
        "File check scheduler stopped log source 'Label of alpha:Source assigned_every'"));
    EXPECT_EQ(DatabaseManager::UnloadLogSource("assigned_none", 0), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseManager::UnloadLogSource(nullptr, 0), RC_INVALID_ARGUMENT);
    StopServer();  // before the capture goes
}

TEST_F(LogSourceTasks, AnInvalidSettingDisablesTheSourceUntilItIsLoadedAgain) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string handle = "assigned_invalid";
    const std::string state = "log_sources.assigned." + handle + ".state";
    ASSERT_EQ(AddSource(handle), RC_SUCCESS);
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_LOADED));
    ASSERT_EQ(DatabaseManager::UnloadLogSource(handle.c_str(), RC_INVALID_SETTING), RC_SUCCESS);
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
    LogSourceStatus status = SourceStatus(handle);
    EXPECT_EQ(status.configState, LCS_DISABLED);
    EXPECT_EQ(status.reason, RC_INVALID_SETTING);
    EXPECT_EQ(Value(state.c_str()), "disable");
    EXPECT_TRUE(ReadFile(settings + "/log_sources.cfg").find("state = \"disable\"") !=
                std::string::npos);

    ASSERT_EQ(DatabaseManager::LoadLogSource(handle.c_str()), RC_SUCCESS);
    status = SourceStatus(handle);
    EXPECT_EQ(status.runState, LRS_LOADED);
    EXPECT_EQ(status.configState, LCS_ENABLED);
    EXPECT_EQ(Value(state.c_str()), "enable");
    EXPECT_EQ(DatabaseManager::LoadLogSource("assigned_none"), RC_NOT_FOUND);
    EXPECT_EQ(DatabaseManager::LoadLogSource(nullptr), RC_INVALID_ARGUMENT);

    // A source of a database that is not loaded cannot be loaded.
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    EXPECT_EQ(SourceStatus(handle).runState, LRS_UNLOADED);
    EXPECT_EQ(DatabaseManager::LoadLogSource(handle.c_str()), RC_WRONG_STATE);
}

TEST_F(LogSourceTasks, LoadingRefusesWhatCannotRun) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string handle = "assigned_refused";
    CfgNode* node = Posted(handle +
                           " = {\n  label = \"Refused\"\n  database = \"alpha\"\n"
                           "  state = \"disable\"\n  type = \"hfp\"\n} # " +
                           handle + "\n");
    LogReader* reader = nullptr;
    ASSERT_EQ(DatabaseManager::AddLogSource(&node, kAddFromBrowser, &reader), RC_SUCCESS);
    {
        DatabaseManagerLock lock;
        EXPECT_EQ(LogReader::Load(reader, false), RC_WRONG_STATE);
        EXPECT_EQ(reader->runState, LRS_UNLOADED);
    }
    // Its settings node gone: the open fails, the source stays unloaded
    // with the failure as its reason.
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        delete CfgTree::sm_settingsTree->FindPath(("log_sources.assigned." + handle).c_str(),
                                                  false);
    }
    EXPECT_EQ(DatabaseManager::LoadLogSource(handle.c_str()), RC_INVALID_SETTING);
    const LogSourceStatus status = SourceStatus(handle);
    EXPECT_EQ(status.runState, LRS_UNLOADED);
    EXPECT_EQ(status.reason, RC_INVALID_SETTING);
}

TEST_F(LogSourceTasks, WithoutAnyFrequencyTheSourceStopsOnAFatalErrorWithItsAlert) {
    // Installed before any task journals.
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    CaptureAlerts();
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        delete CfgTree::sm_settingsTree->FindPath("databases.alpha.log.processing.frequency",
                                                  false);
    }
    const std::string handle = "assigned_nofreq";
    ASSERT_EQ(AddSource(handle), RC_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Alerts().size() == 1; }, kManagerWaitMs));
    EXPECT_EQ(Alerts()[0],
              "Unloaded log source due to fatal error Label of alpha:Source assigned_nofreq");
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
    EXPECT_TRUE(
        Journalled("Failed to find the default 'databases.alpha.log.processing.frequency' "
                   "node for log source 'Label of alpha:Source assigned_nofreq'"));
    EXPECT_TRUE(
        Journalled("Unloaded log source 'Label of alpha:Source assigned_nofreq' "
                   "due to fatal error"));
    // A fatal error without an FTP alert disables nothing.
    EXPECT_EQ(SourceStatus(handle).configState, LCS_ENABLED);
    StopServer();  // before the capture goes
}

// Sent once per process, by the first source that starts a run after an
// unclean shutdown.
std::vector<std::string> g_emails;
int RecordEmail(const char* body, const char* subject1, const char* subject2) {
    std::lock_guard<std::mutex> hold(g_alertLock);
    g_emails.push_back(std::string(body) + "|" + subject1 + "|" + subject2);
    return 0;
}

TEST_F(LogSourceTasks, TheRepairAlertIsSentOnceAfterAnUncleanShutdown) {
    // Installed before any task journals.
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    IngestServiceHooks hooks = Ingest_ServiceHooks();
    hooks.sendAlertEmail = &RecordEmail;
    Ingest_RegisterServiceHooks(hooks);
    GlobalContext::sm_bRepairNeeded.store(true);
    GlobalContext::sm_bRepairFailed.store(true);
    ASSERT_EQ(AddSource("assigned_first"), RC_SUCCESS);
    ASSERT_EQ(AddSource("assigned_second"), RC_SUCCESS);
    for (const char* handle : {"assigned_first", "assigned_second"})
        ASSERT_TRUE(WaitFor(
            [&] {
                return Journalled(std::string("Checking new files for log source 'Label of "
                                              "alpha:Source ") +
                                  handle + "'");
            },
            kManagerWaitMs));
    GlobalContext::ClearRepairState();
    StopServer();  // before the capture goes
    std::lock_guard<std::mutex> hold(g_alertLock);
    EXPECT_EQ(g_emails, (std::vector<std::string>{"Database repair has completed (with failure)|"
                                                  "Database Repair Has Completed|With Failure"}));
}

TEST_F(LogSourceTasks, ASourceDeletedWhileItRunsGoesWhenItsTaskEnds) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string handle = "assigned_deleted";
    ASSERT_EQ(AddSource(handle), RC_SUCCESS);
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_LOADED));
    WriteFile(Root("alpha") + handle + "_checkpoint.dat", "checkpoint");
    CfgNode* node = Posted(handle + " = \"\"\n");
    ASSERT_EQ(DatabaseManager::DeleteLogSource(&node), RC_SUCCESS);
    EXPECT_EQ(node, nullptr);
    ASSERT_TRUE(WaitFor([&] { return SourceStatus(handle).runState == -1; }, kManagerWaitMs));
    EXPECT_EQ(Value(("log_sources.assigned." + handle).c_str()), "<missing>");
    EXPECT_FALSE(std::filesystem::exists(Root("alpha") + handle + "_checkpoint.dat"));
    EXPECT_EQ(ReadFile(settings + "/log_sources.cfg").find(handle), std::string::npos);
    char** list = nullptr;
    EXPECT_EQ(DatabaseManager::GetLogSourceList("alpha", &list), RC_NOT_FOUND);
}

// The settings may rename the database while its source's task loads and
// unloads: each message names it by one whole label, the old or the new.
TEST_F(LogSourceTasks, ADatabaseRenamedWhileItsSourceRunsIsJournalledWhole) {
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string handle = "assigned_renamed";
    ASSERT_EQ(AddSource(handle), RC_SUCCESS);
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_LOADED));
    DatabaseRenamer renamer("alpha");
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(DatabaseManager::UnloadLogSource(handle.c_str(), 0), RC_SUCCESS);
        ASSERT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
        ASSERT_EQ(DatabaseManager::LoadLogSource(handle.c_str()), RC_SUCCESS);
        ASSERT_TRUE(WaitForSourceRunState(handle, LRS_LOADED));
    }
    renamer.Stop();
    int whole = 0;
    for (const std::string& label :
         {renamer.labels[0], renamer.labels[1], std::string("Label of alpha")})
        whole += JournalCapture::Count("Unloaded log source '" + label + ":Source " + handle + "'");
    EXPECT_EQ(whole, 4);
}

TEST_F(LogSourceTasks, EntriesInFlightHoldTheEndOfTheTask) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string handle = "assigned_drain";
    CfgNode* node = Posted(SourceText(handle, "Drain"));
    LogReader* reader = nullptr;
    ASSERT_EQ(DatabaseManager::AddLogSource(&node, kAddFromBrowser, &reader), RC_SUCCESS);
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_LOADED));
    OwedBatch owed(reader);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(DatabaseManager::UnloadLogSource(handle.c_str(), 0), RC_SUCCESS);
    // Several one-second looks pass without the task ending.
    const int64_t later = TestClock::Now().load() + 5;
    ASSERT_TRUE(WaitFor([&] { return TestClock::Now().load() > later; }, kManagerWaitMs));
    EXPECT_EQ(SourceStatus(handle).runState, LRS_UNLOADING);
    owed.Pay();
    EXPECT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
}

// A hold buffer setting missing (read as 0) or too small to hold a line
// gives way to the least size; a larger one is taken as it is.
TEST_F(LogSourceTasks, AHoldBufferSettingBelowTheLeastSizeIsRaised) {
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    for (const int32_t setting : {0, 1, kMinHoldBufferSize - 1, kMinHoldBufferSize + 1}) {
        SCOPED_TRACE(setting);
        GlobalContext::SetHoldBufferSize(setting);
        const std::string label = "Hold " + std::to_string(setting);
        const std::string handle = "assigned_hold_" + std::to_string(setting);
        CfgNode* node = Posted(SourceText(handle, label));
        LogReader* reader = nullptr;
        ASSERT_EQ(DatabaseManager::AddLogSource(&node, kAddFromBrowser, &reader), RC_SUCCESS);
        ASSERT_TRUE(WaitForSourceRunState(handle, LRS_LOADED));
        {
            DatabaseManagerLock lock;
            ASSERT_NE(reader->context, nullptr);
            EXPECT_EQ(reader->context->holdSize, std::max(setting, kMinHoldBufferSize) - 1);
        }
        EXPECT_EQ(Journalled("Hold buffer size " + std::to_string(setting) +
                             " is below 4096 bytes; log source 'Label of alpha:" + label +
                             "' uses 4096 bytes"),
                  setting < kMinHoldBufferSize);
        ASSERT_EQ(DatabaseManager::UnloadLogSource(handle.c_str(), 0), RC_SUCCESS);
        ASSERT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
    }
    GlobalContext::SetHoldBufferSize(0);
    StopServer();  // before the capture goes
}

TEST_F(LogSourceTasks, ASourceWithNoNextRunEndsOnceItsEntriesInFlightAreWritten) {
    JournalCapture journal;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    const std::string handle = "assigned_last_run";
    // One run, an hour ahead on the test clock (which runs 200 times fast):
    // the batch in flight is in place before it however slow the machine,
    // and then the clock jumps to it.
    const int64_t start = TestClock::Now().load() + 3600;
    const std::string frequency = "  frequency = {\n    type = \"once\"\n    start = \"" +
                                  std::to_string(start) + "\"\n  } # frequency\n";
    CfgNode* node = Posted(SourceText(handle, "Last run", frequency));
    LogReader* reader = nullptr;
    ASSERT_EQ(DatabaseManager::AddLogSource(&node, kAddFromBrowser, &reader), RC_SUCCESS);
    ASSERT_TRUE(WaitForSourceRunState(handle, LRS_LOADED));
    OwedBatch owed(reader);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_LT(TestClock::Now().load(), start);
    int64_t now = TestClock::Now().load();
    while (now < start && !TestClock::Now().compare_exchange_weak(now, start)) {
    }
    // After its one run the source has no next run and stops itself; the
    // processors still owe it a batch, so its context stays.
    ASSERT_TRUE(WaitFor(
        [&] {
            DatabaseManagerLock lock;
            return reader->context == nullptr || reader->context->stop.load() != 0;
        },
        kManagerWaitMs));
    const int64_t later = TestClock::Now().load() + 5;
    ASSERT_TRUE(WaitFor([&] { return TestClock::Now().load() > later; }, kManagerWaitMs));
    EXPECT_NE(SourceStatus(handle).runState, LRS_UNLOADED);
    EXPECT_FALSE(Journalled("Unloaded log source 'Label of alpha:Last run'"));
    owed.Pay();
    EXPECT_TRUE(WaitForSourceRunState(handle, LRS_UNLOADED));
    EXPECT_TRUE(Journalled("File check scheduler stopped log source 'Label of alpha:Last run'"));
    StopServer();  // before the capture goes
}

// ---------------------------------------------------------------------------
// Socket waits, driven pass by pass on a slot of the test's own
// ---------------------------------------------------------------------------

// A loaded-looking FTP source whose context waits on one end of a socket
// pair in its close-file phase (the bound close operation asks to wait).
class SocketWait : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalContext::SetMasterClock(kStart);
        ASSERT_TRUE(DatabaseManager::ClassInit());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(MgxSocket_SetNonBlocking(pair[0], true), 0);
        profile.label.Set("DB");
        reader.database = &profile;
        reader.label.Set("Src");
        reader.handle = "assigned_wait";
        reader.kind = TK_FTP_SOURCE;
        reader.context = &context;
        context.owner = &reader;
        context.kind = TK_FTP_SOURCE;
        context.replyBuffer = static_cast<char*>(malloc(kReplyBufferSize));
        context.replySize = kReplyBufferSize - 1;
        context.controlSocket = pair[0];
        context.waitSocket = pair[0];
        context.readPhase = RP_CLOSE;
        context.closeFile = [](LogReaderContext*) { return 1; };
        VMTTask_Clear(&task);
        task.kind = TK_FTP_SOURCE;
        task.data = &reader;
        task.dueTime.store(kStart);
    }
    void TearDown() override {
        reader.context = nullptr;
        if (context.controlSocket != MGX_INVALID_SOCKET) close(context.controlSocket);
        if (context.dataSocket != MGX_INVALID_SOCKET) close(context.dataSocket);
        context.controlSocket = context.dataSocket = MGX_INVALID_SOCKET;
        close(pair[1]);
        DatabaseManager::ClassFini();
    }
    int Pass() { return DatabaseManager::PhasedLogSource(&task); }
    // Lets the slot's deadline pass and the socket be waited on again.
    void TimeOut() {
        GlobalContext::SetMasterClock(task.dueTime.load() + 1);
        context.waitSocket = context.controlSocket;
    }

    static constexpr int64_t kStart = 1700000000;
    int pair[2] = {-1, -1};
    Profile profile;
    LogReader reader;
    LogReaderContext context;
    VMTTask task;
};

TEST_F(SocketWait, QuickRetriesThenAWaitThenTheData) {
    EXPECT_EQ(Pass(), PR_YIELD);
    EXPECT_EQ(task.socket, pair[0]);
    EXPECT_EQ(task.dueTime.load(), GlobalContext::GetMasterClock() + kSourceSocketWaitSeconds);
    for (int i = 2; i <= kQuickReceiveAttempts; ++i) EXPECT_EQ(Pass(), PR_RUN_AGAIN) << i;
    EXPECT_EQ(Pass(), PR_WAIT_READABLE);
    ASSERT_EQ(write(pair[1], "220 ready\r\n", 11), 11);
    // The reply arrives; the close phase asks to wait again.
    EXPECT_EQ(Pass(), PR_WAIT_READABLE);
    EXPECT_EQ(std::string(context.replyBuffer, size_t(context.replyFill)), "220 ready\r\n");
    EXPECT_EQ(context.dataArrived, 1);
    EXPECT_EQ(context.waitCounter, 0);
    EXPECT_EQ(context.waitSocket, MGX_INVALID_SOCKET);
}

TEST_F(SocketWait, ASilentConnectionIsClosedAsInactive) {
    JournalCapture journal;
    for (int i = 0; i <= kQuickReceiveAttempts; ++i) Pass();
    TimeOut();
    Pass();
    EXPECT_EQ(context.unloadCause.load(), UC_FATAL);
    EXPECT_EQ(context.stop.load(), 1);
    EXPECT_EQ(context.controlSocket, MGX_INVALID_SOCKET);
    EXPECT_EQ(context.closeStatus, -1);
    EXPECT_EQ(context.readPhase, RP_CLOSE);
    EXPECT_TRUE(
        JournalCapture::Has("Inactive socket timeout closing connection for log source "
                            "'DB:Src'"));
}

// What a silent Unix server left in the reply buffer before its transfer is
// given up: nothing, a line too long for the 421 to fit after it, or a begun
// multi-line reply, inside which the 421 would be taken for an inner line.
TEST_F(SocketWait, AUnixServerGetsTimeDuringATransferThenThe421) {
    struct Case {
        const char* name;
        std::string partial;
        int32_t replyState;
    };
    const Case cases[] = {
        {"nothing", "", FRS_NO_LINE},
        {"a long half line", std::string(1000, 'x'), FRS_NO_LINE},
        {"a begun multi-line reply", "", FRS_MULTI_LINE},
        {"half an inner line", "150 still", FRS_MULTI_LINE},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        int data[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
        close(data[1]);
        context.dataSocket = data[0];
        context.ftpServerType = kFtpServerUnix;
        context.transferPending = 1;
        delete context.ftp;
        context.ftp = new FtpSession;
        context.ftp->replyState = test.replyState;
        memcpy(context.replyBuffer, test.partial.c_str(), test.partial.size() + 1);
        context.replyFill = int32_t(test.partial.size());
        task.dueTime.store(GlobalContext::GetMasterClock());
        for (int i = 0; i <= kQuickReceiveAttempts; ++i) Pass();
        for (int i = 1; i < kUnixTransferWaits; ++i) {
            TimeOut();
            ASSERT_EQ(Pass(), PR_WAIT_READABLE) << i;
            EXPECT_EQ(task.dueTime.load(),
                      GlobalContext::GetMasterClock() + kSourceSocketWaitSeconds);
            EXPECT_EQ(context.replyFill, int32_t(test.partial.size()));
        }
        TimeOut();
        Pass();
        EXPECT_EQ(std::string(context.replyBuffer, size_t(context.replyFill)), kFtpDosTimeoutReply);
        EXPECT_EQ(context.controlSocket, pair[0]);
        EXPECT_EQ(context.stop.load(), 0);
        // The transfer's end reply is awaited; the 421 ends it.
        JournalCapture journal;
        EXPECT_EQ(FTPGetReply(&context, "226,250"), kFtpFailure);
        const std::vector<std::string> lines = JournalCapture::Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Unexpected response code 421 instead of 226,250 ");
        }));
        close(context.dataSocket);
        context.dataSocket = MGX_INVALID_SOCKET;
        context.waitSocket = pair[0];
        context.waitCounter = 0;
    }
}

TEST_F(SocketWait, PushedConnectionsDoNotTimeOut) {
    // The MG link stream is the data socket; a gzip connection receives
    // into the raw buffer.
    context.kind = reader.kind = TK_MG_LINK;
    context.mgp = new MGPStream;
    context.mgp->compressed = 1;
    context.dataSocket = context.controlSocket;
    context.controlSocket = MGX_INVALID_SOCKET;
    context.rawBuffer = static_cast<char*>(malloc(64));
    context.rawSize = 63;
    for (int i = 0; i <= kQuickReceiveAttempts; ++i) Pass();
    for (int i = 0; i < 3; ++i) {
        GlobalContext::SetMasterClock(task.dueTime.load() + 1);
        context.waitSocket = context.dataSocket;
        EXPECT_EQ(Pass(), PR_WAIT_READABLE);
        EXPECT_EQ(context.stop.load(), 0);
    }
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    context.waitSocket = context.dataSocket;
    Pass();
    EXPECT_EQ(std::string(context.rawBuffer, size_t(context.rawFill)), "abc");
    EXPECT_EQ(context.bytesReceived, 3u);
    // Closed by the peer: the socket goes, the phases go on.
    close(pair[1]);
    pair[1] = socket(AF_UNIX, SOCK_STREAM, 0);
    context.waitSocket = context.dataSocket;
    Pass();
    EXPECT_EQ(context.dataSocket, MGX_INVALID_SOCKET);
    EXPECT_EQ(context.rawFill, 0);
}

// Phase 7's outcome of an FTP failure: a retry while attempts are left,
// then the stop; a control connection still open forgets the failure.
TEST_F(SocketWait, FtpFailuresAreRetriedUntilTheAttemptsRunOut) {
    close(context.controlSocket);
    context.controlSocket = MGX_INVALID_SOCKET;
    context.retryEnabled = 1;
    context.retryableError = 1;
    context.retryAttempts = 2;
    context.retryInterval = 600;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        context.ftpFatal.store(1);
        context.stop.store(1);
        ApplyCloseFileOutcome(&context);
        EXPECT_EQ(context.stop.load(), 0);
        EXPECT_EQ(context.retryCount, attempt);
        EXPECT_EQ(context.nextRunTime, kStart + 600);
        EXPECT_EQ(context.errorState, CES_NONE);
    }
    ApplyCloseFileOutcome(&context);
    EXPECT_EQ(context.stop.load(), 1);
    EXPECT_EQ(context.retryCount, 0);

    // Not retryable: no retry, the stop stays.
    context.retryableError = 0;
    context.retryCount = 1;
    ApplyCloseFileOutcome(&context);
    EXPECT_EQ(context.retryCount, 0);
    EXPECT_EQ(context.stop.load(), 1);

    // An unload requested meanwhile keeps its stop through a retry.
    context.retryableError = 1;
    context.unloadCause.store(UC_REQUESTED);
    ApplyCloseFileOutcome(&context);
    EXPECT_EQ(context.retryCount, 1);
    EXPECT_EQ(context.stop.load(), 1);

    // The control connection is still open: the failure is forgotten.
    context.controlSocket = pair[0];
    context.unloadCause.store(UC_FATAL);
    context.alertText = "alert";
    ApplyCloseFileOutcome(&context);
    EXPECT_EQ(context.ftpFatal.load(), 0);
    EXPECT_EQ(context.retryCount, 0);
    EXPECT_TRUE(context.alertText.empty());
    EXPECT_EQ(context.unloadCause.load(), UC_NONE);

    // A fatal close stops the source.
    JournalCapture journal;
    context.errorState = CES_FATAL;
    context.stop.store(0);
    ApplyCloseFileOutcome(&context);
    EXPECT_EQ(context.stop.load(), 1);
    EXPECT_EQ(context.unloadCause.load(), UC_FATAL);
    EXPECT_TRUE(JournalCapture::Has("Fatal log processing error stopped log source 'DB:Src'"));
}

}  // namespace
