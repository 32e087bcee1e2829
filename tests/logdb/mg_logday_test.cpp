// Day tables (their ".dct" files and the discard flag), counting a stored
// record as the processing step of each kind of dataset counted its entry,
// and writing all datasets of a database.
#include "logdb/mg_logday.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/dataset_test_support.h"
#include "logdb/logtable_test_support.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

// Field positions of the fixture (logdb_test_support.h).
constexpr int32_t kUser = 3, kHost = 4, kCategory = 7;

class LogDayTest : public ::testing::Test {
protected:
    // Loads the fixture into a database of its own (a new one each time).
    void Load(bool merge = false) {
        base = std::make_unique<TestDatabase>();
        DatabaseText text;
        if (merge) text.options = "        merge_category = \"true\"\n";
        ASSERT_EQ(base->OpenFixture(text), RC_SUCCESS);
        ASSERT_EQ(FinishLoad(*base), RC_SUCCESS);
        context = base->context.get();
    }
    DataSet* Single(int32_t field) const {
        return context->singleDataSets[size_t(context->fields[size_t(field)].dataSetIndex)];
    }
    DataSet* Multi(int32_t f1, int32_t f2, int32_t f3 = -1) const {
        for (DataSet* d : context->multiDataSets)
            if (d->fieldIndex1 == f1 && d->fieldIndex2 == f2 && d->fieldIndex3 == f3) return d;
        return nullptr;
    }
    // A record whose user, host and category words are given, with the
    // counters 1 and 7.
    std::vector<uint8_t> Record(uint32_t user, uint32_t host, uint32_t category) const {
        const FieldLayout& layout = context->layout;
        std::vector<uint32_t> values(layout.firstCounterField - layout.firstDataField, 0);
        values[kUser - layout.firstDataField] = user;
        values[kHost - layout.firstDataField] = host;
        values[kCategory - layout.firstDataField] = category;
        const int64_t counters[2] = {1, 7};
        std::vector<uint8_t> record(layout.recordSize);
        EncodeMainRecord(record.data(), 5, values.data(), uint32_t(values.size()), counters, 2,
                         false);
        return record;
    }
    // The keys of `tree` in the order they were added, each row checked to
    // hold the record's counters once.
    static std::vector<uint32_t> Keys(CTree* tree) {
        std::vector<uint32_t> keys;
        for (uint32_t i = 1; i < CTreeCount(tree); ++i) {
            keys.push_back(CTreeKeyAt(tree, i));
            const int64_t* row = CTreeRowAt(tree, i);
            EXPECT_EQ(row[0], 1);
            EXPECT_EQ(row[1], 7);
        }
        return keys;
    }
    std::vector<uint32_t> Count(DataSet* dataSet, const std::vector<uint8_t>& record) {
        CTree tree;
        EXPECT_EQ(CTreeInit(&tree, 0, context->layout.counterBytes), RC_SUCCESS);
        EXPECT_EQ(AddRecordToCounters(context, record.data(), dataSet, &tree), RC_SUCCESS);
        std::vector<uint32_t> keys = Keys(&tree);
        CTreeClear(&tree);
        return keys;
    }

    std::unique_ptr<TestDatabase> base;
    ProfileContext* context = nullptr;
};

