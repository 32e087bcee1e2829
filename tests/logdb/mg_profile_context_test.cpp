// Profile and ProfileContext: handles and paths, state words, options read
// from a database's settings, locks and step locks.
#include "logdb/mg_profile_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_thread.h"
#include "logdb/logdb_test_support.h"
#include "support/journal_capture.h"

namespace {

// The handle becomes one part of a path, so the table refuses what could split or leave that part:
// both kinds of separator, dots, a drive colon, blanks and bytes beyond ASCII. The length limit is
// tested on both sides, with 47 characters accepted and 48 refused.
TEST(DatabaseHandle, OnlyPlainNamesMayBecomeDirectories) {
    struct Case {
        std::string handle;
        bool valid;
    };
    const Case kCases[] = {
        {"db1", true},
        {"Proxy_Logs-2024", true},
        {std::string(47, 'x'), true},
        {std::string(48, 'x'), false},
        {"", false},
        {"..", false},
        {"../etc", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {"db.1", false},
        {"C:", false},
    };
    for (const Case& c : kCases) EXPECT_EQ(IsValidDatabaseHandle(c.handle.c_str()), c.valid) << c.handle;
    EXPECT_FALSE(IsValidDatabaseHandle(nullptr));
}

// The tag is the exception to the zeroes; it is compared as a C string, so its terminator is
// checked too.
TEST(ProfileRecord, ZeroedWithItsTag) {
    Profile profile;
    EXPECT_TRUE(profile.HasValidTag());
    EXPECT_STREQ(profile.tag, "=PROFIL");
    EXPECT_EQ(profile.runState, uint32_t(PRS_UNLOADED));
    EXPECT_EQ(profile.configState, uint32_t(PCS_DISABLE));
    EXPECT_EQ(profile.context, nullptr);
    EXPECT_EQ(profile.dbRequests.load(), 0);
}

TEST(ProfileRecord, DirectoriesFromTheDatabaseDirectory) {
    struct Case {
        const char* directory;
        uint32_t type;
        const char* root;
        const char* main;
        const char* video;
    };
    // The directory comes with or without its closing slash, and the paths still have one slash
    // between parts; backslashes turn into forward ones. Only the DBT_V9_2 rows split into main/
    // and video/. For the other types both paths equal the root, so the two parts share one
    // directory.
    const Case kCases[] = {
        {"/srv/dbs", DBT_V9_2, "/srv/dbs/h1/", "/srv/dbs/h1/main/", "/srv/dbs/h1/video/"},
        {"/srv/dbs/", DBT_V9_1, "/srv/dbs/h1/", "/srv/dbs/h1/", "/srv/dbs/h1/"},
        {"C:\\data\\dbs", DBT_OTHER, "C:/data/dbs/h1/", "C:/data/dbs/h1/", "C:/data/dbs/h1/"},
        {"databases/", DBT_V9_2, "databases/h1/", "databases/h1/main/", "databases/h1/video/"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.directory);
        Profile profile;
        profile.handle = "h1";
        profile.type = c.type;
        ASSERT_EQ(profile.SetDirectories(c.directory), RC_SUCCESS);
        EXPECT_EQ(profile.rootDirectory, c.root);
        EXPECT_EQ(profile.mainPath, c.main);
        EXPECT_EQ(profile.videoPath, c.video);
    }
}

// A refused call must leave the paths empty, so no half-built path is left to be used. The journal
// line quotes both the handle and the label, so both are set first.
TEST(ProfileRecord, AHandleThatIsNoPlainNameIsRefused) {
    JournalCapture journal(JL_NOR);
    Profile profile;
    profile.handle = "../../etc";
    profile.label.Set("Evil");
    EXPECT_EQ(profile.SetDirectories("/srv/dbs"), RC_INVALID_SETTING);
    EXPECT_TRUE(profile.rootDirectory.empty());
    EXPECT_TRUE(profile.mainPath.empty());
    EXPECT_TRUE(journal.Find("Invalid handle '../../etc' for database 'Evil' (1 to 47 letters, digits, "
                             "'_' or '-')"))
        << journal.All();
    profile.handle = "ok";
    EXPECT_EQ(profile.SetDirectories(""), RC_INVALID_SETTING);
    EXPECT_EQ(profile.SetDirectories(nullptr), RC_INVALID_SETTING);
    EXPECT_TRUE(profile.rootDirectory.empty());
}

TEST(StateWords, RunConfigurationTypeAndOrdering) {
    // The position in the array is the number of the state; 10 is the first number past the end.
    const char* runWords[] = {"unloaded", "loading",   "loaded", "unloading", "deleting",
                              "optimizing", "optimized", "moving", "moved",     "calculatingsize"};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_STREQ(ProfileRunStateWord(i), runWords[i]);
    EXPECT_STREQ(ProfileRunStateWord(10), "unknown");
    EXPECT_STREQ(ProfileConfigStateWord(PCS_CORRUPT), "corrupt");
    EXPECT_STREQ(ProfileConfigStateWord(PCS_DELETE), "delete");
    // Unlike the run states, a number past the last configuration state gives null and not a word,
    // so a caller has to test the result before printing it.
    EXPECT_EQ(ProfileConfigStateWord(4), nullptr);
    EXPECT_EQ(DatabaseTypeFromText("v9_1"), uint32_t(DBT_V9_1));
    EXPECT_EQ(DatabaseTypeFromText("v9_2"), uint32_t(DBT_V9_2));
    // Type words are matched with their case, so this one falls to DBT_OTHER, as null does.
    EXPECT_EQ(DatabaseTypeFromText("V9_2"), uint32_t(DBT_OTHER));
    EXPECT_EQ(DatabaseTypeFromText(nullptr), uint32_t(DBT_OTHER));
    EXPECT_EQ(LogOrderingMethodFromText("numeric_pre_ext_fixed_date_mmddhhmmss"), 8u);
    EXPECT_EQ(LogOrderingMethodFromText("complete_string_filename_with_path"), 10u);
    // The beginning of a longer word does not match it: this text gives 0, the same answer as
    // null.
    EXPECT_EQ(LogOrderingMethodFromText("complete_string_filename"), 0u);
    EXPECT_EQ(LogOrderingMethodFromText(nullptr), 0u);
}

// Options read from a database definition: each case changes one part of
// the fixture's text and checks the values read.
TEST(ContextOptions, DefaultsRangesAndWords) {
    struct Case {
        const char* what;
        std::string options;     // database.options children
        std::string processing;  // log.processing children (besides frequency)
        std::string statistics;  // statistics.miscellaneous children
        std::string preferences; // settings text added at the root
        std::function<void(const ProfileContext&)> check;
    };
    const std::string frequency = "\n      frequency = {\n        type = \"minute\"\n      } # frequency\n";
    // The last two cases belong together. By default persistDataSetFileHandles is 1, a false under
    // preferences turns it to 0, and with that same false in place the database's own true brings
    // back 1.
    const Case kCases[] = {
        {"defaults", "", "", "", "",
         [](const ProfileContext& c) {
             EXPECT_EQ(c.mergeCategories, 0);
             EXPECT_EQ(c.usernameFormat, uint32_t(UNF_LOGIN));
             EXPECT_EQ(c.logOrderingMethod, 0u);
             EXPECT_EQ(c.sessionTimeout, 420);
             EXPECT_EQ(c.sessionLastPageTime, 0);
             EXPECT_EQ(c.pvcMaxWaitTime, 10);
             EXPECT_EQ(c.defaultBrowseTimePerPageView, 30);
             EXPECT_EQ(c.usePageViewCache, 1);
             EXPECT_EQ(c.countDeniedPageViews, 0);
             EXPECT_EQ(c.filterAuthRequests, 1);
             EXPECT_EQ(c.saveDetailData, 1);
             EXPECT_EQ(c.persistDataSetFileHandles, 1);
             EXPECT_EQ(c.userIndexField, 3);  // cs_username
         }},
        {"set values",
         "        merge_category = \"true\"\n        username_format = \"domain\"\n"
         "        log_ordering_method = \"numeric_pre_ext_fixed_julian_jjjhhmmss\"\n",
         "      pvc_max_wait_time = \"25\"\n      default_browse_time_per_pv = \"45\"\n",
         "      session_timeout = \"600\"\n      session_last_page_time = \"12\"\n"
         "      use_pvc = \"false\"\n      count_denied_page_views = \"true\"\n"
         "      filter_auth_requests = \"false\"\n      save_detail_data = \"false\"\n"
         "      user_index_id_field = \"cs_host\"\n",
         "",
         [](const ProfileContext& c) {
             // Each value set here differs from its default in the first case, so an option that
             // is not read shows up as a mismatch.
             EXPECT_EQ(c.mergeCategories, 1);
             EXPECT_EQ(c.usernameFormat, uint32_t(UNF_DOMAIN));
             EXPECT_EQ(c.logOrderingMethod, 5u);
             EXPECT_EQ(c.sessionTimeout, 600);
             EXPECT_EQ(c.sessionLastPageTime, 12);
             EXPECT_EQ(c.pvcMaxWaitTime, 25);
             EXPECT_EQ(c.defaultBrowseTimePerPageView, 45);
             EXPECT_EQ(c.usePageViewCache, 0);
             EXPECT_EQ(c.countDeniedPageViews, 1);
             EXPECT_EQ(c.filterAuthRequests, 0);
             EXPECT_EQ(c.saveDetailData, 0);
             EXPECT_EQ(c.userIndexField, 4);
         }},
        {"out of range and misspelt", "        username_format = \"LDAP\"\n        log_ordering_method = \"numeric\"\n",
         "      pvc_max_wait_time = \"0\"\n      default_browse_time_per_pv = \"often\"\n",
         "      session_timeout = \"-5\"\n      session_last_page_time = \"-1\"\n"
         "      user_index_id_field = \"no_such_field\"\n",
         "",
         [](const ProfileContext& c) {
             // Bad input gives the default and does not fail the open: capitals make LDAP an
             // unknown word, "often" is no number, and 0 is not accepted for pvc_max_wait_time.
             // For sessionLastPageTime a clamp to 0 would look the same, as its default is 0.
             EXPECT_EQ(c.usernameFormat, uint32_t(UNF_LOGIN));
             EXPECT_EQ(c.logOrderingMethod, 0u);
             EXPECT_EQ(c.pvcMaxWaitTime, 10);
             EXPECT_EQ(c.defaultBrowseTimePerPageView, 30);
             EXPECT_EQ(c.sessionTimeout, 420);
             EXPECT_EQ(c.sessionLastPageTime, 0);
             EXPECT_EQ(c.userIndexField, 3);  // falls back to cs_username
         }},
        {"ldap, and session timeout 0", "        username_format = \"ldap\"\n", "",
         "      session_timeout = \"0\"\n", "",
         [](const ProfileContext& c) {
             EXPECT_EQ(c.usernameFormat, uint32_t(UNF_LDAP));
             // A timeout of 0 is treated like a negative one; it does not switch the timeout off.
             EXPECT_EQ(c.sessionTimeout, 420);
         }},
        {"persist handles off globally", "", "", "",
         "preferences = {\n  log = {\n    processing = {\n      persist_dataset_file_handles = \"false\"\n"
         "    } # processing\n  } # log\n} # preferences\n",
         [](const ProfileContext& c) { EXPECT_EQ(c.persistDataSetFileHandles, 0); }},
        {"the database's own persist setting wins", "",
         "      persist_dataset_file_handles = \"true\"\n", "",
         "preferences = {\n  log = {\n    processing = {\n      persist_dataset_file_handles = \"false\"\n"
         "    } # processing\n  } # log\n} # preferences\n",
         [](const ProfileContext& c) { EXPECT_EQ(c.persistDataSetFileHandles, 1); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TestDatabase db;
        DatabaseText text;
        text.options = c.options;
        text.processing = frequency + c.processing;
        text.statistics = "\n" + c.statistics;
        ASSERT_EQ(db.OpenFixture(text, c.preferences), RC_SUCCESS);
        c.check(*db.context);
    }
}

TEST(ContextOptions, UserIndexFieldFallsBackToClientAddress) {
    TestDatabase db;
    DatabaseText text;
    // Field numbers are positions in this list. Removing position 3 moves cs_host from 4 to 3, so
    // a fallback fixed at 3 would pick the host. The field c_ip lies before the gap and keeps its
    // number 2.
    text.fieldOrder.erase(text.fieldOrder.begin() + 3);  // cs_username
    text.statistics = "\n";
    ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
    EXPECT_EQ(db.context->userIndexField, 2);  // c_ip
}

TEST(ContextRecord, ZeroedWithTagIdentityTableAndLocks) {
    JournalCapture journal(JL_NOR);
    Profile profile;
    profile.label.Set("L");
    profile.handle = "h";
    profile.type = DBT_V9_2;
    ASSERT_EQ(profile.SetDirectories("/x"), RC_SUCCESS);
    ProfileContext context(&profile);
    EXPECT_TRUE(context.HasValidTag());
    EXPECT_STREQ(context.tag, "=PROFCX");
    EXPECT_EQ(context.owner, &profile);
    EXPECT_EQ(context.hostCategoryStep, -1);
    // Field numbers start at 0, so a name without a field needs -1 and not 0.
    EXPECT_EQ(context.named.field[NF_CS_HOST], -1);
    for (uint32_t i = 0; i < kCategoryTableSize; ++i) ASSERT_EQ(context.categoryTable[i], i);
    context.CopyProfileIdentity();
    EXPECT_EQ(context.databaseType, uint32_t(DBT_V9_2));
    EXPECT_STREQ(context.handle, "h");
    EXPECT_STREQ(context.videoPath, "/x/h/video/");
    ASSERT_EQ(context.CreateLocks(), RC_SUCCESS);
    for (Mutex* lock : {context.ltcProfileModify, context.ltcProfileAccess, context.reduceDatabase,
                        context.workList, context.logReadersDat}) {
        ASSERT_NE(lock, nullptr);
        ScopedMutexLock hold(lock);  // re-entrant: the outer lock taken twice
        // A lock that did not allow re-entry would stop this thread here. Both holds end with the
        // loop body, the inner one first.
        ScopedMutexLock again(lock);
    }
    EXPECT_TRUE(journal.Empty());
}

TEST(StepLocks, SerialiseTheWritersOfEachStep) {
    Profile profile;
    ProfileContext context(&profile);
    EXPECT_TRUE(context.TryLockStep(3));
    // Unlike the mutexes of the context, a step lock is not re-entrant: even the thread that holds
    // step 3 is refused. Step 4 is independent of it.
    EXPECT_FALSE(context.TryLockStep(3));
    EXPECT_TRUE(context.TryLockStep(4));
    context.UnlockStep(3);
    context.UnlockStep(4);

    // Several threads add to one plain counter per step under its lock; no
    // increment may be lost.
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    // With atomic counters the sum would come out right even without the locks.
    uint64_t totals[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop changes t while earlier threads run, so each thread takes its own copy; context
        // and totals are shared and outlive the threads.
        threads.emplace_back([&context, &totals, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread alternates between the steps, and odd and even threads start on
                // different ones. Its 20000 rounds add 10000 to either step, so four threads make
                // 40000 per step and 80000 together.
                const uint32_t step = uint32_t((i + t) % 2);
                ScopedStepLock hold(&context, step);
                ++totals[step];
            }
        });
    }
    // The totals are read below without a lock, which needs all threads to have ended.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(totals[0] + totals[1], uint64_t(kThreads) * kRounds);
    EXPECT_FALSE(context.stepLocks[0].IsHeld());
    EXPECT_FALSE(context.stepLocks[1].IsHeld());
}

}  // namespace
