// Database optimisation: a database whose values partly occur only in
// expired hours is rebuilt with only the values still counted, renumbered
// in the order of their old ids, and every record, counters table and user
// index gives the same values as before; a run killed at any step of its
// commit protocol leaves, once recovered, wholly the old or wholly the new
// database; refusals and failures leave the files untouched.
#include "logdb/mg_db_optimize.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logdb/logtable_test_support.h"
#include "logdb/optimize_test_support.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The optimiser's hooks over a test settings tree
// ---------------------------------------------------------------------------

CfgNode* g_settings = nullptr;

// What Profile_GetDBInfo_WithoutLoadingDB builds: the definitions, empty
// datasets that never touch their files, the hours listed.
int OpenDefinitionsOnly(Profile* profile) {
    if (!profile->context) profile->context = new ProfileContext(profile);
    ProfileContext* c = profile->context;
    c->CopyProfileIdentity();
    CfgNode* database = g_settings->FindChildPath({"databases", profile->handle});
    if (!database) return RC_INVALID_SETTING;
    ReadDatabaseOptions(c, database);
    ResultCode rc = BuildDatabaseFieldTable(c, database);
    if (rc == RC_SUCCESS) rc = BuildLogFieldTable(c, database);
    if (rc == RC_SUCCESS) rc = ReadStatisticsOptions(c, database);
    c->persistDataSetFileHandles = 0;
    if (rc == RC_SUCCESS) rc = ReadLogProcessingOptions(c, database);
    if (rc == RC_SUCCESS) rc = ComputeFieldLayout(c);
    if (rc == RC_SUCCESS) rc = BuildSingleFieldDataSets(c, false);
    if (rc != RC_SUCCESS) return rc;
    LookUpNamedFields(c);
    CfgNode* copy = nullptr;
    if ((rc = CopyMultiDataSetDefinitions(c, database, &copy)) != RC_SUCCESS) return rc;
    if ((rc = BuildMultiFieldDataSets(c, copy, false)) != RC_SUCCESS) return rc;
    int64_t marked = -1;
    ListLogHoursFromDisk(c, false, &marked);
    if (c->databaseType == DBT_V9_2) ListLogHoursFromDisk(c, true, &marked);
    return AppendFinalStep(c);
}
// The optimiser deletes the context, which frees what it holds.
int CloseNothing(Profile*, bool) { return RC_SUCCESS; }
int StartProgress(const char*, const ProfileContext*) { return RC_SUCCESS; }
int AdvanceProgress(const char*, int64_t, uint32_t) { return RC_SUCCESS; }
const DBOptHooks kHooks{OpenDefinitionsOnly, CloseNothing, StartProgress, AdvanceProgress};

// A killed child's step counter (only ever set in a forked child).
int g_killAtStep = 0;
int g_stepsSeen = 0;
std::vector<std::string> g_steps;
void KillAtStep(const char*) {
    if (++g_stepsSeen == g_killAtStep) _exit(0);
}
void RecordStep(const char* step) { g_steps.push_back(step); }

// ---------------------------------------------------------------------------
// The fixture database
// ---------------------------------------------------------------------------

constexpr int64_t kExpiredHourA = kTestDay + 1;
constexpr int64_t kExpiredHourB = kTestDay + 2;
constexpr int64_t kKeptHour = kTestDay + 24 + 3;
constexpr int64_t kKeptHour2 = kTestDay + 24 + 5;
constexpr int64_t kKeptVideoHour = kTestDay + 24 + 7;

TestLogEntry UserEntry(int64_t hour, const std::string& user, const std::string& category) {
    TestLogEntry entry;
    entry.time = hour * 3600 + 17;
    entry.values = {{"cs_username", user}, {"cs_host", "h-" + user}, {"c_ip", "192.0.2.7"},
                    {"sc_filter_category", category}};
    entry.counters = {1, 10};
    return entry;
}

