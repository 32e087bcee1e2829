#include "core/mg_handoff_pool.h"

#include <gtest/gtest.h>

#include "support/wait_for.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(HandoffPool, BlocksOfEverySizeAreUsableAndOnesGivenBackAreReused) {
    // The classes' sizes, a 16-byte header included.
    const size_t kClasses[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536};
    // Both ends of every class, and two sizes above the largest.
    std::vector<size_t> sizes = {0};
    std::vector<size_t> keptBefore;
    for (size_t bytes : kClasses) {
        sizes.push_back(bytes - 16);
        sizes.push_back(bytes - 16 + 1);
        keptBefore.push_back(HandoffBytesKept(bytes - 16));
    }
    sizes.push_back(100000);
    std::vector<void*> blocks;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        void* block = TakeHandoffBlock(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        memset(block, 0xA5, size);  // the sanitizer build checks the bounds
        blocks.push_back(block);
    }
    for (void* block : blocks) GiveHandoffBlock(block);
    GiveHandoffBlock(nullptr);
    // Two blocks of each class wait (0 bytes takes the first class, the
    // first class's largest plus one the second, and so on); the two
    // largest went back to the heap.
    for (size_t c = 0; c < std::size(kClasses); ++c)
        EXPECT_EQ(HandoffBytesKept(kClasses[c] - 16) - keptBefore[c], 2 * kClasses[c]) << c;
    EXPECT_EQ(HandoffBytesKept(100000), 0u);

    void* again = TakeHandoffBlock(2000);
    EXPECT_TRUE(again == blocks[2] || again == blocks[3]);
    GiveHandoffBlock(again);
}

TEST(HandoffPool, KeepsNoMoreThanItsLimit) {
    std::vector<void*> blocks;
    for (size_t bytes = 0; bytes < 2 * kHandoffPoolKept; bytes += 4096)
        blocks.push_back(TakeHandoffBlock(4000));
    for (void* block : blocks) GiveHandoffBlock(block);
    EXPECT_LE(HandoffBytesKept(4000), kHandoffPoolKept);
    EXPECT_GE(HandoffBytesKept(4000), kHandoffPoolKept - 4096);
}

TEST(HandoffPool, AListOnceTakenIsNoLongerCounted) {
    // A shared list full to the limit: the next take moves it to this
    // thread whole, and as many blocks again then fit on the shared list.
    constexpr size_t kBlock = 2048;  // a class of its own: 2032 bytes and a header
    constexpr size_t kCount = kHandoffPoolKept / kBlock;
    std::vector<void*> first, second;
    for (size_t i = 0; i < 2 * kCount + 1; ++i) first.push_back(TakeHandoffBlock(kBlock - 16));
    second.assign(first.begin() + kCount, first.end());
    first.resize(kCount);
    // The list starts empty: the blocks taken above emptied it.
    ASSERT_EQ(HandoffBytesKept(kBlock - 16), 0u);
    for (void* block : first) GiveHandoffBlock(block);
    EXPECT_EQ(HandoffBytesKept(kBlock - 16), kHandoffPoolKept);
    void* again = TakeHandoffBlock(kBlock - 16);
    EXPECT_EQ(HandoffBytesKept(kBlock - 16), 0u);
    EXPECT_NE(std::find(first.begin(), first.end(), again), first.end()) << "not reused";
    for (void* block : second) GiveHandoffBlock(block);
    EXPECT_EQ(HandoffBytesKept(kBlock - 16), kHandoffPoolKept) << "the limit holds for the list";
    GiveHandoffBlock(again);
}

int64_t g_fakeSeconds = 1000;
int64_t FakeClock() { return g_fakeSeconds; }

// Idle for kHandoffIdleSeconds, the pool frees the blocks waiting on its
// shared lists and gives its free memory back; used again, it works as
// before and is trimmed again after its next idle time.
TEST(HandoffPool, AnIdlePoolGivesItsMemoryBack) {
    SetHandoffPoolClockForTest(FakeClock);
    constexpr size_t kBytes = 8000;  // the 8192-byte class
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<void*> blocks;
        for (int i = 0; i < 256; ++i) blocks.push_back(TakeHandoffBlock(kBytes));
        for (void* block : blocks) GiveHandoffBlock(block);
        ASSERT_GT(HandoffBytesKept(kBytes), 0u);
        g_fakeSeconds += kHandoffIdleSeconds - 1;
        TrimHandoffPool();
        EXPECT_GT(HandoffBytesKept(kBytes), 0u) << "not idle long enough";
        g_fakeSeconds += 1;
        const size_t before = HandoffPoolFootprint();
        // The reserve may still be being made present: the trim waits for it.
        EXPECT_TRUE(WaitFor([&] {
            TrimHandoffPool();
            return HandoffBytesKept(kBytes) == 0;
        }, 10000));
        EXPECT_LT(HandoffPoolFootprint(), before);
    }
    SetHandoffPoolClockForTest(nullptr);
}

// One thread makes blocks, others check and give them back while it goes
// on taking: the blocks it gets again must be whole and its own alone.
TEST(HandoffPool, BlocksMadeOnOneThreadComeBackFromOthers) {
    constexpr int kGivers = 3;
    constexpr uint32_t kBlocks = 20000;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<void*> handed;
    bool done = false;
    std::vector<std::thread> givers;
    for (int g = 0; g < kGivers; ++g)
        givers.emplace_back([&] {
            for (;;) {
                void* block;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    ready.wait(hold, [&] { return done || !handed.empty(); });
                    if (handed.empty()) return;
                    block = handed.front();
                    handed.pop_front();
                }
                uint32_t stamp;
                memcpy(&stamp, block, sizeof stamp);
                const auto* bytes = static_cast<const uint8_t*>(block);
                for (size_t i = sizeof stamp; i < 1500; ++i)
                    ASSERT_EQ(bytes[i], uint8_t(stamp)) << "block " << stamp;
                GiveHandoffBlock(block);
            }
        });
    for (uint32_t n = 0; n < kBlocks; ++n) {
        void* block = TakeHandoffBlock(1500);
        ASSERT_NE(block, nullptr);
        memset(block, int(uint8_t(n)), 1500);
        memcpy(block, &n, sizeof n);
        std::lock_guard<std::mutex> hold(lock);
        handed.push_back(block);
        ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    ready.notify_all();
    for (std::thread& giver : givers) giver.join();
    EXPECT_LE(HandoffBytesKept(1500), kHandoffPoolKept);
}

}  // namespace
