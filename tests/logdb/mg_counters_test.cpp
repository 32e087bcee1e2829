// Counters tables: rows by key, the counters file byte for byte, damaged
// files, the hour and day files of a dataset and their safe replacement.
#include "logdb/mg_counters.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "logdb/dataset_test_support.h"
#include "logdb/mg_counters_link.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_file_rewrite.h"
#include "logdb/mg_logdb.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

// Hour 8 of the day whose first hour is 480000.
constexpr int64_t kDay = 480000;
constexpr int64_t kHour = kDay + 8;

class CountersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(db.profile.mainPath + std::to_string(kDay));
        fs::create_directories(db.profile.videoPath + std::to_string(kDay));
        ASSERT_EQ(CreateTempDataSet(db.get(), DST_STRING, kFieldHost, -1, -1, &hosts), RC_SUCCESS);
    }
    void TearDown() override {
        for (CTree* t : trees) CTreeFree(&t);
        FreeDataSet(hosts);
    }
    // A table the fixture frees.
    CTree* Keep(CTree* tree) {
        trees.push_back(tree);
        return tree;
    }
    std::string HourFile(bool video = false) const {
        return (video ? db.profile.videoPath : db.profile.mainPath) + std::to_string(kDay) +
               "/801.cnt";
    }
    std::string DayFile() const { return db.profile.mainPath + std::to_string(kDay) + "/01.dct"; }
    // Two empty tables: the first finds keys through its index and only
    // appends the new ones, the second finds them through its tree alone
    // and links each as it comes.
    std::pair<CTree*, CTree*> IndexedAndTreeOnly() {
        CTree* indexed = Keep(new CTree);
        CTree* treeOnly = Keep(new CTree);
        EXPECT_EQ(CTreeInit(indexed, 10, kTestRowWidth), RC_SUCCESS);
        EXPECT_EQ(CTreeInit(treeOnly, 10, kTestRowWidth), RC_SUCCESS);
        DataSetIndexRelease(treeOnly->index, true);
        return {indexed, treeOnly};
    }

    DataSetContext db;
    DataSet* hosts = nullptr;
    std::vector<CTree*> trees;
};

// A table of `keys` random keys whose rows are the sums of random additions,
// and the same sums by key.
std::map<uint32_t, std::vector<int64_t>> Fill(CTree* tree, const ProfileContext* context,
                                              int additions, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::map<uint32_t, std::vector<int64_t>> expected;
    for (int i = 0; i < additions; ++i) {
        const uint32_t key = uint32_t(rng() % 1500);
        const int64_t source[kTestCounters] = {int64_t(rng() % 1000) - 10, int64_t(rng() >> 20)};
        EXPECT_EQ(CTreeAddCounters(tree, key, source, context), RC_SUCCESS);
        auto& row = expected[key];
        row.resize(kTestCounters);
        for (uint32_t c = 0; c < kTestCounters; ++c) row[c] += source[c];
    }
    return expected;
}

TEST_F(CountersTest, EmptyTableSavesAsNodeZeroAndRowZeroWithZlibChecksums) {
    CTree* tree = Keep(new CTree);
    ASSERT_EQ(CTreeInit(tree, 0, kTestRowWidth), RC_SUCCESS);
    EXPECT_EQ(tree->dirty, 1);
    ASSERT_EQ(SaveCounters(db.get(), tree, kHour, hosts, false, false), RC_SUCCESS);
    EXPECT_EQ(tree->dirty, 0);

    const std::string file = ReadFile(HourFile());
    const std::string expected = "VERSION_3.00" + Le32(2) + Le32(1) + Le32(0) +
                                 Le32(ZlibCrc(Le32(2) + Le32(1) + Le32(0), 0, 12)) +
                                 std::string(16, '\0') + Le32(ZlibCrc(std::string(16, '\0'), 0, 16)) +
                                 std::string(kTestRowWidth, '\0') +
                                 Le32(ZlibCrc(std::string(kTestRowWidth, '\0'), 0, kTestRowWidth));
    ASSERT_EQ(file.size(), 36u + 16u + kTestRowWidth);
    EXPECT_TRUE(file == expected);
    EXPECT_FALSE(fs::exists(HourFile() + kRewriteSuffix));
}

