// The scheduler on a real settings tree with the master clock moved by the
// test: scans, the start order, the "running" block, completion, the
// built-in events, the start-up repair and the once-per-slot rule across
// restarts, the expiry outcomes and editing the schedule. No engine thread
// runs: the test runs the action tasks the scans create, one by one.
#include "services/mg_schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "core/task_engine_harness.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"
#include "settings/settings_root_support.h"

namespace {

// 2024-05-08 12:00:00 UTC, a Wednesday.
constexpr int64_t kT0 = 1715169600;
constexpr int64_t kDay = 86400;

const char* const kBuiltIns[] = {"schedule_delete_expired_mgps", "schedule_backup_settings",
                                  "schedule_cleanup_webapi", "schedule_update_version_check",
                                  "schedule_heart_beat_upload"};

// The built-in events, present and disabled, so that ClassInit adds none
// and the scans start only the test's own events.
std::string DisabledBuiltIns() {
    std::string text;
    for (const char* name : kBuiltIns)
        text += std::string("  ") + name +
                " = {\n    enabled = \"false\"\n    next_run_time = \"0\"\n  }\n";
    return text;
}

// An event of the test: type, frequency lines and further lines.
std::string Event(const std::string& name, const std::string& type, const std::string& frequency,
                  const std::string& more = "") {
    return "  " + name + " = {\n    type = \"" + type + "\"\n" + more + "    frequency = {\n" +
           frequency + "    }\n  }\n";
}
std::string EveryMinute() { return "      type = \"minute\"\n      every = \"1\"\n"; }
std::string Line(const std::string& name, const std::string& value) {
    return "    " + name + " = \"" + value + "\"\n";
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        m_savedTz = tz ? tz : "";
        setenv("TZ", "UTC", 1);
        tzset();
        ResetTaskTables();
        ASSERT_TRUE(MasterThread::ClassInit());
        GlobalContext::SetMasterClock(kT0);
        TaskEngine_SetSettings(&settings);
        Ingest_RegisterTaskHooks();
        Services_RegisterTaskHooks();
        // Set up before the schedule exists: nothing is added or repaired.
        ASSERT_TRUE(Scheduler::ClassInit());
    }
    void TearDown() override {
        Scheduler::ClassFini();
        // Records of tasks the test did not run.
        for (int table : {int(TT_LOW_PRIORITY), int(TT_MPW), int(TT_HIGH_PRIORITY)}) {
            const TaskTableInfo& info = TaskTable_Get(table);
            for (int i = 0; i < info.size; ++i)
                if (info.slots[i].state.load() != TS_FREE && info.slots[i].kind != TK_SCHEDULER)
                    delete static_cast<ScheduledEventData*>(info.slots[i].data);
        }
        TaskEngine_SetSettings(nullptr);
        ResetTaskTables();
        MasterThread::ClassFini();
        GlobalContext::SetMasterClock(0);
        setenv("TZ", m_savedTz.c_str(), 1);
        tzset();
    }

    void LoadSchedule(const std::string& events) {
        root.Load("schedule = {\n" + DisabledBuiltIns() + events + "}\n");
    }

    // Runs every action task waiting in the low-priority table, in slot
    // order; the names of their events.
    std::vector<std::string> RunTasks() {
        std::vector<std::string> names;
        const TaskTableInfo& info = TaskTable_Get(TT_LOW_PRIORITY);
        for (int i = 0; i < info.size; ++i) {
            VMTTask& slot = info.slots[i];
            if (slot.state.load() == TS_FREE) continue;
            auto* record = static_cast<ScheduledEventData*>(slot.data);
            names.push_back(record->eventCopy->Name());
            slot.state.store(TS_RUNNING);
            TaskEngine_ApplyResult(&slot, slot.phase(&slot));
        }
        return names;
    }

    // Scans and runs what they start until nothing is due at the clock; the
    // events run, in order.
    std::vector<std::string> ScanUntilIdle() {
        std::vector<std::string> ran;
        for (int pass = 0; pass < 100; ++pass) {
            const int64_t next = Scheduler::ScanScheduleEvents();
            std::vector<std::string> names = RunTasks();
            ran.insert(ran.end(), names.begin(), names.end());
            if (names.empty() && next > GlobalContext::GetMasterClock()) break;
        }
        return ran;
    }

