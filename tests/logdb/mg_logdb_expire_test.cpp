// Expiry of log hours on a 20-day database written by the record writer:
// what stays (the hour at the cutoff, hours still referenced, recent days
// that are not listed), what goes (lists, tables, day directories), the
// number of scans of each pass, the pause between the passes, and the
// purge preview's figures.
#include "logdb/mg_logdb_expire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/mg_thread.h"
#include "logdb/expire_test_support.h"
#include "logdb/mg_logdb_figures.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

// Runs an expiry to its end with the job's budgets; the results of the
// runs, in order.
std::vector<int> RunToEnd(ProfileContext* context, int64_t expireBefore,
                          int* unfinished = nullptr) {
    ExpireDatabaseContext* expire = nullptr;
    EXPECT_EQ(ExpireDatabaseContext::Create(&expire, context, expireBefore, 0xFFFFFFFFu, 250),
              RC_SUCCESS);
    std::vector<int> results;
    if (!expire) return results;
    for (int runs = 0; runs < 10000; ++runs) {
        results.push_back(ExpireDatabaseContext::Run(expire));
        if (results.back() != RC_MORE_WORK) break;
    }
    if (unfinished) *unfinished = expire->unfinishedBatches;
    EXPECT_EQ(ExpireDatabaseContext::Destroy(&expire), RC_SUCCESS);
    EXPECT_EQ(expire, nullptr);
    return results;
}

// Runs an expiry one step per run (no milliseconds to spend) and returns
// the batch size of every scan, first pass and second pass together.
std::vector<int> ScanBatches(ProfileContext* context, int64_t expireBefore) {
    ExpireDatabaseContext* expire = nullptr;
    EXPECT_EQ(ExpireDatabaseContext::Create(&expire, context, expireBefore, 0xFFFFFFFFu, 0),
              RC_SUCCESS);
    std::vector<int> batches;
    int result = RC_MORE_WORK;
    for (int runs = 0; runs < 100000 && result == RC_MORE_WORK; ++runs) {
        const int before = expire->state;
        result = ExpireDatabaseContext::Run(expire);
        if (before == ES_SCAN_FIRST_PASS || before == ES_SCAN_SECOND_PASS)
            batches.push_back(expire->batchCount);
    }
    EXPECT_EQ(result, RC_SUCCESS);
    ExpireDatabaseContext::Destroy(&expire);
    return batches;
}

class ExpiryTest : public ::testing::Test {
protected:
    void SetUp() override { LoadFixtureCopy(db); }
    void TearDown() override {
        if (db.context) {
            EXPECT_EQ(CloseAllLogTables(context(), true), RC_SUCCESS);
        }
    }
    ProfileContext* context() { return db.context.get(); }
    TestDatabase db;
};

// The whole fixture expired at the cutoff: every day that ended before it
// goes, the cutoff hour and everything after it stays, the day that keeps
// the cutoff hour keeps its directory, and day directories that hold no
// listed hour go only when they ended before the cutoff.
TEST_F(ExpiryTest, ExpiresEveryHourBeforeTheCutoffAndKeepsTheRest) {
    // Open tables of an expired and of a kept hour, no longer referenced.
    const int64_t expiredHour = FixtureDay(3) + 15, keptHour = FixtureDay(12) + 3;
    {
        RecordWriter writer(context());
        WriteHour(writer, expiredHour, 1, 200);
        WriteHour(writer, keptHour, 1, 200);
    }
    // A day before the fixture that was never listed, and a recent one
    // whose hours were never registered (its bag failed, say).
    const int64_t oldDay = FixtureDay(-1), recentDay = FixtureDay(kFixtureDays);
    fs::create_directories(DayDirectory(db, oldDay));
    WriteFile(DayDirectory(db, oldDay) + "/3.main", "old");
    fs::create_directories(DayDirectory(db, recentDay));
    WriteFile(DayDirectory(db, recentDay) + "/3.main", "recent");
    const std::string cutoffSums = HourFile(db, FixtureDay(kCutoffDay) + 15, ".sum");
    const std::string cutoffSumsBytes = ReadFile(cutoffSums);

    int unfinished = -1;
    const std::vector<int> results = RunToEnd(context(), FixtureCutoff(), &unfinished);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), RC_SUCCESS);
    EXPECT_EQ(unfinished, 0);

    EXPECT_EQ(ListedHours(context(), false), KeptMainHours());
    EXPECT_EQ(ListedHours(context(), true), KeptVideoHours());
    for (int i = 0; i < kCutoffDay; ++i) {
        EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(i)))) << "day " << i;
        EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(i), true))) << "video day " << i;
    }
    EXPECT_FALSE(fs::exists(DayDirectory(db, oldDay)));
    EXPECT_EQ(ReadFile(DayDirectory(db, recentDay) + "/3.main"), "recent");
    // The cutoff hour is untouched, its day stays; the video day of the
    // cutoff lost its hour but has not ended yet.
    EXPECT_EQ(ReadFile(cutoffSums), cutoffSumsBytes);
    EXPECT_TRUE(fs::exists(DayDirectory(db, FixtureDay(kCutoffDay), true)));
    for (int i = kCutoffDay + 1; i < kFixtureDays; ++i)
        EXPECT_TRUE(fs::exists(HourFile(db, FixtureDay(i) + 3, ".main"))) << "day " << i;

    // The expired hour's table was closed, the kept one is still open.
    {
        ScopedMutexLock inner(context()->ltcProfileAccess);
        EXPECT_EQ(FindLogTableIndex_nolock(context(), expiredHour, false), nullptr);
        EXPECT_NE(FindLogTableIndex_nolock(context(), keptHour, false), nullptr);
        EXPECT_EQ(context()->openTableCount, 1u);
    }

    // The remaining hours add up to what was written after the cutoff.
    ASSERT_EQ(FlushLogTable(context()), RC_SUCCESS);
    EXPECT_EQ(DredgeDBRequestsFromDisk(context()), RC_SUCCESS);
    EXPECT_EQ(db.profile.dbRequests.load(),
              int64_t(kEntriesPerHour * (KeptMainHours().size() + KeptVideoHours().size())) + 1);
}

