// The hash index of datasets: known values of every type are found across
// the table's growth, tags that collide are told apart on the node and
// spill into the next group, and a table that cannot grow is given up for
// the tree without losing or renumbering a value.
#include "logdb/mg_dataset_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/mg_utility.h"
#include "logdb/dataset_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "support/journal_capture.h"

namespace {

class DataSetIndexTest : public ::testing::Test {
protected:
    DataSet* Temp(int type) {
        DataSet* d = nullptr;
        EXPECT_EQ(CreateTempDataSet(db.get(), type, kFieldHost, type >= DST_PAIR ? kFieldIp : -1,
                                    type == DST_TRIPLET ? kFieldUser : -1, &d),
                  RC_SUCCESS);
        temps.push_back(d);
        return d;
    }
    void TearDown() override {
        g_avlAllocFault = nullptr;
        for (DataSet* d : temps) FreeDataSet(d);
    }

    DataSetContext db;
    std::vector<DataSet*> temps;
};

// The texts of the walk of a string dataset.
std::vector<std::string> Walk(const DataSet* d) {
    std::vector<std::string> texts;
    EnumerateDataSetValues(
        d,
        [](void* user, const char* text) {
            static_cast<std::vector<std::string>*>(user)->push_back(text);
            return 0;
        },
        &texts, nullptr, "cs_host", false);
    return texts;
}

std::string Text(uint32_t i) {
    return "host" + std::to_string(i * 7919u) + ".example";
}

// Every type: values interned through several doublings of the table are
// found again with their ids, by interning and by the look-ups, and values
// not held are not found and not added.
TEST_F(DataSetIndexTest, KnownValuesOfEveryTypeAreFoundAcrossGrowth) {
    constexpr uint32_t kValues = 5000;
    struct Case {
        int type;
        std::function<uint32_t(DataSet*, uint32_t)> intern;                   // value i
        std::function<uint32_t(ProfileContext*, DataSet*, uint32_t)> lookup;  // or empty
    };
    const Case cases[] = {
        {DST_STRING, [](DataSet* d, uint32_t i) { return StringToId(d, Text(i).c_str(), 1); },
         [](ProfileContext* c, DataSet* d, uint32_t i) {
             return LookupStringId(c, d, -1, Text(i).c_str());
         }},
        // Address 0 has tag 0, the tag of a free slot.
        {DST_IPV4, [](DataSet* d, uint32_t i) { return IpToId(d, (i - 1) * 0x01000193u); },
         [](ProfileContext* c, DataSet* d, uint32_t i) {
             char text[kIdToStringBufferSize];
             return LookupStringId(c, d, -1, FormatIPv4Address((i - 1) * 0x01000193u, text));
         }},
        {DST_SINGLE, [](DataSet* d, uint32_t i) { return SingleToId(d, i - 1); },
         [](ProfileContext* c, DataSet* d, uint32_t i) { return LookupSingleId(c, d, -1, i - 1); }},
        {DST_PAIR, [](DataSet* d, uint32_t i) { return PairToId(d, i % 61, i / 61); },
         [](ProfileContext* c, DataSet* d, uint32_t i) {
             return LookupPairId(c, d, -1, i % 61, i / 61);
         }},
        {DST_TRIPLET, [](DataSet* d, uint32_t i) { return TripletToId(d, i % 7, i % 11, i); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        DataSet* d = Temp(c.type);
        for (uint32_t i = 1; i <= kValues; ++i) ASSERT_EQ(c.intern(d, i), i);
        EXPECT_EQ(d->index.count, kValues);
        EXPECT_GE(DataSetIndexBytes(d->index), kValues * 8 * 4 / 3);
        for (uint32_t i = kValues; i >= 1; --i) {
            ASSERT_EQ(c.intern(d, i), i);
            if (c.lookup) {
                ASSERT_EQ(c.lookup(db.get(), d, i), i);
            }
        }
        if (c.lookup) {
            EXPECT_EQ(c.lookup(db.get(), d, kValues + 1), 0u);
        }
        EXPECT_EQ(AvlNextIndex(d->tree), kValues + 1) << "look-ups add nothing";
        EXPECT_FALSE(d->index.givenUp);
    }
}

// Values whose tags collide are told apart on their nodes; a full group
// hands the rest to the next group, where they are still found, and a
// value not held ends at the first free slot.
TEST_F(DataSetIndexTest, CollidingTagsAreToldApartAndSpillIntoTheNextGroup) {
    DataSet* pairs = Temp(DST_PAIR);
    constexpr uint32_t kPairs = 12;
    for (uint32_t i = 1; i <= kPairs; ++i) ASSERT_EQ(PairToId(pairs, i, 100 + i), i);

    constexpr uint32_t kTag = 0x5eed;
    DataSetIndex collided;
    ASSERT_TRUE(dataset_index_detail::AllocateTable(collided, kDataSetIndexInitialBits));
    for (uint32_t id = 1; id <= kPairs; ++id) dataset_index_detail::Place(collided, kTag, id);
    const uint32_t home = dataset_index_detail::Home(kTag, collided.bits);
    const uint32_t next = (home + 1) & dataset_index_detail::Mask(collided.bits);
    EXPECT_EQ(dataset_index_detail::FreeSlots(collided.groups[home]), 0u) << "home group full";
    EXPECT_EQ(collided.groups[next].ids[kPairs - kDataSetIndexGroupSlots - 1], kPairs);

    for (uint32_t id = 1; id <= kPairs; ++id)
        EXPECT_EQ(DataSetIndexFind(collided, pairs->tree,
                                   DataSetProbe<AvlPairKeysKind>{{id, 100 + id}, kTag}, nullptr),
                  id);
    uint32_t freeSlot = 0;
    EXPECT_EQ(
        DataSetIndexFind(collided, pairs->tree, DataSetProbe<AvlPairKeysKind>{{1, 1}, kTag}, &freeSlot),
        0u);
    EXPECT_EQ(freeSlot, next * kDataSetIndexGroupSlots + (kPairs - kDataSetIndexGroupSlots));
    DataSetIndexRelease(collided, false);
}

// A table that cannot grow is given up (journalled): the tree, with every
// value linked, answers from then on, and no value is lost or renumbered.
TEST_F(DataSetIndexTest, ATableThatCannotGrowIsGivenUpForTheTree) {
    JournalCapture journal;
    DataSet* hosts = Temp(DST_STRING);
    DataSet* empty = Temp(DST_STRING);
    // The first table holds 48 ids; the 49th asks for a larger one.
    const uint32_t kFirstTable = (kDataSetIndexGroupSlots << kDataSetIndexInitialBits) * 3 / 4;
    for (uint32_t i = 1; i <= kFirstTable; ++i) ASSERT_EQ(StringToId(hosts, Text(i).c_str(), 1), i);
    g_avlAllocFault = [](const char* step) { return strcmp(step, "DataSetIndex:table") == 0; };
    EXPECT_EQ(StringToId(hosts, Text(kFirstTable + 1).c_str(), 1), kFirstTable + 1);
    EXPECT_EQ(StringToId(empty, "first", 1), 1u) << "no table at all: the tree from the start";
    g_avlAllocFault = nullptr;
    EXPECT_TRUE(
        journal.Has("Data set index cannot grow beyond 48 ids (out of memory): look-ups "
                    "of data set [type:1, fields:1 (Datasets:db1)] walk its tree"));
    EXPECT_TRUE(hosts->index.givenUp);
    EXPECT_EQ(DataSetIndexBytes(hosts->index), 0u);
    EXPECT_TRUE(AvlAllLinked(hosts->tree));

    for (uint32_t i = kFirstTable + 2; i <= 300; ++i)
        ASSERT_EQ(StringToId(hosts, Text(i).c_str(), 1), i);
    EXPECT_FALSE(hosts->index.groups) << "never built again";
    std::vector<std::string> expected;
    for (uint32_t i = 1; i <= 300; ++i) {
        ASSERT_EQ(StringToId(hosts, Text(i).c_str(), 1), i);
        ASSERT_EQ(LookupStringId(db.get(), hosts, -1, Text(i).c_str()), i);
        expected.push_back(Text(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Walk(hosts), expected);
    EXPECT_TRUE(CheckAvlTree<AvlStringKind>(hosts->tree));
    EXPECT_EQ(LookupStringId(db.get(), empty, -1, "first"), 1u);
}

// Pairs and triplets have no tree to fall back on: a table that cannot
// grow is kept and fills past its load limit (journalled once), and once
// no slot is left to spare, new values get no id while every value held
// keeps its id and is still found. Memory found again grows the table.
TEST_F(DataSetIndexTest, APairTableThatCannotGrowFillsUpThenRefusesNewValues) {
    JournalCapture journal;
    DataSet* pairs = Temp(DST_PAIR);
    DataSet* triplets = Temp(DST_TRIPLET);
    const uint32_t kSlots = kDataSetIndexGroupSlots << kDataSetIndexInitialBits;
    const uint32_t kFirstTable = kSlots * 3 / 4;
    for (uint32_t i = 1; i <= kFirstTable; ++i) ASSERT_EQ(PairToId(pairs, i, i), i);
    g_avlAllocFault = [](const char* step) { return strcmp(step, "DataSetIndex:table") == 0; };
    for (uint32_t i = kFirstTable + 1; i < kSlots; ++i) ASSERT_EQ(PairToId(pairs, i, i), i);
    EXPECT_EQ(PairToId(pairs, kSlots, kSlots), 0u) << "the last free slot ends every search";
    EXPECT_EQ(TripletToId(triplets, 1, 2, 3), 0u) << "no table at all";
    for (uint32_t i = 1; i < kSlots; ++i) {
        ASSERT_EQ(PairToId(pairs, i, i), i);
        ASSERT_EQ(LookupPairId(db.get(), pairs, -1, i, i), i);
    }
    EXPECT_EQ(AvlNextIndex(pairs->tree), kSlots);
    EXPECT_EQ(journal.Matching("Data set index cannot grow beyond").size(), 2u);
    EXPECT_TRUE(journal.Has("Data set index cannot grow beyond 48 ids (out of memory): data set "
                            "[type:2, fields:1 (Datasets:db1)] fills its table past the load "
                            "limit"));
    EXPECT_TRUE(journal.Has("Data set index cannot grow beyond 0 ids (out of memory): data set "
                            "[type:3, fields:1 (Datasets:db1)] takes no new values until memory "
                            "is found"));
    g_avlAllocFault = nullptr;
    EXPECT_EQ(PairToId(pairs, kSlots, kSlots), kSlots);
    EXPECT_EQ(TripletToId(triplets, 1, 2, 3), 1u);
    EXPECT_FALSE(pairs->index.growthRefused);
    for (uint32_t i = 1; i <= kSlots; ++i) ASSERT_EQ(LookupPairId(db.get(), pairs, -1, i, i), i);
}

}  // namespace
