// Hour discovery and repair at load: which directory entries are days and
// hours, and that a database whose previous run ended without closing its
// hours (a crash in a forked child, or a save that failed) is repaired to
// exactly the files a clean run writes.
#include "logdb/mg_logdb_repair.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "logdb/mg_logtable.h"
#include "logdb/logtable_test_support.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

// The files the repair deletes and rebuilds.
const std::vector<std::string> kDerived = {".cnt", ".dct", ".sum", ".uix"};

// How one database is set up and written in a scenario.
struct Scenario {
    const char* what;
    bool merge = false;
    bool video = false;
    // At most this many hour tables open (0: the default budget).
    uint32_t maximum = 2;
    // Entries per hour of the day kTestDay, from hour 21 across the day's
    // end into the next day.
    std::vector<std::pair<int64_t, uint32_t>> hours = {
        {21, 30}, {22, 450}, {23, 1100}, {24, 60}};
};

class RepairTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override {
        Fresh();
        GlobalContext::ClearRepairState();
    }
    // Closes the databases and starts two new ones.
    void Fresh() {
        for (std::unique_ptr<TestDatabase>* db : {&cleanDb, &crashedDb}) {
            if (*db && (*db)->context) CloseAllLogTables((*db)->context.get(), true);
            db->reset(new TestDatabase);
        }
    }

    static DatabaseText Text(const Scenario& s) {
        DatabaseText text;
        if (s.merge) text.options = "        merge_category = \"true\"\n";
        return text;
    }
    static void Write(RecordWriter& writer, const Scenario& s) {
        for (const auto& [hour, count] : s.hours) WriteHour(writer, kTestDay + hour, count, 0, s.video);
    }
    // Writes the scenario's entries and flushes them.
    static void Write(TestDatabase& db, const Scenario& s) {
        RecordWriter writer(db.context.get());
        Write(writer, s);
        ASSERT_EQ(writer.Flush(), RC_SUCCESS);
    }
    // Loads, writes and closes `db` cleanly: the reference files.
    void RunClean(TestDatabase& db, const Scenario& s) {
        ASSERT_EQ(db.OpenFixture(Text(s)), RC_SUCCESS);
        ASSERT_EQ(FinishLoad(db, s.maximum), RC_SUCCESS);
        Write(db, s);
        ASSERT_EQ(CloseAllLogTables(db.context.get(), true), RC_SUCCESS);
        EXPECT_TRUE(FilesEndingIn(db.profile.rootDirectory, {".hip"}).empty());
    }
    // Loads and writes `db` in a child that then ends without closing
    // anything, as a crash does: the hours still open keep their markers.
    // `before` runs in the child before it ends.
    void RunCrashing(TestDatabase& db, const Scenario& s,
                     const std::function<void(TestDatabase&)>& before = nullptr) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            JournalCapture quiet;
            bool ok = db.OpenFixture(Text(s)) == RC_SUCCESS && FinishLoad(db, s.maximum) == 0;
            if (ok) {
                Write(db, s);
                ok = !::testing::Test::HasFailure();
            }
            if (ok && before) before(db);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The parent's copy never opened the database: set it up to find
        // the child's files.
        ASSERT_TRUE(db.Load(kFixtureDbFields) && db.Load(Text(s).Text()));
    }
    // Reloads `db` (hour discovery and repair) and closes it again.
    int Reload(TestDatabase& db, const Scenario& s) {
        const int result = LoadDatabase(db, "", s.maximum);
        if (result == RC_SUCCESS) {
            EXPECT_EQ(CloseAllLogTables(db.context.get(), true), RC_SUCCESS);
        }
        return result;
    }
    static void ExpectSameFiles(const TestDatabase& repaired, const TestDatabase& reference) {
        const auto got = TreeFiles(repaired.profile.rootDirectory);
        const auto want = TreeFiles(reference.profile.rootDirectory);
        std::vector<std::string> gotNames, wantNames;
        for (const auto& [name, bytes] : got) gotNames.push_back(name);
        for (const auto& [name, bytes] : want) wantNames.push_back(name);
        ASSERT_EQ(gotNames, wantNames);
        for (const auto& [name, bytes] : want) EXPECT_TRUE(got.at(name) == bytes) << name;
    }
    static std::vector<int64_t> Hours(const std::vector<int64_t>& times) {
        std::vector<int64_t> hours;
        for (int64_t time : times) hours.push_back(time / 3600 - kTestDay);
        return hours;
    }

    std::unique_ptr<TestDatabase> cleanDb, crashedDb;
    TestDatabase& clean() { return *cleanDb; }
    TestDatabase& crashed() { return *crashedDb; }
};

