// The summary output phases, run through the task engine from the totals
// phase (totals, sort, output) on slots with hand-built row lists, and the
// JSON document read back by python3's json module: paging by start row
// and limits over a finished report, show-last, runs that yield after
// 1000 rows or 100 groups, the group shapes of every report type, empty
// groups and reports without rows. End to end: a generated log ingested,
// summary reports (with field and time columns) run from their first
// phase, and their JSON rows, group summaries and totals against the
// test's own aggregation of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_output.h"
#include "reports/mg_report_format.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_summary.h"
#include "reports/report_test_support.h"
#include "reports/report_text_support.h"
#include "reports/summary_test_support.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

// `expression` of python3 over the document `d` (last_run removed), as
// compact JSON.
std::string Py(const std::string& text, const std::string& expression) {
    return PythonJson(text, expression, true);
}

class SummaryOutput : public ReportServer {
protected:
    int32_t Field(const char* name) const { return FindDatabaseField(alpha->Get(), name); }
    uint32_t Counters() const { return alpha->Get()->layout.counterCount; }

    // The id of `text` in the data set of field `name`, added when new. The
    // server's background check reads the data set's size under the step
    // lock, so the text is added under it as a processing step would.
    uint32_t Id(const char* name, const std::string& text) {
        DataSet* dataSet = const_cast<DataSet*>(FieldDataSet(alpha->Get(), Field(name)));
        EXPECT_NE(dataSet, nullptr) << name;
        if (!dataSet) return 0;
        OptionalStepLock hold(alpha->Get(), dataSet->stepIndex);
        return StringToId(dataSet, text.c_str(), int32_t(text.size()));
    }

    // A running on-screen report of `type` whose `items` query items have
    // the columns `columns` (field names), sorted by requests descending.
    ReportData* Running(int32_t type, std::vector<const char*> columns, int32_t items = 1) {
        ReportData* report = Claim(alpha->Get());
        if (!report) return nullptr;
        report->reportType = type;
        report->sortColumn = Field("requests");
        report->sortDirection = 0;
        report->columnCount = int32_t(columns.size());
        report->queryItems = new ReportQueryItem[size_t(items)];
        report->queryItemCount = items;
        for (int32_t i = 0; i < items; ++i)
            for (size_t c = 0; c < columns.size(); ++c)
                report->queryItems[i].columnFields[c] = Field(columns[c]);
        report->firstLevelRows = -1;
        report->secondLevelRows = -1;
        report->thirdLevelRows = -1;
        report->rowList = new RPTRowList();
        EXPECT_EQ(report->output->Init(report), 0);
        report->tasksInFlight = 1;
        SetReportState(report, RS_RUNNING);
        return report;
    }

    void Add(ReportData* report, uint64_t key, uint64_t requests, uint32_t d1, uint32_t d2 = 0,
             uint32_t d3 = 0) {
        std::vector<uint64_t> counters(Counters(), 0);
        counters[0] = requests;
        counters[1] = requests * 10;
        ASSERT_NE(report->rowList->AddRow(key, 0, counters.data(), Counters(), d1, d2, d3, nullptr),
                  kRPTNoRow);
        ++report->matchedRows;
    }

    static void WaitFinished(ReportData* report) {
        ASSERT_TRUE(WaitFor([&] { return ReportStateOf(report) == RS_FINISHED; }, kManagerWaitMs));
        EXPECT_EQ(report->failed, 0);
    }

    // Totals, sort and output; the document.
    static std::string Run(ReportData* report) {
        const char* name = nullptr;
        PhaseFunction phase = SummaryTotalsPhase(report->reportType, &name);
        EXPECT_TRUE(CreateReportSortTask(name, phase, report));
        WaitFinished(report);
        return Text(report);
    }

    // Another page of a finished report, as the paging request makes it.
    static std::string Page(ReportData* report, int32_t startRow, int32_t firstLevelRows,
                            bool showLast = false) {
        LockReportData(report);
        SBFree(&report->resultText);
        report->startRow = startRow;
        report->firstLevelRows = firstLevelRows;
        report->showLast = showLast ? 1 : 0;
        report->tasksInFlight = 1;
        SetReportState(report, RS_RUNNING);
        UnlockReportData(report);
        EXPECT_EQ(QueueReportOutput(report), 0);
        WaitFinished(report);
        return Text(report);
    }

    static std::string Text(const ReportData* report) {
        return report->resultText.m_pData ? report->resultText.m_pData : "";
    }
};