TEST_F(CountersTest, RowsSumByKeyAndRoundTripByteIdentically) {
    CTree* tree = Keep(new CTree);
    ASSERT_EQ(CTreeInit(tree, 10, kTestRowWidth), RC_SUCCESS);
    const auto expected = Fill(tree, db.get(), 5000, 3);
    ASSERT_EQ(CTreeCount(tree), expected.size() + 1);
    ASSERT_EQ(SaveCounters(db.get(), tree, kHour, hosts, true, false), RC_SUCCESS);
    const std::string saved = ReadFile(HourFile(true));
    const uint32_t n = CTreeCount(tree);
    ASSERT_EQ(saved.size(), 36u + size_t(n) * (16 + kTestRowWidth));
    EXPECT_EQ(WordAt(saved, 28 + 16 * n), ZlibCrc(saved, 28, 16 * n));
    EXPECT_EQ(WordAt(saved, saved.size() - 4), ZlibCrc(saved, 32 + 16 * n, n * kTestRowWidth));

    int result = -1;
    CTree* loaded = Keep(LoadCounters(db.get(), kHour, hosts, &result, true, false, true));
    ASSERT_EQ(result, RC_SUCCESS);
    EXPECT_EQ(loaded->dirty, 0);
    ASSERT_EQ(CTreeCount(loaded), n);
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t key = 0;
        const int64_t* row = CTreeGetRow(loaded, i, &key);
        ASSERT_NE(row, nullptr);
        const auto& sums = expected.at(key);
        EXPECT_EQ(row[0], sums[0]);
        EXPECT_EQ(row[1], sums[1]);
        EXPECT_EQ(CTreeKeyAt(loaded, i), key);
    }
    uint32_t key = 7;
    EXPECT_EQ(CTreeGetRow(loaded, n, &key), nullptr);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(CTreeRowAt(loaded, n), nullptr);

    // Saving what was loaded gives the same bytes; the loaded table goes on
    // growing where the saved one stopped.
    ASSERT_EQ(SaveCounters(db.get(), loaded, kHour, hosts, true, false), RC_SUCCESS);
    EXPECT_TRUE(ReadFile(HourFile(true)) == saved);
    ASSERT_NE(CTreeFindOrMake(loaded, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(CTreeKeyAt(loaded, n), 0xFFFFFFFFu);

    // The keys read from the file are found again, never added twice.
    Fill(loaded, db.get(), 5000, 3);
    ASSERT_EQ(CTreeCount(loaded), n + 1);
    for (uint32_t i = 1; i < n; ++i)
        EXPECT_EQ(CTreeRowAt(loaded, i)[1], 2 * expected.at(CTreeKeyAt(loaded, i))[1]);
}

// New keys found through the table's index are linked into the tree only
// when it is saved, every node anew into the balanced tree of the keys: the
// file is the one of a table that found the same keys through its tree
// alone, linked balanced before its save. The second save links what came
// after the first together with the nodes linked then.
TEST_F(CountersTest, KeysLinkedAtTheSaveGiveTheBalancedTreeOfTheKeys) {
    auto [atSave, atOnce] = IndexedAndTreeOnly();
    std::string files[2];
    for (int round = 0; round < 2; ++round) {
        Fill(atSave, db.get(), 3000, 11 + round);
        Fill(atOnce, db.get(), 3000, 11 + round);
        ASSERT_NE(atSave->index.groups, nullptr);
        ASSERT_FALSE(AvlAllLinked(atSave->tree));
        ASSERT_TRUE(AvlAllLinked(atOnce->tree));
        ASSERT_EQ(LinkCountersBalanced(atOnce->tree), RC_SUCCESS);
        for (int t = 0; t < 2; ++t) {
            ASSERT_EQ(SaveCounters(db.get(), t == 0 ? atSave : atOnce, kHour, hosts, false, false),
                      RC_SUCCESS);
            files[t] = ReadFile(HourFile());
        }
        EXPECT_TRUE(files[0] == files[1]) << "round " << round;
    }
    int result = -1;
    Keep(LoadCounters(db.get(), kHour, hosts, &result, false, false, true));
    EXPECT_EQ(result, RC_SUCCESS);  // the load checks links, balance and order
}

// Without memory for the balanced linking's sort, the save links the
// appended keys one by one: the file is the one of keys linked as they
// came, and it loads.
TEST_F(CountersTest, WithoutMemoryForTheSortTheSaveLinksKeysAsTheyCame) {
    auto [atSave, atOnce] = IndexedAndTreeOnly();
    Fill(atSave, db.get(), 3000, 21);
    Fill(atOnce, db.get(), 3000, 21);
    g_avlAllocFault = [](const char* step) {
        return std::string(step) == "LinkCountersBalanced:sort";
    };
    const int saved = SaveCounters(db.get(), atSave, kHour, hosts, false, false);
    g_avlAllocFault = nullptr;
    ASSERT_EQ(saved, RC_SUCCESS);
    const std::string file = ReadFile(HourFile());
    ASSERT_EQ(SaveCounters(db.get(), atOnce, kHour, hosts, false, false), RC_SUCCESS);
    EXPECT_TRUE(file == ReadFile(HourFile()));
    int result = -1;
    Keep(LoadCounters(db.get(), kHour, hosts, &result, false, false, true));
    EXPECT_EQ(result, RC_SUCCESS);
}

TEST_F(CountersTest, SameKeyTwiceSumsAndTheKeyAfterAFullPageAddsBothPages) {
    CTree* tree = Keep(new CTree);
    ASSERT_EQ(CTreeInit(tree, 0, kTestRowWidth), RC_SUCCESS);
    const int64_t one[kTestCounters] = {1, 100};
    ASSERT_EQ(CTreeAddCounters(tree, 42, one, db.get()), RC_SUCCESS);
    ASSERT_EQ(CTreeAddCounters(tree, 42, one, db.get()), RC_SUCCESS);
    EXPECT_EQ(CTreeCount(tree), 2u);
    EXPECT_EQ(CTreeRowAt(tree, 1)[0], 2);
    EXPECT_EQ(CTreeRowAt(tree, 1)[1], 200);
    for (uint32_t key = 1000; CTreeCount(tree) < 256; ++key)
        ASSERT_EQ(CTreeAddCounters(tree, key, one, db.get()), RC_SUCCESS);
    EXPECT_EQ(tree->tree.pageCount, 1u);
    EXPECT_EQ(tree->tree.rows.pageCount, 1u);
    ASSERT_EQ(CTreeAddCounters(tree, 5, one, db.get()), RC_SUCCESS);  // node 256
    EXPECT_EQ(tree->tree.pageCount, 2u);
    EXPECT_EQ(tree->tree.rows.pageCount, 2u);
    EXPECT_EQ(CTreeKeyAt(tree, 256), 5u);
    EXPECT_EQ(CTreeRowAt(tree, 256)[1], 100);
}

// A run of additions leaves the table byte for byte as one addition per
// key does, and so does the run with its equal keys summed first: in a new
// table, in one read from a file (whose key index is built during the run),
// with keys repeated within the look-ahead and runs across a page of rows,
// and with sums that wrap.
TEST_F(CountersTest, RunsOfAdditionsSaveAsOneAdditionPerKey) {
    std::mt19937_64 rng(5);
    std::vector<uint32_t> keys;
    std::vector<std::array<int64_t, kTestCounters>> rows;
    for (int i = 0; i < 4000; ++i) {
        keys.push_back(rng() % 3 ? uint32_t(rng() % 6) : uint32_t(rng() % 900));
        const int64_t big = i % 50 == 0 ? INT64_MAX - 5 : int64_t(rng() >> 20);
        rows.push_back({int64_t(rng() % 1000) - 10, big});
    }
    std::vector<const int64_t*> sources;
    for (const auto& row : rows) sources.push_back(row.data());

    CTree* single = Keep(new CTree);
    CTree* runs = Keep(new CTree);
    CTree* merged = Keep(new CTree);
    ASSERT_EQ(CTreeInit(single, 0, kTestRowWidth), RC_SUCCESS);
    ASSERT_EQ(CTreeInit(runs, 0, kTestRowWidth), RC_SUCCESS);
    ASSERT_EQ(CTreeInit(merged, 0, kTestRowWidth), RC_SUCCESS);
    CountersRunMerge merge;
    size_t runKeys = 0, mergedKeys = 0;
    auto addAll = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            ASSERT_EQ(CTreeAddCounters(single, keys[i], sources[i], db.get()), RC_SUCCESS);
        for (size_t at = from; at < to;) {
            const uint32_t count = uint32_t(std::min<size_t>(to - at, 1 + rng() % 300));
            ASSERT_EQ(CTreeAddCountersInOrder(runs, &keys[at], &sources[at], count, db.get()),
                      RC_SUCCESS);
            at += count;
        }
        // Runs of up to 2000 keys: more than the merge's first slot table
        // takes, so it grows between runs.
        for (size_t at = from; at < to;) {
            const uint32_t count = uint32_t(std::min<size_t>(to - at, 1 + rng() % 2000));
            ASSERT_TRUE(merge.Merge(&keys[at], &sources[at], count, db.get()));
            ASSERT_LE(merge.Count(), count);
            runKeys += count;
            mergedKeys += merge.Count();
            ASSERT_EQ(CTreeAddCountersInOrder(merged, merge.Keys(), merge.Sources(),
                                              merge.Count(), db.get()),
                      RC_SUCCESS);
            at += count;
        }
    };
    auto saved = [&](CTree* tree) {
        EXPECT_EQ(SaveCounters(db.get(), tree, kHour, hosts, false, false), RC_SUCCESS);
        return ReadFile(HourFile());
    };
    addAll(0, 2000);
    const std::string expected = saved(single);
    EXPECT_GT(CTreeCount(single), 256u);
    EXPECT_TRUE(saved(runs) == expected);
    EXPECT_TRUE(saved(merged) == expected);

    int result = -1;
    CTree* loaded = Keep(LoadCounters(db.get(), kHour, hosts, &result, false, false, true));
    ASSERT_EQ(result, RC_SUCCESS);
    runs = loaded;
    merged = Keep(LoadCounters(db.get(), kHour, hosts, &result, false, false, true));
    ASSERT_EQ(result, RC_SUCCESS);
    addAll(2000, keys.size());
    EXPECT_TRUE(saved(runs) == saved(single));
    EXPECT_TRUE(saved(merged) == saved(single));
    EXPECT_LT(mergedKeys, runKeys / 2) << "most keys repeat within their run";

    // Nothing to add; a table that is not initialised makes no rows.
    EXPECT_EQ(CTreeAddCountersInOrder(runs, keys.data(), sources.data(), 0, db.get()), RC_SUCCESS);
    CTree cleared;
    EXPECT_EQ(CTreeAddCountersInOrder(&cleared, keys.data(), sources.data(), 3, db.get()),
              RC_OUT_OF_MEMORY);
    EXPECT_EQ(CTreeAddCountersInOrder(nullptr, keys.data(), sources.data(), 3, db.get()),
              RC_OUT_OF_MEMORY);
}

