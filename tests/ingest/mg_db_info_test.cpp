// The context of a database's definitions without its data: built from the
// settings for a Profile outside the registry's use, it reads no dataset
// file, lists the hours without repairing them, and refuses a database whose
// hours still need the repair of a load; nothing on disk changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ingest/db_manager_test_support.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_dataset.h"

namespace {

namespace fs = std::filesystem;

class DatabaseInfoWithoutLoading : public ManagerServer {
protected:
    void SetUp() override {
        ManagerServer::SetUp();
        StartServer(false);
        profile.handle = "alpha";
        profile.label.Set("Label of alpha");
        profile.type = DBT_V9_2;
        ASSERT_EQ(profile.SetDirectories(databases.c_str()), RC_SUCCESS);
    }
    void TearDown() override {
        Profile_CloseProfileContext(&profile, false);
        delete profile.context;
        profile.context = nullptr;
        ManagerServer::TearDown();
    }
    // An hour's bag (and marker) in a part of alpha.
    void MakeHour(const char* part, int64_t hour, bool marker) {
        const std::string day = Root("alpha") + part + "/" + std::to_string(DayOfHour(hour));
        fs::create_directories(day);
        WriteFile(day + "/" + std::to_string(HourOfDay(hour)) + ".bag", "");
        if (marker) WriteFile(day + "/" + std::to_string(HourOfDay(hour)) + ".hip", "");
    }

    Profile profile;
};

TEST_F(DatabaseInfoWithoutLoading, DamagedDatasetFilesAreNeverRead) {
    for (const char* name : {"02.set", "04.set", "0407.set"})
        WriteFile(Root("alpha") + name, "damaged beyond reading");
    MakeHour("main", kTestDay + 2, false);
    MakeHour("video", kTestDay + 30, false);
    const auto before = TreeFiles(Root("alpha"));
    ASSERT_EQ(Profile_GetDBInfo_WithoutLoadingDB(&profile), RC_SUCCESS);
    ProfileContext* context = profile.context;
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(context->singleDataSets.empty());
    EXPECT_FALSE(context->multiDataSets.empty());
    for (DataSet* dataSet : context->singleDataSets) EXPECT_EQ(dataSet->file, nullptr);
    EXPECT_EQ(context->mainHours, std::vector<int64_t>{(kTestDay + 2) * 3600});
    EXPECT_EQ(context->videoHours, std::vector<int64_t>{(kTestDay + 30) * 3600});
    EXPECT_TRUE(context->steps[context->stepCount - 1].finalStep);
    EXPECT_EQ(context->persistDataSetFileHandles, 0);
    for (const LogFieldRow& row : context->logFields)
        EXPECT_EQ(row.flags & LFF_EXTRACT_USER_ONLY, 0u) << row.name;
    EXPECT_EQ(TreeFiles(Root("alpha")), before);
}

// An hour whose marker is still there is listed, not repaired, and the
// build answers that the database needs the repair of a load first.
TEST_F(DatabaseInfoWithoutLoading, AMarkedHourIsListedNotRepairedAndRefused) {
    MakeHour("main", kTestDay + 1, false);
    MakeHour("main", kTestDay + 5, true);
    const auto before = TreeFiles(Root("alpha"));
    JournalCapture journal;
    EXPECT_EQ(Profile_GetDBInfo_WithoutLoadingDB(&profile), RC_WRONG_STATE);
    ASSERT_NE(profile.context, nullptr);
    EXPECT_EQ(profile.context->mainHours.size(), 2u);
    EXPECT_EQ(TreeFiles(Root("alpha")), before);
    EXPECT_TRUE(JournalCapture::Has(
        "Main log hour " + std::to_string(kTestDay) +
        "+5 of database 'Label of alpha:alpha' needs repair: load the database first"));
}

TEST_F(DatabaseInfoWithoutLoading, AMissingRootDirectoryGivesNotFound) {
    fs::remove_all(Root("alpha"));
    JournalCapture journal;
    EXPECT_EQ(Profile_GetDBInfo_WithoutLoadingDB(&profile), RC_NOT_FOUND);
    EXPECT_TRUE(JournalCapture::Has("Failed to find directory 'Label of alpha:" + Root("alpha") + "'"));
    EXPECT_NE(profile.context, nullptr);
}

}  // namespace