class DatabaseOptimization : public ::testing::Test {
protected:
    void SetUp() override { g_settings = db.root.get(); }
    void TearDown() override {
        CloseTables();
        g_settings = nullptr;
        g_optimizeStepHook = nullptr;
    }
    void CloseTables() {
        if (db.context) CloseAllLogTables(db.context.get(), true);
        db.context.reset();
    }

    // Writes the fixture: cs_username ids 1..12 where only 5, 9 and 12
    // occur in hours that stay, categories that occur only in expired hours,
    // then many entries across two kept hours and one video hour; then the
    // expired day is removed as the expiry removes it.
    void WriteFixture(bool merge = false, bool small = false) {
        DatabaseText text;
        if (merge) text.options = "        merge_category = \"true\"\n";
        ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
        ASSERT_EQ(FinishLoad(db), RC_SUCCESS);
        {
            RecordWriter writer(db.context.get());
            for (int id = 1; id <= 12; ++id) {
                const bool kept = id == 5 || id == 9 || id == 12;
                const int64_t hour = kept ? kKeptHour : (id % 2 ? kExpiredHourA : kExpiredHourB);
                const std::string category = kept ? "News" : "Gone" + std::to_string(id);
                ASSERT_EQ(writer.Write(UserEntry(hour, "uid" + std::to_string(id), category)),
                          RC_SUCCESS);
            }
            WriteHour(writer, kExpiredHourA, small ? 10 : 40, 0);
            WriteHour(writer, kKeptHour, small ? 20 : 450, 100);
            if (!small) WriteHour(writer, kKeptHour2, 900, 7);
            WriteHour(writer, kKeptVideoHour, small ? 10 : 30, 3, true);
            ASSERT_EQ(writer.Flush(), RC_SUCCESS);
        }
        CloseTables();
        fs::remove_all(Root() + "main/" + std::to_string(kTestDay));
    }

    // Opens the database as a load does (the recovery first) and dumps it.
    std::string LoadAndDump() {
        CloseTables();
        EXPECT_EQ(RecoverDatabaseOptimization("Label of db1", "db1", Directories()), RC_SUCCESS);
        EXPECT_EQ(LoadDatabase(db), RC_SUCCESS);
        std::string dump = optimize_test::Dump(db.context.get());
        CloseTables();
        return dump;
    }

    // Runs the optimiser over the database's files (its tables closed).
    ResultCode Optimize() {
        CloseTables();
        DBOpt optimizer(kHooks);
        EXPECT_EQ(optimizer.CopyProfile(&db.profile), RC_SUCCESS);
        return optimizer.StartDBOptimization();
    }

    OptimizeDirectories Directories() const {
        return {db.profile.rootDirectory, db.profile.mainPath, db.profile.videoPath};
    }
    std::string Root() const { return db.Databases() + "/db1/"; }
    // Files the protocol leaves only while it runs.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> out = FilesEndingIn(Root(), {".opt", ".main.back"});
        for (const char* marker : {kOptimizeRunMarker, kOptimizeCommitMarker})
            if (fs::exists(Root() + marker)) out.push_back(marker);
        return out;
    }

    void CheckRenumbering(bool merge);

    TestDatabase db;
};

// The single-field dataset of a field in the loaded database.
const DataSet* FieldDataSet(ProfileContext* c, const char* name) {
    for (const DatabaseFieldRow& row : c->fields)
        if (row.name == name) return c->singleDataSets[size_t(row.dataSetIndex)];
    return nullptr;
}

