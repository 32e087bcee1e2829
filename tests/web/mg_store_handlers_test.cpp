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

// The tests compare whole reply bodies, so the details count: success ends without a newline,
// while the failure text ends with one.
constexpr const char* kOk = "{success: true}";
constexpr const char* kFailed1 = "{error: \"Update Failed\", errorCode: 1}\n";

// The tree the tests start from; their expectations lean on its values. ann holds Sales and owns
// the event anns, bob holds Ops and owns bobs, and schedule_cleanup_webapi has no user at all. The
// HTTP and HTTPS ports differ, the MG link port is 0, and the log hour counts are in order (2 <= 8
// <= 50), so a refusal comes from what a test posts and not from what is stored. The
// capital-letter passwords are easy to recognise when a test checks that they survived.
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

// Runs posts against kSettings with the running roots pointed at known values. A Post with only a
// query and a body acts as the administrator admin_1; the tests pass false and "ann" to act as an
// ordinary user.
class StoreHandlersTest : public SaveStoreTest {
protected:
    void SetUp() override {
        root.Load(kSettings);
        SaveStoreTest::SetUp();
        // Keeps the table's pointers, not copies of their text, so this has to run before the
        // roots are set below. TearDown picks the entries by position, so the order of the three
        // indexes matters.
        for (int index : {RPT_DATABASES, RPT_ARCHIVE, RPT_UTILITIES}) savedRoots.push_back(RootPathTable[index]);
        // The same two paths as preferences.paths in kSettings, so the tree and the running roots
        // agree when a test begins.
        SetRootPath(RPT_DATABASES, "/old/db/");
        SetRootPath(RPT_ARCHIVE, "/old/ar/");
        // The utilities root is the test's own directory, so the ssl directory made next, and the
        // certificate pair one test puts there, stay out of any real installation.
        SetRootPath(RPT_UTILITIES, (dir_.string() + "/").c_str());
        fs::create_directories(dir_ / "ssl");
    }
    void TearDown() override {
        SaveStoreTest::TearDown();
        // The table is shared by the whole process. Without this the next test would start with
        // roots that name this test's paths.
        RootPathTable[RPT_DATABASES] = savedRoots[0];
        RootPathTable[RPT_ARCHIVE] = savedRoots[1];
        RootPathTable[RPT_UTILITIES] = savedRoots[2];
    }

    // Makes a real file in the test's directory. The stream is a temporary that closes at the end
    // of its statement, so the file is complete before its path is returned.
    fs::path File(const std::string& name, const std::string& text = "x") {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }

    // Must stay declared before dir_: members are initialised in declaration order, and dir_ reads
    // its path from this one.
    TempDir temp_{"mg_store_handlers_"};
    const fs::path dir_ = temp_.path();
    // Filled in SetUp in the order databases, archive, utilities.
    std::vector<const char*> savedRoots;
};

}  // namespace

