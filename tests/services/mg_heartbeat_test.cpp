// The heartbeat node, built from a fixture settings tree and fixture
// database figures, and its saving.
#include "services/mg_heartbeat.h"
#include "services/mg_heartbeat_node.h"

#include <gtest/gtest.h>

#include <string>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "settings/settings_root_support.h"

namespace {

// Builds heartbeat nodes from a settings text and hand-made database figures, then compares single
// paths of the result with known values. The fixture loads the settings and sets two process-wide
// times, the master clock and the start time, before a test calls MakeHeartbeatNode with the
// figures and kNow. The node comes back detached, so the test side owns it and deletes it, while
// the settings tree stays with its root. The last test goes through BuildHeartbeat instead, which
// puts the node into the settings tree and writes a file.
constexpr int64_t kNow = 1700000000;

// The entries are chosen in contrasting pairs. crash_count is empty while crash_time is missing,
// and ui_max_reports is set while its scheduled counterpart is not. Schedule entry e3 has no
// format, so three entries give a report_count of 2. Alice and bob hold the same role, database
// and top_sites counter, which shows how counters of several users meet under one path. A change
// here has to be carried into the expected table.
const char* kSettings = R"(preferences = {
  protocols = {
    http = {
      port = "8080"
      ssl = {
        mode = "optional"
      } # ssl
    } # http
  } # protocols
  update = {
    identifier = ""
    crash_count = ""
    ui_max_reports = "7"
  } # update
  smtp_server = {
    primary = {
      hostname = "mail.example"
    } # primary
  } # smtp_server
  alert_settings = {
    email = {
      notification = {
        raise_soft_limit = "false"
        raise_hard_limit = "true"
      } # notification
      recipients = {
        to = "ops@example"
        cc = ""
        bc = ""
      } # recipients
    } # email
  } # alert_settings
} # preferences
alert_resources = {
  resource_0 = {
    actual = {
      total = "500"
    } # actual
  } # resource_0
} # alert_resources
external_user_sources = {
  ldap = {
    realms = {
      corp = ""
    } # realms
  } # ldap
} # external_user_sources
groups = {
  g1 = ""
  g2 = ""
} # groups
roles = {
  admin = ""
} # roles
schedule = {
  e1 = {
    format = "pdf"
    action = "email"
  } # e1
  e2 = {
    format = "csv"
    action = "archive"
  } # e2
  e3 = {
    action = "expire"
  } # e3
} # schedule
user_info = {
  alice = {
    roles = {
      analysts = {
        databases = {
          main = {
            reports = {
              mine = {
                label = "Alice's secret report"
                group = "private"
                exportFilterString = "user=alice"
                type = "1"
                filter = {
                  fieldfilters = {
                    0 = {
                      field = "user"
                      values = {
                        0 = "alice"
                        1 = "bob"
                      } # values
                    } # 0
                  } # fieldfilters
                } # filter
              } # mine
            } # reports
            run_counters = {
              top_sites = {
                is_base = "true"
                run_count = "3"
              } # top_sites
              mine = {
                is_base = "false"
                run_count = "2"
              } # mine
              counted_only = {
                run_count = "9"
              } # counted_only
              no_count = {
                is_base = "true"
              } # no_count
            } # run_counters
          } # main
        } # databases
      } # analysts
    } # roles
  } # alice
  bob = {
    roles = {
      analysts = {
        databases = {
          main = {
            run_counters = {
              top_sites = {
                is_base = "true"
                run_count = "5"
              } # top_sites
            } # run_counters
          } # main
        } # databases
      } # analysts
    } # roles
  } # bob
} # user_info
)";

// The three databases make the totals differ from any single entry: db_count is 3, and ls_count is
// 2 + 1 + 0 = 3, including the source of the database without figures. Setting listRead marks the
// list as read, so that these totals are written at all.
HeartbeatFigures Figures() {
    HeartbeatFigures f;
    f.listRead = true;
    HeartbeatDatabase loaded;
    loaded.handle = "main";
    loaded.hasInfo = true;
    loaded.diskBytes = 4096;
    loaded.memoryBytes = 1024;
    loaded.totalLines = 500;
    // With 0 counted as 1 ms, 500 lines give 500 * 1000 / 1 = 500000 lines per second. Without
    // that minimum the rate would be a division by zero.
    loaded.processingMs = 0;  // no measurable time: counts as 1 ms
    loaded.firstLogTime = 1600000000;
    loaded.lastLogTime = 1600003600;
    loaded.logSourceCount = 2;
    loaded.logSources = {{"ftp1", 16}, {"dir1", 17}};
    HeartbeatDatabase unreadable;  // figures not read: its source still counts
    unreadable.handle = "other";
    unreadable.logSourceCount = 1;
    unreadable.logSources = {{"mgp1", 15}};
    HeartbeatDatabase idle;  // never loaded: no log times
    idle.handle = "idle";
    idle.hasInfo = true;
    f.databases = {loaded, unreadable, idle};
    return f;
}