// The fixture optimised: the same dump, the ids of the kept users 5, 9, 12
// become 1, 2, 3, the values of expired hours are gone, and a second run
// changes no byte.
void DatabaseOptimization::CheckRenumbering(bool merge) {
    WriteFixture(merge);
    const std::string before = LoadAndDump();
    ASSERT_EQ(LoadDatabase(db), RC_SUCCESS);
    const DataSet* users = FieldDataSet(db.context.get(), "cs_username");
    char buffer[kIdToStringBufferSize];
    ASSERT_STREQ(IdToString(users, 5, buffer), "uid5");
    ASSERT_STREQ(IdToString(users, 9, buffer), "uid9");
    ASSERT_STREQ(IdToString(users, 12, buffer), "uid12");
    CloseTables();

    JournalCapture journal;
    ASSERT_EQ(Optimize(), RC_SUCCESS);
    EXPECT_TRUE(journal.Has("Started database optimization on database Label of db1"));
    EXPECT_TRUE(journal.Has("Database optimization finished on database Label of db1"));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(LoadAndDump(), before);

    ASSERT_EQ(LoadDatabase(db), RC_SUCCESS);
    ProfileContext* c = db.context.get();
    users = FieldDataSet(c, "cs_username");
    EXPECT_STREQ(IdToString(users, 1, buffer), "uid5");
    EXPECT_STREQ(IdToString(users, 2, buffer), "uid9");
    EXPECT_STREQ(IdToString(users, 3, buffer), "uid12");
    for (const char* gone : {"uid1", "uid4", "uid11"})
        EXPECT_EQ(LookupStringId(c, users, -1, gone), 0u) << gone;
    const DataSet* categories = FieldDataSet(c, "sc_filter_category");
    EXPECT_EQ(LookupStringId(c, categories, -1, "Gone3"), 0u);
    EXPECT_NE(LookupStringId(c, categories, -1, "News"), 0u);
    CloseTables();
    const auto files = TreeFiles(Root());
    ASSERT_EQ(Optimize(), RC_SUCCESS);
    EXPECT_EQ(TreeFiles(Root()), files);
}

TEST_F(DatabaseOptimization, KeepsEveryValueAndRenumbersInOldIdOrder) { CheckRenumbering(false); }

TEST_F(DatabaseOptimization, MergedCategoryWordsAreMappedByteByByte) { CheckRenumbering(true); }

// Runs that cannot go through leave every file as it was and nothing of
// the protocol behind.
TEST_F(DatabaseOptimization, RefusalsAndFailuresLeaveTheFilesUnchanged) {
    WriteFixture(false, true);
    const std::string day = Root() + "main/" + std::to_string(DayOfHour(kKeptHour)) + "/";
    const std::string hour = day + std::to_string(HourOfDay(kKeptHour));
    struct Case {
        const char* what;
        std::string file;     // written before the run
        std::string content;
        ResultCode result;
        std::string message;
    };
    const Case cases[] = {
        {"a record backup left over", hour + ".main.back", "old records", RC_WRONG_STATE,
         "Optimization refused: main log hour " + std::to_string(DayOfHour(kKeptHour)) + "+" +
             std::to_string(HourOfDay(kKeptHour)) +
             " of database 'Label of db1:db1' has a '.main.back' left over"},
        {"damaged hour counters", hour + "04.cnt", "damaged", RC_FAILURE,
         "Database get corrupted when creating new counter"},
        {"damaged day counters", day + "03.dct", "damaged", RC_FAILURE,
         "Database get corrupted when creating new day counter"},
        {"a damaged dataset", Root() + "0304.set", "damaged", RC_FAILURE,
         "Corruption detected in StartMultiDBOptimization when creating the data set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string saved = fs::exists(c.file) ? ReadFile(c.file) : std::string();
        WriteFile(c.file, c.content);
        const auto files = TreeFiles(Root());
        const auto leftovers = Leftovers();
        JournalCapture journal;
        EXPECT_EQ(Optimize(), c.result);
        EXPECT_TRUE(journal.Has(c.message));
        EXPECT_TRUE(TreeFiles(Root()) == files);
        EXPECT_EQ(Leftovers(), leftovers);
        if (saved.empty())
            fs::remove(c.file);
        else
            WriteFile(c.file, saved);
    }
}

// The id maps are 25: a database with more single-field datasets is refused
// before anything is written.
TEST_F(DatabaseOptimization, MoreDataSetsThanIdMapsAreRefused) {
    DatabaseText text;
    std::string dbFields;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "extra" + std::to_string(i);
        text.fieldOrder.insert(text.fieldOrder.begin() + 9, name);
        text.extraFields += "      " + name + " = \"\"\n";
        dbFields += "  " + name + " = {\n    dataset_field = \"true\"\n  } # " + name + "\n";
    }
    ASSERT_EQ(db.OpenFixture(text, "", dbFields), RC_SUCCESS);
    ASSERT_EQ(FinishLoad(db), RC_SUCCESS);
    ASSERT_GT(db.context->singleDataSets.size(), kOptimizeIdMaps);
    CloseTables();
    const auto files = TreeFiles(Root());
    JournalCapture journal;
    EXPECT_EQ(Optimize(), RC_INVALID_SETTING);
    EXPECT_TRUE(journal.Has("Database 'Label of db1:db1' has 26 single-field datasets: "
                            "optimization handles at most 25"));
    EXPECT_TRUE(TreeFiles(Root()) == files);
}

