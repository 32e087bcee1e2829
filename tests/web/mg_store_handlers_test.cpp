// POST /mydatastore in-process for alerts, the report archive, scheduled
// events, the plain subtrees and the preferences: who may change what, the
// all-or-nothing archive delete, what a schedule event is stored as, and
// preferences that are checked whole before anything changes (tree, files
// and running roots).
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mg_root_paths.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"
#include "web/save_store_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOk = "{success: true}";
constexpr const char* kFailed1 = "{error: \"Update Failed\", errorCode: 1}\n";

const char* const kSettings =
    "local_users = {\n"
    "  admin_1 = {\n    username = \"admin\"\n    administrator = \"true\"\n  } # admin_1\n"
    "  ann = {\n    username = \"ann\"\n    roles = {\n      0 = \"Sales\"\n    } # roles\n  } # ann\n"
    "  bob = {\n    username = \"bob\"\n    roles = {\n      0 = \"Ops\"\n    } # roles\n  } # bob\n"
    "} # local_users\n"
    "roles = {\n  Sales = {\n    label = \"Sales\"\n  } # Sales\n  Ops = {\n    label = \"Ops\"\n  } # Ops\n} # roles\n"
    "alert_resources = {\n  disk = {\n    type = \"disk_storage\"\n  } # disk\n} # alert_resources\n"
    "schedule = {\n"
    "  bobs = {\n    type = \"report\"\n    user = \"bob\"\n    role = \"Ops\"\n  } # bobs\n"
    "  anns = {\n    type = \"report\"\n    user = \"ann\"\n    role = \"Sales\"\n  } # anns\n"
    "  schedule_cleanup_webapi = {\n    type = \"cleanup_webapi\"\n  } # schedule_cleanup_webapi\n"
    "} # schedule\n"
    "preferences = {\n"
    "  paths = {\n    databases = \"/old/db/\"\n    archive = \"/old/ar/\"\n  } # paths\n"
    "  protocols = {\n    http = {\n      port = \"8080\"\n      ssl = {\n        mode = \"enable\"\n"
    "        port = \"8443\"\n        use_default_cert = \"true\"\n        password = \"KEYPW\"\n"
    "      } # ssl\n    } # http\n    mgp = {\n      port = \"0\"\n    } # mgp\n  } # protocols\n"
    "  system_event_log = {\n    enable_audit_log = \"true\"\n    directory = \"\"\n  } # system_event_log\n"
    "  log = {\n    processing = {\n      log_hours_in_memory = {\n        log_table_min_age = \"120\"\n"
    "        log_table_min_count = \"2\"\n        log_table_target_count = \"8\"\n"
    "        log_table_max_count = \"50\"\n      } # log_hours_in_memory\n    } # processing\n  } # log\n"
    "  cloud_download = {\n    enable = \"false\"\n    hostname = \"portal\"\n    username = \"u\"\n"
    "    password = \"CLOUDPW\"\n    directory = \"\"\n    frequency = {\n      type = \"hour\"\n"
    "    } # frequency\n  } # cloud_download\n"
    "  smtp_server = {\n    primary = {\n      hostname = \"mail\"\n      password = \"SMTPPW\"\n"
    "    } # primary\n  } # smtp_server\n"
    "} # preferences\n";

class StoreHandlersTest : public SaveStoreTest {
protected:
    void SetUp() override {
        root.Load(kSettings);
        SaveStoreTest::SetUp();
        for (int index : {RPT_DATABASES, RPT_ARCHIVE, RPT_UTILITIES}) savedRoots.push_back(RootPathTable[index]);
        SetRootPath(RPT_DATABASES, "/old/db/");
        SetRootPath(RPT_ARCHIVE, "/old/ar/");
        SetRootPath(RPT_UTILITIES, (dir_.string() + "/").c_str());
        fs::create_directories(dir_ / "ssl");
    }
    void TearDown() override {
        SaveStoreTest::TearDown();
        RootPathTable[RPT_DATABASES] = savedRoots[0];
        RootPathTable[RPT_ARCHIVE] = savedRoots[1];
        RootPathTable[RPT_UTILITIES] = savedRoots[2];
    }