    // An event's value as the schedule file on disk has it.
    std::string OnDisk(const std::string& path) {
        CfgNode* holder = root.ReadBack("schedule");
        if (holder == nullptr) return "<no file>";
        CfgNode* node = holder->FindPath(("schedule." + path).c_str(), false);
        std::string value = node ? node->Value() : "<missing>";
        CfgNode::DeleteNode(&holder);
        return value;
    }
    std::string InTree(const std::string& path) { return root.Value(("schedule." + path).c_str()); }

    SettingsRoot root;
    MapSettings settings;
    JournalCapture journal;
    std::string m_savedTz;
};

TEST_F(SchedulerTest, DueEventsStartInReverseOrderAndARunningEventIsNotStartedAgain) {
    const std::string due = std::to_string(kT0);
    LoadSchedule(Event("first", "cleanup_webapi", EveryMinute(), Line("next_run_time", due)) +
                 // The type is matched as a prefix, without regard to case.
                 Event("second", "CleanUp_WebAPI_hourly", EveryMinute(), Line("next_run_time", due)));
    EXPECT_EQ(Scheduler::ScanScheduleEvents(), kT0 + 60);
    EXPECT_EQ(OnDisk("first.runStatus"), "running");
    EXPECT_EQ(OnDisk("second.last_run_time"), due);
    EXPECT_EQ(OnDisk("first.next_run_time"), std::to_string(kT0 + 60));
    EXPECT_STREQ(TaskTable_Get(TT_LOW_PRIORITY).slots[0].phaseName, "CleanupWebAPI");

    // Their next slot comes while they still run: no second start.
    GlobalContext::SetMasterClock(kT0 + 60);
    EXPECT_EQ(Scheduler::ScanScheduleEvents(), kT0 + 120);
    EXPECT_EQ(InTree("first.next_run_time"), std::to_string(kT0 + 120));
    EXPECT_EQ(RunTasks(), (std::vector<std::string>{"second", "first"}));
    EXPECT_TRUE(RunTasks().empty());
    EXPECT_EQ(OnDisk("first.runStatus"), "completed");
    EXPECT_EQ(OnDisk("second.runStatus"), "completed");
    EXPECT_EQ(OnDisk("first.last_run_time"), due) << "the time the run started";
    EXPECT_EQ(OnDisk("first.next_run_time"), std::to_string(kT0 + 120));
}

TEST_F(SchedulerTest, CompletionDeletesOnRequestAndTypesWithoutActionBecomeInvalid) {
    const std::string due = std::to_string(kT0);
    LoadSchedule(Event("once", "cleanup_webapi", EveryMinute(),
                       Line("next_run_time", due) + Line("deleteOnCompletion", "true")) +
                 Event("odd", "make_coffee", EveryMinute(), Line("next_run_time", due)) +
                 Event("low", "cleanup_webapi", EveryMinute(),
                       Line("next_run_time", due) + Line("priority", "High")));
    Scheduler::ScanScheduleEvents();
    EXPECT_TRUE(JournalCapture::Has("Ignoring the Scheduled event odd as the 'type' field is missing"));
    EXPECT_EQ(OnDisk("odd.runStatus"), "invalid");
    // "High" begins with "high" only without regard to case: low priority.
    EXPECT_EQ(TaskTable_Get(TT_HIGH_PRIORITY).inUse->load(), 0);
    EXPECT_EQ(RunTasks(), (std::vector<std::string>{"low", "once"}));
    EXPECT_EQ(OnDisk("once"), "<missing>");
    EXPECT_EQ(OnDisk("low.runStatus"), "completed");
    // An invalid event advances but never starts.
    GlobalContext::SetMasterClock(kT0 + 60);
    Scheduler::ScanScheduleEvents();
    EXPECT_EQ(RunTasks(), std::vector<std::string>{"low"});
    EXPECT_EQ(InTree("odd.next_run_time"), std::to_string(kT0 + 120));
}