constexpr uint32_t Bytes(uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0) {
    return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

// A record counts under the keys its entry was counted under by each kind
// of step, so an hour rebuilt from its records gets the counters that the
// processing wrote.
TEST_F(LogDayTest, ARecordCountsUnderTheKeysOfItsDatasetsStep) {
    struct Case {
        const char* what;
        bool merge;
        uint32_t category;
        std::vector<uint32_t> categoryKeys;  // of the category dataset
        std::vector<uint32_t> pairCategories;  // category parts of the host/category pairs
    };
    const Case kCases[] = {
        {"no category: counted under 0, the pair with byte 0", false, 0, {0}, {0}},
        {"two parts", false, Bytes(2, 3), {2, 3}, {2, 3}},
        {"an empty middle part counts 0; pairs stop at it", false, Bytes(2, 0, 3), {2, 0, 3}, {2}},
        {"an empty first part", false, Bytes(0, 5), {0, 5}, {0, 5}},
        {"four parts", false, Bytes(1, 2, 3, 4), {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"merged: no category counts nothing", true, 0, {}, {0}},
        {"merged: the packed word once", true, Bytes(2, 3), {Bytes(2, 3)}, {Bytes(2, 3)}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Load(c.merge);
        const std::vector<uint8_t> record = Record(9, 4, c.category);
        EXPECT_EQ(Count(Single(kCategory), record), c.categoryKeys);
        EXPECT_EQ(Count(Single(kHost), record), std::vector<uint32_t>{4});
        const std::vector<uint32_t> pairs = Count(Multi(kHost, kCategory), record);
        const std::vector<uint32_t> triplets = Count(Multi(kUser, kHost, kCategory), record);
        std::vector<uint32_t> expectedPairs, expectedTriplets;
        for (uint32_t part : c.pairCategories) {
            expectedPairs.push_back(PairToId(Multi(kHost, kCategory), 4, part));
            expectedTriplets.push_back(TripletToId(Multi(kUser, kHost, kCategory), 9, 4, part));
        }
        EXPECT_EQ(pairs, expectedPairs);
        EXPECT_EQ(triplets, expectedTriplets);
        EXPECT_EQ(Count(Multi(kUser, kHost), record),
                  std::vector<uint32_t>{PairToId(Multi(kUser, kHost), 9, 4)});
    }
}

// A day table loads its ".dct" files and writes the changed ones back when
// closed with saving, unless expiry set its discard flag.
TEST_F(LogDayTest, DayTablesSaveTheirChangedCountersUnlessDiscarded) {
    Load();
    const std::string directory = base->profile.mainPath + std::to_string(kTestDay);
    fs::create_directories(directory);
    const int64_t counters[2] = {3, 4};
    for (bool discard : {true, false}) {
        LogDay* day = nullptr;
        ASSERT_EQ(OpenLogDay(context, kTestDay, false, &day), RC_SUCCESS);
        EXPECT_EQ(day->references.load(), 1);
        EXPECT_EQ(day->day, kTestDay);
        ASSERT_EQ(CTreeAddCounters(day->singleCounters[2], 11, counters, context), RC_SUCCESS);
        day->discard = discard;
        EXPECT_EQ(CloseLogDay(context, day, true), RC_SUCCESS);
        EXPECT_EQ(fs::exists(directory + "/04.dct"), !discard);
    }
    // Loaded again, the saved row is there.
    LogDay* day = nullptr;
    ASSERT_EQ(OpenLogDay(context, kTestDay, false, &day), RC_SUCCESS);
    EXPECT_EQ(CTreeCount(day->singleCounters[2]), 2u);
    EXPECT_EQ(CTreeKeyAt(day->singleCounters[2], 1), 11u);
    EXPECT_EQ(day->singleCounters[2]->dirty, 0);
    EXPECT_EQ(CloseLogDay(context, day, false), RC_SUCCESS);

    // A damaged ".dct" fails the open with the load's code.
    WriteFile(directory + "/04.dct", "not counters");
    JournalCapture journal;
    EXPECT_EQ(OpenLogDay(context, kTestDay, false, &day), RC_FILE_FORMAT);
    EXPECT_EQ(day, nullptr);
    EXPECT_TRUE(journal.Find("Failed to 'LoadCounters' for single fields in the Log Day."))
        << journal.All();
}

TEST_F(LogDayTest, FlushingDatasetsSumsTheirFilesAndUnloadsOnFailure) {
    Load();
    for (const char* host : {"a.example", "b.example"}) StringToId(Single(kHost), host, 1);
    PairToId(Multi(kUser, kHost), 1, 2);
    base->profile.dbDiskDataSets = 99;
    FlushDataSets(context);
    int64_t sum = 0;
    for (const auto& entry : fs::directory_iterator(base->profile.rootDirectory))
        if (entry.path().extension() == ".set") sum += int64_t(fs::file_size(entry.path()));
    EXPECT_EQ(base->profile.dbDiskDataSets.load(), sum);
    EXPECT_GT(fs::file_size(base->profile.rootDirectory + "04.set"), kDataSetFileStart);
    EXPECT_EQ(TakeDatabaseUnloadRequest(&base->profile), 0u);

    // A full disk under the host dataset: the flush stops there and asks for
    // the unload.
    DataSet* hosts = Single(kHost);
    StringToId(hosts, "c.example", 1);
    if (hosts->file) fclose(hosts->file);
    hosts->file = fopen("/dev/full", "r+b");
    ASSERT_NE(hosts->file, nullptr);
    JournalCapture journal;
    FlushDataSets(context);
    EXPECT_TRUE(journal.Find("Corruption detected in FlushDataSets() for db1")) << journal.All();
    EXPECT_EQ(TakeDatabaseUnloadRequest(&base->profile), uint32_t(RC_FILE_FORMAT));
}

TEST(LogDayFlushTest, ADatabaseWithoutDatasetsFlushesToAFigureOfZero) {
    DataSetContext db;
    db.profile.dbDiskDataSets = 5;
    FlushDataSets(db.get());
    EXPECT_EQ(db.profile.dbDiskDataSets.load(), 0);
    EXPECT_EQ(TakeDatabaseUnloadRequest(&db.profile), 0u);
}

}  // namespace
