// Detail reports over a database written by the record writer (the log
// entry processor's work): the rows of every record in the order of the
// hours and files, across load and output runs; the user-index shortcut
// against the full scan; the row-limit boundary and start-row paging; hours
// whose ".uix" or ".main" is missing or whose ".uix" ranges are damaged;
// reports without hours or for an unknown user; a database with more stored
// counters than a summary row holds. The JSON document is read back by
// python3's json module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_detail_report.h"
#include "reports/mg_output.h"
#include "reports/mg_report_format.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_rptrowlist.h"
#include "reports/report_test_support.h"
#include "reports/report_text_support.h"
#include "support/record_writer.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

// The expression sees the parsed document as d; its result comes back as compact JSON text that
// can be compared with a string.
std::string Py(const std::string& text, const std::string& expression) {
    return PythonJson(text, expression);
}

// The division rounds down to a full hour, 1699999200, and ten hours are taken off: 1699963200.
// Hour files are addressed by this value divided by 3600, so it has to be a multiple of 3600.
constexpr int64_t kFirstHour = 1700000000 / 3600 * 3600 - 10 * 3600;
constexpr int kUsers = 5;

// One record as it was written. Expected rows are built from these and not from anything read
// back.
struct Generated {
    int64_t time;
    std::string user, host, path;
    int64_t bytes;
    bool video;
};

// Fixture that writes a known set of records, keeps them in `records` in the order a report must
// give them, and builds and runs reports over them. A test calls Report, may adjust the range,
// then calls Run and compares the items with Items.
class DetailReport : public ReportServer {
protected:
    void SetUp() override {
        ReportServer::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it is checked here
        // before alpha is used.
        if (HasFatalFailure()) return;
        // Three main hours of 1500, 600 and 10 records, and five records in
        // the video part of the second hour.
        const int perHour[3] = {1500, 600, 10};
        RecordWriter writer(alpha->Get());
        // n runs on through all hours, 0 to 2114, and yields user, host, path and bytes. Each path
        // is thus unique, and a lost, doubled or misplaced row shows.
        int n = 0;
        // Times do not rise steadily within an hour: i = 514 gives second 3598 and i = 515 gives
        // second 5. Rows in file order therefore differ from rows sorted by time.
        for (int h = 0; h < 3; ++h)
            for (int i = 0; i < perHour[h]; ++i, ++n)
                Write(writer, {kFirstHour + h * 3600 + (i * 7) % 3600, User(n), "h" + std::to_string(n % 7),
                               "/p" + std::to_string(n), n, false});
        for (int i = 0; i < 5; ++i, ++n)
            Write(writer, {kFirstHour + 3600 + i, User(n), "video", "/v" + std::to_string(i), n, true});
        // The reports read the files, so the writer's records have to be flushed first.
        ASSERT_EQ(writer.Flush(), RC_SUCCESS);
        // The report's order: main hours, then video hours, file order within.
        std::stable_sort(records.begin(), records.end(), [](const Generated& a, const Generated& b) {
            // Main records sort before video ones, then by hour. Records of one hour compare
            // equal, and the stable sort keeps them as written.
            return a.video != b.video ? b.video : a.time / 3600 < b.time / 3600;
        });
    }

    static std::string User(int n) { return "u" + std::to_string(n % kUsers); }

    void Write(RecordWriter& writer, const Generated& g) {
        TestLogEntry entry;
        entry.time = g.time;
        entry.video = g.video;
        entry.values = {{"cs_username", g.user}, {"cs_host", g.host}, {"cs_uri_path", g.path}};
        // The counters follow the order of the database's counter fields: one request, then the
        // bytes.
        entry.counters = {1, g.bytes};
        ASSERT_EQ(writer.Write(entry), RC_SUCCESS);
        records.push_back(g);
    }

    int32_t Field(const char* name) const { return FindDatabaseField(alpha->Get(), name); }
    uint32_t UserId(const std::string& user) const {
        const DataSet* dataSet = FieldDataSet(alpha->Get(), Field("cs_username"));
        return LookupStringId(alpha->Get(), dataSet, -1, user.c_str());
    }