TEST_F(SchedulerTest, NextScanComesFromTheSchedule) {
    VMTTask task{};
    LoadSchedule("");
    ASSERT_TRUE(Scheduler::AssociateTask(&task));
    task.state.store(TS_RUNNING);
    EXPECT_EQ(task.phase(&task), PR_RUN_AGAIN);
    EXPECT_STREQ(task.phaseName, "Scheduler::ScanForWork");
    // Nothing but disabled events: a day later.
    EXPECT_EQ(task.phase(&task), PR_TIMED_WAIT);
    EXPECT_EQ(Scheduler::NextScanTime(), kT0 + kDay);
    EXPECT_EQ(task.dueTime.load(), kT0 + kDay);

    // A due "once" event runs no more after this slot: 15 seconds.
    ASSERT_TRUE(root.Settings()->FindChild("schedule")->SetChildValue("one.type", "cleanup_webapi"));
    ASSERT_TRUE(root.Settings()->FindChild("schedule")->SetChildValue("one.next_run_time", kT0));
    ASSERT_TRUE(root.Settings()->FindChild("schedule")->SetChildValue("one.frequency.type", "once"));
    EXPECT_EQ(task.phase(&task), PR_TIMED_WAIT);
    EXPECT_EQ(Scheduler::NextScanTime(), kT0 + 15);
    EXPECT_EQ(InTree("one.next_run_time"), "0");
    EXPECT_EQ(RunTasks(), std::vector<std::string>{"one"});

    Scheduler::RequestStop();
    EXPECT_EQ(task.phase(&task), PR_RUN_AGAIN);
    EXPECT_STREQ(task.phaseName, "Scheduler::Shutdown");
    EXPECT_EQ(task.phase(&task), PR_DONE);
    EXPECT_TRUE(Scheduler::DisassociateTask());
}

TEST_F(SchedulerTest, ExpiryOfAnUnknownDatabaseDeletesTheEventAndZeroDaysFail) {
    const std::string due = std::to_string(kT0);
    LoadSchedule(Event("gone", "expire_database", EveryMinute(),
                       Line("next_run_time", due) + Line("database", "nosuchdb") + Line("data", "7")) +
                 Event("zero", "expire_database", EveryMinute(),
                       Line("next_run_time", due) + Line("database", "db1") + Line("data", "0")));
    Scheduler::ScanScheduleEvents();
    EXPECT_TRUE(JournalCapture::Has(
        "Unable to initiate database expire (database non-existent) for scheduled event gone "
        "(nosuchdb, 20) -- removing orphaned scheduled event"));
    EXPECT_EQ(OnDisk("gone"), "<missing>");
    EXPECT_TRUE(JournalCapture::Has("Suppressed expiration of zero days for scheduled event zero (db1)"));
    // Reported as failed, so its next slot starts again.
    EXPECT_EQ(OnDisk("zero.runStatus"), "failed");
    GlobalContext::SetMasterClock(kT0 + 60);
    JournalCapture::Clear();
    Scheduler::ScanScheduleEvents();
    EXPECT_TRUE(JournalCapture::Has("Suppressed expiration of zero days for scheduled event zero (db1)"));
}