TEST_F(CountersTest, EntryRowsAndTheCountersOfTwoEntriesAdd) {
    int64_t destination[kTestCounters] = {5, 6};
    const int64_t source[kTestCounters] = {1, -2};
    AddCounterRow(destination, source, db.get());
    EXPECT_EQ(destination[0], 6);
    EXPECT_EQ(destination[1], 4);

    alignas(8) std::byte a[kTestEntryCountersOffset + kTestRowWidth] = {};
    alignas(8) std::byte b[kTestEntryCountersOffset + kTestRowWidth] = {};
    const int64_t counters[kTestCounters] = {3, 40};
    std::memcpy(a + kTestEntryCountersOffset, counters, sizeof counters);
    std::memcpy(b + kTestEntryCountersOffset, counters, sizeof counters);
    a[0] = std::byte{0x55};
    AddLogEntryCounters(b, a, db.get());
    int64_t sums[kTestCounters];
    std::memcpy(sums, b + kTestEntryCountersOffset, sizeof sums);
    EXPECT_EQ(sums[0], 6);
    EXPECT_EQ(sums[1], 80);
    EXPECT_EQ(b[0], std::byte{0}) << "only the counters are added";
}

TEST_F(CountersTest, EmptyTablesOfLoadCountersAreSizedByTheDatasetsIds) {
    struct Case {
        uint32_t ids;
        uint32_t pages;
    };
    const Case kCases[] = {{10, 1}, {300, 2}, {100000, 3}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ids);
        DataSet* values = nullptr;
        ASSERT_EQ(CreateTempDataSet(db.get(), DST_SINGLE, kFieldUser, -1, -1, &values), RC_SUCCESS);
        for (uint32_t v = 1; v <= c.ids; ++v) ASSERT_EQ(SingleToId(values, v), v);
        int result = -1;
        CTree* tree = Keep(LoadCounters(db.get(), kHour, values, &result, false, false, false));
        EXPECT_EQ(result, RC_SUCCESS);
        EXPECT_EQ(tree->tree.pageCount, c.pages);
        EXPECT_EQ(tree->tree.rows.pageCount, c.pages);
        EXPECT_EQ(tree->dirty, 1);
        FreeDataSet(values);
    }
    // A missing file is no error for LoadCounters, but is for
    // LoadExistingCounters.
    int result = -1;
    CTree* day = Keep(LoadDayCounters(db.get(), kHour, hosts, &result, false));
    EXPECT_EQ(result, RC_SUCCESS);
    EXPECT_EQ(day->initialised, 1);
    EXPECT_EQ(LoadExistingCounters(db.get(), kHour, hosts, DFK_HOUR_COUNTERS, &result, false),
              nullptr);
    EXPECT_EQ(result, DFR_READ_FAILED);
}

