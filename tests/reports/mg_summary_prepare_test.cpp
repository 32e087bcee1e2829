// Summary preparation of a query item over a loaded database: the data sets
// chosen for the key columns, the visited hours of the time range with
// their time groups, whole days, and the failures of too many columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/mg_thread.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_report_setup.h"
#include "reports/mg_summary.h"
#include "reports/report_test_support.h"

namespace {

class SummaryPrepare : public ReportServer {
protected:
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        ProfileContext* context = alpha->Get();
        ScopedMutexLock lock(context->ltcProfileModify);
        savedHours = context->mainHours;
        // Two days of hours from a whole hour well away from the database's own.
        for (int64_t h = 0; h < 48; ++h) context->mainHours.push_back(kFirstHour + h * 3600);
        std::sort(context->mainHours.begin(), context->mainHours.end());
    }
    void TearDown() override {
        if (alpha) {
            ScopedMutexLock lock(alpha->Get()->ltcProfileModify);
            alpha->Get()->mainHours = savedHours;
        }
        ReportServer::TearDown();
    }

    // A one-level summary over cs_host, then `columns` replacing its column
    // fields when given.
    ReportData* Report(std::vector<int32_t> columns = {}) {
        ReportData* report = SetUpTopHosts();
        if (!report) return nullptr;
        if (!columns.empty()) {
            for (int32_t& f : report->queryItems[0].columnFields) f = -1;
            for (size_t c = 0; c < columns.size(); ++c) report->queryItems[0].columnFields[c] = columns[c];
            report->columnCount = int32_t(columns.size());
        }
        report->startTime = kFirstHour + 10 * 3600;
        report->endTime = kFirstHour + 30 * 3600;
        report->tasksInFlight = 1;
        SetReportState(report, RS_RUNNING);
        return report;
    }

    // Runs the phase until it moves on; false when it ended the report.
    static bool Prepare(ReportData* report) {
        VMTTask task{};
        task.data = report;
        task.phase = &PrepareSummaryReportQuery;
        for (int runs = 0; runs < 10 && task.phase == &PrepareSummaryReportQuery; ++runs)
            if (PrepareSummaryReportQuery(&task) == PR_DONE) return false;
        return task.phase == &FinalizeSummaryQuery;
    }

    int32_t Field(const char* name) const { return FindDatabaseField(alpha->Get(), name); }
    int32_t CountersField() const { return int32_t(alpha->Get()->layout.firstCounterField); }

    static constexpr int64_t kFirstHour = 2000000000 / 86400 * 86400;  // a UTC midnight
    std::vector<int64_t> savedHours;
};

TEST_F(SummaryPrepare, OneKeyColumnReadsItsOwnDataSetOverTheHoursOfTheRange) {
    ReportData* report = Report();
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(Prepare(report));
    const ReportQueryItem& item = report->queryItems[0];
    const int32_t host = Field("cs_host");
    const int32_t index = alpha->Get()->fields[size_t(host)].dataSetIndex;
    ASSERT_GE(index, 0);
    EXPECT_EQ(item.keyDataSet, alpha->Get()->singleDataSets[size_t(index)]);
    EXPECT_EQ(item.keyCountersSlot, index);
    EXPECT_EQ(item.countersDataSet, nullptr);
    EXPECT_EQ(item.useDetail, 0);
    EXPECT_EQ(item.keyFromDetail, 0);
    EXPECT_EQ(item.wholeDays, 1);
    EXPECT_NE(item.spareKeyDataSet, nullptr);
    ASSERT_EQ(item.hourCount, 21);  // 10:00 to 30:00, both included
    for (int32_t h = 0; h < item.hourCount; ++h) EXPECT_EQ(item.hours[h], kFirstHour + (10 + h) * 3600);
    EXPECT_EQ(report->hoursCounted, 21);
}

TEST_F(SummaryPrepare, TimeColumnsGroupTheHours) {
    struct Case {
        const char* name;
        int32_t unit;
        int64_t groupCount;  // -1: derived from the local dates
    };
    const Case kCases[] = {{"hour of day", 6, 24}, {"day of week", 5, 7}, {"hour", 4, -1}, {"day", 3, -1}};
    // The field index is the unit: the time fields must lie at 0 to 6.
    ASSERT_EQ(Field("hour_of_day"), 6);
    ASSERT_GT(alpha->Get()->layout.firstDataField, 6u);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ReportData* report = Report({c.unit, CountersField()});
        ASSERT_NE(report, nullptr);
        ASSERT_TRUE(Prepare(report));
        const ReportQueryItem& item = report->queryItems[0];
        EXPECT_EQ(item.wholeDays, 0);
        EXPECT_EQ(item.keyDataSet, nullptr);
        EXPECT_NE(item.countersDataSet, nullptr);  // cs_uri_scheme's counters
        ASSERT_EQ(item.hourCount, 21);
        for (int32_t h = 0; h < item.hourCount; ++h) {
            const time_t clock = time_t(item.hours[h]);
            struct tm local {};
            ASSERT_NE(localtime_r(&clock, &local), nullptr);
            const int64_t group = item.timeGroups[size_t(h) * 2];
            if (c.unit == 6) {
                EXPECT_EQ(group, local.tm_hour);
            } else if (c.unit == 5) {
                EXPECT_EQ(group, local.tm_wday);
            } else if (h > 0) {
                // The visited hours follow each other: a new group starts
                // with every hour, or with every local day.
                const time_t before = time_t(item.hours[h - 1]);
                struct tm previous {};
                ASSERT_NE(localtime_r(&before, &previous), nullptr);
                const bool starts = c.unit == 4 || previous.tm_mday != local.tm_mday;
                EXPECT_EQ(group, item.timeGroups[size_t(h - 1) * 2] + (starts ? 1 : 0));
            }
        }
        if (c.groupCount > 0) EXPECT_EQ(item.timeGroupCounts[0], c.groupCount);
        else EXPECT_GE(item.timeGroupCounts[0], item.timeGroups[size_t(item.hourCount - 1) * 2] + 1);
        FreeAllReports();
    }
}

TEST_F(SummaryPrepare, TooManyColumnsFailTheReport) {
    // Four key field columns: at most three are allowed.
    const int32_t first = int32_t(alpha->Get()->layout.firstDataField);
    ASSERT_GE(CountersField() - first, 4);
    ReportData* report = Report({first, first + 1, first + 2, first + 3, CountersField()});
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(Prepare(report));
    EXPECT_EQ(ReportStateOf(report), RS_FINISHED);
    EXPECT_EQ(report->failed, 1);
}

TEST_F(SummaryPrepare, RangeWithoutHoursVisitsNone) {
    ReportData* report = Report();
    ASSERT_NE(report, nullptr);
    report->startTime = kFirstHour - 10 * 86400;
    report->endTime = kFirstHour - 9 * 86400;
    ASSERT_TRUE(Prepare(report));
    EXPECT_EQ(report->queryItems[0].hourCount, 0);
}

}  // namespace