    // A detail report over the whole range with `columns` (by default time,
    // user, host, path, requests, bytes); `ids` (when given) restrict the
    // user.
    ReportData* Report(int32_t firstLevelRows, int32_t startRow, std::vector<uint32_t> ids = {},
                       std::vector<const char*> columns = {"date_time", "cs_username", "cs_host",
                                                           "cs_uri_path", "requests", "sc_bytes"}) {
        ReportData* report = Claim(alpha->Get());
        if (!report) return nullptr;
        report->reportType = RPT_LOG_DETAIL;
        report->columnCount = int32_t(columns.size());
        report->queryItems = new ReportQueryItem[1];
        report->queryItemCount = 1;
        // The order of the names is the order of the values in each row.
        for (size_t c = 0; c < columns.size(); ++c) report->queryItems[0].columnFields[c] = Field(columns[c]);
        if (!ids.empty()) {
            // The set has one slot for every database field, so it is sized before the user's slot
            // is filled. The slots left empty do not restrict anything.
            FilterSet set;
            set.fields.resize(alpha->Get()->fields.size());
            FilterClause clause;
            clause.ids = ids;
            std::sort(clause.ids.begin(), clause.ids.end());
            set.fields[size_t(Field("cs_username"))].push_back(clause);
            report->queryItems[0].filterSets.push_back(set);
        }
        report->startTime = kFirstHour;
        // The end leaves room beyond the three generated hours; the wide database test puts its
        // record into hour 4.
        report->endTime = kFirstHour + 5 * 3600;
        report->firstLevelRows = firstLevelRows;
        report->startRow = startRow;
        EXPECT_EQ(report->output->Init(report), 0);
        return report;
    }

    static std::string Run(ReportData* report) {
        // The counter and the state are set before the task is queued. The task may finish at once
        // on another thread, and a later change to RS_RUNNING would then hide RS_FINISHED and let
        // the wait time out.
        report->tasksInFlight = 1;
        SetReportState(report, RS_RUNNING);
        EXPECT_TRUE(CreateReportQueryTask("InitDetailReportGeneration", &InitDetailReportGeneration, report));
        EXPECT_TRUE(WaitFor([&] { return ReportStateOf(report) == RS_FINISHED; }, kManagerWaitMs));
        EXPECT_EQ(report->failed, 0);
        return report->resultText.m_pData ? report->resultText.m_pData : "";
    }

    // The expected items: records [from, from + count) of `list`.
    static std::string Items(const std::vector<Generated>& list, size_t from, size_t count) {
        // Writes the compact form that Py returns, for the default columns only. The first record
        // reads [1699963200,"u0","h0","/p0",1,0]. A count past the end of the list is cut there.
        std::string out = "[";
        for (size_t i = from; i < from + count && i < list.size(); ++i) {
            const Generated& g = list[i];
            out += (i > from ? "," : "") + std::string("[") + std::to_string(g.time) + ",\"" + g.user +
                   "\",\"" + g.host + "\",\"" + g.path + "\",1," + std::to_string(g.bytes) + "]";
        }
        return out + "]";
    }

    // The order of `records` is kept, so the result can be compared with a filtered report
    // directly.
    std::vector<Generated> Of(const std::string& user) const {
        std::vector<Generated> out;
        for (const Generated& g : records)
            if (g.user == user) out.push_back(g);
        return out;
    }

    // Removes a file of an hour of the main part.
    void Remove(int hourOffset, int kind) {
        // Only DFR_DELETED passes, so a test cannot go on with a file that was never there.
        ASSERT_EQ(OpenDatabaseFile(alpha->Get(), kFirstHour / 3600 + hourOffset, kind, DFM_DELETE, nullptr,
                                   nullptr, nullptr, false),
                  DFR_DELETED);
    }

    std::vector<Generated> records;
};