// A table that a reader still references keeps its hour listed and its day
// directory on disk; it is taken by a later expiry.
TEST_F(ExpiryTest, AnHourStillReferencedStays) {
    const int64_t held = FixtureDay(5) + 3;
    RecordWriter reader(context());
    WriteHour(reader, held, 1, 100);  // the reader's cache now references it
    ASSERT_EQ(reader.Cache().hour, held);

    ASSERT_EQ(RunToEnd(context(), FixtureCutoff()).back(), RC_SUCCESS);
    std::vector<int64_t> main = KeptMainHours();
    main.insert(main.begin(), held);
    EXPECT_EQ(ListedHours(context(), false), main);
    EXPECT_TRUE(fs::exists(HourFile(db, held, ".main")));
    EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(4))));
    EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(6))));
    {
        ScopedMutexLock inner(context()->ltcProfileAccess);
        EXPECT_NE(FindLogTableIndex_nolock(context(), held, false), nullptr);
    }

    reader.ReleaseCache();
    ASSERT_EQ(RunToEnd(context(), FixtureCutoff()).back(), RC_SUCCESS);
    EXPECT_EQ(ListedHours(context(), false), KeptMainHours());
    EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(5))));
}

// The number of scans: a batch of 7 days or more asks for another scan.
// The fixture has 10 removable main days and 5 video days.
TEST_F(ExpiryTest, ScansTakeSevenDaysPerPartAndRescanAfterAFullBatch) {
    ASSERT_EQ(ScanBatches(context(), FixtureCutoff()), (std::vector<int>{12, 3}));
}

// Day directories without hours, by layout: the batches of each scan, and
// part entries that are no day.
TEST(ExpiryScanTest, BatchesByLayout) {
    struct Case {
        const char* type;
        int mainDays;
        int videoDays;
        std::vector<int> batches;
    } const kCases[] = {
        {"v9_2", 9, 2, {9, 2}},     // 7 main + 2 video, then the other 2 main
        {"v9_1", 9, 0, {7, 2}},
        {"v9_1", 14, 0, {7, 7, 0}},  // a full last batch still asks for a scan
        {"v9_2", 0, 0, {0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.mainDays));
        TestDatabase db;
        DatabaseText text;
        text.databaseType = c.type;
        ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
        ASSERT_EQ(FinishLoad(db), RC_SUCCESS);
        for (int i = 0; i < c.mainDays; ++i) fs::create_directories(DayDirectory(db, FixtureDay(i)));
        for (int i = 0; i < c.videoDays; ++i)
            fs::create_directories(DayDirectory(db, FixtureDay(i), true));
        // Not days: a number followed by a letter, and the database's files.
        fs::create_directories(db.profile.mainPath + "480000a");
        WriteFile(db.profile.rootDirectory + "logsources.dat", "history");
        EXPECT_EQ(ScanBatches(db.context.get(), HourStartTime(FixtureDay(30))), c.batches);
        for (int i = 0; i < c.mainDays; ++i) EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(i))));
        EXPECT_TRUE(fs::exists(db.profile.mainPath + "480000a"));
        EXPECT_TRUE(fs::exists(db.profile.rootDirectory + "logsources.dat"));
    }
}