class HeartbeatTest : public ::testing::Test {
protected:
    // The master clock is set 60 seconds after the start time, which gives the expected uptime of
    // 60. It also lets a test tell the clock apart from the kNow argument.
    void SetUp() override {
        root.Load(kSettings);
        GlobalContext::SetMasterClock(kNow + 60);
        GlobalContext::SetStartTime(kNow);
    }
    // Runs after failed tests too. A test that never assigns node reaches this with a null pointer
    // in it. The two times outlive the fixture object, so they are put back to 0 for the tests
    // that follow.
    void TearDown() override {
        CfgNode::DeleteNode(&node);
        GlobalContext::SetMasterClock(0);
        GlobalContext::SetStartTime(0);
    }
    // The value at a path of the built node, "<missing>" when absent.
    std::string At(const char* path) {
        // Passing false looks the path up without creating it. With true, as used elsewhere to
        // prepare settings, a missing field would appear during the check and read as empty, and
        // the difference between empty and "<missing>" would be lost.
        CfgNode* n = node->FindPath(path, false);
        return n ? n->Value() : "<missing>";
    }

    SettingsRoot root;
    // Owned by the fixture once assigned. A test that builds a second node must delete the first
    // one before it overwrites this pointer.
    CfgNode* node = nullptr;
};

TEST_F(HeartbeatTest, EveryGroupComesFromTheSettingsAndTheFigures) {
    node = MakeHeartbeatNode(Figures(), kNow);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetParent(), nullptr) << "detached";
    struct Expect {
        const char* path;
        std::string value;
    };
    // Counters are the least obvious rows. For top_sites alice has 3 and bob has 5, and the result
    // is 5, not 8. The is_base flag picks the branch: "true" goes to base, "false" to custom, and
    // counted_only, which has no flag, appears in neither despite its count of 9. An entry with a
    // flag but no count, such as no_count, is kept with 0.
    const Expect kExpected[] = {
        {"computer_info.operating_system", GetWindowsVersion()},
        {"computer_info.cpu", std::to_string(GlobalContext::GetProcessorCount())},
        {"computer_info.platform", "64"},
        {"tallyvane_info.tallyvane_version", GetVersionString()},
        {"tallyvane_info.crash_count", "0"},  // empty
        {"tallyvane_info.crash_time", "0"},   // missing
        {"tallyvane_info.database(s).main.disk_size", "4096"},
        {"tallyvane_info.database(s).main.total_lines", "500"},
        {"tallyvane_info.database(s).main.start_time", "1600000000"},
        {"tallyvane_info.database(s).main.end_time", "1600003600"},
        {"tallyvane_info.database(s).main.memory_size", "1024"},
        {"tallyvane_info.database(s).main.lines_per_second", "500000.000000"},
        {"tallyvane_info.database(s).main.ftp1.ls_type", "16"},
        {"tallyvane_info.database(s).main.dir1.ls_type", "17"},
        {"tallyvane_info.database(s).other.disk_size", "<missing>"},
        {"tallyvane_info.database(s).other.mgp1.ls_type", "15"},
        {"tallyvane_info.database(s).idle.start_time", std::to_string(kNow)},
        {"tallyvane_info.database(s).idle.lines_per_second", "0"},
        {"tallyvane_info.database(s).db_count", "3"},
        {"tallyvane_info.database(s).ls_count", "3"},
        {"tallyvane_info.port", "8080"},
        {"tallyvane_info.memory", ""},
        {"tallyvane_info.disk_storage", "500"},
        {"tallyvane_info.uptime", "60"},
        {"tallyvane_info.startup_time", std::to_string(kNow)},
        {"tallyvane_info.totallines", "500"},
        {"feature_usage.ssl", "optional"},
        {"feature_usage.ldap", "true"},
        {"feature_usage.ldap_groups", "2"},
        {"feature_usage.ldap_users", "0"},
        {"feature_usage.email", "true"},
        {"feature_usage.roles", "1"},
        {"feature_usage.local_users", ""},
        {"feature_usage.alerts", "true"},
        {"tallyvane_usage.schedule.format.pdf", "1"},
        {"tallyvane_usage.schedule.format.csv", "1"},
        {"tallyvane_usage.schedule.action.archive", "1"},
        {"tallyvane_usage.schedule.action.email", "1"},
        {"tallyvane_usage.schedule.report_count", "2"},
        {"tallyvane_usage.ui_max_reports", "7"},
        {"tallyvane_usage.scheduled_max_reports", ""},
        // the later user's count replaces the earlier one's
        {"tallyvane_usage.reports.roles.analysts.databases.main.base.top_sites.count", "5"},
        {"tallyvane_usage.reports.roles.analysts.databases.main.base.no_count.count", "0"},
        {"tallyvane_usage.reports.roles.analysts.databases.main.custom.mine.count", "2"},
        {"tallyvane_usage.reports.roles.analysts.databases.main.custom.counted_only", "<missing>"},
        {"tallyvane_usage.reports.roles.analysts.databases.main.base.counted_only", "<missing>"},
    };
    // A mismatch does not end the loop, so one run reports every wrong path, each named by the
    // message.
    for (const Expect& e : kExpected) EXPECT_EQ(At(e.path), e.value) << e.path;

    // The groups in their order, the identifier first.
    std::vector<std::string> names;
    // The index is the cursor of the walk: both calls take it and the loop never changes it
    // itself, so it must be the same variable throughout.
    int index = 0;
    for (CfgNode* c = node->GetFirstChild(index); c; c = node->GetNextChild(index))
        names.push_back(c->Name());
    // Lookups by path can show neither order nor surplus groups. Comparing the whole list catches
    // a moved, added or dropped group.
    EXPECT_EQ(names, (std::vector<std::string>{"identifier", "computer_info", "tallyvane_info",
                                               "feature_usage", "tallyvane_usage"}));
}