// Checks the tree, the disk and the commits after each kind of delete, since a delete that failed
// halfway could leave them in disagreement.
TEST_F(StoreHandlersTest, ArchiveDeletesAreAllOrNothing) {
    // Real files, so that the test sees whether a delete reached the disk as well as the tree.
    const fs::path a1 = File("a1.pdf"), a2 = File("a2.pdf"), b1 = File("b1.pdf");
    // a1 and a2 are ann's with a file, a3 is hers without a location, and b1 is bob's.
    root.Load("archives = {\n  guids = {\n"
              "    a1 = {\n      user = \"ann\"\n      location = \"" + a1.string() + "\"\n    } # a1\n"
              "    a2 = {\n      user = \"ann\"\n      location = \"" + a2.string() + "\"\n    } # a2\n"
              "    a3 = {\n      user = \"ann\"\n    } # a3\n"
              "    b1 = {\n      user = \"bob\"\n      location = \"" + b1.string() + "\"\n    } # b1\n"
              "  } # guids\n} # archives\n");
    JournalCapture journal;
    // Never added or changed from the browser.
    EXPECT_EQ(Post("loadpath=archives.guids&action=add", "x = {\n  y = \"1\"\n} # x\n", false, "ann"), kFailed1);
    // Counts at least one, so a message journalled more than once does not fail the test.
    EXPECT_GE(journal.Count("Invalid action, attempting to add or update guids.x node"), 1);
    // ann's own entry together with bob's: nothing goes, no file either.
    const std::string before = Dump();
    // ann's own a1 comes before bob's b1. A handler that deleted while it walked the list would
    // have removed a1 by the time it refused b1, which the checks below would show.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "sel = {\n  a1 = \"\"\n  b1 = \"\"\n} # sel\n", false,
                   "ann"),
              kFailed1);
    EXPECT_EQ(Dump(), before);
    // The unchanged tree does not prove this: a file could be gone while its entry remains.
    EXPECT_TRUE(fs::exists(a1) && fs::exists(b1));
    EXPECT_TRUE(SettingsRoot::Commits().empty());
    // Her own entries go with their files; one without a location is only journalled.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete",
                   "sel = {\n  a1 = \"\"\n  a3 = \"\"\n  gone = \"\"\n} # sel\n", false, "ann"),
              kOk);
    // The same post also named "gone", which is not stored, and still succeeded: an unknown name
    // does not hold back the others.
    EXPECT_FALSE(Has("archives.guids.a1") || Has("archives.guids.a3"));
    EXPECT_FALSE(fs::exists(a1));
    EXPECT_GE(journal.Count("Missing location for guids.a3 node"), 1);
    // Not named in the post, so it stays although it is ann's too. The single-entry delete below
    // needs it.
    EXPECT_TRUE(Has("archives.guids.a2"));
    // Named as a delete names a node elsewhere, bob's entry is refused too.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "b1 = \"\"\n", false, "ann"), kFailed1);
    // Here the posted key is the entry itself, with no "sel" node around it. The ownership check
    // has to find b1 in both shapes.
    EXPECT_TRUE(Has("archives.guids.b1") && fs::exists(b1));
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "a2 = \"\"\n", false, "ann"), kOk);
    EXPECT_FALSE(Has("archives.guids.a2"));
    // A delete creates nothing where there is nothing.
    SettingsRoot::Commits().clear();
    // Both "nosuch" and "a" are absent below archives. A lookup that created missing nodes on its
    // way would show up as a difference from this dump.
    const std::string kept = Dump();
    EXPECT_EQ(Post("loadpath=archives.nosuch.a&action=delete", "sel = {\n  b1 = \"\"\n} # sel\n", false, "ann"),
              kOk);
    EXPECT_EQ(Dump(), kept);
    // The list was emptied just before, so a commit found here could only come from this post.
    EXPECT_TRUE(SettingsRoot::Commits().empty());
    // The administrator deletes anybody's.
    EXPECT_EQ(Post("loadpath=archives.guids&action=delete", "sel = {\n  b1 = \"\"\n} # sel\n"), kOk);
    // The entry is bob's, so this also shows that the administrator's delete takes the file along,
    // as the owner's does.
    EXPECT_FALSE(fs::exists(b1));
    EXPECT_FALSE(Has("archives.guids.b1"));
}