// The crash: two tables at most, so earlier hours were closed by
// eviction; the crash leaves the markers of the last hour of one day and
// the first of the next; every derived file is then deleted. The repair
// rebuilds both days from the records, byte for byte as the clean run.
TEST_F(RepairTest, ACrashAcrossADayBoundaryIsRepairedToTheCleanRunsFiles) {
    Scenario kCases[3];
    kCases[0].what = "separate categories";
    kCases[1].what = "merged categories";
    kCases[1].merge = true;
    kCases[2].what = "video part";
    kCases[2].video = true;
    for (const Scenario& s : kCases) {
        SCOPED_TRACE(s.what);
        Fresh();

        RunClean(clean(), s);
        RunCrashing(crashed(), s);
        const std::string root = crashed().dir.path() + "/dbs/db1/";
        const std::string part = s.video ? "video/" : "main/";
        EXPECT_EQ(FilesEndingIn(root, {".hip"}),
                  (std::vector<std::string>{part + "480000/23.hip", part + "480024/0.hip"}));
        for (const std::string& file : FilesEndingIn(root, kDerived)) fs::remove(root + file);

        JournalCapture journal;
        ASSERT_EQ(Reload(crashed(), s), RC_SUCCESS) << journal.All();
        EXPECT_TRUE(journal.Find(std::string(s.video ? "Video" : "Main") +
                                 " log hour 480000+23 was left \"in progress\" when last loaded "
                                 "from 'Label of db1:db1'"))
            << journal.All();
        EXPECT_EQ(journal.Matching("Repairing log hour").size(), 4u);
        EXPECT_EQ(Hours(s.video ? crashed().context->videoHours : crashed().context->mainHours),
                  (std::vector<int64_t>{21, 22, 23, 24}));
        ExpectSameFiles(crashed(), clean());
    }
}

// A counters file that cannot be replaced (the file layer refuses its
// temporary file) fails the flush: the hour keeps its marker even though
// its close later saves without trouble, and the next load repairs it to
// the clean run's files.
TEST_F(RepairTest, AHourWhoseSaveFailedIsRepairedAtTheNextLoad) {
    Scenario s;
    s.hours = {{5, 300}, {6, 40}};
    RunClean(clean(), s);
    ASSERT_EQ(crashed().OpenFixture(Text(s)), RC_SUCCESS);
    ASSERT_EQ(FinishLoad(crashed(), s.maximum), RC_SUCCESS);
    const std::string blocker = HourFile(crashed(), kTestDay + 5, "0407.cnt.tmp");
    {
        RecordWriter writer(crashed().context.get());
        Write(writer, s);
        fs::create_directories(blocker);
        JournalCapture journal;
        EXPECT_EQ(writer.Flush(), RC_OPEN_FAILED);
        EXPECT_TRUE(journal.Find("Return code of 10 when writing log table file for db1"))
            << journal.All();
    }
    EXPECT_EQ(TakeDatabaseUnloadRequest(&crashed().profile), uint32_t(RC_OPEN_FAILED));
    fs::remove(blocker);
    {
        JournalCapture journal;
        EXPECT_EQ(CloseAllLogTables(crashed().context.get(), true), RC_SUCCESS);
    }
    EXPECT_TRUE(fs::exists(HourFile(crashed(), kTestDay + 5, ".hip")));
    EXPECT_FALSE(fs::exists(HourFile(crashed(), kTestDay + 6, ".hip")));

    JournalCapture journal;
    ASSERT_EQ(Reload(crashed(), s), RC_SUCCESS);
    EXPECT_TRUE(journal.Find("Repairing main database for 'Label of db1:db1'")) << journal.All();
    ExpectSameFiles(crashed(), clean());
}