// A day directory that cannot be deleted (a link where a day should be,
// which the delete job never follows): the first pass leaves it silently,
// the run ends between the passes, the second pass journals the failure,
// and the expiry counts the unfinished batch.
TEST_F(ExpiryTest, LeftoversGoToASecondPassInALaterRun) {
    const std::string elsewhere = db.dir.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    WriteFile(elsewhere + "/keep", "keep");
    const std::string link = DayDirectory(db, FixtureDay(-2));
    fs::create_directory_symlink(elsewhere, link);

    JournalCapture journal;
    ExpireDatabaseContext* expire = nullptr;
    ASSERT_EQ(ExpireDatabaseContext::Create(&expire, context(), FixtureCutoff(), 0xFFFFFFFFu, 250),
              RC_SUCCESS);
    int result = RC_MORE_WORK;
    int pauses = 0;
    while (result == RC_MORE_WORK) {
        result = ExpireDatabaseContext::Run(expire);
        if (result == RC_MORE_WORK && expire->state == ES_BETWEEN_PASSES) {
            ++pauses;
            // Nothing was journalled about the link in the first pass.
            EXPECT_FALSE(journal.Has("Failed to remove log hour")) << journal.All();
        }
    }
    EXPECT_EQ(result, RC_SUCCESS);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(expire->unfinishedBatches, 1);
    EXPECT_EQ(journal.Matching("Failed to remove log hour 'Label of db1:" + link + "'").size(), 1u)
        << journal.All();
    ExpireDatabaseContext::Destroy(&expire);
    EXPECT_EQ(ReadFile(elsewhere + "/keep"), "keep");
    EXPECT_FALSE(fs::exists(DayDirectory(db, FixtureDay(0))));
}

TEST(ExpiryContextTest, ArgumentsAndStates) {
    ExpireDatabaseContext* expire = reinterpret_cast<ExpireDatabaseContext*>(1);
    EXPECT_EQ(ExpireDatabaseContext::Create(&expire, nullptr, 1, 1, 1), RC_INVALID_ARGUMENT);
    EXPECT_EQ(expire, nullptr);
    EXPECT_EQ(ExpireDatabaseContext::Destroy(&expire), RC_INVALID_ARGUMENT);

    // The path buffer ends in "/" whatever the directory; a finished
    // context stays finished; an unknown state fails.
    Profile profile;
    ProfileContext context(&profile);
    context.rootDirectory = "/no/such/db";
    ASSERT_EQ(ExpireDatabaseContext::Create(&expire, &context, 1, 1, 1), RC_SUCCESS);
    EXPECT_STREQ(expire->path, "/no/such/db/");
    EXPECT_EQ(expire->pathLength, 12);
    expire->state = ES_FINISHED;
    EXPECT_EQ(ExpireDatabaseContext::Run(expire), RC_SUCCESS);
    expire->state = 99;
    EXPECT_EQ(ExpireDatabaseContext::Run(expire), RC_FAILURE);
    EXPECT_EQ(ExpireDatabaseContext::Destroy(&expire), RC_SUCCESS);
}

// ---------------------------------------------------------------------------
// The purge preview
// ---------------------------------------------------------------------------

// Four days of 100 requests each, the second with 100 more in its video
// part: 500 in all, so the target is 5 x percent. The date is where the
// database starts after the purge: the first day kept.
TEST(PurgePreviewTest, AnswersTheNearerDayBoundary) {
    TestDatabase db;
    DatabaseText text;
    ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
    ASSERT_EQ(FinishLoad(db), RC_SUCCESS);
    ProfileContext* context = db.context.get();
    {
        RecordWriter writer(context);
        for (int i = 0; i < 4; ++i) WriteHour(writer, FixtureDay(i) + 2, 100);
        WriteHour(writer, FixtureDay(1) + 20, 100, 0, true);
        ASSERT_EQ(writer.Flush(), RC_SUCCESS);
    }
    ASSERT_EQ(db.profile.dbRequests.load(), 500);
    constexpr uint64_t kUnwritten = 77;
    auto day = [](int i) { return uint64_t(FixtureDay(i) * 3600); };
    struct Case {
        int percent;
        uint64_t lines;
        uint64_t date;
    } const kCases[] = {
        {0, 0, day(0)},            // target 0: nothing, the first day kept
        {20, 100, day(1)},         // exactly the first day
        {30, 100, day(1)},         // 150: the first day's end is nearer
        {50, 300, day(2)},         // 250: the second day's end is nearer
        {100, 500, day(3) + 86400},  // everything: the last day's end
        {101, kUnwritten, kUnwritten},  // never reached
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.percent);
        uint64_t lines = kUnwritten, total = kUnwritten, date = kUnwritten, first = kUnwritten;
        EXPECT_EQ(GetStartDateAndLogLinesToBeDeleteForGivenPercentage(context, c.percent, &lines,
                                                                      &total, &date, &first),
                  kPurgePreviewDone);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(total, 500u);
        EXPECT_EQ(first, day(0));
    }

    // Without requests nothing is written.
    db.profile.dbRequests = 0;
    uint64_t lines = kUnwritten, total = kUnwritten, date = kUnwritten, first = kUnwritten;
    EXPECT_EQ(GetStartDateAndLogLinesToBeDeleteForGivenPercentage(context, 50, &lines, &total,
                                                                  &date, &first),
              kPurgePreviewDone);
    EXPECT_EQ(lines + total + date + first, 4 * kUnwritten);
    ASSERT_EQ(CloseAllLogTables(context, true), RC_SUCCESS);
}

}  // namespace