// The refused posts each break one rule: the role "_admin", a role ann does not hold, no role, a
// type other than "report", someone else's event, an event without an owner, and taking over bob's
// event by posting its user field directly.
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
    // Taken once before the loop, so the single comparison after it covers every refusal together.
    const std::string before = Dump();
    for (const Case& c : kRefused) {
        SCOPED_TRACE(std::string(c.query) + " " + c.body);
        // Posted as ann without administrator rights; the trace above names the query and body of
        // a post that was let through.
        EXPECT_EQ(Post(c.query, c.body, false, "ann"), kFailed1);
    }
    EXPECT_EQ(Dump(), before);
    // A refusal must stop before the commit, even where the tree would come out the same.
    EXPECT_TRUE(SettingsRoot::Commits().empty());
    // Her own report event: stored as hers whatever "user" says, days as numbers.
    EXPECT_EQ(Post("loadpath=schedule&action=add",
                   "mine = {\n  type = \"report\"\n  user = \"bob\"\n  role = \"Sales\"\n  frequency = {\n"
                   "    day = {\n      0 = \"Last\"\n      1 = \"05\"\n      2 = \"x\"\n    } # day\n"
                   "  } # frequency\n} # mine\n",
                   false, "ann"),
              kOk);
    // The post said "bob". The owner comes from who is posting, so a user cannot file an event
    // under another name.
    EXPECT_EQ(Value("schedule.mine.user"), "ann");
    // Day entries are stored as numbers: "Last" becomes -1, "05" loses its leading zero and
    // becomes 5, and "x", which is no number, becomes 0.
    EXPECT_EQ(Value("schedule.mine.frequency.day.0"), "-1");
    EXPECT_EQ(Value("schedule.mine.frequency.day.1"), "5");
    EXPECT_EQ(Value("schedule.mine.frequency.day.2"), "0");
    EXPECT_GE(journal.Count("Added schedule: \"mine\""), 1);
    // Allowed because the stored event names ann as its user; the same delete for bobs was refused
    // above.
    EXPECT_EQ(Post("loadpath=schedule&action=delete", "anns = \"\"\n", false, "ann"), kOk);
    EXPECT_FALSE(Has("schedule.anns"));
    // The administrator is unrestricted; a missing event's delete still succeeds.
    EXPECT_EQ(Post("loadpath=schedule&action=delete", "schedule_cleanup_webapi = \"\"\n"), kOk);
    // No event of this name exists, so success here means that the event is absent afterwards, not
    // that one was removed.
    EXPECT_EQ(Post("loadpath=schedule&action=delete", "nothing = \"\"\n"), kOk);
    EXPECT_EQ(Post("loadpath=schedule&action=add", "x = {\n  type = \"expire_database\"\n  role = \"_admin\"\n} # x\n"),
              kOk);
    // The same delete body was refused for ann in the loop above, so the difference lies in who
    // posts it.
    EXPECT_FALSE(Has("schedule.schedule_cleanup_webapi"));
}