std::string Names(int from, int to, const char* prefix = "h") {
    std::string out = "[";
    for (int i = from; i <= to; ++i) {
        char name[16];
        snprintf(name, sizeof name, "\"%s%02d\"", prefix, i);
        if (i > from) out += ',';
        out += name;
    }
    return out + "]";
}

TEST_F(SummaryOutput, OneLevelPagesByStartRowLimitAndShowLast) {
    ReportData* report = Running(RPT_ONE_LEVEL_SUMMARY, {"cs_host", "requests", "total_bytes"});
    ASSERT_NE(report, nullptr);
    for (int i = 1; i <= 30; ++i) {
        char name[8];
        snprintf(name, sizeof name, "h%02d", i);
        Add(report, uint64_t(i), uint64_t(100 - i), Id("cs_host", name));
    }
    const std::string all = Run(report);
    EXPECT_EQ(Py(all, "[r[0] for r in d['items']]"), Names(1, 30));
    EXPECT_EQ(Py(all, "d['items'][0]"), "[\"h01\",99,\"-\"]");  // no counters 3 and 4: no total bytes
    EXPECT_EQ(Py(all, "[d['numRows'],d['totals']]"), "[30,[0,2535,\"-\"]]");

    struct Case {
        const char* name;
        int32_t startRow, firstLevelRows;
        bool showLast;
        std::string expected;
    };
    const Case kCases[] = {
        {"first ten", 0, 10, false, Names(1, 10)},
        {"rows 21 to 30", 20, 10, false, Names(21, 30)},
        {"past the end", 25, 10, false, Names(26, 30)},
        {"show last five", 0, 5, true, Names(26, 30)},
        {"show last with more than there are", 0, 50, true, Names(1, 30)},
        {"start beyond the rows", 40, 10, false, "[]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string page = Page(report, c.startRow, c.firstLevelRows, c.showLast);
        EXPECT_EQ(Py(page, "[r[0] for r in d['items']]"), c.expected) << page;
        EXPECT_EQ(Py(page, "d['numRows']"), "30");
    }
}

TEST_F(SummaryOutput, OneLevelRunsYieldAfterAThousandRows) {
    ReportData* report = Running(RPT_ONE_LEVEL_SUMMARY, {"cs_host", "requests"});
    ASSERT_NE(report, nullptr);
    const int rows = 2500;
    for (int i = 0; i < rows; ++i)
        Add(report, uint64_t(i), uint64_t(rows - i), Id("cs_host", std::string("x").append(std::to_string(i))));
    const std::string text = Run(report);
    EXPECT_EQ(Py(text, "[len(d['items']), all(d['items'][i][1] > d['items'][i+1][1] for i in "
                       "range(len(d['items'])-1))]"),
              "[2500,true]");
}

TEST_F(SummaryOutput, TwoLevelGroupsLimitRowsAndSpanRuns) {
    ReportData* report = Running(RPT_TWO_LEVEL_SUMMARY, {"cs_host", "cs_username", "requests"});
    ASSERT_NE(report, nullptr);
    report->secondLevelRows = 10;
    uint64_t key = 0;
    // g000 has 30 users (the largest group); g001 .. g249 one user each.
    for (int u = 0; u < 30; ++u) {
        char user[8];
        snprintf(user, sizeof user, "u%d", u);
        Add(report, key++, uint64_t(1000 - u), Id("cs_host", "g000"), Id("cs_username", user));
    }
    for (int g = 1; g < 250; ++g) {
        char name[8];
        snprintf(name, sizeof name, "g%03d", g);
        Add(report, key++, uint64_t(500 - g), Id("cs_host", name), Id("cs_username", "solo"));
    }
    report->firstLevelRows = 300;
    const std::string text = Run(report);  // 250 groups: three runs
    EXPECT_EQ(Py(text, "[len(d['items']), d['numRows'], d['totals'][:2]]"), "[250,250,[250,0]]");
    // Ten rows of g000's thirty, then its count and totals.
    EXPECT_EQ(Py(text, "[d['items'][0][0], len(d['items'][0][1]), d['items'][0][1][0], d['items'][0][2:]]"),
              "[\"g000\",10,[\"u0\",1000],[30,29565]]");
    EXPECT_EQ(Py(text, "d['items'][249]"), "[\"g249\",[[\"solo\",251]],1,251]");

    const std::string page = Page(report, 3, 5);
    EXPECT_EQ(Py(page, "[g[0] for g in d['items']]"), "[\"g003\",\"g004\",\"g005\",\"g006\",\"g007\"]");
    EXPECT_EQ(Py(Page(report, 248, 5), "[g[0] for g in d['items']]"), "[\"g248\",\"g249\"]");
}

TEST_F(SummaryOutput, ThreeLevelNestsPairsAndCounts) {
    ReportData* report = Running(RPT_THREE_LEVEL_SUMMARY, {"cs_host", "cs_username", "search_term", "requests"});
    ASSERT_NE(report, nullptr);
    const uint32_t a = Id("cs_host", "a"), b = Id("cs_host", "b");
    const uint32_t u1 = Id("cs_username", "u1"), u2 = Id("cs_username", "u2");
    const uint32_t s1 = Id("search_term", "s1"), s2 = Id("search_term", "s2");
    Add(report, 1, 5, a, u1, s1);
    Add(report, 2, 3, a, u1, s2);
    Add(report, 3, 1, a, u2, s1);
    Add(report, 4, 2, b, u1, s1);
    const std::string text = Run(report);
    EXPECT_EQ(Py(text, "d['items']"),
              "[[\"a\",[[\"u1\",[[\"s1\",5],[\"s2\",3]],2,8],[\"u2\",[[\"s1\",1]],1,1]],2,3,9],"
              "[\"b\",[[\"u1\",[[\"s1\",2]],1,2]],1,1,2]]");
    EXPECT_EQ(Py(text, "d['numRows']"), "2");
    // One second-level entry and one row each.
    report->secondLevelRows = 1;
    report->thirdLevelRows = 1;
    EXPECT_EQ(Py(Page(report, 0, -1), "d['items']"),
              "[[\"a\",[[\"u1\",[[\"s1\",5]],2,8]],2,3,9],[\"b\",[[\"u1\",[[\"s1\",2]],1,2]],1,1,2]]");
}

TEST_F(SummaryOutput, GroupReportsWriteLabelsAndEmptyGroups) {
    {
        SCOPED_TRACE("one-level group report, group 1 without data");
        ReportData* report = Running(RPT_ONE_LEVEL_GROUP, {"cs_host", "requests"}, 2);
        ASSERT_NE(report, nullptr);
        report->queryItems[0].groupLabel = strdup("Group \"zero\"");
        report->queryItems[1].groupLabel = strdup("G1");
        Add(report, 1, 4, 0, Id("cs_host", "a"));
        Add(report, 2, 2, 0, Id("cs_host", "b"));
        report->queryItems[0].rowCount = 2;
        EXPECT_EQ(Py(Run(report), "d['items']"),
                  "[[\"Group \\\"zero\\\"\",[[\"a\",4],[\"b\",2]],2,6],[\"G1\",null,0,0]]");
    }
    {
        SCOPED_TRACE("two-level group report, every group under every value");
        ReportData* report = Running(RPT_TWO_LEVEL_GROUP, {"cs_host", "cs_username", "requests"}, 2);
        ASSERT_NE(report, nullptr);
        report->queryItems[0].groupLabel = strdup("G0");
        report->queryItems[1].groupLabel = strdup("G1");
        Add(report, 1, 5, Id("cs_host", "a"), 0, Id("cs_username", "x"));
        Add(report, 2, 3, Id("cs_host", "b"), 1, Id("cs_username", "y"));
        EXPECT_EQ(Py(Run(report), "d['items']"),
                  "[[\"a\",[[\"G0\",5],[\"G1\",0]],2,5],[\"b\",[[\"G1\",3],[\"G0\",0]],2,3]]");
    }
}

TEST_F(SummaryOutput, ReportWithoutRowsWritesOnlyNoRecords) {
    ReportData* report = Running(RPT_TWO_LEVEL_SUMMARY, {"cs_host", "cs_username", "requests"});
    ASSERT_NE(report, nullptr);
    report->startTime = 100;
    report->endTime = 200;
    EXPECT_EQ(Py(Run(report), "d"), "{\"numRows\":0,\"items\":[],\"effectiveRange\":{\"start\":100,\"end\":200}}");
}

// ---------------------------------------------------------------- end to end

// The report's rows and group summaries as lines: "L" + key texts +
// counters for a leaf, "G" + key texts + counters + entry count for a group.
std::vector<std::string> Flatten(const std::string& text, int levels) {
    TempDir dir;
    const std::string in = dir.path() + "/in.json";
    std::ofstream(in) << text;
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1])); L=int(sys.argv[2])\n"
        "def walk(items, level, prefix):\n"
        "  for r in items or []:\n"
        "    if level == L - 1:\n"
        "      print('\\t'.join(['L'] + prefix + [str(v) for v in r]))\n"
        "    else:\n"
        "      walk(r[1], level + 1, prefix + [r[0]])\n"
        "      print('\\t'.join(['G'] + prefix + [r[0]] + [str(v) for v in r[-2:]] + [str(r[2])]))\n"
        "walk(d['items'], 0, [])\n"
        "print('\\t'.join(['T'] + [str(v) for v in d['totals'][-2:]] + [str(d['numRows'])]))\n";
    std::ofstream(dir.path() + "/flatten.py") << script;
    const std::string out = Shell("PYTHONIOENCODING=utf-8 python3 " + dir.path() + "/flatten.py " + in + " " +
                                  std::to_string(levels) + " 2>&1");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

