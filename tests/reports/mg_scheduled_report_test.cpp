// The start of scheduled report runs against the loaded fixture databases
// and a real settings tree: every outcome, what the schedule file says
// afterwards, and that the scheduler hears at most once per run.
#include "reports/mg_scheduled_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reports/mg_output.h"
#include "reports/report_test_support.h"
#include "services/mg_schedule.h"
#include "settings/mg_cfg_text.h"
#include "support/refused_nothrow_new.h"

namespace {

// The report uses (kind 7) of a database.
uint32_t ReportUses(ProfileContext* context) {
    DatabaseManagerLock lock;
    return context->owner->reportUses;
}

// Whether a journal line begins with `start`.
bool Journalled(const std::string& start) {
    std::lock_guard<std::mutex> lock(JournalCapture::Lock());
    for (const std::string& line : JournalCapture::Lines())
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

std::atomic<int> g_calls{0};
std::atomic<int> g_lastCode{0};

// The scheduler's own completion, counted.
void CountingDone(CfgNode** holder, int code) {
    ++g_calls;
    g_lastCode = code;
    Scheduler::ScheduledEventDone(holder, code);
}

class ScheduledReportRun : public ReportServer {
protected:
    static constexpr int64_t kSlot = kStart - 60;

    void SetUp() override {
        // "delta" was found corrupt: it stays defined, never loaded.
        std::filesystem::create_directories(dir.file("defaults") + "/databases");
        std::filesystem::create_directories(dir.file("dbs") + "/delta");
        WriteFile(dir.file("defaults") + "/databases/delta.cfg",
                  DefinitionText("delta", "v9_1", dir.file("dbs"), "corrupt", fixture));
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        g_calls = 0;
        g_lastCode = 0;
        SetSettings({
            {"roles.r1.databaseMap.alpha", "0"},
            {"roles.r1.databaseMap.gone", "1"},
            {"roles.r1.databaseMap.delta", "2"},
            {"roles.r1.databases.0.label", "alpha of r1"},
            {"roles.r1.databases.1.label", "gone of r1"},
            {"roles.r1.databases.2.label", "delta of r1"},
            {"roles.r3.databases.0.label", "no map"},
            {"local_users.u1.roles.0", "r1"},
            {"local_users.u2.roles.0", "r3"},
            {"local_users.boss.administrator", "true"},
            {"user_info.u1.roles.r1.databases.alpha.reports.top.type", "1_level_summary"},
            {"user_info.u1.roles.r1.databases.alpha.reports.top.label", "Top hosts"},
            {"user_info.u1.roles.r1.databases.alpha.reports.top.columns.0.dbfield", "cs_host"},
            {"user_info.u1.roles.r1.databases.alpha.reports.top.columns.1.dbfield", "requests"},
            {"user_info.u1.roles.r1.databases.alpha.reports.bad.type", "1_level_summary"},
            {"user_info.u1.roles.r1.databases.alpha.reports.bad.columns.0.dbfield", "no_such_field"},
            {"user_info.u1.roles.r1.databases.alpha.reports.bare.label", "no columns"},
            {"user_info.boss.roles._admin.databases.alpha.reports.top.type", "1_level_summary"},
            {"user_info.boss.roles._admin.databases.alpha.reports.top.columns.0.dbfield", "cs_host"},
            {"user_info.boss.roles._admin.databases.alpha.reports.top.columns.1.dbfield", "requests"},
        });
    }

    // Stores schedule.<name> (a report event of u1 in r1 on alpha, archived
    // as CSV, then `changes`: a null value deletes the key) and returns the
    // scheduler's record of its due run.
    ScheduledEventData* Due(const std::string& name,
                            const std::vector<std::pair<const char*, const char*>>& changes) {
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock hold(root);
        CfgNode* schedule = root->FindChild("schedule");
        if (CfgNode* old = schedule->FindChild(name)) CfgNode::DeleteNode(&old);
        CfgNode* event = schedule->AddNode(name.c_str(), "");
        std::vector<std::pair<const char*, const char*>> keys = {
            {"type", "report"},          {"database", "alpha"},       {"role", "r1"},
            {"user", "u1"},              {"format", "csv"},           {"action", "archive"},
            {"report", "top"},           {"runStatus", "running"},    {"frequency.type", "minute"},
            {"frequency.every", "1"}};
        keys.insert(keys.end(), changes.begin(), changes.end());
        for (const auto& [key, value] : keys) {
            if (value) {
                event->SetChildValue(key, value);
            } else if (CfgNode* gone = event->FindPath(key, false)) {
                CfgNode::DeleteNode(&gone);
            }
        }
        event->SetChildValue("next_run_time", kSlot);
        schedule->CommitNode();
        auto* record = new ScheduledEventData;
        record->eventCopy = event->CloneNodeIntoTree(nullptr, nullptr);
        record->done = &CountingDone;
        return record;
    }

public:
    // The event as stored in schedule.cfg on disk: its value, or
    // "<missing>".
    std::string OnDiskNow(const std::string& name) { return OnDisk(name, nullptr); }

protected:
    // The value below schedule.<name> in schedule.cfg on disk.
    std::string OnDisk(const std::string& name, const char* key) {
        CfgNode holder("holder", "");
        const std::string file = settings + "/schedule.cfg";
        if (!ReadCfgTree_FromFile(&holder, file.c_str())) return "<no file>";
        CfgNode* event = holder.FindPath("schedule", false);
        event = event ? event->FindChild(name) : nullptr;
        if (!event) return "<missing>";
        CfgNode* node = key ? event->FindPath(key, false) : event;
        return node ? node->Value() : "<missing>";
    }

    JournalCapture journal;
};

TEST_F(ScheduledReportRun, RunsThatAreNotQueued) {
    enum Expect { kFailed, kDeleted, kMarkedFailed };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> changes;
        Expect expect;
        const char* message;  // journalled, or null
    };
    const std::vector<Case> cases = {
        {"missing format", {{"format", nullptr}}, kFailed, nullptr},
        {"format in upper case", {{"format", "CSV"}}, kFailed, nullptr},
        {"action in upper case", {{"action", "ARCHIVE"}}, kFailed, nullptr},
        {"user without the role", {{"user", "u2"}}, kFailed,
         "Scheduled report user without the role refused: user u2 does not hold role r1"},
        {"_admin of a non-administrator", {{"role", "_admin"}}, kFailed,
         "Scheduled report _admin of a non-administrator refused: user u1 does not hold role "
         "_admin"},
        {"database deleted", {{"database", "gone"}}, kDeleted, nullptr},
        {"database unloaded", {{"database", "gamma"}}, kMarkedFailed, nullptr},
        // It may still be repaired: the event and the roles stay.
        {"database corrupt", {{"database", "delta"}}, kFailed, nullptr},
        {"role missing", {{"user", "boss"}, {"role", "r9"}}, kDeleted,
         "Scheduled report:Missing role: r9"},
        {"role map missing", {{"user", "boss"}, {"role", "r3"}}, kDeleted,
         "Scheduled report:Missing role2db map: r3 alpha"},
        {"definition missing", {{"report", "nothere"}}, kDeleted,
         "Scheduled report:Missing report: dbtype_reports.proxy.reports.nothere"},
        {"no columns and no log detail", {{"report", "bare"}}, kFailed,
         "Scheduled report failed against loaded DB"},
        {"set-up fails", {{"report", "bad"}}, kFailed, "Scheduled report failed against loaded DB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalCapture::Clear();
        g_calls = 0;
        ScheduledEventData* record = Due(c.name, c.changes);
        InitiateScheduledReport(record);
        if (c.message) {
            EXPECT_TRUE(JournalCapture::Has(c.message)) << c.message;
        }
        switch (c.expect) {
        case kFailed:
            EXPECT_EQ(g_calls.load(), 1);
            EXPECT_EQ(g_lastCode.load(), 2);
            EXPECT_EQ(OnDisk(c.name, "runStatus"), "failed");
            EXPECT_GT(std::strtoll(OnDisk(c.name, "next_run_time").c_str(), nullptr, 10), kSlot) << "the next slot";
            break;
        case kDeleted:
            EXPECT_EQ(g_calls.load(), 0);
            EXPECT_EQ(OnDisk(c.name, nullptr), "<missing>");
            break;
        case kMarkedFailed:
            EXPECT_EQ(g_calls.load(), 0);
            EXPECT_EQ(OnDisk(c.name, "runStatus"), "failed");
            EXPECT_EQ(OnDisk(c.name, "next_run_time"), std::to_string(kSlot + 60));
            break;
        }
        delete record;  // with a copy still held
    }
    // The deleted database left the role's map; the roles were saved.
    ScopedTreeLock hold(CfgTree::sm_settingsTree);
    EXPECT_EQ(CfgTree::sm_settingsTree->FindPath("roles.r1.databaseMap.gone", false), nullptr);
    EXPECT_NE(CfgTree::sm_settingsTree->FindPath("roles.r1.databaseMap.alpha", false), nullptr);
    EXPECT_NE(CfgTree::sm_settingsTree->FindPath("roles.r1.databaseMap.delta", false), nullptr);
}

TEST_F(ScheduledReportRun, QueuedRunsReportTheirDelivery) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> changes;
        const char* status = "completed";
    };
    const Case kCases[] = {
        {"archived", {}},
        // A mail that cannot be queued (no recipient here) fails the run
        // once its report is done, and its file goes.
        {"e-mailed without a recipient", {{"action", "email"}, {"subject", "Top"}}, "failed"},
        // "file" is "archive"; "_admin" needs no role node for an administrator.
        {"administrator", {{"user", "boss"}, {"role", "_admin"}, {"action", "file"}}},
        // The log detail definition stands in for one without columns.
        {"log detail", {{"report", "bare"}}},
        // Field reports: the user's log detail definition, or one built from
        // the database type's template (and freed after the set-up).
        {"log detail field report", {{"field_report", "true"}, {"report", "_log_detail"}}},
        {"field report", {{"field_report", "true"}, {"report", "cs_username"}}},
    };
    {
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock hold(root);
        CfgNode* detail = root->FindPath("user_info.u1.roles.r1.databases.alpha", false)
                              ->FindPath("log_detail_report._log_detail", true);
        detail->SetChildValue("type", "1_level_summary");
        detail->SetChildValue("columns.0.dbfield", "cs_host");
        detail->SetChildValue("columns.1.dbfield", "requests");
        root->SetChildValue("dbtype_reports.proxy.base_report_template.type", "1_level_summary");
        root->SetChildValue("dbtype_reports.proxy.base_report_template.columns.0.visible", "true");
        root->SetChildValue("dbtype_reports.proxy.base_report_template.columns.1.dbfield",
                            "requests");
    }
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        g_calls = 0;
        ScheduledEventData* record = Due(c.name, c.changes);
        InitiateScheduledReport(record);
        EXPECT_EQ(record->eventCopy, nullptr) << "the slot holds the copy";
        delete record;
        EXPECT_TRUE(WaitFor([&] { return OnDisk(c.name, "runStatus") == c.status; }, 60000))
            << OnDisk(c.name, "runStatus");
        EXPECT_GT(std::strtoll(OnDisk(c.name, "next_run_time").c_str(), nullptr, 10), kSlot)
            << "the next slot";
        EXPECT_EQ(g_calls.load(), 1);
        EXPECT_EQ(g_lastCode.load(), std::string(c.status) == "completed" ? 1 : 2);
    }
    // E-mailed reports leave nothing in the temporary directory.
    ASSERT_TRUE(std::filesystem::is_directory(systemRoot + "u1"));
    EXPECT_TRUE(std::filesystem::is_empty(systemRoot + "u1"));
}