    fs::path File(const std::string& name, const std::string& text = "x") {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }

    TempDir temp_{"mg_store_handlers_"};
    const fs::path dir_ = temp_.path();
    std::vector<const char*> savedRoots;
};

}  // namespace

TEST_F(StoreHandlersTest, ArchiveDeletesAreAllOrNothing) {
    const fs::path a1 = File("a1.pdf"), a2 = File("a2.pdf"), b1 = File("b1.pdf");
    root.Load("archives = {\n  guids = {\n"
              "    a1 = {\n      user = \"ann\"\n      location = \"" + a1.string() + "\"\n    } # a1\n"
              "    a2 = {\n      user = \"ann\"\n      location = \"" + a2.string() + "\"\n    } # a2\n"
              "    a3 = {\n      user = \"ann\"\n    } # a3\n"
              "    b1 = {\n      user = \"bob\"\n      location = \"" + b1.string() + "\"\n    } # b1\n"
              "  } # guids\n} # archives\n");
    JournalCapture journal;
    // Never added or changed from the browser.
    EXPECT_EQ(Post("loadpath=archives.guids&action=add", "x = {\n  y = \"1\"\n} # x\n", false, "ann"), kFailed1);
    EXPECT_GE(journal.Count("Invalid action, attempting to add or update guids.x node"), 1);
    // ann's own entry together with bob's: nothing goes, no file either.
    const std::string before = Dump();
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "sel = {\n  a1 = \"\"\n  b1 = \"\"\n} # sel\n", false,
                   "ann"),
              kFailed1);
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(fs::exists(a1) && fs::exists(b1));
    EXPECT_TRUE(SettingsRoot::Commits().empty());
    // Her own entries go with their files; one without a location is only journalled.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete",
                   "sel = {\n  a1 = \"\"\n  a3 = \"\"\n  gone = \"\"\n} # sel\n", false, "ann"),
              kOk);
    EXPECT_FALSE(Has("archives.guids.a1") || Has("archives.guids.a3"));
    EXPECT_FALSE(fs::exists(a1));
    EXPECT_GE(journal.Count("Missing location for guids.a3 node"), 1);
    EXPECT_TRUE(Has("archives.guids.a2"));
    // Named as a delete names a node elsewhere, bob's entry is refused too.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "b1 = \"\"\n", false, "ann"), kFailed1);
    EXPECT_TRUE(Has("archives.guids.b1") && fs::exists(b1));
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "a2 = \"\"\n", false, "ann"), kOk);
    EXPECT_FALSE(Has("archives.guids.a2"));
    // A delete creates nothing where there is nothing.
    SettingsRoot::Commits().clear();
    const std::string kept = Dump();
    EXPECT_EQ(Post("loadpath=archives.nosuch.a&action=delete", "sel = {\n  b1 = \"\"\n} # sel\n", false, "ann"),
              kOk);
    EXPECT_EQ(Dump(), kept);
    EXPECT_TRUE(SettingsRoot::Commits().empty());
    // The administrator deletes anybody's.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "sel = {\n  b1 = \"\"\n} # sel\n"), kOk);
    EXPECT_FALSE(fs::exists(b1));
    EXPECT_FALSE(Has("archives.guids.b1"));
}

