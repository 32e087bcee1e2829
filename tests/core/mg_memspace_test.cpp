#include "core/mg_memspace.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Failed requests must come back as null, not end the test program.
#include "support/allocator_may_return_null.h"

namespace {

// Every test runs twice: on the allocator's own regions and on the route
// through the C library heap that sanitizer builds use by default.
class MemSpace : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { m_previous = msUseSystemHeap(GetParam()); }
    void TearDown() override {
        msSetGrowHook(nullptr);
        msSetTrimHook(nullptr);
        msUseSystemHeap(m_previous);
    }
    bool Native() const { return !GetParam(); }
    // Trims a space whose blocks are all freed: it keeps its first region
    // (on the C library route, the granule its accounting starts with).
    void ExpectTrimmedEmpty(mspace space) const {
        mstrim(space, kMsTrimPad);
        if (Native()) {
            EXPECT_LE(msfootprint(space), 2 * kMsGranularity);
        } else {
            EXPECT_EQ(msfootprint(space), kMsGranularity);
        }
    }

private:
    bool m_previous = false;
};

// Hooks record their calls here.
struct HookLog {
    std::vector<std::pair<mspace, void*>> grown;
    std::vector<mspace> trimmed;
};
HookLog g_log;
int RecordGrow(mspace space, void* block) {
    g_log.grown.emplace_back(space, block);
    return 0;
}
int RecordTrim(mspace space) {
    g_log.trimmed.push_back(space);
    return 0;
}

void Fill(void* block, size_t size, uint8_t seed) {
    auto* bytes = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7);
}
bool Holds(const void* block, size_t size, uint8_t seed) {
    auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != uint8_t(seed + i * 7)) return false;
    return true;
}

TEST_P(MemSpace, CreateTakesCapacityInGranules) {
    mspace space = mscreate(0, 1);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(msfootprint(space), kMsGranularity);
    EXPECT_EQ(msdestroy(space), kMsGranularity);

    space = mscreate(1 << 20, 1);
    ASSERT_NE(space, nullptr);
    EXPECT_GE(msfootprint(space), size_t(1 << 20));
    EXPECT_EQ(msfootprint(space) % kMsGranularity, 0u);
    msdestroy(space);

    EXPECT_EQ(mscreate(SIZE_MAX - 100, 1), nullptr);
    EXPECT_EQ(msfootprint(nullptr), 0u);
    EXPECT_EQ(msmalloc(nullptr, 16), nullptr);
}