// A frequency the calendar could not take in range is refused however it
// is posted: the event, its frequency, or one value of it.
TEST_F(StoreHandlersTest, ScheduleFrequenciesAreRangeChecked) {
    JournalCapture journal;
    // Wraps frequency lines in a complete event named "ev". Its callers pass lines that are
    // already indented and end with a newline.
    auto event = [](const std::string& frequency) {
        return "ev = {\n  type = \"backup_settings\"\n  frequency = {\n" + frequency + "  } # frequency\n} # ev\n";
    };
    // Builds a list with one entry: list("hour", "24") gives an hour node whose 0 is "24",
    // journalled as hour.0 when it is refused.
    auto list = [](const char* name, const char* value) {
        return std::string("    ") + name + " = {\n      0 = \"" + value + "\"\n    } # " + name + "\n";
    };
    struct Case {
        const char* query;
        std::string body;
        // The part of the journal line between "frequency." and " is out of range", so every =
        // "1201" expects: frequency.every = "1201" is out of range.
        const char* problem;  // null: taken
    };
    // The order matters: the first accepted case adds "ev" and the later ones update it. The limit
    // on "every" depends on the type, 1201 being refused for month while 52560000 is taken for
    // minute, so the type is switched to minute before the large value is posted. The day value
    // 99999999999 is reported as 2147483647 because the check sees the converted number, not the
    // posted text.
    const Case kCases[] = {
        {"loadpath=schedule&action=add", event("    type = \"day\"\n    every = \"2147483647\"\n"),
         "every = \"2147483647\""},
        {"loadpath=schedule&action=add", event("    type = \"month\"\n    every = \"1201\"\n"), "every = \"1201\""},
        {"loadpath=schedule&action=add", event("    type = \"year\"\n    every = \"0\"\n"), "every = \"0\""},
        {"loadpath=schedule&action=add", event("    type = \"dayOfWeek\"\n    every = \"8\"\n"), "every = \"8\""},
        {"loadpath=schedule&action=add",
         event("    type = \"dayOfWeek\"\n" + list("dayOfWeek", "2147483647") + "    startingDayOfWeek = \"5\"\n"),
         "dayOfWeek.0 = \"2147483647\""},
        {"loadpath=schedule&action=add", event("    type = \"dayOfWeek\"\n" + list("dayOfWeek", "6") +
                                               "    startingDayOfWeek = \"2147483647\"\n"),
         "startingDayOfWeek = \"2147483647\""},
        {"loadpath=schedule&action=add", event("    type = \"year\"\n" + list("month", "13")), "month.0 = \"13\""},
        {"loadpath=schedule&action=add", event("    type = \"day\"\n" + list("hour", "24")), "hour.0 = \"24\""},
        {"loadpath=schedule&action=add", event("    type = \"hour\"\n" + list("minute", "x")), "minute.0 = \"x\""},
        {"loadpath=schedule&action=add", event("    type = \"month\"\n" + list("day", "99999999999")),
         "day.0 = \"2147483647\""},
        // Into a stored event, whose frequency is the one checked.
        {"loadpath=schedule.bobs&action=update",
         "frequency = {\n  type = \"minute\"\n  every = \"52560001\"\n} # frequency\n", "every = \"52560001\""},
        {"loadpath=schedule.bobs.frequency&action=update", "every = \"-1\"\n", "every = \"-1\""},
        {"loadpath=schedule.newev.frequency.dayOfWeek&action=add", "0 = \"7\"\n", "dayOfWeek.0 = \"7\""},
        // The ends of each range are taken.
        {"loadpath=schedule&action=add",
         event("    type = \"dayOfWeek\"\n" + list("dayOfWeek", "6") + list("hour", "23") + list("minute", "59") +
               "    startingDayOfWeek = \"-6\"\n"),
         nullptr},
        {"loadpath=schedule&action=update", event(list("day", "Last") + list("month", "12")), nullptr},
        {"loadpath=schedule&action=update", event("    type = \"year\"\n    every = \"100\"\n"), nullptr},
        {"loadpath=schedule.ev.frequency&action=update", "type = \"minute\"\n", nullptr},
        {"loadpath=schedule.ev.frequency&action=update", "every = \"52560000\"\n", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query + (" " + c.body));
        // Taken anew in each round, since the accepted cases change the tree.
        const std::string before = Dump();
        if (c.problem) {
            EXPECT_EQ(Post(c.query, c.body), kFailed1);
            // The journal is not emptied between cases, but no two refused cases expect the same
            // text, so an earlier line cannot satisfy a later one.
            EXPECT_TRUE(journal.Has(std::string("frequency.") + c.problem + " is out of range")) << journal.All();
            EXPECT_EQ(Dump(), before);
        } else {
            EXPECT_EQ(Post(c.query, c.body), kOk);
        }
    }
    // The last two accepted cases posted type and "every" separately, so finding both shows that
    // each update kept the other value.
    EXPECT_EQ(Value("schedule.ev.frequency.every"), "52560000");
    EXPECT_EQ(Value("schedule.ev.frequency.type"), "minute");
    // A stored frequency out of range (edited by hand) blocks only changes
    // of that frequency.
    root.Load("schedule = {\n  old = {\n    frequency = {\n      type = \"day\"\n      hour = {\n"
              "        0 = \"24\"\n      } # hour\n    } # frequency\n  } # old\n} # schedule\n");
    // The stored hour 24 is out of range, but this post does not touch the frequency and so goes
    // through.
    EXPECT_EQ(Post("loadpath=schedule.old&action=update", "enabled = \"false\"\n"), kOk);
    EXPECT_EQ(Value("schedule.old.enabled"), "false");
    // The posted minute is not what is wrong: the stored hour 24 is checked together with it, so
    // the change is refused until the hour is put right.
    EXPECT_EQ(Post("loadpath=schedule.old.frequency&action=update", "minute = \"5\"\n"), kFailed1);
}