TEST_F(CountersTest, DayFilesAndReportFilesAreTheirOwn) {
    CTree* tree = Keep(new CTree);
    ASSERT_EQ(CTreeInit(tree, 0, kTestRowWidth), RC_SUCCESS);
    const int64_t one[kTestCounters] = {1, 1};
    ASSERT_EQ(CTreeAddCounters(tree, 9, one, db.get()), RC_SUCCESS);
    ASSERT_EQ(SaveCounters(db.get(), tree, kHour, hosts, false, true), RC_SUCCESS);
    EXPECT_TRUE(fs::exists(DayFile()));
    EXPECT_FALSE(fs::exists(HourFile()));
    int result = -1;
    CTree* day = Keep(LoadDayCounters(db.get(), kHour + 5, hosts, &result, false));
    ASSERT_EQ(result, RC_SUCCESS);
    EXPECT_EQ(CTreeKeyAt(day, 1), 9u);

    // A report's own file carries its item and report id.
    fs::copy_file(DayFile(), db.profile.mainPath + std::to_string(kDay) + "/801_2_65537.cnt");
    CTree* report = Keep(LoadExistingCounters(db.get(), kHour, hosts, DFK_HOUR_COUNTERS, &result,
                                              false, true, 2, 65537));
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(result, RC_SUCCESS);
    EXPECT_EQ(CTreeKeyAt(report, 1), 9u);
}