// A daily event whose start is a week old. A slot at or before the last
// run is never started: the slots missed before a start run once, as one
// catch-up run, and a restart that recomputes the slots from the old start
// runs none of them again. A slot missed while the server was down runs.
TEST_F(SchedulerTest, MissedSlotsRunOnceAcrossRestarts) {
    const int64_t weekAgo = kT0 - 7 * kDay - 12 * 3600;  // 2024-05-01 00:00
    const std::string nextSlot = std::to_string(kT0 + 14 * 3600 + 600);  // 05-09 02:10
    LoadSchedule(Event("daily", "cleanup_webapi",
                       "      type = \"day\"\n      start = \"" + std::to_string(weekAgo) +
                           "\"\n      hour = {\n        0 = \"2\"\n      }\n"
                           "      minute = {\n        0 = \"10\"\n      }\n"));
    Scheduler::ClassFini();
    ASSERT_TRUE(Scheduler::ClassInit());
    EXPECT_EQ(ScanUntilIdle().size(), 1u);
    EXPECT_EQ(OnDisk("daily.next_run_time"), nextSlot);
    EXPECT_EQ(OnDisk("daily.last_run_time"), std::to_string(kT0));

    // A second start the same day: the repair drops the stored time and the
    // slots are computed from the start again, but none runs twice.
    Scheduler::ClassFini();
    GlobalContext::SetMasterClock(kT0 + 3600);
    ASSERT_TRUE(Scheduler::ClassInit());
    EXPECT_EQ(InTree("daily.next_run_time"), "<missing>");
    EXPECT_TRUE(ScanUntilIdle().empty());
    EXPECT_EQ(OnDisk("daily.next_run_time"), nextSlot);

    // Down over two slots, then started again: one run for them.
    Scheduler::ClassFini();
    GlobalContext::SetMasterClock(kT0 + 2 * kDay);
    ASSERT_TRUE(Scheduler::ClassInit());
    EXPECT_EQ(ScanUntilIdle().size(), 1u);
    EXPECT_EQ(OnDisk("daily.next_run_time"), std::to_string(kT0 + 2 * kDay + 14 * 3600 + 600));
    EXPECT_EQ(OnDisk("daily.last_run_time"), std::to_string(kT0 + 2 * kDay));
    EXPECT_EQ(OnDisk("daily.runStatus"), "completed");
    // And its next slot, once it comes, runs as usual.
    GlobalContext::SetMasterClock(kT0 + 2 * kDay + 14 * 3600 + 600);
    EXPECT_EQ(ScanUntilIdle().size(), 1u);
}

// "Run now" (frequency.start "1") is one run: the restarts that follow,
// each dropping a next run time more than an hour ahead, start nothing,
// and the event keeps the slots of its calendar, fixed or by interval.
TEST_F(SchedulerTest, AStartNowRunsOnceAndARestartMakesNoSlot) {
    const std::string daily = "      type = \"day\"\n      start = \"1\"\n"
                              "      hour = {\n        0 = \"2\"\n      }\n"
                              "      minute = {\n        0 = \"10\"\n      }\n";
    const std::string sixHourly = "      type = \"hour\"\n      every = \"6\"\n      start = \"1\"\n";
    LoadSchedule(Event("daily", "cleanup_webapi", daily) +
                 Event("six_hourly", "cleanup_webapi", sixHourly));
    Scheduler::ClassFini();
    ASSERT_TRUE(Scheduler::ClassInit());
    EXPECT_EQ(ScanUntilIdle(), (std::vector<std::string>{"six_hourly", "daily"}));
    const int64_t dailySlot = kT0 + 14 * 3600 + 600;  // 05-09 02:10
    EXPECT_EQ(OnDisk("daily.next_run_time"), std::to_string(dailySlot));
    EXPECT_EQ(OnDisk("six_hourly.next_run_time"), std::to_string(kT0 + 6 * 3600));

    const auto restartAt = [&](int64_t clock) {
        Scheduler::ClassFini();
        GlobalContext::SetMasterClock(clock);
        ASSERT_TRUE(Scheduler::ClassInit());
    };
    for (const int64_t clock : {kT0 + 60, kT0 + 3600, kT0 + 4 * 3600}) {
        SCOPED_TRACE(clock - kT0);
        restartAt(clock);
        EXPECT_EQ(InTree("daily.next_run_time"), "<missing>");
        EXPECT_TRUE(ScanUntilIdle().empty());
        EXPECT_EQ(OnDisk("daily.next_run_time"), std::to_string(dailySlot));
        EXPECT_EQ(OnDisk("six_hourly.next_run_time"), std::to_string(kT0 + 6 * 3600));
    }
    // Each slot, once it comes, runs once, and a restart right after it
    // runs it no more.
    GlobalContext::SetMasterClock(kT0 + 6 * 3600);
    EXPECT_EQ(ScanUntilIdle(), std::vector<std::string>{"six_hourly"});
    restartAt(kT0 + 6 * 3600 + 30);
    EXPECT_TRUE(ScanUntilIdle().empty());
    EXPECT_EQ(OnDisk("six_hourly.next_run_time"), std::to_string(kT0 + 12 * 3600));
    GlobalContext::SetMasterClock(dailySlot);
    EXPECT_EQ(ScanUntilIdle(), (std::vector<std::string>{"six_hourly", "daily"}));
    restartAt(dailySlot + 30);
    EXPECT_TRUE(ScanUntilIdle().empty());
    EXPECT_EQ(OnDisk("daily.next_run_time"), std::to_string(dailySlot + kDay));
}