// Alert changes are for the administrator, and changing an existing alert is audited while adding
// one is not. The groups posts stand for a subtree with no rules of its own in this test.
TEST_F(StoreHandlersTest, AlertsAndPlainSubtrees) {
    EXPECT_EQ(Post("loadpath=alert_resources&action=update", "disk = {\n  type = \"y\"\n} # disk\n", false, "ann"),
              kFailed1);
    EXPECT_EQ(Post("loadpath=alert_resources&action=add", "mem = {\n  type = \"physical_memory\"\n} # mem\n"), kOk);
    // Has to come before the update below, which writes an audit line of its own.
    EXPECT_TRUE(AuditCapture::Lines().empty());
    EXPECT_EQ(Post("loadpath=alert_resources&action=update", "disk = {\n  type = \"y\"\n} # disk\n"), kOk);
    EXPECT_EQ(Value("alert_resources.disk.type"), "y");
    // An ASSERT, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(AuditCapture::Lines().size(), 1u);
    // The line carries the user name, the node name below local_users and the name of the alert,
    // here "admin", "admin_1" and "disk".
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
    // 600 characters with the leading slash, well above the 511 that a root can hold.
    const std::string longPath = "/" + std::string(599, 'p');
    // The second child is too long: no root moves, nothing stored, no audit.
    const std::string before = Dump();
    // The good databases path comes first. A handler that applied each child as it read it would
    // have moved that root before it reached the bad archive path.
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "paths = {\n  databases = \"" + dir + "/db\"\n  archive = \"" + longPath + "\"\n} # paths\n"),
              kFailed1);
    // The same through the section's own loadpath.
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "archive = \"" + longPath + "\"\n"), kFailed1);
    EXPECT_EQ(Dump(), before);
    // The running root is checked apart from the tree, because either could change without the
    // other.
    EXPECT_STREQ(GetRootPath(RPT_DATABASES), "/old/db/");
    EXPECT_TRUE(AuditCapture::Lines().empty());
    // 510 characters are taken (511 with the '/').
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "other = \"/" + std::string(509, 'o') + "\"\n"), kOk);
    // "/" and 509 letters make 510 characters; the added slash brings it to 511, the longest that
    // is taken.
    EXPECT_EQ(Value("preferences.paths.other"), "/" + std::string(509, 'o') + "/");
    // A good post moves the root, gets its '/', and is audited once.
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "databases = \"" + dir + "/db\"\n"), kOk);
    EXPECT_EQ(Value("preferences.paths.databases"), dir + "/db/");
    // Only databases was posted, so the update merges into the section and does not replace it.
    EXPECT_EQ(Value("preferences.paths.archive"), "/old/ar/");
    EXPECT_EQ(std::string(GetRootPath(RPT_DATABASES)), dir + "/db/");
    // The test never made this directory; accepting the path created it.
    EXPECT_TRUE(fs::is_directory(dir + "/db"));
    // Comparing the whole list also shows that the earlier post of "other" left no audit line.
    EXPECT_EQ(AuditCapture::Lines(), std::vector<std::string>{"ADM011 - Admin admin ( admin_1 ) changed the Databases default directory"});
    // The same directory, now posted with its slash as it is stored. It counts as unchanged, so
    // the number of audit lines stays at one.
    EXPECT_EQ(Post("loadpath=preferences.paths&action=update", "databases = \"" + dir + "/db/\"\n"), kOk);
    EXPECT_EQ(AuditCapture::Lines().size(), 1u);
}

// A directory is measured once, as the running root holds it (with its
// '/'): what is taken moves the root and is audited once; what the root
// cannot hold is refused with nothing stored or audited.
TEST_F(StoreHandlersTest, APathIsTakenOnlyWhenTheRunningRootCanHoldIt) {
    // A creatable directory below dir_ of exactly `length` characters,
    // without a final '/'.
    auto deep = [this](size_t length) {
        // The length must be greater than that of dir_ with its slash: the subtractions below are
        // unsigned and would wrap around.
        std::string path = dir_.string() + "/";
        while (length - path.size() > 101) path += std::string(100, 'x') + "/";
        // The loop stops with 1 to 101 characters left, so the last name is never empty and no
        // name is overly long. If dir_ and its slash take 20 characters, deep(510) has 490 to
        // fill: four steps of 101 leave 86 for the final name.
        return path + std::string(length - path.size(), 'y');
    };
    struct Case {
        std::string posted;
        bool taken;
    };
    // Cases share one running root and build on each other: the last one posts the path that the
    // case before it has just stored.
    const Case kCases[] = {
        {deep(510) + "//", false},  // 512 as posted
        {deep(511), false},         // 512 with its '/'
        {deep(509) + "//", true},   // 511 as posted
        {deep(510), true},          // 511 with its '/'
        {deep(510) + "/", true},    // the same, posted back as read
    };
    for (const Case& c : kCases) {
        // The length identifies the case; the paths themselves are long and nearly alike.
        SCOPED_TRACE(c.posted.size());
        // What the tree and the root should hold. One slash is added only when there is none at
        // the end, so deep(509) with two slashes stays as posted, at 511 characters.
        const std::string held = c.posted.back() == '/' ? c.posted : c.posted + "/";
        const std::string before = Dump();
        // Copied as text, so that it still holds the old path after the post has moved the root.
        const std::string rootBefore = GetRootPath(RPT_DATABASES);
        // Audit lines add up over the rounds, so each case is measured against the count at its
        // own start.
        const size_t audits = AuditCapture::Lines().size();
        const std::string body = "databases = \"" + c.posted + "\"\n";
        if (!c.taken) {
            EXPECT_EQ(Post("loadpath=preferences.paths&action=update", body), kFailed1);
            EXPECT_EQ(Dump(), before);
            EXPECT_EQ(GetRootPath(RPT_DATABASES), rootBefore);
            EXPECT_EQ(AuditCapture::Lines().size(), audits);
            continue;
        }
        EXPECT_EQ(Post("loadpath=preferences.paths&action=update", body), kOk);
        EXPECT_EQ(Value("preferences.paths.databases"), held);
        EXPECT_EQ(GetRootPath(RPT_DATABASES), held);
        // The root moves, with one new line, in the first two accepted cases. In the last one it
        // already holds the path, so no line is expected.
        EXPECT_EQ(AuditCapture::Lines().size(), audits + (held == rootBefore ? 0 : 1));
        // A repeat moves nothing and audits nothing.
        EXPECT_EQ(Post("loadpath=preferences.paths&action=update", body), kOk);
        // The same total as after the first post: the repeat may not add to it.
        EXPECT_EQ(AuditCapture::Lines().size(), audits + (held == rootBefore ? 0 : 1));
    }
}