TEST_P(MemSpace, BlocksAreAlignedUsableAndDistinct) {
    mspace space = mscreate(0, 1);
    const size_t kSizes[] = {0,    1,    15,   16,    17,     100,    255,    256,
                             1000, 1008, 1024, 5000,  100000, 262143, 262144, 3 << 20};
    std::vector<std::pair<void*, size_t>> blocks;
    for (int round = 0; round < 3; ++round) {
        for (size_t size : kSizes) {
            void* block = msmalloc(space, size);
            ASSERT_NE(block, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kMsAlignment, 0u) << size;
            EXPECT_GE(msusablesize(block), size);
            Fill(block, size, uint8_t(blocks.size()));
            blocks.emplace_back(block, size);
        }
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(Holds(blocks[i].first, blocks[i].second, uint8_t(i))) << blocks[i].second;
    for (size_t i = 0; i < blocks.size(); i += 2) msfree(space, blocks[i].first);
    for (size_t i = 1; i < blocks.size(); i += 2) {
        EXPECT_TRUE(Holds(blocks[i].first, blocks[i].second, uint8_t(i)));
        msfree(space, blocks[i].first);
    }
    msfree(space, nullptr);
    mstrim(space, 0);
    EXPECT_EQ(msfootprint(space), kMsGranularity);
    msdestroy(space);
}

TEST_P(MemSpace, FooterDecidesTheSpaceOnFreeAndRealloc) {
    mspace a = mscreate(0, 1);
    mspace b = mscreate(0, 1);
    const size_t before = msfootprint(a);
    // A block with a region of its own shows in the footprint at once.
    void* block = msmalloc(a, 1 << 20);
    ASSERT_NE(block, nullptr);
    EXPECT_GT(msfootprint(a), before + (1 << 20) - 1);
    msfree(b, block);
    EXPECT_EQ(msfootprint(a), before);
    EXPECT_EQ(msfootprint(b), before);

    block = msmalloc(a, 100);
    Fill(block, 100, 3);
    void* bigger = msrealloc(b, block, 1 << 20);
    ASSERT_NE(bigger, nullptr);
    EXPECT_TRUE(Holds(bigger, 100, 3));
    EXPECT_GT(msfootprint(a), before + (1 << 20) - 1);
    EXPECT_EQ(msfootprint(b), before);
    msfree(nullptr, bigger);
    EXPECT_EQ(msfootprint(a), before);
    msdestroy(a);
    msdestroy(b);
}

TEST_P(MemSpace, ReallocKeepsContentsAcrossEverySize) {
    mspace space = mscreate(0, 1);
    msSetGrowHook(RecordGrow);
    g_log = {};
    // A null block allocates as msmalloc does, growth hook included.
    void* block = msrealloc(space, nullptr, 1 << 20);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(g_log.grown.size(), 1u);
    EXPECT_EQ(g_log.grown[0], std::make_pair(space, block));
    msfree(space, block);

    const size_t kSteps[] = {10, 24, 40, 1000, 1500, 4000, 3000, 300000, 2 << 20, 500000, 64, 8};
    block = nullptr;
    size_t kept = 0;
    for (size_t size : kSteps) {
        void* moved = msrealloc(space, block, size);
        ASSERT_NE(moved, nullptr) << size;
        size_t check = kept < size ? kept : size;
        EXPECT_TRUE(Holds(moved, check, 9)) << size;
        Fill(moved, size, 9);
        block = moved;
        kept = size;
    }
    // Blocks beside free space grow in place.
    void* a = msmalloc(space, 2000);
    void* b = msmalloc(space, 2000);
    void* c = msmalloc(space, 2000);
    msfree(space, b);
    void* grown = msrealloc(space, a, 3500);
    ASSERT_NE(grown, nullptr);
    if (Native()) {
        EXPECT_EQ(grown, a);
    }
    msfree(space, grown);
    msfree(space, c);

    // A refused request leaves the block as it was.
    g_log = {};
    EXPECT_EQ(msrealloc(space, block, size_t(1) << 60), nullptr);
    ASSERT_EQ(g_log.grown.size(), 1u);
    EXPECT_EQ(g_log.grown[0].second, nullptr);
    EXPECT_TRUE(Holds(block, kept, 9));
    msfree(space, block);
    msdestroy(space);
}

bool AllZero(const void* block, size_t size) {
    auto* bytes = static_cast<const uint8_t*>(block);
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// Zeroed blocks, wherever they come from: fresh regions, memory freed back
// into lists or the top, blocks of their own, and the top left behind by a
// block that grew into it in place and shrank again.
TEST_P(MemSpace, CallocBlocksAreZeroWhereverTheyComeFrom) {
    mspace space = mscreate(0, 1);
    void* grown = msrealloc(space, msmalloc(space, 2000), 20000);
    ASSERT_NE(grown, nullptr);
    Fill(grown, 20000, 3);
    void* shrunk = msrealloc(space, grown, 2000);
    void* after = mscalloc(space, 15000);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(AllZero(after, 15000));
    msfree(space, after);
    msfree(space, shrunk);

    const size_t kSizes[] = {24, 100, 1000, 5000, 40000, 300000};
    std::mt19937 random(7);
    std::vector<std::pair<void*, size_t>> live;
    for (int n = 0; n < 2000; ++n) {
        if (live.size() > 40 || (!live.empty() && random() % 3 == 0)) {
            const size_t victim = random() % live.size();
            msfree(space, live[victim].first);
            live.erase(live.begin() + std::ptrdiff_t(victim));
            continue;
        }
        const size_t size = kSizes[random() % std::size(kSizes)] + random() % 64;
        void* block = mscalloc(space, size);
        ASSERT_NE(block, nullptr) << size;
        ASSERT_TRUE(AllZero(block, size)) << "block " << n << " of " << size << " bytes";
        Fill(block, size, uint8_t(n | 1));
        live.emplace_back(block, size);
    }
    for (auto& [block, size] : live) msfree(space, block);
    // A block on huge page boundaries, and one given back and taken again.
    for (int n = 0; n < 2; ++n) {
        void* large = mscalloc(space, 5 << 20);
        ASSERT_NE(large, nullptr);
        EXPECT_TRUE(AllZero(large, 5 << 20));
        Fill(large, 5 << 20, 5);
        msfree(space, large);
    }
    EXPECT_EQ(mscalloc(space, size_t(1) << 60), nullptr);
    msdestroy(space);
}

TEST_P(MemSpace, GrowHookSeesGrowthAndRefusal) {
    mspace space = mscreate(0, 1);
    msSetGrowHook(RecordGrow);
    EXPECT_EQ(msSetGrowHook(RecordGrow), RecordGrow);
    g_log = {};
    void* big = msmalloc(space, 2 << 20);
    ASSERT_EQ(g_log.grown.size(), 1u);
    EXPECT_EQ(g_log.grown[0], std::make_pair(space, big));
    g_log = {};
    EXPECT_EQ(msmalloc(space, size_t(1) << 60), nullptr);
    ASSERT_EQ(g_log.grown.size(), 1u);
    EXPECT_EQ(g_log.grown[0].second, nullptr);
    if (Native()) {
        // A small block from the space's first region takes nothing new.
        g_log = {};
        msfree(space, msmalloc(space, 64));
        EXPECT_TRUE(g_log.grown.empty());
    }
    msfree(space, big);
    msdestroy(space);
}

TEST_P(MemSpace, TrimReturnsFreeRegionsAndAlwaysCallsTheHook) {
    mspace space = mscreate(0, 1);
    msSetTrimHook(RecordTrim);
    g_log = {};
    EXPECT_EQ(mstrim(space, kMsTrimPad), 0);
    EXPECT_EQ(g_log.trimmed, std::vector<mspace>{space});

    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(msmalloc(space, 16 + (i % 60) * 16));
    for (int i = 0; i < 300; ++i) blocks.push_back(msmalloc(space, 3000 + i));
    const size_t grown = msfootprint(space);
    EXPECT_GT(grown, 8 * kMsGranularity);
    for (void* block : blocks) msfree(space, block);
    g_log = {};
    if (Native()) {
        EXPECT_EQ(mstrim(space, kMsTrimPad), 1);
        EXPECT_LT(msfootprint(space), grown);
        EXPECT_LE(msfootprint(space), 2 * kMsGranularity);
    } else {
        // Blocks from the C library heap return to it when freed.
        EXPECT_EQ(msfootprint(space), kMsGranularity);
        EXPECT_EQ(mstrim(space, kMsTrimPad), 0);
    }
    EXPECT_EQ(g_log.trimmed.size(), 1u);
    // The space is as usable as before.
    void* again = msmalloc(space, 5000);
    ASSERT_NE(again, nullptr);
    Fill(again, 5000, 1);
    msfree(space, again);
    msdestroy(space);
}

TEST_P(MemSpace, TrimKeepsThePadAtTheTop) {
    if (!Native()) GTEST_SKIP() << "only the space's own regions have a top";
    mspace space = mscreate(4 << 20, 1);
    const size_t created = msfootprint(space);
    EXPECT_EQ(mstrim(space, 3 << 20), 1);
    EXPECT_GE(msfootprint(space), size_t(3 << 20));
    EXPECT_LT(msfootprint(space), created);
    EXPECT_EQ(mstrim(space, 3 << 20), 0);
    EXPECT_EQ(mstrim(space, kMsTrimPad), 1);
    EXPECT_EQ(msfootprint(space), kMsGranularity);
    msdestroy(space);
}

// However small a space is, it grows by at least a huge page at a time:
// one region (one mapping) where it took a score of small ones. A small
// space maps no spare region ahead: it would hold a huge page present for
// a growth that may not come for hours.
TEST_P(MemSpace, GrowsByAtLeastAHugePage) {
    mspace space = mscreate(0, 1);
    ASSERT_NE(space, nullptr);
    const size_t before = msfootprint(space);
    // Each more than the first granule holds; together less than 2 MiB.
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) {
        blocks.push_back(msmalloc(space, 100000));
        ASSERT_NE(blocks.back(), nullptr);
        if (Native() && i == 0) {
            EXPECT_GE(msfootprint(space) - before, size_t(2) << 20);
        }
    }
    if (Native()) {
        EXPECT_LT(msfootprint(space) - before, size_t(4) << 20) << "a spare, or grew more than once";
    }
    for (void* block : blocks) msfree(space, block);
    msdestroy(space);
}

// A space growing by tens of megabytes maps each next region ahead (a
// spare); its blocks come zeroed and keep their contents through the
// regions' ends, and a trim gives the spare back with the free regions.
TEST_P(MemSpace, GrowsThroughRegionsMappedAheadAndTrimsThemAll) {
    constexpr size_t kBlockBytes = 200000;  // below the own-region threshold
    mspace space = mscreate(0, 1);
    std::vector<void*> blocks;
    while (msfootprint(space) < (80u << 20)) {
        void* block = mscalloc(space, kBlockBytes);
        ASSERT_NE(block, nullptr);
        ASSERT_TRUE(AllZero(block, kBlockBytes)) << "block " << blocks.size();
        Fill(block, kBlockBytes, uint8_t(blocks.size()));
        blocks.push_back(block);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(Holds(blocks[i], kBlockBytes, uint8_t(i))) << "block " << i;
    for (void* block : blocks) msfree(space, block);
    ExpectTrimmedEmpty(space);
    msdestroy(space);
}

// Bytes of [from, from + bytes) in memory now (whole pages).
size_t ResidentBytes(const void* from, size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
    std::vector<unsigned char> present((bytes + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(start), bytes, present.data()) != 0) return 0;
    return size_t(std::count_if(present.begin(), present.end(), [](unsigned char p) { return p & 1; })) *
           page;
}

// Populating makes the first region present before any block reaches it,
// blocks in use keep their contents, and trims that cut the region meanwhile
// are waited for, not raced: a trim ends the range, and a range made present
// anew stops where the region then ends.
TEST_P(MemSpace, PopulateMakesTheFirstRegionPresentAheadOfItsBlocks) {
    constexpr size_t kCapacity = 32 << 20;
    mspace space = mscreate(kCapacity, 1);
    // The first block lies at the start of the fresh region.
    auto* first = static_cast<char*>(msmalloc(space, 4096));
    ASSERT_NE(first, nullptr);
    Fill(first, 4096, 3);
    if (!Native()) {
        EXPECT_EQ(mspopulate(space, kCapacity, 1), 0u);
        msfree(space, first);
        msdestroy(space);
        return;
    }
    const char* far = first + (16 << 20);
    EXPECT_EQ(ResidentBytes(far, 8 << 20), 0u);
    EXPECT_EQ(mspopulate(space, kCapacity, 4), kCapacity) << "each step once, on four threads";
    EXPECT_EQ(ResidentBytes(far, 8 << 20), size_t(8 << 20));
    EXPECT_TRUE(Holds(first, 4096, 3));
    void* zeroed = mscalloc(space, 100000);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(AllZero(zeroed, 100000));

    // One thread populates over and over while this one trims the region's
    // free tail away and allocates into what is left.
    std::atomic<bool> stop{false};
    std::thread populating([&] {
        while (!stop.load()) mspopulate(space, kCapacity, 2);
    });
    std::vector<void*> blocks;
    for (int round = 0; round < 50; ++round) {
        mstrim(space, kMsTrimPad);
        void* block = msmalloc(space, 50000);
        if (!block) break;
        Fill(block, 50000, uint8_t(round));
        blocks.push_back(block);
    }
    stop.store(true);
    populating.join();
    ASSERT_EQ(blocks.size(), 50u);
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(Holds(blocks[i], 50000, uint8_t(i))) << "block " << i;
    EXPECT_TRUE(Holds(first, 4096, 3));
    mstrim(space, kMsTrimPad);
    const size_t made = mspopulate(space, kCapacity, 2);
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, kCapacity) << "the region was cut by the trims";
    for (void* block : blocks) msfree(space, block);
    msfree(space, zeroed);
    msfree(space, first);
    msdestroy(space);
}

// The "VmFlags" of the mapping that holds `address`, with a space before
// and after each flag ("" when none is found).
std::string VmFlagsOf(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long from = 0, to = 0;
        if (sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
            inside = at >= from && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return "";
}

// A block with a region of its own below a huge page is present as soon as
// it is handed out; from a huge page up its region is offered for huge
// pages and its pages come with their first touch.
TEST_P(MemSpace, BlocksWithARegionOfTheirOwnArePresentOrOnHugePages) {
    mspace space = mscreate(0, 1);
    ASSERT_NE(space, nullptr);
    const size_t sizes[] = {kMsMmapThreshold, 1 << 20, 3 << 20, 8 << 20};
    std::vector<void*> blocks;
    for (size_t size : sizes) {
        blocks.push_back(mscalloc(space, size));
        ASSERT_NE(blocks.back(), nullptr) << size;
    }
    if (Native()) {
        EXPECT_EQ(ResidentBytes(blocks[0], sizes[0]), sizes[0]);
        EXPECT_EQ(ResidentBytes(blocks[1], sizes[1]), sizes[1]);
        EXPECT_EQ(VmFlagsOf(blocks[1]).find(" hg "), std::string::npos);
        // The advice is only recorded where the system has huge pages.
        if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0) {
            EXPECT_NE(VmFlagsOf(blocks[2]).find(" hg "), std::string::npos);
            EXPECT_NE(VmFlagsOf(blocks[3]).find(" hg "), std::string::npos);
        }
        EXPECT_EQ(ResidentBytes(static_cast<char*>(blocks[3]) + (3 << 20), 2 << 20), 0u);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(AllZero(blocks[i], sizes[i])) << sizes[i];
        msfree(space, blocks[i]);
    }
    msdestroy(space);
}

// A grow hook that allocates from the space it observes: the space's lock
// is recursive, so the same thread goes on.
mspace g_reentered = nullptr;
int AllocateAgain(mspace space, void* block) {
    if (block && !g_reentered) {
        g_reentered = space;
        msfree(space, msmalloc(space, 48));
    }
    return 0;
}

TEST_P(MemSpace, LockIsRecursiveForHooks) {
    mspace space = mscreate(0, 1);
    msSetGrowHook(AllocateAgain);
    g_reentered = nullptr;
    void* big = msmalloc(space, 1 << 20);
    EXPECT_EQ(g_reentered, space);
    msfree(space, big);
    msdestroy(space);
}

TEST_P(MemSpace, UnlockedSpaceServesOneThread) {
    mspace space = mscreate(0, 0);
    void* block = msmalloc(space, 40);
    ASSERT_NE(block, nullptr);
    msfree(space, msrealloc(space, block, 4000));
    msdestroy(space);
}

TEST_P(MemSpace, MisuseEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mspace space = mscreate(0, 1);
    struct Case {
        const char* name;
        void (*misuse)(mspace);
        bool nativeOnly;  // the C library heap route leaves these to the sanitizer
    };
    const Case kCases[] = {
        {"double free of a small block",
         [](mspace s) {
             void* b = msmalloc(s, 32);
             msfree(s, b);
             msfree(s, b);
         },
         false},
        {"double free of a large block",
         [](mspace s) {
             void* b = msmalloc(s, 5000);
             msfree(s, msmalloc(s, 5000));
             msfree(s, b);
             msfree(s, b);
         },
         true},
        {"footer overwritten",
         [](mspace s) {
             auto* b = static_cast<char*>(msmalloc(s, 64));
             memset(b, 0x5a, msusablesize(b) + 8);
             msfree(s, b);
         },
         true},
        {"block from the C library",
         [](mspace s) {
             void* b = malloc(64);
             memset(b, 0, 64);
             msfree(s, b);
         },
         true},
    };
    for (const Case& c : kCases) {
        if (c.nativeOnly && !Native()) continue;
        EXPECT_DEATH(c.misuse(space), "") << c.name;
    }
    msdestroy(space);
}

// Threads that take and give back tens of megabytes of one space run its
// top through large regions, whose memory ahead of the top is made present
// outside the lock, while frees and another thread trim and unmap regions.
TEST_P(MemSpace, TopsRunThroughLargeRegionsWhileOthersTrim) {
    constexpr int kThreads = 4, kRounds = 3;
    constexpr size_t kBlocks = 1200, kBlockBytes = 5000;
    mspace space = mscreate(0, 1);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread trimmer([&] {
        while (!done.load()) {
            mstrim(space, kMsTrimPad);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void*> blocks(kBlocks);
            for (int round = 0; round < kRounds; ++round) {
                const uint8_t seed = uint8_t(t * 16 + round);
                for (void*& block : blocks) {
                    block = round % 2 ? msmalloc(space, kBlockBytes) : mscalloc(space, kBlockBytes);
                    if (!block || (round % 2 == 0 && !AllZero(block, kBlockBytes))) ++bad;
                    if (block) Fill(block, kBlockBytes, seed);
                }
                for (void* block : blocks) {
                    if (block && !Holds(block, kBlockBytes, seed)) ++bad;
                    msfree(space, block);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    trimmer.join();
    EXPECT_EQ(bad.load(), 0);
    msdestroy(space);
}

// Several threads allocate, resize and free across shared spaces (freeing
// through the wrong handle too) while another trims them.
TEST_P(MemSpace, ThreadsShareSpaces) {
    // More spaces than a thread caches blocks for, so caches change hands.
    constexpr int kSpaces = 14, kThreads = 6, kOps = 20000;
    mspace spaces[kSpaces];
    for (auto& space : spaces) space = mscreate(0, 1);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread trimmer([&] {
        while (!done.load())
            for (mspace space : spaces) mstrim(space, kMsTrimPad);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            struct Held {
                void* block;
                size_t size;
                uint8_t seed;
            };
            std::vector<Held> held;
            for (int op = 0; op < kOps; ++op) {
                unsigned r = rng();
                mspace space = spaces[r % kSpaces];
                if (held.size() < 200 && (r >> 8) % 3 != 0) {
                    size_t size = (r >> 12) % 100 == 0 ? 300000 : 16 + (r >> 12) % 2000;
                    void* block = msmalloc(space, size);
                    if (!block) {
                        ++bad;
                        continue;
                    }
                    Fill(block, size < 64 ? size : 64, uint8_t(op));
                    held.push_back({block, size, uint8_t(op)});
                } else if (!held.empty()) {
                    size_t i = (r >> 8) % held.size();
                    Held h = held[i];
                    if (!Holds(h.block, h.size < 64 ? h.size : 64, h.seed)) ++bad;
                    if ((r >> 20) % 4 == 0) {
                        size_t size = 16 + (r >> 22) % 3000;
                        void* moved = msrealloc(space, h.block, size);
                        size_t check = std::min({h.size, size, size_t(64)});
                        if (!moved || !Holds(moved, check, h.seed)) {
                            ++bad;
                            continue;
                        }
                        Fill(moved, size < 64 ? size : 64, h.seed);
                        held[i] = {moved, size, h.seed};
                    } else {
                        msfree(space, h.block);
                        held[i] = held.back();
                        held.pop_back();
                    }
                }
            }
            for (Held& h : held) msfree(nullptr, h.block);
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    trimmer.join();
    EXPECT_EQ(bad.load(), 0);
    for (mspace space : spaces) {
        ExpectTrimmedEmpty(space);
        msdestroy(space);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, MemSpace, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SystemHeap" : "OwnRegions");
                         });

}  // namespace
