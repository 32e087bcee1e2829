// The alert processor's task and queues: class set-up, what a cycle puts
// into its internal queue, the external queue's eleven slots, commands
// covered by the cycle's own, the sleep between cycles, wakes while sleeping
// and while working, and a shutdown during a sleep. The phases are run by
// hand on a slot of the test; clock and measurements are the test's.
#include <gtest/gtest.h>

#include "core/mg_memcallback.h"
#include "core/mg_shutdown.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_alert_queue.h"
#include "services/mg_alert_settings.h"
#include "services/alert_test_support.h"

using namespace alert_test;

namespace {

std::vector<int> InternalQueue() {
    AlertEvent events[kAlertInternalQueueSlots];
    const uint32_t n = AlertInternalQueue_Copy(events, kAlertInternalQueueSlots);
    std::vector<int> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(events[i].kind == AEK_COMMAND ? events[i].command : 100 + events[i].type);
    return out;
}

AlertEvent Trigger(int type) {
    AlertEvent e{};
    e.kind = AEK_TRIGGER;
    e.type = type;
    return e;
}

CfgNode* Recipients(const char* to) {
    CfgNode* node = new CfgNode("test_email_alerts_recipients", "");
    node->AddNode("to", to);
    return node;
}

class AlertProcessorTest : public AlertFixture {};

}  // namespace

// The alert processor owns the emergency memory reserve: it exists from its
// class set-up until its finalisation, and a second set-up changes nothing.
TEST_F(AlertProcessorTest, ClassInitHoldsTheMemoryReserveUntilClassFini) {
    uint64_t reserve = GetMemoryReserveFootprint();
    EXPECT_GE(reserve, kReservedMemoryDefault);
    EXPECT_TRUE(AlertEventProcessor::ClassInit());
    EXPECT_EQ(journal.Count("'sm_bClassInitDone' is already true"), 1);
    EXPECT_EQ(GetMemoryReserveFootprint(), reserve);

    AlertEventProcessor::ClassFini();
    EXPECT_EQ(GetMemoryReserveFootprint(), 0u);
    AlertEventProcessor::ClassFini();
    EXPECT_EQ(journal.Count("'sm_bClassInitDone' is already false"), 1);
    ASSERT_TRUE(AlertEventProcessor::ClassInit());  // for TearDown
}

TEST_F(AlertProcessorTest, QuietCycleQueuesReloadRefreshAndCheck) {
    AlertEventProcessor::ReceiveAlertEvent();
    EXPECT_EQ(InternalQueue(), (std::vector<int>{ACC_RELOAD_SETTINGS, ACC_REFRESH_RESOURCES,
                                                 ACC_CHECK_LIMITS}));
}

TEST_F(AlertProcessorTest, ElevenExternalEventsFitTheTwelfthIsRefused) {
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(QueueAlertEvent_Protected(Trigger(99))) << i;
    EXPECT_EQ(journal.Count("Failed to queue external alert immediately"), 0);
    EXPECT_FALSE(QueueAlertEvent_Protected(Trigger(99)));
    EXPECT_EQ(journal.Count("Failed to queue external alert immediately"), 1);

    AlertEventProcessor::ReceiveAlertEvent();
    std::vector<int> expected{ACC_RELOAD_SETTINGS, ACC_REFRESH_RESOURCES};
    expected.insert(expected.end(), 11, 199);
    expected.push_back(ACC_CHECK_LIMITS);
    EXPECT_EQ(InternalQueue(), expected);
    // The slots are free again.
    EXPECT_TRUE(QueueAlertEvent_Protected(Trigger(99)));
}

// Reloads and refreshes from the web are covered by the cycle's own; every
// test e-mail runs, since each browser request waits for its own result.
TEST_F(AlertProcessorTest, CommandsCoveredByTheCycleButNeverTestEmails) {
    EXPECT_TRUE(QueueAlertCommand_ReloadSettings());
    EXPECT_TRUE(QueueAlertCommand_TestEmail(Recipients("a@example.com")));
    EXPECT_TRUE(QueueAlertCommand_ReloadSettings());
    EXPECT_TRUE(QueueAlertCommand_RefreshResources());
    EXPECT_TRUE(QueueAlertCommand_TestEmail(Recipients("b@example.com")));
    EXPECT_TRUE(QueueAlertCommand_ReloadSettings());
    AlertEventProcessor::ReceiveAlertEvent();
    EXPECT_EQ(InternalQueue(),
              (std::vector<int>{ACC_RELOAD_SETTINGS, ACC_REFRESH_RESOURCES, ACC_TEST_EMAIL,
                                ACC_TEST_EMAIL, ACC_CHECK_LIMITS}));
    // Both still hold their nodes, which ClassFini (in TearDown) destroys;
    // the sanitizer build finds them should they leak.
}

// A test e-mail dropped because no slot was free stays the caller's; one
// left queued at ClassFini is destroyed with the queue.
TEST_F(AlertProcessorTest, RefusedTestEmailLeavesTheNodeWithTheCaller) {
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(QueueAlertEvent_Protected(Trigger(99)));
    CfgNode* node = Recipients("a@example.com");
    EXPECT_FALSE(QueueAlertCommand_TestEmail(node));
    CfgNode::DeleteNode(&node);
}