TEST_F(DetailReport, RowsFollowTheRecordsAcrossRunsAndTheRowLimit) {
    struct Case {
        const char* name;
        int32_t firstLevelRows, startRow;
        size_t from, count;
        uint32_t numRows;  // matched records read, those before the start row included
    };
    // 1500 + 600 + 10 + 5 = 2115 records.
    const size_t all = records.size();
    // With a limit, one row more than asked for is read: 30 skipped plus 10 written gives 41. For
    // 1001 rows one load is not enough, and the second takes the count to 2001 though only 1001
    // rows are written.
    const Case kCases[] = {
        {"every record, output runs of 1000 alternating with loads", -1, 0, 0, all, uint32_t(all)},
        {"first ten: eleven loaded", 10, 0, 0, 10, 11},
        {"rows 31 to 40", 10, 30, 30, 10, 41},
        {"999 rows", 999, 0, 0, 999, 1000},
        {"1000 rows in one output run", 1000, 0, 0, 1000, 1001},
        {"1001 rows: a second load and output", 1001, 0, 0, 1001, 2001},
        {"the tail from row 2000", -1, 2000, 2000, all - 2000, uint32_t(all)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ReportData* report = Report(c.firstLevelRows, c.startRow);
        ASSERT_NE(report, nullptr);
        const std::string text = Run(report);
        EXPECT_EQ(Py(text, "d['items']"), Items(records, c.from, c.count));
        // The keys are sorted, so this fixes which ones the document has but not their order.
        EXPECT_EQ(Py(text, "[d['numRows'], sorted(d.keys())]"),
                  "[" + std::to_string(c.numRows) + ",[\"effectiveRange\",\"items\",\"numRows\"]]");
    }
}

// The range holds the hours that start at its start and at its end.
TEST_F(DetailReport, TheRangeHoldsTheHoursAtBothItsEnds) {
    struct Case {
        const char* name;
        int64_t start, end;
    };
    // An hour counts by its start alone. The first range takes all 2115 records; one second less
    // drops the last hour's 10; and the range of no length still gives a whole hour, 600 main and
    // 5 video rows.
    const Case kCases[] = {
        {"ending where the last hour starts", kFirstHour, kFirstHour + 2 * 3600},
        {"ending a second before the last hour", kFirstHour, kFirstHour + 2 * 3600 - 1},
        {"one hour: start and end at its start", kFirstHour + 3600, kFirstHour + 3600},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Generated> expected;
        for (const Generated& g : records)
            if (g.time / 3600 * 3600 >= c.start && g.time / 3600 * 3600 <= c.end)
                expected.push_back(g);
        ASSERT_FALSE(expected.empty());
        ReportData* report = Report(-1, 0);
        ASSERT_NE(report, nullptr);
        // Report has set its default range, so it is replaced here, before Run starts the
        // generation.
        report->startTime = c.start;
        report->endTime = c.end;
        EXPECT_EQ(Py(Run(report), "d['items']"), Items(expected, 0, expected.size()));
    }
}

TEST_F(DetailReport, UserIndexShortcutGivesTheRowsOfTheScan) {
    const std::vector<Generated> expected = Of("u2");
    // The five users take turns over 2115 records, which gives each of them 423.
    ASSERT_EQ(expected.size(), 423u);
    const uint32_t user = UserId("u2");
    ASSERT_NE(user, 0u);
    // An hour without its index is scanned and gives the same rows, so the files are checked
    // first; otherwise the comparison would not show that the index was used.
    for (int h = 0; h < 3; ++h)
        ASSERT_EQ(OpenDatabaseFile(alpha->Get(), kFirstHour / 3600 + h, DFK_USER_INDEX, DFM_EXISTS, nullptr,
                                   nullptr, nullptr, false),
                  DFR_OPENED);

    ReportData* shortcut = Report(-1, 0, {user});
    ASSERT_NE(shortcut, nullptr);
    EXPECT_EQ(Py(Run(shortcut), "d['items']"), Items(expected, 0, expected.size()));
    EXPECT_EQ(shortcut->queryItems[0].userIndexShortcut, 1);

    // Two ids (one that names nothing) match the same records by a scan.
    ReportData* scan = Report(-1, 0, {user, 0xFFFFFFF0u});
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(Py(Run(scan), "d['items']"), Items(expected, 0, expected.size()));
    EXPECT_EQ(scan->queryItems[0].userIndexShortcut, 0);

    // Paging through the shortcut.
    ReportData* page = Report(20, 100, {user});
    ASSERT_NE(page, nullptr);
    // Start row and limit count the user's own records, not the records of the hour.
    EXPECT_EQ(Py(Run(page), "d['items']"), Items(expected, 100, 20));
}

TEST_F(DetailReport, MissingFilesOfAnHourAreReadInFullOrSkipped) {
    const uint32_t user = UserId("u4");
    {
        SCOPED_TRACE("the first hour's user index is missing: that hour is scanned");
        Remove(0, DFK_USER_INDEX);
        ReportData* report = Report(-1, 0, {user});
        ASSERT_NE(report, nullptr);
        const std::vector<Generated> expected = Of("u4");
        EXPECT_EQ(Py(Run(report), "d['items']"), Items(expected, 0, expected.size()));
    }
    {
        SCOPED_TRACE("the second hour's records are missing: skipped with a journal line");
        // This report has no user filter, so the index removed above plays no part in it.
        Remove(1, DFK_RECORDS);
        JournalCapture capture;
        ReportData* report = Report(-1, 0);
        ASSERT_NE(report, nullptr);
        std::vector<Generated> expected;
        // The video part of the same hour is a file of its own and is still read: 2115 - 600 =
        // 1515 rows.
        for (const Generated& g : records)
            if (g.video || g.time / 3600 != kFirstHour / 3600 + 1) expected.push_back(g);
        EXPECT_EQ(Py(Run(report), "d['items']"), Items(expected, 0, expected.size()));
        EXPECT_TRUE(JournalCapture::Has("Unable to open .main file for hour " +
                                        std::to_string(kFirstHour / 3600 + 1)));
    }
}

TEST_F(DetailReport, DamagedUserRangesEndTheHourOrReadItWhole) {
    const uint32_t user = UserId("u3");
    const int64_t firstHour = kFirstHour / 3600;
    struct Case {
        const char* what;
        uint32_t first, last;
        bool firstHourRows;  // the user's rows of the first hour are found
    };
    // The range only says where to look; the filter still picks the user's records, so a range
    // that is too wide loses nothing. The first hour holds records up to number 1499, so one that
    // begins at 2000 finds none, and 300 of the user's 423 rows are missing.
    const Case kCases[] = {
        {"a range over every record number: the hour is read to its end", 0, 0xFFFFFFFFu, true},
        {"a range past the records: the hour ends", 2000, 3000, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The first hour's index gives the user one range, c.first..c.last.
        int result = 0;
        UserIndex* index = LoadUserIndex(alpha->Get(), firstHour, false, false, &result);
        ASSERT_NE(index, nullptr);
        UserIndexNode* node = UserIndexFind(index, user);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->firstRange, 0u);
        index->ranges[node->firstRange] = {c.first, c.last, 0};
        // The node is made to agree with its single range, so that only the record numbers are
        // wrong and not the chain of ranges.
        node->lastRange = node->firstRange;
        node->closedRanges = 1;
        // The report loads the index from disk, so the change has to be saved before it runs.
        ASSERT_EQ(SaveUserIndex(alpha->Get(), index, firstHour, false), RC_SUCCESS);
        UserIndexFree(index);

        std::vector<Generated> expected;
        for (const Generated& g : Of("u3"))
            if (c.firstHourRows || g.video || g.time / 3600 != firstHour) expected.push_back(g);
        ReportData* report = Report(-1, 0, {user});
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(Py(Run(report), "d['items']"), Items(expected, 0, expected.size()));
        // Bad ranges do not switch the report to the full scan; the shortcut stays in use.
        EXPECT_EQ(report->queryItems[0].userIndexShortcut, 1);
    }
}

TEST_F(DetailReport, EmptyReportsWriteNoRecords) {
    {
        SCOPED_TRACE("a user the dataset does not hold: no hour is read");
        ReportData* report = Report(-1, 0, {kFilterIdNotFound});
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(Py(Run(report), "[d['numRows'], d['items']]"), "[0,[]]");
        // No buffer was allocated, which shows that the report ended before reading any hour.
        EXPECT_EQ(report->readBuffer, nullptr);
    }
    {
        SCOPED_TRACE("no hour in the range");
        ReportData* report = Report(-1, 0);
        ASSERT_NE(report, nullptr);
        // The dataset knows the records here; it is the range, far behind the last hour, that
        // holds none.
        report->startTime = kFirstHour + 100 * 3600;
        report->endTime = kFirstHour + 101 * 3600;
        EXPECT_EQ(Py(Run(report), "[d['numRows'], d['items']]"), "[0,[]]");
    }
}

// A database that stores more counters than a summary row holds: every
// one of them is a column of its own.
class WideDetailReport : public DetailReport {
protected:
    // The extra fields go into the settings text and the field order before the base SetUp runs,
    // because that creates the database from them and writes the records.
    void SetUp() override {
        std::string more;
        std::vector<std::string> names;
        // Seven more counters, which with requests and sc_bytes makes nine.
        for (int i = 3; i <= 9; ++i) {
            names.push_back("counter_" + std::to_string(i));
            more += "  " + names.back() + " = {\n    counter_field = \"true\"\n  } # " + names.back() + "\n";
        }
        // The closing line of the dbfields block is found by its trailing comment, and the new
        // fields go in just before it.
        dbFields.insert(dbFields.rfind("} # dbfields"), more);
        std::vector<std::string>& order = fixture.fieldOrder;
        // Placed right after sc_bytes, which has to be in the list, so that counter_3 is the third
        // counter and counter_9 the ninth.
        order.insert(std::find(order.begin(), order.end(), "sc_bytes") + 1, names.begin(), names.end());
        DetailReport::SetUp();
    }
};

TEST_F(WideDetailReport, EveryStoredCounterIsAColumn) {
    // An hour that the generated records leave empty, so the report holds this one record.
    const int64_t time = kFirstHour + 4 * 3600;
    {
        RecordWriter writer(alpha->Get());
        TestLogEntry entry;
        entry.time = time;
        entry.values = {{"cs_username", "u1"}};
        // Each value equals its position, so a column that read the wrong counter would show a
        // wrong number.
        entry.counters = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        ASSERT_EQ(writer.Write(entry), RC_SUCCESS);
        ASSERT_EQ(writer.Flush(), RC_SUCCESS);
    }
    ReportData* report = Report(-1, 0, {}, {"date_time", "requests", "counter_8", "counter_9"});
    ASSERT_NE(report, nullptr);
    report->startTime = time;
    EXPECT_EQ(Py(Run(report), "d['items']"), "[[" + std::to_string(time) + ",1,8,9]]");
}

}  // namespace
