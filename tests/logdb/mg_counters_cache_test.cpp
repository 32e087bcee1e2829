// The counters cache: an unchanged file is served from memory, a replaced,
// damaged or removed one never is, the byte budget evicts the least
// recently used table and the idle time an unused one, a table in use
// outlives its eviction, and readers and evictions race safely.
#include "logdb/mg_counters_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

// The day whose first hour is 480000, and its hours.
constexpr int64_t kDay = 480000;
constexpr int64_t kHour = kDay + 8;

std::atomic<int64_t> g_now{5000};
int64_t TestClock() {
    return g_now.load();
}

class CountersCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        CountersCacheEmpty();
        SetCountersCacheClockForTest(&TestClock);
        budget = SetCountersCacheBudget(kCountersCacheBudget);
        fs::create_directories(db.profile.mainPath + std::to_string(kDay));
        ASSERT_EQ(CreateTempDataSet(db.get(), DST_STRING, kFieldHost, -1, -1, &hosts), RC_SUCCESS);
    }
    void TearDown() override {
        FreeDataSet(hosts);
        CountersCacheEmpty();
        SetCountersCacheBudget(budget);
        SetCountersCacheClockForTest(nullptr);
    }

    // Saves a table of `keys` keys for `hour` whose row of key k holds
    // {k + base, 1}.
    void Save(int64_t hour, uint32_t keys, int64_t base = 0, bool day = false) {
        CTree* tree = new CTree;
        ASSERT_EQ(CTreeInit(tree, keys, kTestRowWidth), RC_SUCCESS);
        for (uint32_t k = 1; k <= keys; ++k) {
            const int64_t row[kTestCounters] = {int64_t(k) + base, 1};
            ASSERT_EQ(CTreeAddCounters(tree, k, row, db.get()), RC_SUCCESS);
        }
        ASSERT_EQ(SaveCounters(db.get(), tree, hour, hosts, false, day), RC_SUCCESS);
        CTreeFree(&tree);
    }
    SharedCounters Load(int64_t hour, int* result = nullptr, int kind = DFK_HOUR_COUNTERS) {
        int ignored = 0;
        return LoadCachedCounters(db.get(), hour, hosts, kind, false, result ? result : &ignored);
    }
    std::string HourFile(int64_t hour) const {
        return db.profile.mainPath + std::to_string(kDay) + "/" + std::to_string(hour - kDay) + "01.cnt";
    }

    uint64_t budget = 0;
    DataSetContext db;
    DataSet* hosts = nullptr;
};

// True when `tree` holds `keys` rows made by Save with `base`.
bool Holds(const SharedCounters& tree, uint32_t keys, int64_t base = 0) {
    if (!tree || CTreeCount(tree.get()) != keys + 1) return false;
    for (uint32_t index = 1; index <= keys; ++index) {
        uint32_t key = 0;
        const int64_t* row = CTreeGetRow(tree.get(), index, &key);
        if (!row || row[0] != int64_t(key) + base || row[1] != 1) return false;
    }
    return true;
}

TEST_F(CountersCacheTest, AnUnchangedFileIsReadOnceAndServedAgain) {
    Save(kHour, 300);
    Save(kDay, 500, 0, true);
    int result = -1;
    const SharedCounters first = Load(kHour, &result);
    EXPECT_EQ(result, RC_SUCCESS);
    EXPECT_TRUE(Holds(first, 300));
    const CountersCacheFigures loaded = CountersCacheState();
    EXPECT_EQ(Load(kHour, &result).get(), first.get());
    EXPECT_EQ(result, RC_SUCCESS);
    // Hour and day files of one dataset are entries of their own.
    const SharedCounters day = Load(kDay, &result, DFK_DAY_COUNTERS);
    EXPECT_TRUE(Holds(day, 500));
    EXPECT_EQ(Load(kDay, &result, DFK_DAY_COUNTERS).get(), day.get());
    const CountersCacheFigures now = CountersCacheState();
    EXPECT_EQ(now.hits, loaded.hits + 2);
    EXPECT_EQ(now.loads, loaded.loads + 1);
    EXPECT_EQ(now.tables, 2u);
}

