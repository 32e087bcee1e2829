// The merge of summary reports over a database made by ingesting a
// generated proxy log: every report type's rows equal an aggregation of the
// same log written here, over ranges of single hours, over whole days (day
// tables), with filters (the reduced key set, the pair of a key and a
// filter field), with time columns, from open tables and from counters
// files, and while entries are still being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>

#include "logdb/mg_logdb.h"
#include "reports/mg_rptrowlist.h"
#include "reports/mg_summary.h"
#include "reports/summary_test_support.h"

namespace {

using Keys = std::vector<RowTexts>;

// Range of the tests: the log runs from day 0 10:00 for 62 hours, to day
// 2 23:59.
constexpr uint64_t kLines = 62 * 60;
// The week's log: a line every 58 seconds from day 0 10:00, past day 7
// 10:00 (1,500 lines a day).
constexpr uint64_t kWeekLines = 7 * 1500;
constexpr int64_t kWeekSecondsPerLine = 58;

struct Case {
    const char* what;
    const char* type;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    std::function<std::vector<RowTexts>(const LogLine&)> expected;
};

bool In(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

const std::vector<std::string> kSearchHosts = {"www.google.com", "www.bing.com", "www.wikipedia.org"};

// The reports each range is checked with.
std::vector<Case> Cases() {
    return {
        {"top hosts", "1_level_summary", {"cs_host"}, {},
         [](const LogLine& l) { return Keys{{l.Text("cs_host")}}; }},
        {"categories, each part its own row", "1_level_summary", {"sc_filter_category"}, {},
         [](const LogLine& l) {
             Keys keys;
             for (const std::string& c : l.categories) keys.push_back({c});
             return keys;
         }},
        {"users by host", "2_level_summary", {"cs_username", "cs_host"}, {},
         [](const LogLine& l) { return Keys{{l.Text("cs_username"), l.Text("cs_host")}}; }},
        {"users by host of three hosts (reduced key set)", "2_level_summary", {"cs_username", "cs_host"},
         {{"cs_host", kSearchHosts}},
         [](const LogLine& l) {
             return In(kSearchHosts, l.Text("cs_host")) ? Keys{{l.Text("cs_username"), l.Text("cs_host")}} : Keys{};
         }},
        {"hosts of one category (host and category pair)", "1_level_summary", {"cs_host"},
         {{"sc_filter_category", {"Shopping", "unlicensed"}}},
         [](const LogLine& l) {
             const bool match = In(l.categories, "Shopping") || In(l.categories, "unlicensed");
             return match ? Keys{{l.Text("cs_host")}} : Keys{};
         }},
        {"users by host by category (triplet, category rows split)", "3_level_summary",
         {"cs_username", "cs_host", "sc_filter_category"}, {},
         [](const LogLine& l) {
             Keys keys;
             for (const std::string& c : l.categories) keys.push_back({l.Text("cs_username"), l.Text("cs_host"), c});
             return keys;
         }},
    };
}

// The local hour of day, day of week and day of a line, as the report's
// time columns show them (see SummaryData::KeyText).
int LocalHour(const LogLine& l) { return LocalTime(l.time).tm_hour; }
int LocalWeekDay(const LogLine& l) { return LocalTime(l.time).tm_wday; }
std::string LocalDay(const LogLine& l) { return LocalDayText(l.time); }

const std::vector<std::string> kWorkingHours = {"9", "10", "11", "12", "13", "14", "15", "16", "17"};

// Reports with time columns or a time-of-day filter. The field at index 3
// is the day unit ("date"), at 4 the hour unit ("hour").
std::vector<Case> TimeCases() {
    const std::string day = kTimeFields[3], hour = kTimeFields[4];
    return {
        {"requests by hour of day", "1_level_summary", {"hour_of_day"}, {},
         [](const LogLine& l) { return Keys{{std::to_string(LocalHour(l))}}; }},
        {"requests by day of week", "1_level_summary", {"day_of_week"}, {},
         [](const LogLine& l) { return Keys{{std::to_string(LocalWeekDay(l))}}; }},
        {"requests by hour", "1_level_summary", {hour}, {},
         [](const LogLine& l) { return Keys{{LocalHourText(l.time)}}; }},
        {"hours of day of three hosts (filter field counters)", "1_level_summary", {"hour_of_day"},
         {{"cs_host", kSearchHosts}},
         [](const LogLine& l) {
             return In(kSearchHosts, l.Text("cs_host")) ? Keys{{std::to_string(LocalHour(l))}} : Keys{};
         }},
        {"hosts by day", "2_level_summary", {day, "cs_host"}, {},
         [](const LogLine& l) { return Keys{{LocalDay(l), l.Text("cs_host")}}; }},
        {"users by hour of day", "2_level_summary", {"cs_username", "hour_of_day"}, {},
         [](const LogLine& l) { return Keys{{l.Text("cs_username"), std::to_string(LocalHour(l))}}; }},
        {"days by hour of day (two time columns)", "2_level_summary", {day, "hour_of_day"}, {},
         [](const LogLine& l) { return Keys{{LocalDay(l), std::to_string(LocalHour(l))}}; }},
        {"hosts from 09:00 to 17:59 (time-of-day filter, no whole days)", "1_level_summary", {"cs_host"},
         {{"hour_of_day", kWorkingHours}},
         [](const LogLine& l) { return LocalHour(l) >= 9 && LocalHour(l) <= 17 ? Keys{{l.Text("cs_host")}} : Keys{}; }},
        {"days of week from 09:00 to 17:59", "1_level_summary", {"day_of_week"}, {{"hour_of_day", kWorkingHours}},
         [](const LogLine& l) {
             return LocalHour(l) >= 9 && LocalHour(l) <= 17 ? Keys{{std::to_string(LocalWeekDay(l))}} : Keys{};
         }},
    };
}

class SummaryMerge : public SummaryData {
protected:
    // Runs every case over [start, end] and compares it with the log.
    void ExpectCasesEqualTheLog(int64_t start, int64_t end, const std::vector<Case>& cases = Cases()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            auto def = Definition(c.type, c.keys);
            auto filter = Filter(start, end, c.filters);
            ReportData* report = Run(def.get(), filter.get());
            ASSERT_NE(report, nullptr);
            const Aggregate expected = AggregateLines(start, end, c.expected);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(Rows(report), expected);
            if (std::string(c.type) == "2_level_summary") {
                // The second-level values the merge noted: one per distinct value.
                std::set<std::string> seconds;
                for (const auto& [key, sums] : expected) seconds.insert(key.at(1));
                ASSERT_NE(report->secondLevelValues, nullptr);
                EXPECT_EQ(report->secondLevelValues->size(), seconds.size());
            }
            uint64_t requests = 0;
            for (const auto& [key, sums] : expected) requests += sums.requests;
            EXPECT_EQ(report->grandTotals[0], requests);
            FreeAllReports();
        }
    }

    struct Range {
        const char* what;
        int64_t start, end;
    };
    // Ingests the generated log, then runs the cases over each range, first
    // from the open tables, then from the counters files once they closed.
    void ExpectRangesEqualTheLog(std::initializer_list<Range> ranges,
                                 const std::vector<Case>& cases = Cases()) {
        Ingest(kLines);
        Flush();
        for (const bool open : {true, false}) {
            SCOPED_TRACE(open ? "open tables" : "counters files");
            if (!open) CloseTables();
            for (const Range& r : ranges) {
                SCOPED_TRACE(r.what);
                ExpectCasesEqualTheLog(r.start, r.end, cases);
            }
        }
    }

    // Runs the summary phases of a top-hosts report over [start, end] by
    // hand up to the merge's end: the number of merge runs that merged a
    // table. The totals, sort and output then run on the engine.
    int MergeRuns(int64_t start, int64_t end) {
        auto def = Definition("1_level_summary", {"cs_host"});
        ReportData* report = InitNewReport(alpha->Get(), RF_HTML, RA_SCREEN, RSRC_BROWSER, "u1", "r1", false);
        EXPECT_NE(report, nullptr);
        if (!report) return -1;
        EXPECT_EQ(SetUpReport(report, def.get(), nullptr, nullptr, nullptr, nullptr), 0);
        report->startTime = start;
        report->endTime = end;
        report->tasksInFlight = 1;
        SetReportState(report, RS_RUNNING);
        UnlockReportData(report);
        VMTTask task{};
        task.data = report;
        task.phase = &PrepareSummaryReportQuery;
        int runs = 0;
        for (int guard = 0; guard < 1000 && task.phase != &MergeSummaryReportData; ++guard)
            EXPECT_EQ(task.phase(&task), PR_YIELD);
        while (task.phase(&task) == PR_YIELD) ++runs;
        EXPECT_TRUE(WaitForEnd(report));
        EXPECT_EQ(Rows(report), AggregateLines(start, end, Cases()[0].expected));
        FreeAllReports();
        return runs + 1;
    }
};

TEST_F(SummaryMerge, HourRangesWholeDaysAndFiltersEqualTheLogFromFilesAndFromOpenTables) {
    ExpectRangesEqualTheLog({
        {"six hours of day 0", kDay0 + 11 * 3600, kDay0 + 16 * 3600},
        {"day 0 from 12:00, days 1 and 2 whole", kDay0 + 12 * 3600, kDay0 + 2 * 86400 + 23 * 3600},
        {"day 1 whole and day 2 to 05:00", kDay0 + 86400, kDay0 + 2 * 86400 + 5 * 3600},
    });
}

// A table with a row of its own per table row is read and merged by several
// threads, its first rows made on several threads too when they are the
// report's first: the same rows.
TEST_F(SummaryMerge, TablesReadOnSeveralThreadsGiveTheSameRows) {
    SetSpreadWalkRowsForTest(1);
    ExpectRangesEqualTheLog({
        {"six hours of day 0", kDay0 + 11 * 3600, kDay0 + 16 * 3600},
        {"day 1 whole and day 2 to 05:00", kDay0 + 86400, kDay0 + 2 * 86400 + 5 * 3600},
    });
    SetSpreadWalkRowsForTest(0);
}

// A week read over 168 hours: six whole days from their day tables (the
// first from the database's first hour), the last day hour by hour, into a
// list that holds the earlier days' rows when each table comes. The same
// rows whether the rows of a table are merged on one thread or on several
// (their new rows then made on several too), and whether the report's keys
// are found by the list's direct index or, past it, by its hash map.
TEST_F(SummaryMerge, AWeekOver168HoursEqualsTheLogWhateverFindsTheRowKeys) {
    secondsPerLine = kWeekSecondsPerLine;
    Ingest(kWeekLines);
    Flush();
    CloseTables();
    const int64_t start = kLogStart, end = kLogStart + 167 * 3600;
    std::vector<Case> cases = Cases();
    cases.push_back(TimeCases()[4]);  // hosts by day: a key space of a week's days
    struct Way {
        const char* what;
        uint32_t spreadRows;     // 0: tables large enough only
        uint64_t directKeys;     // 0: the default
    };
    const Way kWays[] = {
        {"one thread, direct index", 0, 0},
        {"several threads, direct index", 1, 0},
        {"several threads, keys past the direct index", 1, 16},
    };
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.what);
        SetSpreadWalkRowsForTest(way.spreadRows);
        SetRPTDirectKeySpaceForTest(way.directKeys);
        ExpectCasesEqualTheLog(start, end, cases);
    }
    SetSpreadWalkRowsForTest(0);
    SetRPTDirectKeySpaceForTest(0);
}