// Damaged files: each case changes the bytes of a good file; every one loads
// as 6 with a cleared table that refuses additions and saves.
TEST_F(CountersTest, DamagedFilesLoadAsSixAndAClearedTable) {
    CTree* good = Keep(new CTree);
    ASSERT_EQ(CTreeInit(good, 0, kTestRowWidth), RC_SUCCESS);
    Fill(good, db.get(), 400, 8);
    ASSERT_EQ(SaveCounters(db.get(), good, kHour, hosts, false, false), RC_SUCCESS);
    const std::string bytes = ReadFile(HourFile());
    const uint32_t n = CTreeCount(good);
    auto withWord = [&](size_t at, uint32_t word, bool fixHeader) {
        std::string out = bytes;
        std::memcpy(out.data() + at, &word, 4);
        if (fixHeader) {
            const uint32_t crc = ZlibCrc(out, 12, 12);
            std::memcpy(out.data() + 24, &crc, 4);
        }
        return out;
    };
    // A node record changed with its checksum made to match.
    auto withNodeWord = [&](uint32_t node, size_t field, uint32_t word) {
        std::string out = bytes;
        std::memcpy(out.data() + 28 + 16 * node + field, &word, 4);
        const uint32_t crc = ZlibCrc(out, 28, 16 * size_t(n));
        std::memcpy(out.data() + 28 + 16 * n, &crc, 4);
        return out;
    };
    struct Case {
        const char* what;
        std::string file;
        const char* message;  // "" when the case loads
    };
    const std::string path = HourFile();
    const Case kCases[] = {
        {"other version", "VERSION_4.00" + bytes.substr(12),
         "CTreeLoad(): %s - failed matching counters version (VERSION_4.00)"},
        {"short version", bytes.substr(0, 7), "CTreeLoad(): %s - failed reading counters version"},
        {"short header", bytes.substr(0, 20),
         "CTreeLoad(): %s - failed to read correct number of objects"},
        {"header checksum", withWord(20, 1, false), "CTreeLoad(): %s - count file may be corrupt"},
        {"first word ignored", withWord(12, 77, true), ""},
        {"count beyond the file", withWord(16, 0x7FFFFFFF, true),
         "CTreeLoad(): %s - failed to read correct number of objects"},
        {"short rows", bytes.substr(0, bytes.size() - 9),
         "CTreeLoad(): %s - failed to read correct number of objects"},
        {"tree checksum", withWord(28 + 16 * 5, 12345, false),
         "Failed testing tree checksum of counters file -- presumed corrupt"},
        {"data checksum", withWord(32 + 16 * n + 8, 12345, false),
         "Failed testing data checksum from counters file -- presumed corrupt"},
        {"a link past the nodes under a matching checksum", withNodeWord(1, 8, n + 3),
         "ERROR: damaged tree in LoadAvlPages: link out of range at node 1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, c.file);
        JournalCapture journal;
        int result = -1;
        CTree* tree = Keep(LoadCounters(db.get(), kHour, hosts, &result, false, false, true));
        ASSERT_NE(tree, nullptr);
        if (*c.message == '\0') {
            EXPECT_EQ(result, RC_SUCCESS);
            EXPECT_EQ(CTreeCount(tree), n);
            continue;
        }
        EXPECT_EQ(result, RC_FILE_FORMAT);
        std::string message = c.message;
        if (const size_t at = message.find("%s"); at != std::string::npos)
            message.replace(at, 2, path);
        EXPECT_TRUE(journal.Find(message)) << journal.All();
        EXPECT_EQ(tree->initialised, 0);
        EXPECT_EQ(tree->tree.pages, nullptr);
        EXPECT_EQ(CTreeFindOrMake(tree, 1), nullptr);
        EXPECT_EQ(CTreeSave(tree, stdout), RC_WRONG_STATE);
        EXPECT_EQ(CTreeCount(tree), 0u);
    }
}

TEST_F(CountersTest, AFailedSaveLeavesTheOldFileWhole) {
    CTree* tree = Keep(new CTree);
    ASSERT_EQ(CTreeInit(tree, 0, kTestRowWidth), RC_SUCCESS);
    Fill(tree, db.get(), 50, 1);
    ASSERT_EQ(SaveCounters(db.get(), tree, kHour, hosts, false, false), RC_SUCCESS);
    const std::string before = ReadFile(HourFile());

    // A table that is not initialised writes nothing.
    CTree* cleared = Keep(new CTree);
    EXPECT_EQ(SaveCounters(db.get(), cleared, kHour, hosts, false, false), RC_WRONG_STATE);
    EXPECT_TRUE(ReadFile(HourFile()) == before);
    EXPECT_FALSE(fs::exists(HourFile() + kRewriteSuffix));

    // A missing day directory: the file cannot be written.
    JournalCapture journal;
    EXPECT_EQ(SaveCounters(db.get(), tree, kHour + 24, hosts, false, false), RC_OPEN_FAILED);
    EXPECT_EQ(journal.Size(), 1u) << journal.All();

    // The rename fails when the target is a directory: the table keeps its
    // rows and stays dirty.
    fs::remove(DayFile());
    fs::create_directories(DayFile() + "/x");
    EXPECT_EQ(SaveCounters(db.get(), tree, kHour, hosts, false, true), RC_FILE_FORMAT);
    EXPECT_EQ(tree->dirty, 1);
    EXPECT_EQ(tree->initialised, 1);
    EXPECT_FALSE(fs::exists(DayFile() + kRewriteSuffix));
}

// A write that fails past the header keeps the rows: they are the only copy
// of the counters added since the last save.
TEST_F(CountersTest, AWriteFailurePastTheHeaderKeepsTheRows) {
    CTree* tree = Keep(new CTree);
    ASSERT_EQ(CTreeInit(tree, 0, kTestRowWidth), RC_SUCCESS);
    const auto expected = Fill(tree, db.get(), 400, 3);
    // Streams over memory of a few bytes stand in for a full disk.
    for (size_t room : {size_t(10), kCountersHeaderSize, kCountersHeaderSize + 100}) {
        SCOPED_TRACE(room);
        std::vector<char> memory(room);
        FILE* file = fmemopen(memory.data(), room, "w");
        ASSERT_NE(file, nullptr);
        setvbuf(file, nullptr, _IONBF, 0);
        JournalCapture journal;
        EXPECT_EQ(CTreeSave(tree, file), RC_FILE_FORMAT);
        fclose(file);
        EXPECT_FALSE(journal.Empty());
        EXPECT_EQ(tree->initialised, 1);
        EXPECT_EQ(tree->dirty, 1);
        EXPECT_EQ(CTreeCount(tree), expected.size() + 1);
    }
    for (const auto& [key, row] : expected) {
        const int64_t* saved = CTreeFindOrMake(tree, key);
        EXPECT_EQ(std::vector<int64_t>(saved, saved + kTestCounters), row) << key;
    }
}

TEST_F(CountersTest, MemoryFailuresAddNothingAndAreJournalled) {
    CTree* tree = Keep(new CTree);
    ASSERT_EQ(CTreeInit(tree, 0, kTestRowWidth), RC_SUCCESS);
    const int64_t one[kTestCounters] = {1, 1};
    for (uint32_t key = 1; CTreeCount(tree) < 256; ++key)
        ASSERT_EQ(CTreeAddCounters(tree, key, one, db.get()), RC_SUCCESS);
    struct Case {
        const char* step;
        const char* message;  // followed by the root and "]"
    };
    const Case kCases[] = {
        {"GrowAvlPages:page", "'CTreeFindOrMake' failed to add counters node 256='999' [root:"},
        {"GrowAvlPages_DataSpecific:page",
         "'CTreeFindOrMake' failed to add counters data 256='999' [root:"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.step);
        static const char* s_failing;
        s_failing = c.step;
        g_avlAllocFault = [](const char* step) { return strcmp(step, s_failing) == 0; };
        JournalCapture journal;
        EXPECT_EQ(CTreeAddCounters(tree, 999, one, db.get()), RC_OUT_OF_MEMORY);
        g_avlAllocFault = nullptr;
        EXPECT_TRUE(journal.Find(c.message + std::to_string(tree->tree.root) + "]"))
            << journal.All();
        EXPECT_EQ(CTreeCount(tree), 256u);
    }
    ASSERT_EQ(CTreeAddCounters(tree, 999, one, db.get()), RC_SUCCESS);
    EXPECT_EQ(CTreeKeyAt(tree, 256), 999u);
}

}  // namespace