// A derived file refused as damaged when its hour opens for writing: the
// open fails and asks for the unload, but leaves the file as it was and the
// hour's marker in place, so the reload repairs the hour to the clean run's
// files and the hour opens again.
TEST_F(RepairTest, AHourWhoseDerivedFileIsRefusedIsRepairedAtTheNextLoad) {
    Scenario s;
    s.hours = {{5, 300}, {6, 40}};
    const int64_t hour = kTestDay + 5;
    struct Case {
        const char* name;
        bool ofTheDay;  // in the day directory, else the hour's
        const char* message;
    };
    const Case kCases[] = {
        {".uix", false, "Failed to 'LoadUserIndex' in the Log Hour Table."},
        {"04.cnt", false, "Failed to 'LoadCounters' for single fields in the Log Hour Table."},
        {"04.dct", true, "Failed to 'LoadCounters' for single fields in the Log Day."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fresh();
        RunClean(clean(), s);
        RunClean(crashed(), s);
        const std::string damaged =
            c.ofTheDay ? DayFile(crashed(), hour, c.name) : HourFile(crashed(), hour, c.name);
        std::string bytes = ReadFile(damaged);
        ASSERT_GT(bytes.size(), 100u);
        bytes[100] ^= 0xFF;
        WriteFile(damaged, bytes);
        {
            JournalCapture journal;
            LogTableHandle slot{}, handle{};
            EXPECT_EQ(GetLogTableCache(crashed().context.get(), &slot, hour, &handle, false),
                      RC_FILE_FORMAT);
            EXPECT_TRUE(journal.Find(c.message)) << journal.All();
            EXPECT_TRUE(
                journal.Find("Log hour 480000+5 of 'Label of db1:db1' keeps its "
                             "in-progress marker: a file derived from its records was "
                             "refused as damaged, the next load rebuilds it"))
                << journal.All();
        }
        EXPECT_EQ(TakeDatabaseUnloadRequest(&crashed().profile), uint32_t(RC_FILE_FORMAT));
        EXPECT_TRUE(ReadFile(damaged) == bytes);
        EXPECT_TRUE(fs::exists(HourFile(crashed(), hour, ".hip")));

        JournalCapture journal;
        ASSERT_EQ(Reload(crashed(), s), RC_SUCCESS);
        EXPECT_TRUE(journal.Find("Repairing main database for 'Label of db1:db1'"))
            << journal.All();
        ExpectSameFiles(crashed(), clean());
        LogTableHandle slot{}, handle{};
        ASSERT_EQ(GetLogTableCache(crashed().context.get(), &slot, hour, &handle, false),
                  RC_SUCCESS)
            << journal.All();
        EXPECT_EQ(handle.table->recordCount, 300u);
        EXPECT_EQ(handle.table->hourSums[0], 300);
        EXPECT_EQ(handle.table->hourSums[1], 300 * 100 + 299 * 300 / 2);
        ReleaseLogTableHandle(&handle);
        ReleaseLogTableHandle(&slot);
    }
}

// Only the first marker starts the repair, from its day on; it rebuilds
// every listed hour of that day and the later days and removes every
// marker. Hours of earlier days are left alone.
TEST_F(RepairTest, MarkersInTwoDaysAreRepairedFromTheFirstMarkersDay) {
    Scenario s;
    s.maximum = 0;
    s.hours = {{-20, 10}, {1, 20}, {2, 20}, {27, 20}};
    RunClean(clean(), s);
    auto expected = TreeFiles(clean().profile.rootDirectory);
    for (int64_t hour : {2, 27}) WriteFile(HourFile(clean(), kTestDay + hour, ".hip"), "");
    const std::string earlier = HourFile(clean(), kTestDay - 20, ".sum");
    WriteFile(earlier, "stale");  // not repaired: before the first marker's day
    expected[fs::relative(earlier, clean().profile.rootDirectory).string()] = "stale";
    JournalCapture journal;
    ASSERT_EQ(Reload(clean(), s), RC_SUCCESS);
    EXPECT_TRUE(journal.Find("Main log hour 480000+2 was left \"in progress\" when last loaded "
                             "from 'Label of db1:db1'"));
    EXPECT_EQ(journal.Matching("Removing files for log hour").size(), 3u);
    EXPECT_TRUE(journal.Find("Repairing log hour 480024+3 for 'Label of db1:db1'"));
    EXPECT_TRUE(FilesEndingIn(clean().profile.rootDirectory, {".hip"}).empty());
    EXPECT_TRUE(TreeFiles(clean().profile.rootDirectory) == expected);
    EXPECT_EQ(Hours(clean().context->mainHours), (std::vector<int64_t>{-20, 1, 2, 27}));
}

// Day directories are named by a day's first hour and nothing else; hours
// are their string bags. A marked hour without records is rebuilt empty.
TEST_F(RepairTest, DiscoveryListsHoursByTheirBagsAndRebuildsAnHourWithoutRecords) {
    ASSERT_EQ(clean().OpenFixture(DatabaseText()), RC_SUCCESS);
    const std::string main = clean().profile.mainPath;
    struct Entry {
        const char* path;
        bool directory;
    };
    const Entry kEntries[] = {
        {"480000/3.bag", false},  {"480000/3.main", false}, {"480000/7.main", false},
        {"480000/25.bag", false}, {"480000/x.bag", false},  {"480000/03.bag", false},
        {"480024/1.bag", false},  {"480024/1.hip", false},  {"480024/1.sum", false},
        {"480024/103.cnt", false},{"480001/2.bag", false},  {"0480048/2.bag", false},
        {"480072x/2.bag", false}, {"4800/2.bag", false},    {"123.bag", true},
        {"abcde/2.bag", false},   {"480096", false},
    };
    for (const Entry& e : kEntries) {
        fs::create_directories(fs::path(main + e.path).parent_path());
        if (e.directory)
            fs::create_directories(main + e.path);
        else
            WriteFile(main + e.path, "x");
    }
    JournalCapture journal;
    ASSERT_EQ(FinishLoad(clean()), RC_SUCCESS) << journal.All();
    EXPECT_EQ(Hours(clean().context->mainHours), (std::vector<int64_t>{3, 25}));
    // Hour 480024+1 had a marker, stale sums and counters, and no records.
    EXPECT_EQ(ReadFile(main + "480024/1.sum"), std::string(16, '\0'));
    EXPECT_FALSE(fs::exists(main + "480024/1.hip"));
    EXPECT_EQ(fs::file_size(main + "480024/103.cnt"), 36u + 16 + 16);  // node 0 and row 0 only
    EXPECT_EQ(fs::file_size(main + "480024/1.main"), 0u);
}

// The repair's share of the start-up progress, and the failure of a repair.
TEST_F(RepairTest, RepairProgressAndAFailedRepair) {
    Scenario s;
    s.maximum = 0;
    s.hours = {{1, 5}, {2, 5}};
    RunClean(clean(), s);
    WriteFile(HourFile(clean(), kTestDay + 2, ".hip"), "");
    GlobalContext::sm_bRepairNeeded = true;
    GlobalContext::sm_fRepairPercentStep = 20.0f;
    {
        JournalCapture quiet;
        ASSERT_EQ(Reload(clean(), s), RC_SUCCESS);
    }
    // Half for each part of a v9_2 database, the main part's spread over
    // its two rebuilt hours.
    EXPECT_NEAR(GlobalContext::sm_fRepairPercentDone.load(), 20.0f, 1e-4);
    EXPECT_FALSE(GlobalContext::sm_bRepairFailed.load());

    // An hour that cannot be opened again fails the repair and the load.
    WriteFile(HourFile(clean(), kTestDay + 2, ".hip"), "");
    fs::remove(HourFile(clean(), kTestDay + 1, ".main"));
    fs::create_directories(HourFile(clean(), kTestDay + 1, ".main"));
    JournalCapture journal;
    EXPECT_EQ(LoadDatabase(clean(), "", 0), RC_FILE_FORMAT);
    EXPECT_TRUE(journal.Find("Database repair failed for 'Label of db1db1'")) << journal.All();
    EXPECT_TRUE(GlobalContext::sm_bRepairFailed.load());
    EXPECT_TRUE(fs::exists(HourFile(clean(), kTestDay + 2, ".hip")));
    CloseAllLogTables(clean().context.get(), false);
    clean().context.reset();
}

// A database that keeps no records cannot rebuild anything: its files stay
// as they are and only the markers go.
TEST_F(RepairTest, ADatabaseWithoutRecordsKeepsItsFiles) {
    Scenario s;
    s.maximum = 0;
    s.hours = {{4, 25}};
    DatabaseText text;
    text.statistics += "      save_detail_data = \"false\"\n";
    ASSERT_EQ(clean().OpenFixture(text), RC_SUCCESS);
    ASSERT_EQ(FinishLoad(clean()), RC_SUCCESS);
    Write(clean(), s);
    ASSERT_EQ(CloseAllLogTables(clean().context.get(), true), RC_SUCCESS);
    EXPECT_FALSE(fs::exists(HourFile(clean(), kTestDay + 4, ".main")));
    const auto before = TreeFiles(clean().profile.rootDirectory);
    WriteFile(HourFile(clean(), kTestDay + 4, ".hip"), "");
    JournalCapture journal;
    ASSERT_EQ(LoadDatabase(clean()), RC_SUCCESS);
    EXPECT_TRUE(journal.Find("Database 'Label of db1:db1' keeps no records: its log hours from "
                             "480000+4 on keep their files as they are"))
        << journal.All();
    EXPECT_TRUE(TreeFiles(clean().profile.rootDirectory) == before);
}

TEST_F(RepairTest, APartThatCannotBeListedFailsTheLoad) {
    ASSERT_EQ(clean().OpenFixture(DatabaseText()), RC_SUCCESS);
    fs::remove_all(clean().profile.videoPath);
    JournalCapture journal(JL_DEB);
    EXPECT_EQ(FinishLoad(clean()), RC_NOT_FOUND);
    EXPECT_TRUE(journal.Find("Failed to open directory '" + clean().profile.videoPath + "'"))
        << journal.All();
}

}  // namespace

