// Helpers of the summary report tests: a fixture database made by ingesting
// a generated proxy log into the report server's database "alpha" (through
// the record writer, which runs every processing step as the log entry
// processor does), the same log kept as parsed lines for an aggregation the
// test writes itself, and reports run through the task engine from
// "InitReportGeneration" to their end, whose rows are read back as texts.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"
#include "mg_log_generator.h"
#include "reports/mg_report_format.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_setup.h"
#include "reports/mg_rptrowlist.h"
#include "reports/report_test_support.h"
#include "support/record_writer.h"

// One generated log line, as the test's own aggregation sees it.
struct LogLine {
    int64_t time = 0;
    std::map<std::string, std::string> values;  // database field -> value; absent: no value
    std::vector<std::string> categories;         // the category value cut at ';'
    int64_t bytes = 0;
    bool video = false;  // a video or audio stream (rs(Content-Type))

    // The text a report shows for a field: "-" when the line has no value.
    std::string Text(const std::string& field) const {
        auto it = values.find(field);
        return it == values.end() ? "-" : it->second;
    }
};

// `time` broken down in local time (all zero when it cannot be).
inline struct tm LocalTime(int64_t time) {
    const time_t clock = time_t(time);
    struct tm local {};
    if (!localtime_r(&clock, &local)) local = tm{};
    return local;
}
// The local day of `time` as "YYYY-MM-DD", and its hour as
// "YYYY-MM-DD HH:00".
inline std::string LocalDayText(int64_t time) {
    const struct tm local = LocalTime(time);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}
inline std::string LocalHourText(int64_t time) {
    char text[16];
    snprintf(text, sizeof text, " %02d:00", LocalTime(time).tm_hour);
    return LocalDayText(time) + text;
}

// Requests and bytes of one report row or aggregation group.
struct Sums {
    uint64_t requests = 0;
    uint64_t bytes = 0;
    bool operator==(const Sums& other) const { return requests == other.requests && bytes == other.bytes; }
};
inline std::ostream& operator<<(std::ostream& out, const Sums& s) {
    return out << "{" << s.requests << ", " << s.bytes << "}";
}
using RowTexts = std::vector<std::string>;
using Aggregate = std::map<RowTexts, Sums>;

