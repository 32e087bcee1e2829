// Linking a counters tree for its save: the balanced tree of the keys,
// whatever the order of the nodes and earlier links, and a key held twice.
#include "logdb/mg_counters_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/journal_capture.h"

namespace {

struct CountersTree {
    PagedAvlTree tree;
    CountersTree() {
        tree.rows.rowBytes = 8;
        EXPECT_EQ(MakeAvlPages<AvlCountersKind>(tree, 1), RC_SUCCESS);
    }
    ~CountersTree() { ReleaseAvlPages<AvlCountersKind>(tree); }
    void Append(uint32_t key) { ASSERT_TRUE(AvlAppend<AvlCountersKind>(tree, key).added); }
    const AvlCountersNode& Node(uint32_t index) const {
        return *AvlNodeAt<AvlCountersKind>(tree, index);
    }
    int Height(uint32_t index) const {
        return index == 0 ? 0 : 1 + std::max(Height(Node(index).left), Height(Node(index).right));
    }
    // Every node record, root and link mark, as the save would see them.
    std::string Image() const {
        std::string image(reinterpret_cast<const char*>(&tree.root), sizeof tree.root);
        image.append(reinterpret_cast<const char*>(&tree.linked), sizeof tree.linked);
        for (uint32_t i = 1; i < AvlNextIndex(tree); ++i)
            image.append(reinterpret_cast<const char*>(&Node(i)), sizeof(AvlCountersNode));
        return image;
    }
};

void ExpectWhole(const PagedAvlTree& tree) {
    const char* problem = "";
    uint32_t at = 0;
    EXPECT_TRUE(CheckAvlTree<AvlCountersKind>(tree, &problem, &at))
        << problem << " at node " << at;
}

std::vector<uint32_t> WalkKeys(const PagedAvlTree& tree) {
    std::vector<uint32_t> keys;
    AvlWalk<AvlCountersKind>(tree, [&](uint32_t, const AvlCountersNode& node) {
        keys.push_back(node.key);
        return 0;
    });
    return keys;
}

// How the keys of a case spread, and so how they are ordered.
enum class Spread {
    kWide,     // the whole range, its ends among them: radix, three passes
    kDense,    // 1 to count: a slot per key
    kBelow22,  // below 2^22: radix, two passes (or slots for a few keys)
    kBelow11,  // below 2^11: radix, one pass
};

// `count` distinct keys in random order.
std::vector<uint32_t> DistinctKeys(uint32_t count, Spread spread, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::set<uint32_t> keys;
    uint64_t limit = uint64_t(1) << 32;
    if (spread == Spread::kDense) {
        for (uint32_t key = 1; key <= count; ++key) keys.insert(key);
    } else if (spread == Spread::kWide) {
        if (count > 0) keys.insert(UINT32_MAX);
        if (count > 1) keys.insert(0);
    } else {
        limit = uint64_t(1) << (spread == Spread::kBelow22 ? 22 : 11);
    }
    while (keys.size() < count) keys.insert(uint32_t(rng() % limit));
    std::vector<uint32_t> shuffled(keys.begin(), keys.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    return shuffled;
}

}  // namespace

// Every count, from an empty tree to several pages, with keys of every
// spread, and wide keys also in rising and falling order: the tree checks
// whole (links, balances against heights, key order), its walk gives the
// keys in order, its root is the middle key and its height the least a
// tree of that many nodes can have.
TEST(CountersLink, NodesLinkIntoTheBalancedTreeOfTheirKeys) {
    struct Case {
        Spread spread;
        int order;  // 0 as drawn, 1 rising, -1 falling
    };
    const Case kCases[] = {{Spread::kWide, 0},    {Spread::kWide, 1},    {Spread::kWide, -1},
                           {Spread::kDense, 0},   {Spread::kBelow22, 0}, {Spread::kBelow11, 0}};
    for (uint32_t count : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 255u, 256u, 257u, 20000u}) {
        for (const Case& c : kCases) {
            if (c.spread == Spread::kBelow11 && count > 600) continue;
            SCOPED_TRACE(std::to_string(count) + " keys, spread " +
                         std::to_string(int(c.spread)) + ", order " + std::to_string(c.order));
            std::vector<uint32_t> keys = DistinctKeys(count, c.spread, count);
            if (c.order == 1) std::sort(keys.begin(), keys.end());
            if (c.order == -1) std::sort(keys.rbegin(), keys.rend());
            CountersTree t;
            for (uint32_t key : keys) t.Append(key);
            ASSERT_EQ(LinkCountersBalanced(t.tree), RC_SUCCESS);
            EXPECT_TRUE(AvlAllLinked(t.tree));
            ExpectWhole(t.tree);
            std::vector<uint32_t> sorted = keys;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(WalkKeys(t.tree), sorted);
            EXPECT_EQ(t.Height(t.tree.root), int(std::bit_width(uint32_t(keys.size()))));
            if (!keys.empty()) {
                EXPECT_EQ(t.Node(t.tree.root).key, sorted[sorted.size() / 2]);
            }
        }
    }
}