TEST_F(SchedulerTest, RestartRepairsRunningEventsAndKeepsNearTimes) {
    const int64_t now = GlobalContext::GetMasterClock();
    LoadSchedule(Event("stuck", "cleanup_webapi", EveryMinute(),
                       Line("runStatus", "Running") + Line("next_run_time", std::to_string(now + 600))) +
                 Event("far", "cleanup_webapi", EveryMinute(),
                       Line("next_run_time", std::to_string(now + 7200))) +
                 Event("stopped", "cleanup_webapi", EveryMinute(), Line("next_run_time", "0")));
    Scheduler::ClassFini();
    ASSERT_TRUE(Scheduler::ClassInit());
    EXPECT_TRUE(JournalCapture::Has("Scheduled event failed stuck"));
    EXPECT_EQ(OnDisk("stuck.runStatus"), "failed");
    EXPECT_EQ(OnDisk("stuck.next_run_time"), std::to_string(now + 600));
    EXPECT_EQ(OnDisk("far.next_run_time"), "<missing>");
    EXPECT_EQ(OnDisk("stopped.next_run_time"), "0");
}

TEST_F(SchedulerTest, BuiltInEventsAreMadeOnceAndKeepTheirTimes) {
    root.Load("schedule = {\n}\n");
    Scheduler::ClassFini();
    ASSERT_TRUE(Scheduler::ClassInit());
    struct Expected {
        const char* name;
        const char* type;
        const char* frequencyType;
    };
    const Expected kExpected[] = {
        {"schedule_delete_expired_mgps", "delete_expired_mgps", "day"},
        {"schedule_backup_settings", "backup_settings", "hour"},
        {"schedule_cleanup_webapi", "cleanup_webapi", "hour"},
        {"schedule_update_version_check", "update_version_check", "day"},
        {"schedule_heart_beat_upload", "heart_beat_upload", "day"},
    };
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.name);
        const std::string name = e.name;
        EXPECT_EQ(OnDisk(name + ".type"), e.type);
        EXPECT_EQ(OnDisk(name + ".frequency.type"), e.frequencyType);
        EXPECT_EQ(OnDisk(name + ".priority"), "low");
        EXPECT_EQ(OnDisk(name + ".runStatus"), "not_run");
        EXPECT_EQ(OnDisk(name + ".enabled"), "true");
    }
    EXPECT_EQ(OnDisk("schedule_delete_expired_mgps.frequency.hour.0"), "2");
    EXPECT_EQ(OnDisk("schedule_delete_expired_mgps.frequency.minute.0"), "10");
    EXPECT_EQ(OnDisk("schedule_backup_settings.frequency.minute.0"), "30");
    EXPECT_EQ(OnDisk("schedule_backup_settings.frequency.hour"), "<missing>");

    // The next start keeps what is there, its drawn times included.
    const std::string hour = OnDisk("schedule_heart_beat_upload.frequency.hour.0");
    root.Settings()->FindPath("schedule.schedule_backup_settings", false)->SetChildValue("data", "mine");
    Scheduler::ClassFini();
    ASSERT_TRUE(Scheduler::ClassInit());
    EXPECT_EQ(InTree("schedule_heart_beat_upload.frequency.hour.0"), hour);
    EXPECT_EQ(InTree("schedule_backup_settings.data"), "mine");
}