// Streams are kept in the video part, whose hours come between the main
// part's in the report's hour list: each part's whole days from its own day
// table, no hour of a part counted again after its day, from either part.
TEST_F(SummaryMerge, WholeDaysOfAMainAndAVideoPartCountEachEntryOnce) {
    videoParts = true;
    ExpectRangesEqualTheLog({
        {"the whole log", kDay0, kDay0 + 2 * 86400 + 23 * 3600},
        {"day 1 whole", kDay0 + 86400, kDay0 + 86400 + 23 * 3600},
        {"day 0 from 12:00, days 1 and 2 whole", kDay0 + 12 * 3600, kDay0 + 2 * 86400 + 23 * 3600},
        {"day 2 to 05:00", kDay0 + 2 * 86400, kDay0 + 2 * 86400 + 5 * 3600},
    });
    size_t streams = 0;
    for (const LogLine& line : lines) streams += line.video;
    EXPECT_GT(streams, lines.size() / 20);
    EXPECT_LT(streams, lines.size() / 4);
    // A day in two runs, one per part's table.
    EXPECT_EQ(MergeRuns(kDay0 + 86400, kDay0 + 86400 + 23 * 3600), 2);
}

TEST_F(SummaryMerge, TimeColumnsGroupTheLogByLocalTimeFromFilesAndFromOpenTables) {
    ExpectRangesEqualTheLog(
        {
            {"the whole log", kDay0, kDay0 + 2 * 86400 + 23 * 3600},
            {"day 0 from 15:00 to day 1 11:00", kDay0 + 15 * 3600, kDay0 + 86400 + 11 * 3600},
        },
        TimeCases());
}