// The same nodes give the same records and root whether they were linked
// once at the end or, as a table saved several times, partly linked before
// by earlier saves and by insertions that link the waiting nodes one by one.
TEST(CountersLink, TheTreeDependsOnlyOnItsNodes) {
    const std::vector<uint32_t> keys = DistinctKeys(30000, Spread::kWide, 9);
    CountersTree once;
    CountersTree often;
    std::mt19937_64 rng(4);
    for (uint32_t key : keys) {
        once.Append(key);
        often.Append(key);
        if (rng() % 3000 == 0) {
            ASSERT_EQ(LinkCountersBalanced(often.tree), RC_SUCCESS);
        }
        if (rng() % 3000 == 0) {
            ASSERT_EQ(AvlLinkPending<AvlCountersKind>(often.tree), RC_SUCCESS);
        }
    }
    ASSERT_EQ(LinkCountersBalanced(once.tree), RC_SUCCESS);
    ASSERT_EQ(LinkCountersBalanced(often.tree), RC_SUCCESS);
    EXPECT_TRUE(once.Image() == often.Image());
}

// A key appended twice (a damaged table) is journalled with the later node
// and refused before any link changes: the tree stays as it was. Keys close
// together are ordered through a slot per key, keys far apart by the radix
// sort: both find the key twice.
TEST(CountersLink, AKeyHeldTwiceIsRefusedAndTheTreeKept) {
    for (uint32_t spacing : {1u, 7u}) {
        SCOPED_TRACE("keys " + std::to_string(spacing) + " apart");
        JournalCapture journal;
        CountersTree t;
        for (uint32_t key = 1; key <= 300; ++key) t.Append(key * spacing);
        ASSERT_EQ(LinkCountersBalanced(t.tree), RC_SUCCESS);
        t.Append(301 * spacing);
        t.Append(100 * spacing);  // node 302, the key of node 100
        t.Append(302 * spacing);
        const std::string before = t.Image();
        EXPECT_EQ(LinkCountersBalanced(t.tree), RC_FAILURE);
        EXPECT_TRUE(journal.Has(
            "ERROR: damaged tree in LinkCountersBalanced: key added twice at node 302"));
        EXPECT_TRUE(t.Image() == before);
        EXPECT_FALSE(AvlAllLinked(t.tree));
    }
}

// Without memory for the sort nothing is linked and nothing changes.
TEST(CountersLink, WithoutMemoryForTheSortTheTreeIsKept) {
    CountersTree t;
    for (uint32_t key : {30u, 10u, 20u}) t.Append(key);
    const std::string before = t.Image();
    g_avlAllocFault = [](const char* step) {
        return std::string(step) == "LinkCountersBalanced:sort";
    };
    EXPECT_EQ(LinkCountersBalanced(t.tree), RC_OUT_OF_MEMORY);
    g_avlAllocFault = nullptr;
    EXPECT_TRUE(t.Image() == before);
}