TEST_F(AlertProcessorTest, SleepGrowsBy30To300AndAStored600IsKept) {
    ASSERT_TRUE(AlertEventProcessor::AssociateTask(&task));
    std::vector<int64_t> sleeps;
    for (int cycle = 0; cycle < 11; ++cycle) {
        // New usage figures each cycle: the refresh changes the settings,
        // and the cycle saves them.
        TheMachine().memoryAvailable -= 1048576;
        ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
        EXPECT_EQ(AlertEventProcessor::Phase(), APH_SLEEPING);
        sleeps.push_back(SleepSeconds());
        Advance(SleepSeconds());
    }
    EXPECT_EQ(sleeps, (std::vector<int64_t>{30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 300}));

    // A cycle that saves nothing: the next reload puts the stored interval
    // back, so that sleep comes twice.
    ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
    EXPECT_EQ(SleepSeconds(), 300);

    root.Settings()->SetChildValue("preferences.alert_settings.polling_interval", int64_t(600));
    for (int cycle = 0; cycle < 3; ++cycle) {
        Advance(SleepSeconds());
        TheMachine().memoryAvailable -= 1048576;
        ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
        EXPECT_EQ(SleepSeconds(), 600) << cycle;
    }
}

TEST_F(AlertProcessorTest, WhileLogSourcesAreHeldUnloadedEverySleepIs30) {
    ASSERT_TRUE(AlertEventProcessor::AssociateTask(&task));
    TheMachine().memoryAvailable -= 1048576;
    ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
    Advance(SleepSeconds());
    TheMachine().memoryAvailable -= 1048576;
    ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
    EXPECT_EQ(SleepSeconds(), 60);
    RaiseAlertFlags(AF_LOG_SOURCES_UNLOADED | AF_FILE_DESCRIPTORS);
    for (int cycle = 0; cycle < 3; ++cycle) {
        Advance(SleepSeconds());
        ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
        EXPECT_EQ(SleepSeconds(), 30);
    }
}

TEST_F(AlertProcessorTest, WakeWhileSleepingRunsNowAndWhileWorkingSkipsTheNextSleep) {
    ASSERT_TRUE(AlertEventProcessor::AssociateTask(&task));
    ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
    Advance(10);
    AlertEventProcessor::Wake();
    EXPECT_EQ(task.dueTime.load(), GlobalContext::GetMasterClock());
    EXPECT_EQ(task.state.load(), TS_READY);
    task.state.store(TS_RUNNING);
    EXPECT_EQ(task.phase(&task), PR_RUN_AGAIN);  // QueueAlert
    EXPECT_TRUE(LiveAlertSettings().wokenEarly);

    // A wake while the cycle works: its sleep returns at once.
    while (AlertEventProcessor::Phase() != APH_KEEPING_MEMORY) {
        task.state.store(TS_RUNNING);
        ASSERT_NE(task.phase(&task), PR_TIMED_WAIT);
    }
    AlertEventProcessor::Wake();
    EXPECT_EQ(task.phase(&task), PR_YIELD);
    EXPECT_EQ(AlertEventProcessor::Phase(), APH_SLEEPING);

    // An event queued by another thread wakes a sleeping task as well.
    ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
    ASSERT_GT(SleepSeconds(), 0);
    EXPECT_TRUE(QueueAlertCommand_RefreshResources());
    EXPECT_EQ(task.dueTime.load(), GlobalContext::GetMasterClock());
}

TEST_F(AlertProcessorTest, ShutdownDuringASleepEndsTheTask) {
    ASSERT_TRUE(AlertEventProcessor::AssociateTask(&task));
    ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
    journal.Clear();
    Stopping() = true;
    ShutdownController::sm_cblShutdown.RunAll();
    EXPECT_EQ(task.state.load(), TS_READY);
    ASSERT_EQ(RunUntilWait(), PR_DONE);
    EXPECT_EQ(AlertEventProcessor::Phase(), APH_SHUTTING_DOWN);
    EXPECT_EQ(journal.Count("Alert Event Processor is FINISHED"), 1);
    EXPECT_TRUE(AlertEventProcessor::DisassociateTask());
    EXPECT_EQ(GetMemoryHardLimit(), kMemoryNoLimit);
}

TEST_F(AlertProcessorTest, ShutdownMidCycleSavesWhatTheCycleChanged) {
    ASSERT_TRUE(AlertEventProcessor::AssociateTask(&task));
    ASSERT_EQ(RunUntilWait(), PR_TIMED_WAIT);
    Advance(SleepSeconds());
    TheMachine().memoryAvailable = 2 * kGB;  // 14 GiB used
    // QueueAlert, ReceiveAlertEvents, then the reload and the refresh.
    for (int phase = 0; phase < 4; ++phase) {
        task.state.store(TS_RUNNING);
        ASSERT_NE(task.phase(&task), PR_TIMED_WAIT);
    }
    ASSERT_TRUE(AlertEventProcessor::SettingsChanged());
    Stopping() = true;
    ASSERT_EQ(RunUntilWait(), PR_DONE);
    double used = 0;
    CfgNode* memory = root.Settings()->Find("alert_resources.[type]=physical_memory");
    ASSERT_NE(memory, nullptr);
    memory->GetChildValue(used, "actual.used", 0.0);
    EXPECT_EQ(used, double(14 * kGB));
}