TEST_F(StoreHandlersTest, UsersKeepOnlyTheirOwnReportEvents) {
    JournalCapture journal;
    struct Case {
        const char* query;
        const char* body;
    };
    // ann (role Sales) may not...
    const Case kRefused[] = {
        {"loadpath=schedule&action=add", "mine = {\n  type = \"report\"\n  role = \"_admin\"\n} # mine\n"},
        {"loadpath=schedule&action=add", "mine = {\n  type = \"report\"\n  role = \"Ops\"\n} # mine\n"},
        {"loadpath=schedule&action=add", "mine = {\n  type = \"report\"\n} # mine\n"},
        {"loadpath=schedule&action=add", "mine = {\n  type = \"expire_database\"\n  role = \"Sales\"\n} # mine\n"},
        {"loadpath=schedule&action=update", "bobs = {\n  type = \"report\"\n  role = \"Sales\"\n} # bobs\n"},
        {"loadpath=schedule&action=delete", "bobs = \"\"\n"},
        {"loadpath=schedule&action=delete", "schedule_cleanup_webapi = \"\"\n"},
        {"loadpath=schedule.bobs&action=update", "user = \"ann\"\n"},
    };
    const std::string before = Dump();
    for (const Case& c : kRefused) {
        SCOPED_TRACE(std::string(c.query) + " " + c.body);
        EXPECT_EQ(Post(c.query, c.body, false, "ann"), kFailed1);
    }
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(SettingsRoot::Commits().empty());
    // Her own report event: stored as hers whatever "user" says, days as numbers.
    EXPECT_EQ(Post("loadpath=schedule&action=add",
                   "mine = {\n  type = \"report\"\n  user = \"bob\"\n  role = \"Sales\"\n  frequency = {\n"
                   "    day = {\n      0 = \"Last\"\n      1 = \"05\"\n      2 = \"x\"\n    } # day\n"
                   "  } # frequency\n} # mine\n",
                   false, "ann"),
              kOk);
    EXPECT_EQ(Value("schedule.mine.user"), "ann");
    EXPECT_EQ(Value("schedule.mine.frequency.day.0"), "-1");
    EXPECT_EQ(Value("schedule.mine.frequency.day.1"), "5");
    EXPECT_EQ(Value("schedule.mine.frequency.day.2"), "0");
    EXPECT_GE(journal.Count("Added schedule: \"mine\""), 1);
    EXPECT_EQ(Post("loadpath=schedule&action=delete", "anns = \"\"\n", false, "ann"), kOk);
    EXPECT_FALSE(Has("schedule.anns"));
    // The administrator is unrestricted; a missing event's delete still succeeds.
    EXPECT_EQ(Post("loadpath=schedule&action=delete", "schedule_cleanup_webapi = \"\"\n"), kOk);
    EXPECT_EQ(Post("loadpath=schedule&action=delete", "nothing = \"\"\n"), kOk);
    EXPECT_EQ(Post("loadpath=schedule&action=add", "x = {\n  type = \"expire_database\"\n  role = \"_admin\"\n} # x\n"),
              kOk);
    EXPECT_FALSE(Has("schedule.schedule_cleanup_webapi"));
}

TEST_F(StoreHandlersTest, AlertsAndPlainSubtrees) {
    EXPECT_EQ(Post("loadpath=alert_resources&action=update", "disk = {\n  type = \"y\"\n} # disk\n", false, "ann"),
              kFailed1);
    EXPECT_EQ(Post("loadpath=alert_resources&action=add", "mem = {\n  type = \"physical_memory\"\n} # mem\n"), kOk);
    EXPECT_TRUE(AuditCapture::Lines().empty());
    EXPECT_EQ(Post("loadpath=alert_resources&action=update", "disk = {\n  type = \"y\"\n} # disk\n"), kOk);
    EXPECT_EQ(Value("alert_resources.disk.type"), "y");
    ASSERT_EQ(AuditCapture::Lines().size(), 1u);
    EXPECT_EQ(AuditCapture::Lines()[0], "ADM012 - Admin admin ( admin_1 ) changed the disk alert");
    EXPECT_EQ(Post("loadpath=alert_resources&action=delete", "mem = \"\"\n"), kOk);
    EXPECT_FALSE(Has("alert_resources.mem"));
    EXPECT_EQ(Post("loadpath=groups&action=add", "g = {\n  realm = \"r\"\n} # g\n"), kOk);
    EXPECT_EQ(Value("groups.g.realm"), "r");
    EXPECT_EQ(Post("loadpath=groups&action=delete", "g = \"\"\n"), kOk);
    EXPECT_FALSE(Has("groups.g"));
}