// The tables of an hour are written together and put in place in order; a
// failure leaves its file and every later one as they were, their tables
// dirty, and no temporary file behind.
TEST_F(CountersTest, ASetIsSavedTogetherAndAFailureLeavesItAndLaterFilesAsTheyWere) {
    DataSet* users = nullptr;
    DataSet* categories = nullptr;
    ASSERT_EQ(CreateTempDataSet(db.get(), DST_STRING, kFieldUser, -1, -1, &users), RC_SUCCESS);
    ASSERT_EQ(CreateTempDataSet(db.get(), DST_STRING, kFieldCategory, -1, -1, &categories),
              RC_SUCCESS);
    // A missing and a clean table among them are left alone.
    CTree* clean = Keep(new CTree);
    ASSERT_EQ(CTreeInit(clean, 0, kTestRowWidth), RC_SUCCESS);
    clean->dirty = 0;
    const DataSet* dataSets[] = {hosts, users, users, categories, categories};
    CTree* tables[] = {Keep(new CTree), nullptr, Keep(new CTree), clean, Keep(new CTree)};
    const size_t saved[] = {0, 2, 4};
    std::string paths[5];
    for (size_t i : saved) {
        ASSERT_EQ(CTreeInit(tables[i], 0, kTestRowWidth), RC_SUCCESS);
        Fill(tables[i], db.get(), 300, i);
        char path[kDatabasePathSize] = "";
        OpenDatabaseFile(db.get(), kHour, DFK_HOUR_COUNTERS, DFM_EXISTS, dataSets[i], nullptr, path,
                         false);
        paths[i] = path;
    }
    ASSERT_EQ(SaveCountersSet(db.get(), tables, dataSets, 5, kHour, false, false), RC_SUCCESS);
    EXPECT_FALSE(fs::exists(paths[3]));
    std::string first[5];
    for (size_t i : saved) {
        EXPECT_EQ(tables[i]->dirty, 0);
        first[i] = ReadFile(paths[i]);
        int result = -1;
        CTree* loaded = Keep(LoadCounters(db.get(), kHour, dataSets[i], &result, false, false, true));
        EXPECT_EQ(result, RC_SUCCESS);
        EXPECT_EQ(CTreeCount(loaded), CTreeCount(tables[i]));
    }

    // The second file cannot be replaced: the first is, the third is not.
    for (size_t i : saved) Fill(tables[i], db.get(), 300, 10 + i);
    fs::remove(paths[2]);
    fs::create_directories(paths[2] + "/x");
    {
        JournalCapture journal;
        EXPECT_EQ(SaveCountersSet(db.get(), tables, dataSets, 5, kHour, false, false),
                  RC_FILE_FORMAT);
        EXPECT_FALSE(journal.Empty());
    }
    EXPECT_EQ(tables[0]->dirty, 0);
    EXPECT_FALSE(ReadFile(paths[0]) == first[0]);
    EXPECT_EQ(tables[2]->dirty, 1);
    EXPECT_EQ(tables[4]->dirty, 1);
    EXPECT_TRUE(fs::is_directory(paths[2]));
    EXPECT_TRUE(ReadFile(paths[4]) == first[4]);
    for (size_t i : saved) EXPECT_FALSE(fs::exists(paths[i] + kRewriteSuffix)) << i;
    FreeDataSet(users);
    FreeDataSet(categories);
}