TEST_F(SummaryMerge, WholeDaysAreMergedFromTheirDayTablesInOneRunEach) {
    Ingest(kLines);
    Flush();
    CloseTables();
    // Day 0 from 20:00 hour by hour (4 runs), then days 1 and 2 (one each).
    EXPECT_EQ(MergeRuns(kDay0 + 20 * 3600, kDay0 + 2 * 86400 + 23 * 3600), 6);
    // The log's first hour is the database's: day 0 from 10:00 is whole.
    EXPECT_EQ(MergeRuns(kDay0, kDay0 + 86400 + 23 * 3600), 2);
    // A range that ends inside a day reads that day hour by hour.
    EXPECT_EQ(MergeRuns(kDay0 + 86400, kDay0 + 86400 + 5 * 3600), 6);
}

// A missing or damaged counters file is not an error of the report: its
// hour adds nothing and is journalled, also when an earlier report read the
// file while it was whole.
TEST_F(SummaryMerge, AMissingOrDamagedCountersFileLeavesOutItsHour) {
    Ingest(kLines);
    Flush();
    CloseTables();
    const int64_t start = kDay0 + 12 * 3600, end = kDay0 + 16 * 3600, missing = kDay0 + 14 * 3600;
    const DataSet* hosts = FieldDataSet(alpha->Get(), FindDatabaseField(alpha->Get(), "cs_host"));
    ASSERT_NE(hosts, nullptr);
    char path[kDatabasePathSize] = "";
    ASSERT_EQ(OpenDatabaseFile(alpha->Get(), missing / 3600, DFK_HOUR_COUNTERS, DFM_EXISTS, hosts, nullptr, path,
                               false),
              DFR_OPENED);
    const std::string whole = ReadFile(path);
    auto run = [&] {
        auto def = Definition("1_level_summary", {"cs_host"});
        auto filter = Filter(start, end);
        ReportData* report = Run(def.get(), filter.get());
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(Rows(report), AggregateLines(start, end, [&](const LogLine& l) {
                      return l.time / 3600 == missing / 3600 ? Keys{} : Keys{{l.Text("cs_host")}};
                  }));
        FreeAllReports();
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case kCases[] = {
        {"removed", [&] { std::filesystem::remove(path); }},
        {"cut short", [&] { WriteFile(path, whole.substr(0, whole.size() / 2)); }},
        // Replaced as the database replaces files, through a new name.
        {"a row changed", [&] {
             std::string changed = whole;
             changed[changed.size() - 12] ^= 1;
             WriteFile(std::string(path) + ".new", changed);
             std::filesystem::rename(std::string(path) + ".new", path);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, whole);
        // An earlier report reads the file whole.
        auto def = Definition("1_level_summary", {"cs_host"});
        auto filter = Filter(start, end);
        ReportData* before = Run(def.get(), filter.get());
        ASSERT_NE(before, nullptr);
        EXPECT_EQ(Rows(before), AggregateLines(start, end, Cases()[0].expected));
        FreeAllReports();

        c.damage();
        JournalCapture journal;
        run();
        char ids[kDataSetFieldIdsSize];
        EXPECT_EQ(journal.Count("Unable to open .cnt file for hour " + std::to_string(missing / 3600) +
                                ", dataset " + FormatDataSetFieldIds(hosts, ids)),
                  1);
    }
}

TEST_F(SummaryMerge, GroupReportsListEachGroupsValues) {
    Ingest(kLines);
    Flush();
    auto def = std::make_unique<CfgNode>("def", "");
    def->AddNode("type", "1_level_group");
    def->AddNode("label", "Groups");
    CfgNode* group = def->FindPath("columns.0.group", true);
    def->FindPath("columns.1.dbfield", true)->SetNodeValue("requests");
    def->FindPath("columns.2.dbfield", true)->SetNodeValue("sc_bytes");
    group->FindPath("label", true)->SetNodeValue("Groups");
    group->FindPath("filters.a.fieldfilters.0.fieldname", true)->SetNodeValue("cs_host");
    group->FindPath("filters.a.fieldfilters.0.values.0", true)->SetNodeValue("www.google.com");
    group->FindPath("filters.a.fieldfilters.0.values.1", true)->SetNodeValue("www.bing.com");
    group->FindPath("filters.b.fieldfilters.0.fieldname", true)->SetNodeValue("cs_username");
    group->FindPath("filters.b.fieldfilters.0.values.0", true)->SetNodeValue("user1");
    group->FindPath("filters.c.fieldfilters.0.fieldname", true)->SetNodeValue("cs_username");
    group->FindPath("filters.c.fieldfilters.0.values.0", true)->SetNodeValue("nobody");
    const int64_t start = kDay0 + 12 * 3600, end = kDay0 + 86400 + 23 * 3600;
    auto filter = Filter(start, end);
    ReportData* report = Run(def.get(), filter.get());
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->queryItemCount, 3);
    Aggregate expected = AggregateLines(start, end, [](const LogLine& l) {
        Keys keys;
        if (l.Text("cs_host") == "www.google.com" || l.Text("cs_host") == "www.bing.com")
            keys.push_back({"0", l.Text("cs_host")});
        if (l.Text("cs_username") == "user1") keys.push_back({"1", "user1"});
        return keys;
    });
    expected[{"2", ""}] = Sums{};  // the group without data: one empty row
    EXPECT_EQ(Rows(report), expected);
}

// Entries written while a report runs: each table is read whole or not at
// all, so its total lies between the counts before and after.
TEST_F(SummaryMerge, AReportWhileEntriesAreWrittenCountsBetweenTheBeforeAndAfterCounts) {
    constexpr uint64_t kLate = 120;  // lines written while the report runs
    Ingest(kLines - kLate);
    Flush();
    const uint64_t before = lines.size();
    auto def = Definition("1_level_summary", {"cs_host"});
    auto filter = Filter(kDay0, kDay0 + 3 * 86400);
    ReportData* report = Start(def.get(), filter.get());
    ASSERT_NE(report, nullptr);
    // The late lines go into the last two hours, which exist and are open.
    for (uint64_t line = kLines - kLate; line < kLines && ReportStateOf(report) != RS_FINISHED; ++line)
        Ingest(1, -int64_t(kLate) * kSecondsPerLine + 30);
    ASSERT_TRUE(WaitForEnd(report));
    ASSERT_FALSE(report->failed);
    const uint64_t after = lines.size();
    EXPECT_GE(report->grandTotals[0], before);
    EXPECT_LE(report->grandTotals[0], after);
    uint64_t rows = 0;
    for (const auto& [key, sums] : Rows(report)) rows += sums.requests;
    EXPECT_EQ(rows, report->grandTotals[0]);
}

}  // namespace