// InitNewReport gives no slot: every slot is taken, or the report's writer
// cannot be allocated. The run fails once, journalled, and the event waits
// for its next slot; nothing of the run stays behind.
TEST_F(ScheduledReportRun, NoReportSlotFailsTheRun) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* message;
    };
    const Case kCases[] = {
        {"every slot taken",
         [&] {
             for (int32_t i = 0; i < kReportSlotCount; ++i) ASSERT_NE(Claim(alpha->Get()), nullptr);
         },
         nullptr},
        {"writer not allocated", [] { RefuseNextNothrowNew(sizeof(cCSVoutput)); },
         "Insufficient memory to create report "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JournalCapture::Clear();
        g_calls = 0;
        ScheduledEventData* record = Due(c.name, {});
        c.arrange();
        if (HasFatalFailure()) return;
        InitiateScheduledReport(record);
        RefuseNextNothrowNew(0);
        EXPECT_TRUE(JournalCapture::Has("Scheduled report failed against loaded DB"));
        if (c.message) {
            EXPECT_TRUE(Journalled(c.message)) << c.message;
        }
        EXPECT_EQ(record->eventCopy, nullptr) << "back in the schedule";
        EXPECT_EQ(g_calls.load(), 1);
        EXPECT_EQ(g_lastCode.load(), 2);
        EXPECT_EQ(OnDisk(c.name, "runStatus"), "failed");
        EXPECT_GT(std::strtoll(OnDisk(c.name, "next_run_time").c_str(), nullptr, 10), kSlot);
        delete record;
        FreeAllReports();
        // Only the fixture's own use of the database is left.
        EXPECT_EQ(ReportUses(alpha->Get()), 0u);
    }
}