// Every step of the protocol, killed in a child: the recovery at load gives
// the old database up to the decision and the new one from it on.
TEST_F(DatabaseOptimization, AKilledRunLeavesTheOldOrTheNewDatabase) {
    WriteFixture(false, true);
    const std::string before = LoadAndDump();
    const std::string pristine = db.dir.file("pristine");
    fs::copy(Root(), pristine, fs::copy_options::recursive);

    const auto beforeFiles = TreeFiles(Root());
    g_optimizeStepHook = RecordStep;
    ASSERT_EQ(Optimize(), RC_SUCCESS);
    g_optimizeStepHook = nullptr;
    const std::vector<std::string> steps = g_steps;
    ASSERT_EQ(LoadAndDump(), before);
    const auto afterFiles = TreeFiles(Root());
    ASSERT_NE(afterFiles, beforeFiles);
    const size_t decision =
        std::find(steps.begin(), steps.end(), "commit-marker") - steps.begin();
    ASSERT_LT(decision, steps.size());
    ASSERT_GT(steps.size(), decision + 20);
    EXPECT_EQ(steps.front(), "run-marker");
    EXPECT_EQ(steps.back(), "finished");

    // Every step where the kind of step changes (on both sides), every
    // step inside the replacement of a record file, and every eighth step
    // in between: each kind of state a crash can leave. (A forked child of
    // a sanitizer build costs most of a second.)
    std::vector<size_t> kills;
    for (size_t k = 1; k <= steps.size(); ++k) {
        const std::string& step = steps[k - 1];
        const bool boundary = k == 1 || k == steps.size() || steps[k - 2] != step ||
                              steps[k] != step;
        const bool records =
            step == "records-backed-up" || (k >= 2 && steps[k - 2] == "records-backed-up");
        if (boundary || records || k % 8 == 0) kills.push_back(k);
    }
    ASSERT_NE(std::find(steps.begin(), steps.end(), "records-backed-up"), steps.end());
    for (size_t k : kills) {
        SCOPED_TRACE("killed at step " + std::to_string(k) + " (" + steps[k - 1] + ")");
        fs::remove_all(Root());
        fs::copy(pristine, Root(), fs::copy_options::recursive);
        CloseTables();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_killAtStep = int(k);
            g_optimizeStepHook = KillAtStep;
            DBOpt optimizer(kHooks);
            optimizer.CopyProfile(&db.profile);
            optimizer.StartDBOptimization();
            _exit(1);  // ran through: the kill never came
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        JournalCapture journal;
        EXPECT_EQ(LoadAndDump(), before);
        EXPECT_TRUE(Leftovers().empty());
        // Byte for byte the old or the new database, never a mix.
        if (k - 1 < decision) {
            EXPECT_TRUE(TreeFiles(Root()) == beforeFiles);
            EXPECT_TRUE(journal.Has(
                "Rolling back the interrupted optimization of database 'Label of db1:db1'"));
        } else {
            EXPECT_TRUE(TreeFiles(Root()) == afterFiles);
            if (steps[k - 1] != "finished") {
                EXPECT_TRUE(journal.Has(
                    "Finishing the interrupted optimization of database 'Label of db1:db1'"));
            }
        }
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

}  // namespace