TEST_F(StoreHandlersTest, ProtocolsAreCheckedByWhereTheyLand) {
    JournalCapture journal;
    const fs::path cert = dir_ / "ssl" / "custom.cert";
    const fs::path key = dir_ / "ssl" / "custom.key";
    // A lambda called on the spot with 8443 for both ports, giving an http block whose HTTP and
    // HTTPS ports clash.
    const std::string http = [](int port, const char* sslPort) {
        return "http = {\n  port = \"" + std::to_string(port) + "\"\n  ssl = {\n    mode = \"enable\"\n    port = \"" +
               sslPort + "\"\n    use_default_cert = \"true\"\n  } # ssl\n} # http\n";
    }(8443, "8443");
    const std::string before = Dump();
    // 1 + 509 + 2 = 512 characters, one more than the longest path taken elsewhere in these tests.
    // It already ends in a slash, so its own length is what counts.
    const std::string auditDirectory = "/" + std::string(509, 'a') + "//";
    struct Case {
        const char* query;
        std::string body;
        std::string journalled;
    };
    // Many of these post only one value and clash with what is stored: MG link port 8443 meets the
    // stored HTTPS port, a minimum of 10 meets the stored target 8, and a target of 60 meets the
    // stored maximum 50. The check therefore has to look at the merged result and not at the post
    // alone.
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
        // A directory the audit log could not hold (512 characters).
        {"loadpath=preferences&action=update", "system_event_log = {\n  enable_audit_log = \"true\"\n"
         "  directory = \"" + auditDirectory + "\"\n} # system_event_log\n",
         "Failed to validate new path " + auditDirectory},
        {"loadpath=preferences.log.processing.log_hours_in_memory&action=update", "log_table_min_count = \"10\"\n",
         "Failed updating 'log.processing.log_hours_in_memory' -- new log hour boundaries are NOT ordered properly "
         "-- they must relate to one another as follows (min <= target <= max): 10 <= 8 <= 50"},
        {"loadpath=preferences.log.processing.log_hours_in_memory&action=update", "log_table_target_count = \"60\"\n",
         "Failed updating 'log.processing.log_hours_in_memory' -- new log hour boundaries are NOT ordered properly "
         "-- they must relate to one another as follows (min <= target <= max): 2 <= 60 <= 50"},
        {"loadpath=preferences&action=update", "cloud_download = {\n  enable = \"true\"\n} # cloud_download\n",
         "Given incomplete cloud_download node"},
    };
    // The pair is put in place before the refused posts, so one that removed the files before
    // failing would be noticed after the loop.
    std::ofstream(cert) << "c";
    std::ofstream(key) << "k";
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.query + (" " + c.body));
        EXPECT_EQ(Post(c.query, c.body), kFailed1);
        EXPECT_GE(journal.Count(c.journalled), 1);
    }
    // One comparison for all the refused posts: none may leave even part of its values in the
    // tree.
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(fs::exists(cert) && fs::exists(key));
    // With the MG link off the same HTTP port is fine; a change with the
    // default pair leaves no own pair behind.
    EXPECT_EQ(Post("loadpath=preferences.protocols.http&action=update", "port = \"9080\"\n"), kOk);
    EXPECT_EQ(Value("preferences.protocols.http.port"), "9080");
    // The post named only the HTTP port, so the ssl node below http keeps its values.
    EXPECT_EQ(Value("preferences.protocols.http.ssl.port"), "8443");
    // kSettings has use_default_cert at "true", so this first accepted change to the protocols
    // removes both files of the own pair.
    EXPECT_FALSE(fs::exists(cert) || fs::exists(key));
}

