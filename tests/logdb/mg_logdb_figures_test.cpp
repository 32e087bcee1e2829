// Database figures from disk: dataset bytes and request totals read from
// the directory tree of v9_1 and v9_2 databases written by the record
// writer, the edge cases of the directory walk, the request total of the
// hour lists, and the count of dataset ids.
#include "logdb/mg_logdb_figures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logdb/dataset_test_support.h"
#include "logdb/logtable_test_support.h"
#include "logdb/mg_dataset.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

int64_t SetFileBytes(const std::string& root) {
    int64_t sum = 0;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().extension() == ".set") sum += int64_t(fs::file_size(entry.path()));
    return sum;
}

// Both layouts, with hours in both parts where there are two: the figures
// equal what was written.
TEST(DatabaseFiguresTest, FiguresOfV91AndV92DatabasesEqualWhatWasWritten) {
    for (const char* type : {"v9_1", "v9_2"}) {
        SCOPED_TRACE(type);
        TestDatabase db;
        DatabaseText text;
        text.databaseType = type;
        ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
        ASSERT_EQ(FinishLoad(db), RC_SUCCESS);
        const bool video = std::string(type) == "v9_2";
        int64_t written = 0;
        {
            RecordWriter writer(db.context.get());
            WriteHour(writer, kTestDay + 3, 40);
            WriteHour(writer, kTestDay + 30, 25);
            if (video) WriteHour(writer, kTestDay + 3, 15, 0, true);
            ASSERT_EQ(writer.Flush(), RC_SUCCESS);
            written = db.profile.dbRequests.load();
        }
        ASSERT_EQ(written, video ? 80 : 65);
        int items = 0;
        for (const auto* list : {&db.context->singleDataSets, &db.context->multiDataSets})
            for (const DataSet* d : *list) items += int(AvlNextIndex(d->tree));
        EXPECT_EQ(CountDataSetItems(db.context.get()), items);
        ASSERT_EQ(CloseAllLogTables(db.context.get(), true), RC_SUCCESS);

        int64_t bytes = -1, requests = -1;
        EXPECT_EQ(DredgeDatabaseValuesFromDisk(&db.profile, &bytes, &requests), RC_SUCCESS);
        EXPECT_EQ(bytes, SetFileBytes(db.profile.rootDirectory));
        EXPECT_GT(bytes, 0);
        EXPECT_EQ(requests, written);

        db.profile.dbRequests = 0;
        EXPECT_EQ(DredgeDBRequestsFromDisk(db.context.get()), RC_SUCCESS);
        EXPECT_EQ(db.profile.dbRequests.load(), written);
    }
    EXPECT_EQ(CountDataSetItems(nullptr), 0);
}

class DirectoryFiguresTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile.handle = "db1";
        profile.type = DBT_V9_1;
        ASSERT_EQ(profile.SetDirectories(dir.path().c_str()), RC_SUCCESS);
        fs::create_directories(profile.rootDirectory);
    }
    void Sum(const std::string& path, int64_t requests, int64_t more = 0) {
        fs::create_directories(fs::path(path).parent_path());
        WriteFile(path, Le64(uint64_t(requests)).append(Le64(uint64_t(more))));
    }
    int Dredge() { return DredgeDatabaseValuesFromDisk(&profile, &bytes, &requests); }

    TempDir dir;
    Profile profile;
    int64_t bytes = -1, requests = -1;
};

TEST_F(DirectoryFiguresTest, DatasetFilesAndTheFirstCounterOfEachHourSumAreAdded) {
    const std::string root = profile.rootDirectory;
    WriteFile(root + "07.set", std::string(1000, 'x'));
    WriteFile(root + "07.set.tmp", std::string(50, 'x'));  // other dotted names: skipped
    Sum(root + "480000/3.sum", 5, 99);
    Sum(root + "480000/4.sum", 7);
    Sum(root + "480024abc/1.sum", 11);             // digits then letters still read as a day
    WriteFile(root + "480024abc/2.sum", "short");  // adds nothing
    Sum(root + "abcde/1.sum", 1000);               // not a day
    Sum(root + "480048/1.sum.tmp", 1000);
    WriteFile(root + "12345", "a file of a day's name");
    JournalCapture journal(JL_DEB);
    EXPECT_EQ(Dredge(), RC_SUCCESS);
    EXPECT_EQ(bytes, 1000);
    EXPECT_EQ(requests, 23);
    EXPECT_TRUE(journal.Find("Failed to read counter in log hour '" + root + "480024abc/2.sum'"))
        << journal.All();
}

TEST_F(DirectoryFiguresTest, EmptyMissingAndUnreadableTrees) {
    EXPECT_EQ(Dredge(), RC_SUCCESS);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(requests, 0);

    // A dataset file that cannot be examined: 6, and both figures 0.
    Sum(profile.rootDirectory + "480000/1.sum", 5);
    fs::create_symlink(profile.rootDirectory + "gone", profile.rootDirectory + "03.set");
    JournalCapture journal;
    EXPECT_EQ(Dredge(), RC_FILE_FORMAT);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(journal.Find("Failed to stat database file '" + profile.rootDirectory + "03.set'"))
        << journal.All();

    fs::remove_all(profile.rootDirectory);
    EXPECT_EQ(Dredge(), RC_NOT_FOUND);
}

// Hour sums are derived files and may be damaged: a negative count is left
// out and a total that would pass the largest value stops there, whatever
// order the directory lists the hours in.
TEST_F(DirectoryFiguresTest, DamagedRequestCountsNeverMakeTheTotalWrapOrGoNegative) {
    const std::string day = profile.rootDirectory + "480000/";
    Sum(day + "1.sum", 5);
    Sum(day + "2.sum", -7);
    JournalCapture journal;
    EXPECT_EQ(Dredge(), RC_SUCCESS);
    EXPECT_EQ(requests, 5);
    EXPECT_TRUE(
        journal.Find("Ignoring the damaged request count -7 of hour sums '" + day + "2.sum'"))
        << journal.All();

    Sum(day + "3.sum", INT64_MAX);
    EXPECT_EQ(Dredge(), RC_SUCCESS);
    EXPECT_EQ(requests, INT64_MAX);
}

// A v9_2 database keeps its datasets in the database directory and its days
// in the two parts; a part not made yet holds no hours.
TEST_F(DirectoryFiguresTest, AV92DatabaseReadsItsDatasetsAndBothParts) {
    profile.type = DBT_V9_2;
    ASSERT_EQ(profile.SetDirectories(dir.path().c_str()), RC_SUCCESS);
    WriteFile(profile.rootDirectory + "04.set", std::string(300, 'x'));
    Sum(profile.mainPath + "480000/1.sum", 4);
    EXPECT_EQ(Dredge(), RC_SUCCESS);
    EXPECT_EQ(bytes, 300);
    EXPECT_EQ(requests, 4);
    Sum(profile.videoPath + "480000/1.sum", 6);
    Sum(profile.rootDirectory + "480000/1.sum", 100);  // not a part: no hours here
    EXPECT_EQ(Dredge(), RC_SUCCESS);
    EXPECT_EQ(bytes, 300);
    EXPECT_EQ(requests, 10);
}

}  // namespace