class SummaryData : public ReportServer {
protected:
    // A UTC midnight; the log starts at 10:00 of that day.
    static constexpr int64_t kDay0 = 1714521600;  // 2024-05-01 00:00 UTC
    static constexpr int64_t kLogStart = kDay0 + 10 * 3600;
    static constexpr int64_t kSecondsPerLine = 60;

    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        writer = std::make_unique<RecordWriter>(alpha->Get());
    }
    void TearDown() override {
        writer.reset();
        ReportServer::TearDown();
    }

    // Generates the next `count` lines of the log (line i secondsPerLine
    // after line i - 1 from kLogStart, moved by `shift` seconds) and writes
    // them into alpha.
    void Ingest(uint64_t count, int64_t shift = 0) {
        std::string text;
        for (uint64_t n = 0; n < count; ++n) {
            text.clear();
            generator.AppendLine(text);
            const int64_t i = int64_t(generator.LinesWritten() - 1);
            LogLine line = Parse(text, kLogStart + i * secondsPerLine + shift);
            TestLogEntry entry;
            entry.time = line.time;
            for (const auto& [field, value] : line.values) entry.values.emplace_back(field, value);
            entry.counters = {1, line.bytes};
            entry.video = videoParts && line.video;
            ASSERT_EQ(writer->Write(entry), 0);
            lines.push_back(std::move(line));
        }
    }

    // Writes every open table and the datasets to disk.
    void Flush() { ASSERT_EQ(writer->Flush(), 0); }
    // Closes every open hour and day table (saving them), so that reports
    // read the counters files.
    void CloseTables() {
        writer->ReleaseCache();
        ASSERT_EQ(CloseAllLogTables(alpha->Get(), true), 0);
    }

    // The fields of a generated line that the fixture database keeps.
    static LogLine Parse(const std::string& text, int64_t time) {
        std::vector<std::string> columns;
        std::string current;
        bool quoted = false, any = false;
        for (char c : text) {
            if (c == '"') {
                quoted = !quoted;
                any = true;
            } else if ((c == ' ' || c == '\n') && !quoted) {
                if (any || !current.empty()) columns.push_back(current);
                current.clear();
                any = false;
            } else {
                current += c;
            }
        }
        LogLine line;
        line.time = time;
        const std::pair<int, const char*> kept[] = {
            {3, "c_ip"}, {4, "cs_username"}, {12, "cs_uri_scheme"}, {13, "cs_host"}, {15, "cs_uri_path"}};
        for (const auto& [column, field] : kept)
            if (columns.at(size_t(column)) != "-") line.values[field] = columns[size_t(column)];
        const std::string category = columns.at(19);
        line.values["sc_filter_category"] = category;
        for (size_t start = 0; line.categories.size() < 4;) {
            const size_t end = category.find(';', start);
            line.categories.push_back(category.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        line.bytes = std::stoll(columns.at(9));
        const std::string type = columns.at(20);
        line.video = type.rfind("video/", 0) == 0 || type.rfind("audio/", 0) == 0;
        return line;
    }

    // Sums of the lines in [start, end + 3599] that `keep` accepts, grouped
    // by `keys` (one or more row texts per line: a line counts once per
    // returned key).
    Aggregate AggregateLines(int64_t start, int64_t end,
                             const std::function<std::vector<RowTexts>(const LogLine&)>& keys) const {
        Aggregate out;
        for (const LogLine& line : lines) {
            if (line.time < start || line.time > end + 3599) continue;
            for (const RowTexts& key : keys(line)) {
                Sums& s = out[key];
                ++s.requests;
                s.bytes += uint64_t(line.bytes);
            }
        }
        return out;
    }

    // A definition of `type` over the key fields and the two counters.
    static std::unique_ptr<CfgNode> Definition(const char* type, const std::vector<std::string>& keys) {
        auto def = std::make_unique<CfgNode>("def", "");
        def->AddNode("type", type);
        def->AddNode("label", "Summary");
        int column = 0;
        for (const std::string& key : keys)
            def->FindPath(("columns." + std::to_string(column++) + ".dbfield").c_str(), true)->SetNodeValue(key.c_str());
        for (const char* counter : {"requests", "sc_bytes"})
            def->FindPath(("columns." + std::to_string(column++) + ".dbfield").c_str(), true)->SetNodeValue(counter);
        return def;
    }

    // An ad-hoc filter over [start, end] with one must-match field filter
    // per entry of `fields` (field name, values).
    static std::unique_ptr<CfgNode> Filter(int64_t start, int64_t end,
                                           const std::vector<std::pair<std::string, std::vector<std::string>>>& fields = {}) {
        auto filter = std::make_unique<CfgNode>("filter", "");
        filter->AddNode("start", std::to_string(start).c_str());
        filter->AddNode("end", std::to_string(end).c_str());
        for (size_t f = 0; f < fields.size(); ++f) {
            const std::string at = "fieldfilters." + std::to_string(f);
            filter->FindPath((at + ".fieldname").c_str(), true)->SetNodeValue(fields[f].first.c_str());
            for (size_t v = 0; v < fields[f].second.size(); ++v)
                filter->FindPath((at + ".values." + std::to_string(v)).c_str(), true)
                    ->SetNodeValue(fields[f].second[v].c_str());
        }
        return filter;
    }

    // Sets up and queues a report as the browser does, and waits for its
    // end; null when the set-up failed.
    ReportData* Run(CfgNode* definition, CfgNode* filter) {
        ReportData* report = Start(definition, filter);
        if (report) {
            EXPECT_TRUE(WaitForEnd(report));
        }
        return report;
    }
    ReportData* Start(CfgNode* definition, CfgNode* filter) {
        ReportData* report = InitNewReport(alpha->Get(), RF_HTML, RA_SCREEN, RSRC_BROWSER, "u1", "r1", false);
        if (!report) return nullptr;
        if (SetUpReport(report, definition, nullptr, nullptr, nullptr, filter) != 0) {
            UnlockReportData(report);
            return nullptr;
        }
        report->firstLevelRows = -1;
        SetReportState(report, RS_RUNNING);
        const bool queued = CreateReportInitTask("InitReportGeneration", &InitReportGeneration, report);
        UnlockReportData(report);
        EXPECT_TRUE(queued);
        return queued ? report : nullptr;
    }
    static bool WaitForEnd(ReportData* report) {
        return WaitFor([&] { return ReportStateOf(report) == RS_FINISHED; }, kManagerWaitMs);
    }

    // The text of value `id` of database field `field`.
    std::string ValueText(int32_t field, uint32_t id) const {
        char buffer[kIdToStringBufferSize];
        const DataSet* dataSet = FieldDataSet(alpha->Get(), field);
        return dataSet ? IdToString(dataSet, id, buffer) : "?";
    }

    // The text of key `id` of column `column` of `row`: for a time column
    // (its field index is its unit) the hour of day or day of week itself,
    // or the day or hour of the row's first merged hour; else the value's
    // text.
    std::string KeyText(const ReportQueryItem& item, int column, uint32_t id, const RPTRow& row) const {
        const int32_t field = item.columnFields[column];
        if (field < 0 || uint32_t(field) >= alpha->Get()->layout.firstDataField) return ValueText(field, id);
        switch (field) {
            case 3: return LocalDayText(row.rawValue);
            case 4: return LocalHourText(row.rawValue);
            case 5:
            case 6: return std::to_string(id);
            default: return "?";
        }
    }

    // The rows of a finished report as texts by level: field values or time
    // texts, group labels for group levels, pair ids decomposed.
    Aggregate Rows(const ReportData* report) const {
        Aggregate out;
        EXPECT_FALSE(report->failed);
        if (!report->rowList) return out;
        const ReportQueryItem* items = report->queryItems;
        for (size_t r = 0; r < report->rowList->GetRowCount(); ++r) {
            const RPTRow& row = report->rowList->GetRow(r);
            RowTexts texts;
            uint32_t first = 0, second = 0;
            switch (report->reportType) {
                case RPT_ONE_LEVEL_SUMMARY:
                    texts = {KeyText(items[0], 0, row.dimension1, row)};
                    break;
                case RPT_TWO_LEVEL_SUMMARY:
                    texts = {KeyText(items[0], 0, row.dimension1, row), KeyText(items[0], 1, row.dimension2, row)};
                    break;
                case RPT_THREE_LEVEL_SUMMARY:
                    EXPECT_EQ(IdToPair(report->pairDataSet, row.dimension2, &first, &second), 0);
                    texts = {ValueText(items[0].columnFields[0], first), ValueText(items[0].columnFields[1], second),
                             ValueText(items[0].columnFields[2], row.dimension3)};
                    break;
                case RPT_ONE_LEVEL_GROUP:
                    texts = {std::to_string(row.dimension1),
                             row.counters[0] == 0 ? "" : ValueText(items[row.dimension1].columnFields[0], row.dimension2)};
                    break;
                default:
                    ADD_FAILURE() << "type " << report->reportType;
            }
            // Each key combination is one row; only empty group rows may repeat.
            if (row.counters[0] != 0) {
                EXPECT_EQ(out.count(texts), 0u) << texts[0];
            }
            Sums& s = out[texts];
            s.requests += row.counters[0];
            s.bytes += row.counters[1];
        }
        return out;
    }

    static LogGeneratorOptions Options() {
        LogGeneratorOptions options;
        options.hosts = 60;
        options.users = 12;
        options.clients = 25;
        return options;
    }

    LogGenerator generator{Options()};
    int64_t secondsPerLine = kSecondsPerLine;  // a test may set it before Ingest
    // Streams go to the video part, as the log reader sends them (a test may
    // set it before Ingest); otherwise every line goes to the main part.
    bool videoParts = false;
    std::unique_ptr<RecordWriter> writer;
    std::vector<LogLine> lines;
};