// A report deletes the counters files it wrote for itself when it is freed;
// those a run left behind by ending uncleanly go when the database loads.
// Nothing else in the day directory is touched, and listing the hours
// without loading (database info) deletes nothing.
TEST_F(RepairTest, ReportCountersLeftBehindAreRemovedWhenTheDatabaseLoads) {
    const Scenario s{"clean"};
    RunClean(clean(), s);
    const std::string day = clean().profile.mainPath + std::to_string(kTestDay) + "/";
    ASSERT_TRUE(fs::exists(day + "2104.cnt"));
    const std::vector<std::string> leftovers = {"2104_0_65537.cnt", "2204_1_131073.cnt", "210304_0_7.cnt"};
    const std::vector<std::string> others = {"21_x_1.cnt", "note_0_1.cnt", "2104_0_1.dct"};
    for (const std::string& name : leftovers) WriteFile(day + name, "x");
    for (const std::string& name : others) WriteFile(day + name, "x");
    int64_t marked = 0;
    ASSERT_EQ(ListLogHoursFromDisk(clean().context.get(), false, &marked), RC_SUCCESS);
    for (const std::string& name : leftovers) EXPECT_TRUE(fs::exists(day + name)) << name;

    ASSERT_EQ(Reload(clean(), s), RC_SUCCESS);
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(day + name)) << name;
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(day + name)) << name;
    EXPECT_TRUE(fs::exists(day + "2104.cnt"));
    EXPECT_EQ(Hours(clean().context->mainHours), (std::vector<int64_t>{21, 22, 23, 24}));
}