TEST_F(SchedulerTest, AddingAndDeletingEvents) {
    LoadSchedule("");
    ScheduledEventSpec spec;
    spec.name = "expire_db1";
    spec.type = "expire_database";
    spec.data = "0";
    spec.database = "db1";
    SettingsRoot::Commits().clear();
    EXPECT_TRUE(Scheduler::AddScheduledEvent(spec));
    EXPECT_EQ(InTree("expire_db1"), "<missing>");
    EXPECT_EQ(SettingsRoot::Commits().size(), 1u) << "committed all the same";

    spec.data = "30";
    spec.priority = 2;
    spec.frequencyType = SFT_DAY;
    spec.hour = 3;
    spec.minute = 15;
    ASSERT_TRUE(Scheduler::AddScheduledEvent(spec));
    EXPECT_EQ(OnDisk("expire_db1.data"), "30");
    EXPECT_EQ(OnDisk("expire_db1.priority"), "medium");
    EXPECT_EQ(OnDisk("expire_db1.frequency.hour.0"), "3");
    EXPECT_EQ(OnDisk("expire_db1.frequency.day"), "<missing>");

    ScheduledEventSpec interval;
    interval.name = "r1";
    interval.type = "report";
    interval.interval = true;
    interval.frequencyType = SFT_MINUTE;
    interval.every = 5;
    interval.start = 1715000000;
    ASSERT_TRUE(Scheduler::AddScheduledEvent(interval));
    EXPECT_EQ(OnDisk("r1.frequency.every"), "5");
    EXPECT_EQ(OnDisk("r1.frequency.start"), "1715000000");
    EXPECT_EQ(OnDisk("r1.data"), "<missing>");
    ASSERT_TRUE(root.Settings()->FindPath("schedule.r1", false)->SetChildValue("user", "ann"));

    EXPECT_TRUE(DeleteScheduledEventsFor(nullptr, "", nullptr));
    EXPECT_EQ(InTree("r1.type"), "report") << "nothing named: nothing deleted";
    EXPECT_TRUE(DeleteScheduledEventsFor("db1", nullptr, "ann"));
    EXPECT_EQ(InTree("expire_db1.type"), "expire_database") << "no user ann";
    EXPECT_TRUE(DeleteScheduledEventsFor(nullptr, nullptr, "ann"));
    EXPECT_EQ(OnDisk("r1"), "<missing>");
    EXPECT_TRUE(DeleteScheduledEventsFor("db1", nullptr, nullptr));
    EXPECT_EQ(OnDisk("expire_db1"), "<missing>");
}

// The heartbeat is built (and sent, with a receiver) only for the exact
// text "true"; the run completes either way.
TEST_F(SchedulerTest, HeartbeatOnlyWhenAnonymousDataIsExactlyTrue) {
    struct Case {
        const char* value;
        bool built;
    };
    const Case kCases[] = {{"true", true}, {"TRUE", false}, {"true ", false}, {nullptr, false}};
    const std::string due = std::to_string(kT0);
    LoadSchedule(Event("beat", "heart_beat_upload", EveryMinute(), Line("next_run_time", due)));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value ? c.value : "(missing)");
        CfgNode* settings = root.Settings();
        if (CfgNode* old = settings->FindChild("heartbeat")) CfgNode::DeleteNode(&old);
        if (CfgNode* old = settings->FindPath("preferences.update.send_anon_data", false))
            CfgNode::DeleteNode(&old);
        if (c.value) {
            ASSERT_TRUE(settings->SetChildValue("preferences.update.send_anon_data", c.value));
        }
        ASSERT_TRUE(settings->SetChildValue("schedule.beat.next_run_time",
                                            GlobalContext::GetMasterClock()));
        Scheduler::ScanScheduleEvents();
        EXPECT_EQ(RunTasks(), std::vector<std::string>{"beat"});
        EXPECT_EQ(settings->FindChild("heartbeat") != nullptr, c.built);
        EXPECT_EQ(OnDisk("beat.runStatus"), "completed");
        GlobalContext::SetMasterClock(GlobalContext::GetMasterClock() + 60);
    }
}

}  // namespace