class SummaryOutputEndToEnd : public SummaryData {};

// A line's text in a report column: its local hour or day of week for those
// time columns, else the field's value.
std::string ColumnText(const LogLine& line, const std::string& column) {
    if (column == "hour_of_day") return std::to_string(LocalTime(line.time).tm_hour);
    if (column == "day_of_week") return std::to_string(LocalTime(line.time).tm_wday);
    return line.Text(column);
}

TEST_F(SummaryOutputEndToEnd, JsonRowsAndTotalsEqualTheAggregationOfTheLog) {
    Ingest(3000);  // two days and two hours of lines
    Flush();
    CloseTables();
    const int64_t start = kDay0, end = kDay0 + 3 * 86400 - 3600;
    struct Case {
        const char* type;
        std::vector<std::string> keys;
    };
    const Case kCases[] = {
        {"1_level_summary", {"cs_host"}},
        {"2_level_summary", {"cs_username", "cs_host"}},
        {"3_level_summary", {"cs_username", "cs_uri_scheme", "cs_host"}},
        {"2_level_summary", {"hour_of_day", "cs_host"}},
        {"2_level_summary", {"cs_host", "day_of_week"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.keys[0]);
        std::unique_ptr<CfgNode> definition = Definition(c.type, c.keys);
        definition->AddNode("second_level_rows", "100000");
        definition->AddNode("third_level_rows", "100000");
        std::unique_ptr<CfgNode> filter = Filter(start, end);
        ReportData* report = Run(definition.get(), filter.get());
        ASSERT_NE(report, nullptr);
        ASSERT_EQ(report->failed, 0);
        const std::string text = report->resultText.m_pData ? report->resultText.m_pData : "";

        // Leaves and every group level from the same aggregation.
        std::vector<std::string> expected;
        Sums grand;
        const size_t levels = c.keys.size();
        for (size_t depth = 1; depth <= levels; ++depth) {
            const Aggregate sums = AggregateLines(start, end, [&](const LogLine& line) {
                RowTexts key;
                for (size_t k = 0; k < depth; ++k) key.push_back(ColumnText(line, c.keys[k]));
                return std::vector<RowTexts>{key};
            });
            // Entries one level down per group.
            std::map<RowTexts, size_t> entries;
            if (depth < levels) {
                const Aggregate below = AggregateLines(start, end, [&](const LogLine& line) {
                    RowTexts key;
                    for (size_t k = 0; k <= depth; ++k) key.push_back(ColumnText(line, c.keys[k]));
                    return std::vector<RowTexts>{key};
                });
                for (const auto& [key, s] : below) ++entries[RowTexts(key.begin(), key.end() - 1)];
            }
            for (const auto& [key, s] : sums) {
                std::string line = depth == levels ? "L" : "G";
                for (const std::string& k : key) line.append("\t").append(k);
                line.append("\t").append(std::to_string(s.requests)).append("\t").append(std::to_string(s.bytes));
                if (depth < levels) line.append("\t").append(std::to_string(entries[key]));
                expected.push_back(line);
                if (depth == 1) {
                    grand.requests += s.requests;
                    grand.bytes += s.bytes;
                }
            }
            if (depth == 1) {
                // numRows: the rows of a one-level report, the first-level
                // groups of the others.
                expected.push_back("T\t" + std::to_string(grand.requests) + "\t" + std::to_string(grand.bytes) +
                                   "\t" + std::to_string(sums.size()));
            }
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_GT(expected.size(), 50u);
        EXPECT_EQ(Flatten(text, int(levels)), expected);
    }
}

}  // namespace