TEST_F(HeartbeatTest, ReportDefinitionsAreCopiedWithoutTheUsersTexts) {
    node = MakeHeartbeatNode(Figures(), kNow);
    ASSERT_NE(node, nullptr);
    // The report name occurs twice in the path: once for the counter entry and once below
    // report_def for the copied definition.
    CfgNode* def = node->FindPath(
        "tallyvane_usage.reports.roles.analysts.databases.main.custom.mine.report_def.mine", false);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->FindPath("label", false)->Value(), "");
    EXPECT_EQ(def->FindPath("group", false)->Value(), "");
    EXPECT_EQ(def->FindPath("exportFilterString", false)->Value(), "");
    EXPECT_EQ(def->FindPath("type", false)->Value(), "1");
    EXPECT_EQ(def->FindPath("filter.fieldfilters.0.field", false)->Value(), "user");
    // The values node itself stays and only its children go: alice's filter has two, the copy has
    // none. The field name beside it is kept, so the copy still tells what was filtered on, but
    // not for which values.
    EXPECT_EQ(def->FindPath("filter.fieldfilters.0.values", false)->GetChildCount(), 0);
    // The settings themselves are untouched.
    EXPECT_EQ(root.Value("user_info.alice.roles.analysts.databases.main.reports.mine.label"),
              "Alice's secret report");
    // This is the second of the two filter values. Had the copy shared its subtree with the
    // settings, emptying it would have removed this one as well.
    EXPECT_EQ(root.Value("user_info.alice.roles.analysts.databases.main.reports.mine.filter."
                         "fieldfilters.0.values.1"),
              "bob");
}