// Sets of several hours written together: the committed set's file is
// replaced; a set dropped without its commit leaves its file as it was, its
// table dirty and no temporary file.
TEST_F(CountersTest, SetsWrittenTogetherArePutInPlaceOnlyByTheirCommit) {
    const int64_t hours[2] = {kHour, kHour + 1};
    CTree* tables[2];
    std::string paths[2];
    for (int h = 0; h < 2; ++h) {
        tables[h] = Keep(new CTree);
        ASSERT_EQ(CTreeInit(tables[h], 0, kTestRowWidth), RC_SUCCESS);
        Fill(tables[h], db.get(), 200, h);
        ASSERT_EQ(SaveCounters(db.get(), tables[h], hours[h], hosts, false, false), RC_SUCCESS);
        char path[kDatabasePathSize] = "";
        OpenDatabaseFile(db.get(), hours[h], DFK_HOUR_COUNTERS, DFM_EXISTS, hosts, nullptr, path,
                         false);
        paths[h] = path;
    }
    const std::string before = ReadFile(paths[1]);
    const DataSet* dataSets[] = {hosts};
    {
        CountersSetSave saves[2];
        for (int h = 0; h < 2; ++h) {
            Fill(tables[h], db.get(), 300, 10 + h);
            ASSERT_EQ(saves[h].Prepare(db.get(), &tables[h], dataSets, 1, hours[h], false, false),
                      RC_SUCCESS);
        }
        CountersSetSave* sets[] = {&saves[0], &saves[1]};
        WriteCountersSets(sets, 2);
        EXPECT_TRUE(fs::exists(paths[1] + kRewriteSuffix));
        EXPECT_EQ(saves[0].Commit(), RC_SUCCESS);
    }
    EXPECT_EQ(tables[0]->dirty, 0);
    int result = -1;
    CTree* loaded = Keep(LoadCounters(db.get(), kHour, hosts, &result, false, false, true));
    EXPECT_EQ(result, RC_SUCCESS);
    EXPECT_EQ(CTreeCount(loaded), CTreeCount(tables[0]));
    EXPECT_EQ(tables[1]->dirty, 1);
    EXPECT_TRUE(ReadFile(paths[1]) == before);
    for (const std::string& path : paths) EXPECT_FALSE(fs::exists(path + kRewriteSuffix));
}