TEST_F(StoreHandlersTest, APathsPostIsCheckedWholeBeforeAnyRootMoves) {
    const std::string dir = dir_.string();
    const std::string longPath = "/" + std::string(599, 'p');
    // The second child is too long: no root moves, nothing stored, no audit.
    const std::string before = Dump();
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "paths = {\n  databases = \"" + dir + "/db\"\n  archive = \"" + longPath + "\"\n} # paths\n"),
              kFailed1);
    // The same through the section's own loadpath.
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "archive = \"" + longPath + "\"\n"), kFailed1);
    EXPECT_EQ(Dump(), before);
    EXPECT_STREQ(GetRootPath(RPT_DATABASES), "/old/db/");
    EXPECT_TRUE(AuditCapture::Lines().empty());
    // 510 characters are taken (511 with the '/').
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "other = \"/" + std::string(509, 'o') + "\"\n"), kOk);
    EXPECT_EQ(Value("preferences.paths.other"), "/" + std::string(509, 'o') + "/");
    // A good post moves the root, gets its '/', and is audited once.
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "databases = \"" + dir + "/db\"\n"), kOk);
    EXPECT_EQ(Value("preferences.paths.databases"), dir + "/db/");
    EXPECT_EQ(Value("preferences.paths.archive"), "/old/ar/");
    EXPECT_EQ(std::string(GetRootPath(RPT_DATABASES)), dir + "/db/");
    EXPECT_TRUE(fs::is_directory(dir + "/db"));
    EXPECT_EQ(AuditCapture::Lines(), std::vector<std::string>{"ADM011 - Admin admin ( admin_1 ) changed the Databases default directory"});
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "databases = \"" + dir + "/db/\"\n"), kOk);
    EXPECT_EQ(AuditCapture::Lines().size(), 1u);
}

TEST_F(StoreHandlersTest, ProtocolsAreCheckedByWhereTheyLand) {
    JournalCapture journal;
    const fs::path cert = dir_ / "ssl" / "custom.cert";
    const fs::path key = dir_ / "ssl" / "custom.key";
    const std::string http = [](int port, const char* sslPort) {
        return "http = {\n  port = \"" + std::to_string(port) + "\"\n  ssl = {\n    mode = \"enable\"\n    port = \"" +
               sslPort + "\"\n    use_default_cert = \"true\"\n  } # ssl\n} # http\n";
    }(8443, "8443");
    const std::string before = Dump();
    struct Case {
        const char* query;
        std::string body;
        const char* journalled;
    };
    const Case kRefused[] = {
        // HTTPS on the HTTP port, posted as the section or as a part of it.
        {"loadpath=preferences&action=update", "protocols = {\n" + http + "} # protocols\n",
         "Denied invalid configuration request with duplicate HTTP and HTTPS port number (8443)."},
        {"loadpath=preferences.protocols&action=update", http,
         "Denied invalid configuration request with duplicate HTTP and HTTPS port number (8443)."},
        {"loadpath=preferences.protocols.mgp&action=update", "port = \"8443\"\n",
         "Denied invalid configuration request with duplicate HTTPS and MG link port number (8443)."},
        // An own pair without its files.
        {"loadpath=preferences.protocols.http.ssl&action=update", "use_default_cert = \"false\"\n",
         "Invalid protocols node missing SSL certificate paths"},
        // Never deleted, nor a part of it.
        {"loadpath=preferences&action=delete", "protocols = \"\"\n", "Refused delete of preferences.protocols"},
        {"loadpath=preferences.protocols&action=delete", "http = \"\"\n", "Refused delete of preferences.protocols.http"},
        {"loadpath=preferences&action=update", "system_event_log = {\n  enable_audit_log = \"yes\"\n"
         "  directory = \"\"\n} # system_event_log\n",
         "Invalid option for system_event_log.enable_action_log node: yes"},
        {"loadpath=preferences.log.processing.log_hours_in_memory&action=update", "log_table_min_count = \"10\"\n",
         "Failed updating 'log.processing.log_hours_in_memory' -- new log hour boundaries are NOT ordered properly "
         "-- they must relate to one another as follows (min <= target <= max): 10 <= 8 <= 50"},
        {"loadpath=preferences&action=update", "cloud_download = {\n  enable = \"true\"\n} # cloud_download\n",
         "Given incomplete cloud_download node"},
    };
    std::ofstream(cert) << "c";
    std::ofstream(key) << "k";
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.query + (" " + c.body));
        EXPECT_EQ(Post(c.query, c.body), kFailed1);
        EXPECT_GE(journal.Count(c.journalled), 1);
    }
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(fs::exists(cert) && fs::exists(key));
    // With the MG link off the same HTTP port is fine; a change with the
    // default pair leaves no own pair behind.
    EXPECT_EQ(Post("loadpath=preferences.protocols.http&action=update", "port = \"9080\"\n"), kOk);
    EXPECT_EQ(Value("preferences.protocols.http.port"), "9080");
    EXPECT_EQ(Value("preferences.protocols.http.ssl.port"), "8443");
    EXPECT_FALSE(fs::exists(cert) || fs::exists(key));
}