// The database's deletion has begun (run state 4) when the event comes due:
// the database leaves every role, the event leaves the schedule, and the
// scheduler is not called. The run meets that moment from inside the
// deletion, which removes the database's events only after it.
ScheduledReportRun* g_fixture = nullptr;
ScheduledEventData* g_dueAtDeletion = nullptr;
bool (*g_deleteEvents)(const char*, const char*, const char*) = nullptr;
struct SeenAtDeletion {
    int runState = -1;
    std::string stored, mapEntry;
    int calls = -1;
} g_seen;

bool RunDueEventThenDeleteEvents(const char* database, const char* role, const char* user) {
    if (g_dueAtDeletion && std::string(database) == "beta") {
        DatabaseStatus status{};
        DatabaseManager::GetDatabaseStatus(database, &status);
        g_seen.runState = status.runState;
        InitiateScheduledReport(g_dueAtDeletion);
        g_seen.stored = g_fixture->OnDiskNow("being deleted");
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        CfgNode* map = CfgTree::sm_settingsTree->FindPath("roles.r1.databaseMap.beta", false);
        g_seen.mapEntry = map ? map->Value() : "<missing>";
        g_seen.calls = g_calls.load();
    }
    return g_deleteEvents(database, role, user);
}

TEST_F(ScheduledReportRun, ADatabaseBeingDeletedTakesItsEventAndItsRoleEntries) {
    {
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        CfgTree::sm_settingsTree->SetChildValue("roles.r1.databaseMap.beta", "3");
        CfgTree::sm_settingsTree->SetChildValue("roles.r1.databases.3.label", "beta of r1");
    }
    ScheduledEventData* record = Due("being deleted", {{"database", "beta"}});
    IngestServiceHooks hooks = Ingest_ServiceHooks();
    g_deleteEvents = hooks.deleteScheduledEventsFor;
    hooks.deleteScheduledEventsFor = &RunDueEventThenDeleteEvents;
    Ingest_RegisterServiceHooks(hooks);
    g_fixture = this;
    g_seen = SeenAtDeletion{};
    g_dueAtDeletion = record;
    beta.reset();  // the fixture's own use would hold the deletion
    ASSERT_EQ(DatabaseManager::DeleteDatabase("beta"), RC_SUCCESS);
    EXPECT_TRUE(WaitForGone("beta"));
    hooks.deleteScheduledEventsFor = g_deleteEvents;
    Ingest_RegisterServiceHooks(hooks);
    g_dueAtDeletion = nullptr;
    EXPECT_EQ(g_seen.runState, int(PRS_DELETING));
    EXPECT_EQ(g_seen.stored, "<missing>");
    EXPECT_EQ(g_seen.mapEntry, "<missing>");
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(g_calls.load(), 0);
    delete record;
    // The other databases keep their entries.
    EXPECT_EQ(Value("roles.r1.databaseMap.alpha"), "0");
}