// Passwords are posted back either as a row of asterisks or empty, and storing either as it stands
// would destroy the real one.
TEST_F(StoreHandlersTest, PreferencesKeepTheirSecrets) {
    // Posted back as read: the placeholder and an empty value keep what is stored.
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "smtp_server = {\n  primary = {\n    hostname = \"mail2\"\n    password = \"********\"\n"
                   "  } # primary\n} # smtp_server\n"),
              kOk);
    EXPECT_EQ(Value("preferences.smtp_server.primary.password"), "SMTPPW");
    // Shows that the post was applied, so the password was kept on purpose and not because the
    // whole post was ignored.
    EXPECT_EQ(Value("preferences.smtp_server.primary.hostname"), "mail2");
    EXPECT_EQ(Post("loadpath=preferences.protocols.http&action=update",
                   "ssl = {\n  mode = \"enable\"\n  port = \"8443\"\n  use_default_cert = \"true\"\n  password = \"\"\n"
                   "} # ssl\n"),
              kOk);
    // Here the empty form is posted, one level deeper and through another loadpath.
    EXPECT_EQ(Value("preferences.protocols.http.ssl.password"), "KEYPW");
    // The cloud account posted unchanged: nothing to check, nothing lost.
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "cloud_download = {\n  enable = \"false\"\n  username = \"u\"\n  password = \"********\"\n"
                   "  directory = \"\"\n  frequency = {\n    type = \"hour\"\n  } # frequency\n} # cloud_download\n"),
              kOk);
    EXPECT_EQ(Value("preferences.cloud_download.password"), "CLOUDPW");
    // The post left the hostname out altogether, and a missing value is kept like a masked one.
    EXPECT_EQ(Value("preferences.cloud_download.hostname"), "portal");
}

TEST_F(StoreHandlersTest, TheLogHoursAreFoundInsideALargerPost) {
    // Out of order on purpose: the minimum 10 is above the target 8. The block is complete, so it
    // fails by itself whatever is stored.
    const std::string hours =
        "log_hours_in_memory = {\n  log_table_min_age = \"120\"\n  log_table_min_count = \"10\"\n"
        "  log_table_target_count = \"8\"\n  log_table_max_count = \"50\"\n} # log_hours_in_memory\n";
    const std::string before = Dump();
    EXPECT_EQ(Post("loadpath=preferences&action=update", "log = {\n  processing = {\n" + hours + "  } # processing\n} # log\n"),
              kFailed1);
    // The same block one level further down, so the check has to find the hours at whatever depth
    // the loadpath begins.
    EXPECT_EQ(Post("loadpath=preferences.log&action=update", "processing = {\n" + hours + "} # processing\n"), kFailed1);
    // Refused although it names no hours: the stored hours lie below processing and would go with
    // it.
    EXPECT_EQ(Post("loadpath=preferences.log&action=delete", "processing = \"\"\n"), kFailed1);
    // Covers both updates and the delete.
    EXPECT_EQ(Dump(), before);
    // Posted without them: stored as posted, the stored hours kept in it.
    EXPECT_EQ(Post("loadpath=preferences&action=update",
                   "log = {\n  processing = {\n    receive_buffer_size = \"5\"\n  } # processing\n} # log\n"),
              kOk);
    EXPECT_EQ(Value("preferences.log.processing.receive_buffer_size"), "5");
    // The post replaced nothing it did not name, so the maximum from kSettings is still there.
    EXPECT_EQ(Value("preferences.log.processing.log_hours_in_memory.log_table_max_count"), "50");
}