// Every way a file changes under the cache: the next use reads what the
// file holds now, and a holder of the old table keeps it whole.
TEST_F(CountersCacheTest, AReplacedDamagedOrRemovedFileIsNeverServedStale) {
    struct Case {
        const char* what;
        std::function<void()> change;
        int result;        // of the next load
        int64_t base;      // of the rows then served
    };
    const Case kCases[] = {
        {"saved again", [this] { Save(kHour, 300, 7); }, RC_SUCCESS, 7},
        // A rename of a same-sized file that never went through the save.
        {"replaced by rename, same size",
         [this] {
             const std::string path = HourFile(kHour);
             fs::copy_file(path, path + ".old");
             Save(kHour, 300, 9);
             fs::rename(path, path + ".new");
             fs::rename(path + ".old", path);
             Load(kHour);  // caches base 0 again
             fs::rename(path + ".new", path);
         },
         RC_SUCCESS, 9},
        {"truncated", [this] { fs::resize_file(HourFile(kHour), 40); }, RC_FILE_FORMAT, 0},
        {"removed", [this] { fs::remove(HourFile(kHour)); }, DFR_READ_FAILED, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        CountersCacheEmpty();
        Save(kHour, 300);
        const SharedCounters old = Load(kHour);
        ASSERT_TRUE(Holds(old, 300));
        c.change();
        JournalCapture journal;
        int result = -1;
        const SharedCounters now = Load(kHour, &result);
        EXPECT_EQ(result, c.result);
        if (c.result == RC_SUCCESS) {
            EXPECT_NE(now.get(), old.get());
            EXPECT_TRUE(Holds(now, 300, c.base));
            EXPECT_EQ(CountersCacheState().tables, 1u);
        } else {
            EXPECT_EQ(now, nullptr);
            EXPECT_EQ(CountersCacheState().tables, 0u);
        }
        if (c.result == RC_FILE_FORMAT) {
            EXPECT_TRUE(journal.Find("CTreeLoad(): " + HourFile(kHour) + " - failed to read correct number of objects"))
                << journal.All();
        }
        EXPECT_TRUE(Holds(old, 300));
    }
}

TEST_F(CountersCacheTest, ADamagedFileIsNeverKeptAndIsReadAgainWhenMended) {
    Save(kHour, 300);
    const std::string good = ReadFile(HourFile(kHour));
    std::string damaged = good;
    damaged[28 + 16 * 3] ^= 1;  // a node record: the tree checksum fails
    WriteFile(HourFile(kHour), damaged);
    for (int attempt = 0; attempt < 2; ++attempt) {
        JournalCapture journal;
        int result = -1;
        EXPECT_EQ(Load(kHour, &result), nullptr);
        EXPECT_EQ(result, RC_FILE_FORMAT);
        EXPECT_TRUE(journal.Find("Failed testing tree checksum of counters file -- presumed corrupt"));
        EXPECT_EQ(CountersCacheState().tables, 0u);
    }
    Save(kHour, 300);
    EXPECT_TRUE(Holds(Load(kHour), 300));
}

TEST_F(CountersCacheTest, TheBudgetEvictsTheLeastRecentlyUsedTable) {
    for (int64_t h = 0; h < 4; ++h) Save(kDay + h, 600);
    Load(kDay);
    const uint64_t each = CountersCacheState().bytes;
    ASSERT_GT(each, 0u);
    SetCountersCacheBudget(2 * each);
    Load(kDay + 1);
    Load(kDay);  // hour 1 is now the least recently used
    Load(kDay + 2);
    EXPECT_EQ(CountersCacheState().tables, 2u);
    EXPECT_EQ(CountersCacheState().bytes, 2 * each);
    const uint64_t loads = CountersCacheState().loads;
    Load(kDay);
    Load(kDay + 2);
    EXPECT_EQ(CountersCacheState().loads, loads);
    Load(kDay + 1);
    EXPECT_EQ(CountersCacheState().loads, loads + 1);

    // A table bigger than the whole budget is served but not kept.
    SetCountersCacheBudget(each - 1);
    EXPECT_EQ(CountersCacheState().tables, 0u);
    EXPECT_TRUE(Holds(Load(kDay + 3), 600));
    EXPECT_EQ(CountersCacheState().tables, 0u);
}

// A table goes once unused for the idle time, counted from its last use;
// a holder keeps its copy, and a later use reads the file again.
TEST_F(CountersCacheTest, TablesUnusedForTheIdleTimeGo) {
    Save(kDay, 300);
    Save(kDay + 1, 400);
    const SharedCounters held = Load(kDay);
    Load(kDay + 1);
    g_now += kCountersCacheIdleSeconds - 1;
    Load(kDay + 1);  // used again: its idle time starts over
    TrimCountersCache();
    EXPECT_EQ(CountersCacheState().tables, 2u);
    g_now += 1;
    TrimCountersCache();
    EXPECT_EQ(CountersCacheState().tables, 1u);
    EXPECT_TRUE(Holds(held, 300));
    const uint64_t loads = CountersCacheState().loads;
    EXPECT_TRUE(Holds(Load(kDay + 1), 400));
    EXPECT_EQ(CountersCacheState().loads, loads);
    g_now += kCountersCacheIdleSeconds;
    TrimCountersCache();
    EXPECT_EQ(CountersCacheState().tables, 0u);
    EXPECT_TRUE(Holds(Load(kDay), 300));
    EXPECT_EQ(CountersCacheState().loads, loads + 1);
}

TEST_F(CountersCacheTest, ATableInUseOutlivesItsEvictionAndItsDatabase) {
    Save(kHour, 700);
    const SharedCounters held = Load(kHour);
    SetCountersCacheBudget(0);
    EXPECT_EQ(CountersCacheState().tables, 0u);
    EXPECT_TRUE(Holds(held, 700));

    // A second database's tables go when its context is freed.
    SetCountersCacheBudget(kCountersCacheBudget);
    SharedCounters other;
    {
        DataSetContext second;
        fs::create_directories(second.profile.mainPath + std::to_string(kDay));
        CTree* tree = new CTree;
        ASSERT_EQ(CTreeInit(tree, 10, kTestRowWidth), RC_SUCCESS);
        for (uint32_t k = 1; k <= 50; ++k) {
            const int64_t row[kTestCounters] = {int64_t(k), 1};
            ASSERT_EQ(CTreeAddCounters(tree, k, row, second.get()), RC_SUCCESS);
        }
        ASSERT_EQ(SaveCounters(second.get(), tree, kHour, hosts, false, false), RC_SUCCESS);
        CTreeFree(&tree);
        int result = -1;
        other = LoadCachedCounters(second.get(), kHour, hosts, DFK_HOUR_COUNTERS, false, &result);
        EXPECT_EQ(result, RC_SUCCESS);
        Load(kHour);
        EXPECT_EQ(CountersCacheState().tables, 2u);
    }
    EXPECT_EQ(CountersCacheState().tables, 1u);
    EXPECT_TRUE(Holds(other, 50));
}

// Readers share tables with each other and with evictions and saves
// running beside them; each sees whole tables of what a file held.
TEST_F(CountersCacheTest, ConcurrentReadersEvictionsAndSavesSeeWholeTables) {
    constexpr int kHours = 6;
    constexpr int kReaders = 4;
    for (int h = 0; h < kHours; ++h) Save(kDay + h, 400, h);
    Load(kDay);
    const uint64_t each = CountersCacheState().bytes;
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < 200; ++i) {
                const int h = (i + r) % kHours;
                // Hour 0 is saved again beside the readers, with base 0 or 100.
                const SharedCounters tree = Load(kDay + h);
                if (!(h == 0 ? Holds(tree, 400) || Holds(tree, 400, 100) : Holds(tree, 400, h))) ++bad;
            }
        });
    }
    std::thread churn([&] {
        for (int i = 0; !stop.load(); ++i) {
            SetCountersCacheBudget((i % 4) * each);
            Save(kDay, 400, i % 2 ? 100 : 0);
        }
    });
    for (std::thread& t : readers) t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(CountersCacheState().tables, uint64_t(kHours));
}

}  // namespace