TEST_F(StoreHandlersTest, PreferencesKeepTheirSecrets) {
    // Posted back as read: the placeholder and an empty value keep what is stored.
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "smtp_server = {\n  primary = {\n    hostname = \"mail2\"\n    password = \"********\"\n"
                   "  } # primary\n} # smtp_server\n"),
              kOk);
    EXPECT_EQ(Value("preferences.smtp_server.primary.password"), "SMTPPW");
    EXPECT_EQ(Value("preferences.smtp_server.primary.hostname"), "mail2");
    EXPECT_EQ(Post("loadpath=preferences.protocols.http&action=update",
                   "ssl = {\n  mode = \"enable\"\n  port = \"8443\"\n  use_default_cert = \"true\"\n  password = \"\"\n"
                   "} # ssl\n"),
              kOk);
    EXPECT_EQ(Value("preferences.protocols.http.ssl.password"), "KEYPW");
    // The cloud account posted unchanged: nothing to check, nothing lost.
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "cloud_download = {\n  enable = \"false\"\n  username = \"u\"\n  password = \"********\"\n"
                   "  directory = \"\"\n  frequency = {\n    type = \"hour\"\n  } # frequency\n} # cloud_download\n"),
              kOk);
    EXPECT_EQ(Value("preferences.cloud_download.password"), "CLOUDPW");
    EXPECT_EQ(Value("preferences.cloud_download.hostname"), "portal");
}

TEST_F(StoreHandlersTest, TheLogHoursAreFoundInsideALargerPost) {
    const std::string hours =
        "log_hours_in_memory = {\n  log_table_min_age = \"120\"\n  log_table_min_count = \"10\"\n"
        "  log_table_target_count = \"8\"\n  log_table_max_count = \"50\"\n} # log_hours_in_memory\n";
    const std::string before = Dump();
    EXPECT_EQ(Post("loadpath=preferences&action=update", "log = {\n  processing = {\n" + hours + "  } # processing\n} # log\n"),
              kFailed1);
    EXPECT_EQ(Post("loadpath=preferences.log&action=update", "processing = {\n" + hours + "} # processing\n"), kFailed1);
    EXPECT_EQ(Post("loadpath=preferences.log&action=delete", "processing = \"\"\n"), kFailed1);
    EXPECT_EQ(Dump(), before);
    // Posted without them: stored as posted, the stored hours kept in it.
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "log = {\n  processing = {\n    receive_buffer_size = \"5\"\n  } # processing\n} # log\n"),
              kOk);
    EXPECT_EQ(Value("preferences.log.processing.receive_buffer_size"), "5");
    EXPECT_EQ(Value("preferences.log.processing.log_hours_in_memory.log_table_max_count"), "50");
}
