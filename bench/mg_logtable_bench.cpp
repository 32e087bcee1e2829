// Hour tables: how fast the repair at load rebuilds an hour from its
// records (hour sums, hour and day counters of every dataset, user index,
// then saved and closed), and how fast an open hour table is found again.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logdb_repair.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = 480008;
constexpr uint32_t kRecords = 100000;

// A database of four dataset fields (address, host, category, user), two
// stored counters and a host/category pair, whose hour kHour holds
// kRecords records of 200 hosts, 100 users and one or two categories each.
struct BenchDatabase : BenchProfile {
    BenchDatabase() {
        ProfileContext* c = context.get();
        AddHostCategoryUserFields(c, true);
        AppendFinalStep(c);
        c->userIndexField = 3;
        CopyLogHourBudget(c);
        WriteRecords();
    }
    ~BenchDatabase() { CloseAllLogTables(context.get(), false); }

    std::string Day() const { return profile.mainPath + std::to_string(DayOfHour(kHour)) + "/"; }
    void WriteRecords() {
        fs::create_directories(Day());
        const uint32_t size = context->layout.recordSize;
        std::vector<uint8_t> records(size_t(kRecords) * size);
        for (uint32_t n = 0; n < kRecords; ++n) {
            const uint32_t category = (1 + n % 20) | (n % 3 ? 0 : (2 + n % 7) << 8);
            const uint32_t values[4] = {1 + n % 50, 1 + n * 7 % 200, category, 1 + n % 100};
            const int64_t counters[2] = {1, int64_t(n % 5000)};
            EncodeMainRecord(records.data() + size_t(n) * size, n % 3600, values, 4, counters, 2,
                             false);
        }
        WriteFile(Day() + std::to_string(HourOfDay(kHour)) + ".main",
                  std::string(records.begin(), records.end()));
    }
    // Removes what the repair removes before it rebuilds.
    void RemoveDerivedFiles() {
        for (const auto& entry : fs::directory_iterator(Day())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".main") == std::string::npos && name.find(".bag") == std::string::npos)
                fs::remove(entry.path());
        }
    }
};

}  // namespace

static void BM_RebuildLogHourFromRecords(benchmark::State& state) {
    BenchDatabase db;
    for (auto _ : state) {
        state.PauseTiming();
        db.RemoveDerivedFiles();
        state.ResumeTiming();
        if (RebuildLogHourFromRecords(db.context.get(), false, kHour) != RC_SUCCESS) {
            state.SkipWithError("RebuildLogHourFromRecords failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}
BENCHMARK(BM_RebuildLogHourFromRecords)->Unit(benchmark::kMillisecond);

// The path of a log reader whose cached table is not the batch's: a search
// of the open-table list under its lock, as GetLogTableCache finds a table.
static void BM_GetLogTableCacheFound(benchmark::State& state) {
    BenchDatabase db;
    ProfileContext* context = db.context.get();
    const int64_t open = state.range(0);
    LogTableHandle slot{}, handle{};
    for (int64_t h = 0; h < open; ++h)
        GetLogTableCache(context, &slot, kHour - h, &handle, false);
    int64_t h = 0;
    for (auto _ : state) {
        GetLogTableCache(context, &slot, kHour - h, &handle, false);
        if (++h == open) h = 0;
    }
    ReleaseLogTableHandle(&handle);
    ReleaseLogTableHandle(&slot);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_GetLogTableCacheFound)->Arg(8)->Arg(50);

BENCHMARK_MAIN();
