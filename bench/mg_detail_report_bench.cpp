// Detail reports: how long the loading of one user's records takes over a
// day of a million records (24 hours of 41,667 records, 1,000 users spread
// evenly), through the hours' user indexes and, for the same user, by a
// scan of every record. Each iteration sets the report up and loads until
// the hours are done, letting the row buffer go every 1000 rows as the
// output runs do.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_detail_report.h"
#include "reports/mg_reports.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kFirstHour = 480000;  // a UTC midnight's hour number
constexpr int kHours = 24;
constexpr uint32_t kRecordsPerHour = 41667;
constexpr uint32_t kUsers = 1000;
constexpr uint32_t kUser = 517;

// Fields: cs_host, cs_username (the user-index field), two counters.
struct BenchDatabase : BenchProfile {
    BenchDatabase() {
        ProfileContext* c = context.get();
        AddDatabaseField(c, "cs_host", DFF_DATASET_FIELD);
        AddDatabaseField(c, "cs_username", DFF_DATASET_FIELD);
        AddDatabaseField(c, "requests", DFF_COUNTER_FIELD);
        AddDatabaseField(c, "sc_bytes", DFF_COUNTER_FIELD);
        ComputeFieldLayout(c);
        BuildSingleFieldDataSets(c);
        LookUpNamedFields(c);
        c->userIndexField = FindDatabaseField(c, "cs_username");
        for (int h = 0; h < kHours; ++h) WriteHour(kFirstHour + h);
    }

    void WriteHour(int64_t hour) {
        ProfileContext* c = context.get();
        const std::string day = profile.mainPath + std::to_string(DayOfHour(hour)) + "/";
        fs::create_directories(day);
        const uint32_t size = c->layout.recordSize;
        std::vector<uint8_t> records(size_t(kRecordsPerHour) * size);
        UserIndex* index = AllocateUserIndex();
        UserIndexInit(index, kUserIndexInitialNodes, kUserIndexInitialRanges);
        for (uint32_t n = 0; n < kRecordsPerHour; ++n) {
            const uint32_t user = 1 + (n * 7919u + uint32_t(hour)) % kUsers;
            const uint32_t values[2] = {1 + n % 300, user};
            const int64_t counters[2] = {1, int64_t(n % 5000)};
            EncodeMainRecord(records.data() + size_t(n) * size, n % 3600, values, 2, counters, 2, false);
            UserIndexAddRecord(index, user, n);
        }
        std::ofstream(day + std::to_string(HourOfDay(hour)) + ".main", std::ios::binary)
            .write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size()));
        UserIndexCloseRanges(index);
        SaveUserIndex(c, index, hour, false);
        UserIndexFree(index);
        c->mainHours.push_back(hour * 3600);
    }
};

BenchDatabase& Database() {
    static BenchDatabase db;
    return db;
}

// Loads the user's records; `scan` names the user in a clause of two ids,
// which the shortcut does not take. The rows found.
uint32_t LoadUser(bool scan) {
    ProfileContext* context = Database().context.get();
    auto report = std::make_unique<ReportData>();
    report->databaseContext = context;
    report->reportType = 6;
    report->firstLevelRows = -1;
    report->startTime = kFirstHour * 3600;
    report->endTime = (kFirstHour + kHours) * 3600;
    report->queryItems = new ReportQueryItem[1];
    report->queryItemCount = 1;
    FilterSet set;
    set.fields.resize(context->fields.size());
    FilterClause clause;
    clause.ids = scan ? std::vector<uint32_t>{kUser, kUsers + 10} : std::vector<uint32_t>{kUser};
    set.fields[size_t(context->userIndexField)].push_back(clause);
    report->queryItems[0].filterSets.push_back(set);

    bool load = false;
    uint32_t rows = 0;
    if (SetUpDetailReport(report.get(), &load) == 0 && load) {
        // A finished load with hours left stands for an output run that
        // took the rows; the next load keeps the last of them.
        while (!LoadDetailRecords(report.get()) ||
               report->hourIndex < report->queryItems[0].hourCount ||
               report->batchNext < report->batchRecords) {
        }
        rows = report->matchedRows;
    }
    free(report->readBuffer);
    free(report->rowBuffer);
    UserIndexFree(report->userIndex);
    delete[] report->queryItems[0].hours;
    delete[] report->queryItems[0].hourVideoFlags;
    delete[] report->queryItems;
    return rows;
}

void BM_DetailReportOneUser(benchmark::State& state) {
    const bool scan = state.range(0) != 0;
    Database();
    uint32_t rows = 0;
    for (auto _ : state) rows = LoadUser(scan);
    state.counters["rows"] = double(rows);
    state.SetItemsProcessed(int64_t(state.iterations()) * kHours * kRecordsPerHour);
    state.SetLabel(scan ? "scan of every record" : "user index");
}
BENCHMARK(BM_DetailReportOneUser)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