// Slots of the scheduled-report table held by tasks that wait until told.
std::atomic<bool> g_holdReleased{false};
PhaseResult Hold(VMTTask* task) {
    if (g_holdReleased.load()) return PR_DONE;
    task->dueTime.store(GlobalContext::GetMasterClock() + 3600);
    return PR_TIMED_WAIT;
}

// The first phase cannot be queued: the slot goes, and the scheduler hears
// "failed" once, through the record, whose copy it puts back in place.
TEST_F(ScheduledReportRun, AFullScheduledReportTableFailsTheRun) {
    g_holdReleased = false;
    const TaskTableInfo& table = TaskTable_Get(TT_SCHEDULED_REPORT);
    int held = 0;
    while (CreateScheduledReportInitTask("Hold", &Hold, nullptr)) ++held;
    ASSERT_EQ(held, table.size);
    ScheduledEventData* record = Due("full", {});
    InitiateScheduledReport(record);
    EXPECT_EQ(record->eventCopy, nullptr) << "back in the schedule";
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_lastCode.load(), 2);
    EXPECT_TRUE(JournalCapture::Has("Scheduled report failed against loaded DB"));
    EXPECT_EQ(OnDisk("full", "runStatus"), "failed");
    EXPECT_GT(std::strtoll(OnDisk("full", "next_run_time").c_str(), nullptr, 10), kSlot);
    delete record;
    g_holdReleased = true;
    for (int i = 0; i < table.size; ++i) TaskEngine_WakeNow(&table.slots[i]);
    ASSERT_TRUE(WaitFor([&] { return table.inUse->load() == 0; }, 60000));
}

}  // namespace