TEST_F(HeartbeatTest, TheIdentifierIsMadeOnceAndOnlyWhereItsSettingIsEmpty) {
    node = MakeHeartbeatNode(Figures(), kNow);
    const std::string made = At("identifier");
    // 42 characters are 10 decimal digits of time followed by 32 hexadecimal digits. The check is
    // fatal because the substr and the search from position 10 below rely on that length.
    ASSERT_EQ(made.size(), 42u);
    // The leading digits are 1700000060, the master clock, and not the 1700000000 handed in as
    // kNow.
    EXPECT_EQ(made.substr(0, 10), std::to_string(kNow + 60).substr(0, 10));
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 10), std::string::npos) << made;
    EXPECT_EQ(root.Value("preferences.update.identifier"), made) << "stored";
    // Only the node is dropped here. The identifier stored in the settings remains, and that is
    // where the second build has to find it.
    CfgNode::DeleteNode(&node);
    node = MakeHeartbeatNode(Figures(), kNow);
    EXPECT_EQ(At("identifier"), made) << "reused";

    // Removing the setting is a different case from emptying it: an empty setting gets a new
    // identifier, a missing one must not be created by the build.
    CfgNode* setting = root.Settings()->FindPath("preferences.update.identifier", false);
    CfgNode::DeleteNode(&setting);
    CfgNode::DeleteNode(&node);
    node = MakeHeartbeatNode(Figures(), kNow);
    EXPECT_EQ(At("identifier"), "") << "no setting: no identifier";
    EXPECT_EQ(root.Value("preferences.update.identifier"), "<missing>");
}

// Uses a root of its own instead of the fixture, so nothing sets the clock or frees the node for
// it. Absence takes two forms here: a plain setting that is missing leaves its field empty, as
// with ui_max_reports, while groups without a source, such as schedule and reports, are left out
// entirely.
TEST(HeartbeatSparse, MissingSettingsAndNoDatabasesLeaveFieldsOutOrEmpty) {
    SettingsRoot root;
    // The recipient is filled in, so the flags alone decide about alerts. "True" with a capital
    // letter does not count as "true", and the other flag is "false".
    root.Load(R"(preferences = {
  alert_settings = {
    email = {
      notification = {
        raise_soft_limit = "True"
        raise_hard_limit = "false"
      } # notification
      recipients = {
        to = "ops@example"
        cc = ""
        bc = ""
      } # recipients
    } # email
  } # alert_settings
} # preferences
)");
    HeartbeatFigures none;  // the database list could not be read
    CfgNode* node = MakeHeartbeatNode(none, kNow);
    ASSERT_NE(node, nullptr);
    auto at = [&](const char* path) {
        CfgNode* n = node->FindPath(path, false);
        return n ? n->Value() : std::string("<missing>");
    };
    EXPECT_EQ(at("identifier"), "");
    EXPECT_EQ(at("tallyvane_info.database(s).db_count"), "<missing>");
    EXPECT_EQ(at("tallyvane_info.database(s).ls_count"), "<missing>");
    // The line total is still written, but empty, whereas db_count and ls_count are absent. An
    // unread list is thereby kept apart from a list with zero databases.
    EXPECT_EQ(at("tallyvane_info.totallines"), "");
    EXPECT_EQ(at("tallyvane_info.memory"), "<missing>");
    EXPECT_EQ(at("feature_usage.ldap"), "false");
    EXPECT_EQ(at("feature_usage.email"), "<missing>");
    EXPECT_EQ(at("feature_usage.alerts"), "<missing>") << "recipients, but no flag exactly \"true\"";
    EXPECT_EQ(at("tallyvane_usage.schedule"), "<missing>");
    EXPECT_EQ(at("tallyvane_usage.reports"), "<missing>");
    EXPECT_EQ(at("tallyvane_usage.ui_max_reports"), "");
    // No assertion between the null check and this line can leave the test early, so the node is
    // freed even when expectations fail.
    CfgNode::DeleteNode(&node);
}

// The administrator's request: the node is replaced and heartbeat.cfg
// written, and nothing is sent (no receiver is configured anyway).
TEST_F(HeartbeatTest, BuildingReplacesTheNodeAndWritesTheFile) {
    // Plants an older heartbeat node with a marker child. If the build merged into the existing
    // node rather than replacing it, the marker would survive in the tree and in the file.
    CfgNode::CreateNode("heartbeat", "", root.Settings(), nullptr)->AddNode("stale", "x");
    BuildHeartbeat(false);
    CfgNode* built = root.Settings()->FindChild("heartbeat");
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->FindChild("stale"), nullptr);
    EXPECT_NE(built->FindChild("tallyvane_usage"), nullptr);
    const std::string file = root.File("heartbeat");
    // The search stops at the opening quote, so the test does not depend on the version of the
    // build.
    EXPECT_NE(file.find("tallyvane_version = \""), std::string::npos) << file;
    EXPECT_EQ(file.find("stale"), std::string::npos);
    EXPECT_EQ(SendHeartbeat(), 0) << "no receiver location: nothing to do";
}

}  // namespace
