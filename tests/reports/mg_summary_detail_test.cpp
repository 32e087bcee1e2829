// Counters built from the detail records: items whose filters or key
// columns no stored data set covers count the ".main" records of each
// visited hour into per-report counters files, which the merge reads; their
// rows equal an aggregation of the generated log written here. The files
// live as long as the report and go when it is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "logdb/mg_logdb.h"
#include "reports/mg_summary.h"
#include "reports/summary_test_support.h"

namespace {

namespace fs = std::filesystem;
using Keys = std::vector<RowTexts>;

constexpr uint64_t kLines = 30 * 60;  // day 0 10:00 to day 1 15:59

const std::vector<std::string> kUsers = {"user1", "user2", "user3"};

class SummaryDetail : public SummaryData {
protected:
    // The per-report counters files in the database's main part.
    std::vector<std::string> ReportCountersFiles(const ReportData* report) const {
        std::vector<std::string> out;
        const std::string suffix = "_" + std::to_string(report->reportId) + ".cnt";
        for (const auto& entry : fs::recursive_directory_iterator(alpha->Get()->mainPath)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(name);
        }
        return out;
    }
};

TEST_F(SummaryDetail, ItemsThatUseDetailEqualTheLog) {
    Ingest(kLines);
    Flush();
    struct Case {
        const char* what;
        const char* type;
        std::vector<std::string> keys;
        std::vector<std::pair<std::string, std::vector<std::string>>> filters;
        std::function<Keys(const LogLine&)> expected;
    };
    const auto ofUsers = [](const LogLine& l) {
        return std::find(kUsers.begin(), kUsers.end(), l.Text("cs_username")) != kUsers.end();
    };
    const Case kCases[] = {
        // No pair of client and user: the filter needs the records.
        {"clients of three users", "1_level_summary", {"c_ip"}, {{"cs_username", kUsers}},
         [&](const LogLine& l) { return ofUsers(l) ? Keys{{l.Text("c_ip")}} : Keys{}; }},
        // No pair of client and scheme: the key data set is built from them.
        {"clients by scheme", "2_level_summary", {"c_ip", "cs_uri_scheme"}, {},
         [](const LogLine& l) { return Keys{{l.Text("c_ip"), l.Text("cs_uri_scheme")}}; }},
        {"clients by scheme of three users", "2_level_summary", {"c_ip", "cs_uri_scheme"},
         {{"cs_username", kUsers}},
         [&](const LogLine& l) { return ofUsers(l) ? Keys{{l.Text("c_ip"), l.Text("cs_uri_scheme")}} : Keys{}; }},
        // A key and three filtered fields: more than a triplet holds.
        {"hosts under three filters", "1_level_summary", {"cs_host"},
         {{"cs_username", kUsers}, {"c_ip", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
          {"sc_filter_category", {"Shopping", "Reference", "Business/Economy"}}},
         [&](const LogLine& l) {
             const bool keep = ofUsers(l) &&
                               (l.Text("c_ip") == "10.0.0.1" || l.Text("c_ip") == "10.0.0.2" ||
                                l.Text("c_ip") == "10.0.0.3") &&
                               (l.categories[0] == "Shopping" || l.categories[0] == "Reference" ||
                                l.categories[0] == "Business/Economy");
             return keep ? Keys{{l.Text("cs_host")}} : Keys{};
         }},
    };
    const int64_t start = kDay0 + 12 * 3600, end = kDay0 + 86400 + 15 * 3600;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        auto def = Definition(c.type, c.keys);
        auto filter = Filter(start, end, c.filters);
        ReportData* report = Run(def.get(), filter.get());
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->queryItems[0].useDetail, 1);
        const Aggregate expected = AggregateLines(start, end, c.expected);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Rows(report), expected);
        // One file per visited hour, kept with the report, gone once it is freed.
        EXPECT_EQ(ReportCountersFiles(report).size(), size_t(report->queryItems[0].hourCount));
        FreeAllReports();
        EXPECT_TRUE(ReportCountersFiles(report).empty());
    }
}

// An hour whose ".main" file is missing fails the report with 20; its
// files written so far go with it.
TEST_F(SummaryDetail, AMissingRecordsFileFailsTheReport) {
    Ingest(kLines);
    Flush();
    CloseTables();
    const int64_t start = kDay0 + 12 * 3600, end = kDay0 + 14 * 3600;
    char path[kDatabasePathSize];
    ASSERT_EQ(OpenDatabaseFile(alpha->Get(), end / 3600, DFK_RECORDS, DFM_DELETE, nullptr, nullptr, path, false),
              DFR_DELETED);
    auto def = Definition("1_level_summary", {"c_ip"});
    auto filter = Filter(start, end, {{"cs_username", kUsers}});
    ReportData* report = Run(def.get(), filter.get());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->failed, 1);
    EXPECT_EQ(std::string(report->resultText.m_pData), ReportErrorKeyword(RC_NOT_FOUND));
}

}  // namespace
