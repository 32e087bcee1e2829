// Helpers of the hour-table, day-table, repair and figures tests: a
// database loaded as the loader loads it (the field-model fixture of
// logdb_test_support.h, its locks, the hour-table limits and hour
// discovery), deterministic log entries, and whole-tree comparisons.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_root_paths.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logdb_repair.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"
#include "logdb/logdb_test_support.h"
#include "support/record_writer.h"
#include "support/string_bag_size_source.h"
#include "support/temp_dir.h"

// The first hour of a UTC day (a multiple of 24).
constexpr int64_t kTestDay = 480000;
// The write buffer of every string bag, as the shipped settings give it.
constexpr int kTestStringBagBuffer = 65536;

// Hour tables open their string bags with the buffer size of the global
// context's settings snapshot: this environment takes the snapshot once per
// test program from settings that hold only that size (and an empty web
// root).
class HourTableEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_webRoot = RootPathTable[RPT_WEBCLIENT];
        RootPathTable[RPT_WEBCLIENT] = "/";
        GlobalContext::SetWebFileListInit([](WebFileSet*, const char*, const char*) { return true; });
        GlobalContext::SetSource(&m_source);
        ASSERT_TRUE(GlobalContext::ClassInit());
        ASSERT_EQ(GlobalContext::GetStringBagBufferSize(), kTestStringBagBuffer);
    }
    void TearDown() override {
        GlobalContext::ClassFini();
        GlobalContext::SetSource(nullptr);
        GlobalContext::SetWebFileListInit(nullptr);
        RootPathTable[RPT_WEBCLIENT] = m_webRoot;
    }

private:
    StringBagSizeSource m_source{kTestStringBagBuffer};
    const char* m_webRoot = nullptr;
};
inline ::testing::Environment* const g_hourTableEnvironment =
    ::testing::AddGlobalTestEnvironment(new HourTableEnvironment);

// The rest of a load after TestDatabase::Open: locks, the limits (the
// default budget, then `maximum` when non-zero) and hour discovery of the
// main part and, in v9_2 databases, the video part.
inline int FinishLoad(TestDatabase& db, uint32_t maximum = 0) {
    ProfileContext* context = db.context.get();
    if (int result = context->CreateLocks()) return result;
    CopyLogHourBudget(context);
    if (maximum) context->hourTableLimits.maximum = maximum;
    if (int result = InitializeLogHoursFromDisk(context, false)) return result;
    if (context->databaseType == DBT_V9_2) return InitializeLogHoursFromDisk(context, true);
    return RC_SUCCESS;
}

// Opens (or reopens) the database of `db`'s settings in `directory` and
// finishes the load.
inline int LoadDatabase(TestDatabase& db, const std::string& directory = "",
                        uint32_t maximum = 0) {
    if (int result = db.Open("db1", directory)) return result;
    return FinishLoad(db, maximum);
}

// Entry n of hour `hour`, all values derived from n: users (one entry in 13
// has none), hosts, addresses, schemes, paths (string bag; one in 5 has
// none), search terms (one in 4), and categories with one to three parts,
// empty middle or leading parts, a trailing ';' or none at all.
inline TestLogEntry MakeEntry(int64_t hour, uint32_t n, bool video = false) {
    static const char* const kCategories[] = {"News", "News;Sports", "Sports;;News",
                                              ";Games", nullptr, "Games;"};
    TestLogEntry entry;
    entry.time = hour * 3600 + int64_t(n % 3600);
    entry.video = video;
    if (n % 13 != 0) entry.values.push_back({"cs_username", "user" + std::to_string(n * 7 % 11)});
    entry.values.push_back({"cs_host", "host" + std::to_string(n * 5 % 17) + ".example"});
    entry.values.push_back(
        {"c_ip", "10.0." + std::to_string(n % 3) + "." + std::to_string(n % 50)});
    entry.values.push_back({"cs_uri_scheme", n % 2 ? "http" : "https"});
    if (n % 5 != 0) entry.values.push_back({"cs_uri_path", "/p/" + std::to_string(n % 97)});
    if (n % 4 == 0) entry.values.push_back({"search_term", "term" + std::to_string(n % 9)});
    if (const char* category = kCategories[n % 6])
        entry.values.push_back({"sc_filter_category", category});
    entry.counters = {1, int64_t(100 + n)};
    return entry;
}

// Writes `count` entries into `hour` (starting with entry `first`).
inline void WriteHour(RecordWriter& writer, int64_t hour, uint32_t count, uint32_t first = 0,
                      bool video = false) {
    for (uint32_t n = first; n < first + count; ++n)
        ASSERT_EQ(writer.Write(MakeEntry(hour, n, video)), RC_SUCCESS) << "entry " << n;
}

// Every file below `root` by its relative path, with its bytes.
inline std::map<std::string, std::string> TreeFiles(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).string()] = ReadFile(entry.path());
    return files;
}

// The relative paths of the files below `root` whose names end in one of
// `suffixes`.
inline std::vector<std::string> FilesEndingIn(const std::string& root,
                                              const std::vector<std::string>& suffixes) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : TreeFiles(root))
        for (const std::string& suffix : suffixes)
            if (path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(path);
    return out;
}

// Path of a file of hour `hour` in the main (or video) part of `db`.
inline std::string HourFile(const TestDatabase& db, int64_t hour, const std::string& suffix,
                            bool video = false) {
    return (video ? db.profile.videoPath : db.profile.mainPath) +
           std::to_string(DayOfHour(hour)) + "/" + std::to_string(HourOfDay(hour)) + suffix;
}
// Path of a file of the day directory of `hour`.
inline std::string DayFile(const TestDatabase& db, int64_t hour, const std::string& name,
                           bool video = false) {
    return (video ? db.profile.videoPath : db.profile.mainPath) +
           std::to_string(DayOfHour(hour)) + "/" + name;
}
