// Database optimisation: how fast a database is rebuilt with renumbered ids
// (datasets, hour and day counters, records and user index written under
// the commit protocol, forced to disk and put in place), in records per
// second for one hour of 100000 records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_db_optimize.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logdb_repair.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = 480008;
constexpr uint32_t kRecords = 100000;

// The field model of the benchmark's database: address, host, category and
// user, two stored counters, a host/category pair. With `load` the
// datasets read their files, else they start empty (as the optimiser's
// contexts do); the hours are listed.
int BuildContext(Profile* profile, bool load) {
    if (!profile->context) profile->context = new ProfileContext(profile);
    ProfileContext* c = profile->context;
    c->CopyProfileIdentity();
    c->CreateLocks();
    c->persistDataSetFileHandles = 0;
    AddHostCategoryUserFields(c, load);
    c->userIndexField = 3;
    CopyLogHourBudget(c);
    int64_t marked = -1;
    ListLogHoursFromDisk(c, false, &marked);
    return AppendFinalStep(c);
}
int OpenEmpty(Profile* profile) { return BuildContext(profile, false); }
int CloseNothing(Profile*, bool) { return RC_SUCCESS; }
int StartProgress(const char*, const ProfileContext*) { return RC_SUCCESS; }
int AdvanceProgress(const char*, int64_t, uint32_t) { return RC_SUCCESS; }
const DBOptHooks kHooks{OpenEmpty, CloseNothing, StartProgress, AdvanceProgress};

// A database whose hour kHour holds kRecords records of 200 hosts, 100
// users and one or two categories each, with its counters and user index
// rebuilt from them; every second value of each dataset is counted nowhere.
struct BenchDatabase {
    BenchDatabase() {
        SetUpBenchProfile(&profile, dir.file("dbs"));
        BuildContext(&profile, true);
        ProfileContext* c = profile.context;
        for (uint32_t n = 1; n <= 400; ++n) {
            IpToId(c->singleDataSets[0], 0x0A000000u + n);
            const std::string text = std::to_string(n);
            StringToId(c->singleDataSets[1], ("host" + text).c_str(), 1);
            if (n <= 60) StringToId(c->singleDataSets[2], ("cat" + text).c_str(), 1);
            StringToId(c->singleDataSets[3], ("user" + text).c_str(), 1);
        }
        for (DataSet* d : c->singleDataSets) SaveDataSet(d);
        const std::string day = profile.mainPath + std::to_string(DayOfHour(kHour)) + "/";
        fs::create_directories(day);
        const uint32_t size = c->layout.recordSize;
        std::vector<uint8_t> records(size_t(kRecords) * size);
        for (uint32_t n = 0; n < kRecords; ++n) {
            const uint32_t category = (2 + 2 * (n % 20)) | (n % 3 ? 0 : (2 + 2 * (n % 7)) << 8);
            const uint32_t values[4] = {2 + 2 * (n % 50), 2 + 2 * (n * 7 % 200), category,
                                        2 + 2 * (n % 100)};
            const int64_t counters[2] = {1, int64_t(n % 5000)};
            EncodeMainRecord(records.data() + size_t(n) * size, n % 3600, values, 4, counters, 2,
                             false);
        }
        WriteFile(day + std::to_string(HourOfDay(kHour)) + ".main",
                  std::string(records.begin(), records.end()));
        ready = RebuildLogHourFromRecords(c, false, kHour) == RC_SUCCESS &&
                SaveDataSet(c->multiDataSets[0]) == RC_SUCCESS &&
                CloseAllLogTables(c, true) == RC_SUCCESS &&
                fs::exists(day + std::to_string(HourOfDay(kHour)) + ".bag");
        delete profile.context;
        profile.context = nullptr;
        fs::copy(dir.file("dbs"), dir.file("pristine"), fs::copy_options::recursive);
    }
    // Puts the database back as it was before the first run.
    void Restore() {
        fs::remove_all(dir.file("dbs"));
        fs::copy(dir.file("pristine"), dir.file("dbs"), fs::copy_options::recursive);
    }

    TempDir dir{"mg_bench_"};
    Profile profile;
    bool ready = false;  // the hour is on disk and listed
};

}  // namespace

static void BM_OptimizeDatabase(benchmark::State& state) {
    BenchDatabase db;
    if (!db.ready) state.SkipWithError("the database could not be written");
    for (auto _ : state) {
        state.PauseTiming();
        db.Restore();
        state.ResumeTiming();
        DBOpt optimizer(kHooks);
        optimizer.CopyProfile(&db.profile);
        if (optimizer.StartDBOptimization() != RC_SUCCESS) {
            state.SkipWithError("StartDBOptimization failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}
BENCHMARK(BM_OptimizeDatabase)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
