/*
 * Tests the process-wide registry of memory spaces: creation in two groups, adding up their
 * footprints, and trimming after blocks are freed. Spaces stay once created, so the first test
 * must run before anything else in the process creates one, while the second works with or without
 * existing spaces.
 */
#include "core/mg_db_spaces.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/mg_memcallback.h"

namespace {

TEST(DbSpaces, GroupsAreCreatedOnceOnFirstUseAndSummed) {
    for (int i = 0; i < DBS_COUNT; ++i) EXPECT_EQ(DbSpace(DbSpaceId(i)), nullptr);
    EXPECT_EQ(GetAllocatorFootprint(nullptr), 0u);
    TrimCountersMemory();  // spaces not yet created are skipped
    TrimDataSetMemory();

    // The first counters tables may be set up on several threads at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([] { EXPECT_TRUE(CreateCountersSpaces()); });
    // All threads are joined before the handles are read, so the checks see finished creation.
    for (auto& thread : threads) thread.join();
    EXPECT_NE(DbSpace(DBS_COUNTERS_NODES), nullptr);
    EXPECT_NE(DbSpace(DBS_COUNTERS_ROWS), nullptr);
    // Creating the counters group must leave the data set group alone.
    EXPECT_EQ(DbSpace(DBS_PAGE_TABLES), nullptr);
    mspace nodes = DbSpace(DBS_COUNTERS_NODES);
    EXPECT_TRUE(CreateCountersSpaces());
    EXPECT_EQ(DbSpace(DBS_COUNTERS_NODES), nodes);

    EXPECT_TRUE(CreateDataSetSpaces());
    std::set<mspace> distinct;
    for (int i = 0; i < DBS_COUNT; ++i) {
        mspace space = DbSpace(DbSpaceId(i));
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(msfootprint(space), kMsGranularity);
        distinct.insert(space);
    }
    EXPECT_EQ(distinct.size(), size_t(DBS_COUNT));
    // The count itself is one past the last valid id and gives null.
    EXPECT_EQ(DbSpace(DBS_COUNT), nullptr);
    EXPECT_EQ(GetAllocatorFootprint(nullptr), DBS_COUNT * kMsGranularity);
    // A space of the registry is not counted twice; another one is added.
    EXPECT_EQ(GetAllocatorFootprint(nodes), DBS_COUNT * kMsGranularity);
    mspace other = mscreate(0, 1);
    // A new space also takes one granule, hence the sum grows by exactly one.
    EXPECT_EQ(GetAllocatorFootprint(other), (DBS_COUNT + 1) * kMsGranularity);
    msdestroy(other);
}

TEST(DbSpaces, TrimGivesFreedMemoryBack) {
    ASSERT_TRUE(CreateCountersSpaces());
    ASSERT_TRUE(CreateDataSetSpaces());
    const DbSpaceId kIds[] = {DBS_COUNTERS_ROWS, DBS_STRING_BYTES, DBS_TRIPLET_NODES};
    for (DbSpaceId id : kIds) {
        mspace space = DbSpace(id);
        std::vector<void*> blocks;
        for (int i = 0; i < 400; ++i) blocks.push_back(msmalloc(space, 4000));
        // Proves that the 1,600,000 bytes really enlarged the space; otherwise the final check
        // would pass without any trimming.
        EXPECT_GT(msfootprint(space), 20 * kMsGranularity);
        for (void* block : blocks) msfree(space, block);
    }
    TrimCountersMemory();
    TrimDataSetMemory();
    for (DbSpaceId id : kIds) EXPECT_LE(msfootprint(DbSpace(id)), kMsGranularity) << id;
}

}  // namespace
