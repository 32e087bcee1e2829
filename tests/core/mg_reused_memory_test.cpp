#include "core/mg_reused_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

std::atomic<int64_t> g_now{1000};
int64_t TestClock() {
    return g_now.load();
}

class ReusedMemory : public ::testing::Test {
protected:
    void SetUp() override {
        DropReusedBlocks();
        SetReusedMemoryClockForTest(&TestClock);
    }
    void TearDown() override {
        SetReusedMemoryClockForTest(nullptr);
        DropReusedBlocks();
    }
};

// Which kept block a request gets: the smallest that covers it without
// more than doubling it, else a new one.
TEST_F(ReusedMemory, ARequestGetsTheSmallestKeptBlockThatCoversItWithoutDoublingIt) {
    struct Case {
        const char* what;
        size_t request;
        int expected;  // index of the kept block reused; -1 a new one
    } const kCases[] = {
        {"exactly a kept size", 8 * kMiB, 1},
        {"a little less than a kept size", 8 * kMiB - 100, 1},
        {"between two kept sizes", 5 * kMiB, 1},
        {"half a kept size", 2 * kMiB, 0},
        {"less than half of every kept size", 1 * kMiB, -1},
        {"more than every kept size", 40 * kMiB, -1},
    };
    for (const Case& c : kCases) {
        const size_t sizes[] = {4 * kMiB, 8 * kMiB, 32 * kMiB};
        void* kept[3];
        for (int k = 0; k < 3; ++k) kept[k] = TakeReusedBlock(sizes[k]);
        for (int k = 0; k < 3; ++k) GiveReusedBlock(kept[k], sizes[k]);
        EXPECT_EQ(ReusedBytesKept(), 44 * kMiB) << c.what;

        void* block = TakeReusedBlock(c.request);
        if (c.expected >= 0) {
            EXPECT_EQ(block, kept[c.expected]) << c.what;
            EXPECT_EQ(ReusedBytesKept(), 44 * kMiB - sizes[c.expected]) << c.what;
        } else {
            for (void* k : kept) EXPECT_NE(block, k) << c.what;
            EXPECT_EQ(ReusedBytesKept(), 44 * kMiB) << c.what;
        }
        // The whole request is usable memory.
        memset(block, 0xA5, c.request);
        GiveReusedBlock(block, c.request);
        DropReusedBlocks();
        EXPECT_EQ(ReusedBytesKept(), 0u) << c.what;
    }
}

TEST_F(ReusedMemory, SmallBlocksAreNotKeptAndTheKeptTotalIsBounded) {
    void* small = TakeReusedBlock(kReusedBlockMinimum - 1);
    memset(small, 1, kReusedBlockMinimum - 1);
    GiveReusedBlock(small, kReusedBlockMinimum - 1);
    EXPECT_EQ(ReusedBytesKept(), 0u);

    // Given back in this order, the oldest go first once the bound is passed.
    const size_t size = kReusedMemoryKept / 4;
    std::vector<void*> blocks;
    for (int k = 0; k < 6; ++k) blocks.push_back(TakeReusedBlock(size));
    for (void* block : blocks) GiveReusedBlock(block, size);
    EXPECT_EQ(ReusedBytesKept(), kReusedMemoryKept);
    // The four newest are the ones kept.
    std::vector<void*> again;
    for (int k = 0; k < 4; ++k) again.push_back(TakeReusedBlock(size));
    for (void* block : again)
        EXPECT_TRUE(block == blocks[2] || block == blocks[3] || block == blocks[4] ||
                    block == blocks[5]);
    EXPECT_EQ(ReusedBytesKept(), 0u);
    for (void* block : again) GiveReusedBlock(block, size);

    // A block larger than the bound is never kept.
    void* huge = TakeReusedBlock(kReusedMemoryKept + 1);
    GiveReusedBlock(huge, kReusedMemoryKept + 1);
    EXPECT_EQ(ReusedBytesKept(), kReusedMemoryKept);
}

TEST_F(ReusedMemory, TrimDropsTheBlocksKeptForTheIdleTime) {
    void* older = TakeReusedBlock(2 * kMiB);
    void* newer = TakeReusedBlock(3 * kMiB);
    GiveReusedBlock(older, 2 * kMiB);
    g_now += 10;
    GiveReusedBlock(newer, 3 * kMiB);

    g_now += kReusedBlockIdleSeconds - 11;  // older kept for the idle time less 1 s
    TrimReusedBlocks();
    EXPECT_EQ(ReusedBytesKept(), 5 * kMiB);
    g_now += 1;
    TrimReusedBlocks();
    EXPECT_EQ(ReusedBytesKept(), 3 * kMiB);
    g_now += 10;
    TrimReusedBlocks();
    EXPECT_EQ(ReusedBytesKept(), 0u);
}

// A block kept briefly goes at its own time, before the older one kept for
// the idle time; the vectors of that keep give theirs back so.
TEST_F(ReusedMemory, EachBlockIsDroppedAfterItsOwnKeepingTime) {
    void* idle = TakeReusedBlock(2 * kMiB);
    GiveReusedBlock(idle, 2 * kMiB);
    { BriefReusedVector<uint64_t> values(3 * kMiB / sizeof(uint64_t), 7); }
    void* brief = TakeReusedBlock(5 * kMiB);
    GiveReusedBlock(brief, 5 * kMiB, kReusedBlockBriefSeconds);
    EXPECT_EQ(ReusedBytesKept(), 10 * kMiB);

    g_now += kReusedBlockBriefSeconds - 1;
    TrimReusedBlocks();
    EXPECT_EQ(ReusedBytesKept(), 10 * kMiB);
    g_now += 1;
    TrimReusedBlocks();
    EXPECT_EQ(ReusedBytesKept(), 2 * kMiB);
    g_now += kReusedBlockIdleSeconds;
    TrimReusedBlocks();
    EXPECT_EQ(ReusedBytesKept(), 0u);
}

// Vectors over the allocator grow through both routes and keep their
// contents; threads pass blocks to each other through the pool.
TEST_F(ReusedMemory, VectorsGrowAcrossTheThresholdAndThreadsShareThePool) {
    auto fill = [](uint64_t seed) {
        ReusedVector<uint64_t> values;
        for (uint64_t i = 0; i < 3 * kMiB / sizeof(uint64_t); ++i) values.push_back(i * seed);
        for (uint64_t i = 0; i < values.size(); i += 4099) EXPECT_EQ(values[i], i * seed);
    };
    std::vector<std::thread> threads;
    for (uint64_t t = 1; t <= 4; ++t)
        threads.emplace_back([&fill, t] {
            for (int round = 0; round < 5; ++round) fill(t * 7 + uint64_t(round));
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(ReusedBytesKept(), kReusedMemoryKept);
}

}  // namespace
