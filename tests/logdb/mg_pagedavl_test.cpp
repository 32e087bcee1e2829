/*
 * Checks the paged AVL tree against independent references: sorted key lists, zlib checksums,
 * saved file bytes and journal messages. The typed tests run the same body for every node kind,
 * with Keys supplying the draws and the reference order, Tree owning the pages, and ExpectWhole
 * running the structural check after the steps under test. The later parts make allocations fail
 * through one global hook, cut or alter saved files, and let threads read while a writer grows the
 * tree. Order matters in the setup: the row size is set before the pages are made, and a journal
 * capture is opened before the call whose messages are examined.
 */
#include "logdb/mg_pagedavl_template.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/mg_xplat.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

// ---------------------------------------------------------------- helpers

// A tree that is released when the test ends, whatever it holds.
template <class Kind>
struct Tree {
    PagedAvlTree tree;
    // The row size has to be in place before MakeAvlPages runs, because the pages are made from
    // it. The default of 8 bytes gives one 64-bit counter per row. A failed make is reported with
    // EXPECT, as the ASSERT macros cannot be used in a constructor.
    explicit Tree(uint32_t pages = 1, uint32_t rowBytes = 8) {
        tree.rows.rowBytes = rowBytes;
        EXPECT_EQ(MakeAvlPages<Kind>(tree, pages), RC_SUCCESS);
    }
    // Some tests load a damaged file into this tree, and the failed load has already dropped the
    // pages by then, so the release here must also cope with a tree that holds none.
    ~Tree() { ReleaseAvlPages<Kind>(tree); }
    uint32_t Next() const { return AvlNextIndex(tree); }
};

// Makes the allocation steps named in `failing` fail (each once per call
// of the step while set); cleared when the object goes.
struct AllocFault {
    // The state is static because the hook is a lambda without captures and can reach nothing
    // else. Two of these objects alive at once would share it: the later one overwrites the step,
    // and whichever goes first removes the hook for both.
    static inline std::string failing;
    static inline int skip = 0;  // calls of the step to let through first
    explicit AllocFault(std::string step, int pass = 0) {
        failing = std::move(step);
        skip = pass;
        g_avlAllocFault = [](const char* step) {
            if (failing != step) return false;
            // Counts down on matching steps only. With a pass of 2 the calls see 2, 1 and 0, so
            // two go through and the third fails; the counter then stays negative and further
            // calls fail too.
            return skip-- <= 0;
        };
    }
    ~AllocFault() { g_avlAllocFault = nullptr; }
};

// Texts compared as the tree must: bytes as signed numbers up to the first
// difference, the end of a text counting as a 0 byte.
bool SignedLess(const std::string& a, const std::string& b) {
    // The loop needs no length check: past the end of both texts x and y are 0, which returns
    // false for equal texts. For "a\x80" against "a", index 1 compares -128 with 0, so the longer
    // text sorts first.
    for (size_t i = 0;; ++i) {
        const auto x = static_cast<signed char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<signed char>(i < b.size() ? b[i] : 0);
        if (x != y) return x < y;
        if (x == 0) return false;
    }
}

// Key sources per kind: Stored is what the test keeps, Key what the tree
// takes. Draws repeat now and then, so inserts also meet existing keys.
template <class Kind>
struct Keys;

// The specializations share one interface, so the typed tests need no knowledge of the kind. Less
// is the reference order that walks are compared with and must not call the tree's own comparison,
// or a wrong order would agree with itself.
template <>
struct Keys<AvlCountersKind> {
    using Stored = uint32_t;
    // Draws come from 2^20 values, so a million of them are expected to meet roughly 640,000
    // different keys and repeat one for the rest.
    static Stored Draw(std::mt19937_64& rng) { return uint32_t(rng() % (1u << 20)); }
    static uint32_t AsKey(const Stored& s) { return s; }
    static bool Less(const Stored& a, const Stored& b) { return a < b; }
    static bool Holds(const AvlCountersNode& n, const Stored& s) { return n.key == s; }
};
template <>
struct Keys<AvlIpv4Kind> {
    using Stored = uint32_t;
    // The odd factor keeps different draws different even where the product wraps at 32 bits, and
    // spreads the keys over the full range. Many therefore have the top bit set, and a signed
    // comparison would order them wrongly.
    static Stored Draw(std::mt19937_64& rng) { return uint32_t(rng() % (1u << 20)) * 4099u; }
    static uint32_t AsKey(const Stored& s) { return s; }
    static bool Less(const Stored& a, const Stored& b) { return a < b; }
    static bool Holds(const AvlIpv4Node& n, const Stored& s) { return n.address == s; }
};
template <>
struct Keys<AvlSingleKind> {
    using Stored = uint32_t;
    // Keys fill the top of the range, 0xFFF00000 to 0xFFFFFFFF, so the largest 32-bit value can be
    // drawn as well.
    static Stored Draw(std::mt19937_64& rng) { return 0xFFFFFFFFu - uint32_t(rng() % (1u << 20)); }
    static uint32_t AsKey(const Stored& s) { return s; }
    static bool Less(const Stored& a, const Stored& b) { return a < b; }
    static bool Holds(const AvlSingleNode& n, const Stored& s) { return n.value == s; }
};
template <>
struct Keys<AvlPairKind> {
    using Stored = AvlPairKey;
    // The second id takes the top ten bits of its word, so half of its values have the sign bit
    // set. Braces evaluate from left to right, which fixes which draw becomes the first id and
    // keeps a seed repeatable.
    static Stored Draw(std::mt19937_64& rng) {
        return {uint32_t(rng() % 1024), uint32_t(rng() % 1024) << 22};
    }
    static AvlPairKey AsKey(const Stored& s) { return s; }
    static bool Less(const Stored& a, const Stored& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    }
    static bool Holds(const AvlPairNode& n, const Stored& s) {
        return n.first == s.first && n.second == s.second;
    }
};
template <>
struct Keys<AvlTripletKind> {
    using Stored = AvlTripletKey;
    // With 128 values per part, ties on the first and second id are common and the third id gets
    // to decide. The factor 0x2000001 copies the 7-bit draw into the top and the bottom of the
    // word: 127 becomes 0xFE00007F, which still fits.
    static Stored Draw(std::mt19937_64& rng) {
        return {uint32_t(rng() % 128), uint32_t(rng() % 128) * 0x2000001u, uint32_t(rng() % 128)};
    }
    static AvlTripletKey AsKey(const Stored& s) { return s; }
    static bool Less(const Stored& a, const Stored& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second != b.second) return a.second < b.second;
        return a.third < b.third;
    }
    static bool Holds(const AvlTripletNode& n, const Stored& s) {
        return n.first == s.first && n.second == s.second && n.third == s.third;
    }
};
template <>
struct Keys<AvlStringKind> {
    using Stored = std::string;
    // Low and high bytes, so the signed order matters.
    static constexpr char kAlphabet[] = "\x01" "AZaz~\x7f\x80\x81\xc3\xa9\xfe\xff" "09.";
    // Lengths run from 1 to 5, so short texts repeat often and many are prefixes of others.
    // Subtracting 1 from the array size leaves out its closing NUL; a zero byte inside a text
    // would end it early for the tree but not for std::string.
    static Stored Draw(std::mt19937_64& rng) {
        std::string s(1 + rng() % 5, ' ');
        for (char& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
        return s;
    }
    // The pointer belongs to the stored string, so that string has to outlive the call that takes
    // the key.
    static const char* AsKey(const Stored& s) { return s.c_str(); }
    static bool Less(const Stored& a, const Stored& b) { return SignedLess(a, b); }
    static bool Holds(const AvlStringNode& n, const Stored& s) { return n.text == s; }
};

template <class Kind>
class PagedAvlKinds : public ::testing::Test {};
using AllKinds = ::testing::Types<AvlCountersKind, AvlIpv4Kind, AvlSingleKind, AvlStringKind,
                                  AvlPairKind, AvlTripletKind>;
TYPED_TEST_SUITE(PagedAvlKinds, AllKinds);

// The node indexes in walk order.
template <class Kind>
std::vector<uint32_t> WalkOrder(const PagedAvlTree& tree) {
    std::vector<uint32_t> order;
    // A callback result of 0 lets the walk go on, and the walk then ends with 0 itself. Any other
    // value would stop it early, so the check on the result also shows that the order is complete.
    EXPECT_EQ(AvlWalk<Kind>(tree,
                            [&](uint32_t index, const typename Kind::Node&) {
                                order.push_back(index);
                                return 0;
                            }),
              0);
    return order;
}

std::string Describe(const PagedAvlTree& tree, bool whole, const char* problem, uint32_t at) {
    // The total is the next free index, which counts the reserved index 0: a tree of three nodes
    // is described as "of 4".
    return whole ? "" : std::string(problem) + " at " + std::to_string(at) + " of " +
                            std::to_string(AvlNextIndex(tree));
}

template <class Kind>
void ExpectWhole(const PagedAvlTree& tree) {
    const char* problem = "";
    uint32_t at = 0;
    // The check fills in the problem and the node index when it refuses a tree. The expectation is
    // not fatal, so a test goes on after a damaged tree is reported.
    const bool whole = CheckAvlTree<Kind>(tree, &problem, &at);
    EXPECT_TRUE(whole) << Describe(tree, whole, problem, at);
}

// ---------------------------------------------------------------- insertion

TYPED_TEST(PagedAvlKinds, EmptyTreeFirstNodesAndRepeatedKeys) {
    using Kind = TypeParam;
    using K = Keys<Kind>;
    Tree<Kind> t;
    // Index 0 is reserved to mean no node, so an empty tree already has 1 as its next index and 0
    // as its root. It also takes a slot, which leaves room for 255 keys on the first page of 256.
    EXPECT_EQ(t.Next(), 1u);
    EXPECT_EQ(t.tree.root, 0u);
    EXPECT_EQ(t.tree.pageCount, 1u);
    EXPECT_EQ(t.tree.nodeCapacity, 256u);
    EXPECT_TRUE(CheckAvlTree<Kind>(t.tree));

    std::mt19937_64 rng(7);
    // The second key is drawn again until one is less than the other. Equal keys would make the
    // later insertion a repeat, and index 2 would not be handed out.
    const typename K::Stored a = K::Draw(rng);
    typename K::Stored b = K::Draw(rng);
    while (!K::Less(a, b) && !K::Less(b, a)) b = K::Draw(rng);

    AvlInsertResult first = AvlFindOrInsert<Kind>(t.tree, K::AsKey(a));
    EXPECT_EQ(first.index, 1u);
    EXPECT_TRUE(first.added);
    EXPECT_EQ(t.tree.root, 1u);
    // A repeated key returns the node it already has and uses up no index, which the unchanged
    // next index of 2 confirms.
    AvlInsertResult again = AvlFindOrInsert<Kind>(t.tree, K::AsKey(a));
    EXPECT_EQ(again.index, 1u);
    EXPECT_FALSE(again.added);
    EXPECT_EQ(t.Next(), 2u);
    EXPECT_EQ(AvlFindOrInsert<Kind>(t.tree, K::AsKey(b)).index, 2u);
    EXPECT_EQ(AvlFind<Kind>(t.tree, K::AsKey(a)), 1u);
    EXPECT_EQ(AvlFind<Kind>(t.tree, K::AsKey(b)), 2u);
    EXPECT_TRUE(K::Holds(*AvlReadNode<Kind>(t.tree, 2), b));
    EXPECT_EQ(AvlReadNode<Kind>(t.tree, 0), nullptr);
    // Index 3 has a slot on the page but no node yet. The checked read answers null for it just as
    // for index 0, so the bound is the next index and not the page capacity.
    EXPECT_EQ(AvlReadNode<Kind>(t.tree, 3), nullptr);
    // A counters record is 16 bytes of key, balance and two links. The constexpr condition keeps
    // the access to the self index out of the code generated for that kind.
    if constexpr (!std::is_same_v<Kind, AvlCountersKind>) {
        EXPECT_EQ(AvlNodeAt<Kind>(t.tree, 2)->self, 2u);
    }
}

// The main proof of the insertion: a million inserts with repeats; every
// added key gets the next dense index, every repeat finds its first index,
// the whole tree checks (links, heights against the stored balances, key
// order) and a walk returns every key in the reference order.
TYPED_TEST(PagedAvlKinds, InvariantsHoldAfterAMillionRandomInserts) {
    using Kind = TypeParam;
    using K = Keys<Kind>;
    Tree<Kind> t;
    std::mt19937_64 rng(2024);
    // With the dummy entry in front, the size of this vector equals the index the next new key
    // must get, and a node index can be used directly as a position.
    std::vector<typename K::Stored> byIndex(1);  // index 0 unused
    // A full check visits the whole tree, so it runs at chosen sizes instead of after each
    // insertion. Index 256 is the first on the second page, as the first page holds indexes 0 to
    // 255.
    const uint32_t checkpoints[] = {2, 3, 256, 257, 5000};
    size_t repeats = 0;
#ifdef MG_UNDER_TSAN
    // At 100,000 draws at least a few thousand repeats are still expected for each kind, so the
    // check on the repeat count below keeps its meaning.
    constexpr int kInserts = 100000;  // the thread checker's copy: one thread here
#else
    constexpr int kInserts = 1000000;
#endif
    for (int i = 0; i < kInserts; ++i) {
        const typename K::Stored key = K::Draw(rng);
        const AvlInsertResult r = AvlFindOrInsert<Kind>(t.tree, K::AsKey(key));
        ASSERT_EQ(r.result, RC_SUCCESS);
        if (r.added) {
            ASSERT_EQ(r.index, byIndex.size());
            byIndex.push_back(key);
            if (std::find(std::begin(checkpoints), std::end(checkpoints), r.index) !=
                std::end(checkpoints))
                ExpectWhole<Kind>(t.tree);
        } else {
            ++repeats;
            ASSERT_LT(r.index, byIndex.size());
            // The index alone would not prove a repeat: the node behind it must hold the same key
            // that was asked for.
            ASSERT_TRUE(K::Holds(*AvlNodeAt<Kind>(t.tree, r.index), key));
        }
    }
    // Guards the test itself. Without repeats the branch for existing keys would never have run,
    // and the test would pass without showing anything about it.
    EXPECT_GT(repeats, 0u);
    EXPECT_EQ(t.Next(), byIndex.size());
    ExpectWhole<Kind>(t.tree);

    // Holds 1 to the last index, sorted by the key each index received. The keys are all
    // different, so the sorted order is unique and must equal the walk exactly.
    std::vector<uint32_t> expected(byIndex.size() - 1);
    for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
    std::sort(expected.begin(), expected.end(),
              [&](uint32_t a, uint32_t b) { return K::Less(byIndex[a], byIndex[b]); });
    EXPECT_TRUE(WalkOrder<Kind>(t.tree) == expected);
    // Looks up a sample, indexes 1, 998, 1995 and so on, to show that searches reach nodes across
    // all pages without repeating every key.
    for (uint32_t i = 1; i < byIndex.size(); i += 997)
        ASSERT_EQ(AvlFind<Kind>(t.tree, K::AsKey(byIndex[i])), i);
}

// Nodes appended without linking and linked later, at random moments, give
// node for node the tree that inserting each on arrival gives. While nodes
// wait, the check refuses the tree.
TYPED_TEST(PagedAvlKinds, AppendedNodesLinkIntoTheTreeThatInsertionBuilds) {
    using Kind = TypeParam;
    using K = Keys<Kind>;
    using Node = typename Kind::Node;
    Tree<Kind> eager;
    Tree<Kind> deferred;
    std::mt19937_64 rng(77);
    for (int i = 0; i < 20000; ++i) {
        const typename K::Stored key = K::Draw(rng);
        const AvlInsertResult inserted = AvlFindOrInsert<Kind>(eager.tree, K::AsKey(key));
        // Appending does not look for an existing key, so repeats have to be filtered out here
        // through the eager tree. Letting one through would also shift the indexes of the two
        // trees against each other.
        if (!inserted.added) continue;
        const AvlInsertResult appended = AvlAppend<Kind>(deferred.tree, K::AsKey(key));
        ASSERT_TRUE(appended.added);
        ASSERT_EQ(appended.index, inserted.index);
        // Links on about one added key in 700, so the waiting batches differ in length. The check
        // is called before linking to show that it reports waiting nodes, and after linking to
        // show that the tree is whole again.
        if (rng() % 700 == 0) {
            const char* problem = "";
            EXPECT_FALSE(CheckAvlTree<Kind>(deferred.tree, &problem));
            EXPECT_STREQ(problem, "nodes not linked");
            ASSERT_EQ(AvlLinkPending<Kind>(deferred.tree), RC_SUCCESS);
            ExpectWhole<Kind>(deferred.tree);
        }
    }
    // The last batch is usually still waiting when the loop ends. The comparison needs it linked,
    // or the balances and links of the two trees would differ.
    ASSERT_EQ(AvlLinkPending<Kind>(deferred.tree), RC_SUCCESS);
    EXPECT_TRUE(AvlAllLinked(deferred.tree));
    ExpectWhole<Kind>(deferred.tree);
    ASSERT_EQ(deferred.Next(), eager.Next());
    EXPECT_EQ(deferred.tree.root, eager.tree.root);
    for (uint32_t i = 1; i < eager.Next(); ++i) {
        const Node& a = *AvlNodeAt<Kind>(eager.tree, i);
        const Node& b = *AvlNodeAt<Kind>(deferred.tree, i);
        // A string node holds a pointer into its own tree's string pages, so its raw bytes differ
        // between the trees and the fields are compared one by one. The other kinds hold no
        // pointers and can be compared as bytes, which includes any padding.
        if constexpr (std::is_same_v<Kind, AvlStringKind>) {
            ASSERT_EQ(std::string(a.text), std::string(b.text)) << i;
            ASSERT_TRUE(a.left == b.left && a.right == b.right && a.balance == b.balance &&
                        a.self == b.self)
                << i;
        } else {
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "node " << i;
        }
    }
}

// An insertion links the waiting nodes first, so it finds an appended key;
// a key appended twice is refused by the linking and stays unlinked.
TEST(PagedAvl, InsertionLinksWaitingNodesAndLinkingRefusesAKeyTwice) {
    JournalCapture journal;
    Tree<AvlIpv4Kind> t;
    for (uint32_t key : {50u, 20u, 70u}) ASSERT_TRUE(AvlAppend<AvlIpv4Kind>(t.tree, key).added);
    EXPECT_EQ(AvlFind<AvlIpv4Kind>(t.tree, 20u), 0u) << "searches see linked nodes only";
    // The three appended keys received indexes 1, 2 and 3. Once the insertion has linked them, key
    // 20 is found at 2 and nothing is added.
    const AvlInsertResult again = AvlFindOrInsert<AvlIpv4Kind>(t.tree, 20u);
    EXPECT_FALSE(again.added);
    EXPECT_EQ(again.index, 2u);
    EXPECT_TRUE(AvlAllLinked(t.tree));
    ExpectWhole<AvlIpv4Kind>(t.tree);

    // Key 70 already sits at node 3, yet the append accepts it as node 4 because it compares
    // nothing. Only the linking step can notice the duplicate.
    ASSERT_EQ(AvlAppend<AvlIpv4Kind>(t.tree, 70u).index, 4u);
    ASSERT_EQ(AvlAppend<AvlIpv4Kind>(t.tree, 10u).index, 5u);
    EXPECT_EQ(AvlLinkPending<AvlIpv4Kind>(t.tree), RC_FAILURE);
    EXPECT_TRUE(journal.Has("ERROR: damaged tree in AvlLinkPending: key added twice at node 4"));
    // The linked field is the index of the first waiting node. Linking goes in index order and
    // stops at node 4, so key 10 at node 5 stays waiting behind it and cannot be found, although
    // it is no duplicate itself.
    EXPECT_EQ(t.tree.linked, 4u);
    EXPECT_EQ(AvlFind<AvlIpv4Kind>(t.tree, 10u), 0u);
}

// Every insertion order of seven keys, checked after each insertion: all
// single and double rotations, with every lean of the pivot, in both
// balance conventions.
TEST(PagedAvl, EveryInsertionOrderOfSevenKeysStaysBalanced) {
    // The list has to start sorted, since next_permutation returns false once it wraps back to
    // ascending order. That gives 5040 orders, with both trees checked after each of the seven
    // insertions.
    std::vector<uint32_t> keys = {10, 20, 30, 40, 50, 60, 70};
    do {
        Tree<AvlCountersKind> counters;
        Tree<AvlIpv4Kind> addresses;
        for (uint32_t key : keys) {
            AvlFindOrInsert<AvlCountersKind>(counters.tree, key);
            AvlFindOrInsert<AvlIpv4Kind>(addresses.tree, key);
            ASSERT_TRUE(CheckAvlTree<AvlCountersKind>(counters.tree));
            ASSERT_TRUE(CheckAvlTree<AvlIpv4Kind>(addresses.tree));
        }
    } while (std::next_permutation(keys.begin(), keys.end()));
}

TEST(PagedAvl, BalanceConventionsDifferByKind) {
    // Counters store height(left) - height(right), datasets the opposite.
    Tree<AvlCountersKind> counters;
    Tree<AvlIpv4Kind> addresses;
    // Key 2 becomes the right child of key 1, so node 1 has a left height of 0 and a right height
    // of 1. That reads as -1 in the first convention and as 1 in the second.
    for (uint32_t key : {1u, 2u}) {
        AvlFindOrInsert<AvlCountersKind>(counters.tree, key);
        AvlFindOrInsert<AvlIpv4Kind>(addresses.tree, key);
    }
    EXPECT_EQ(AvlNodeAt<AvlCountersKind>(counters.tree, 1)->balance, -1);
    EXPECT_EQ(AvlNodeAt<AvlIpv4Kind>(addresses.tree, 1)->balance, 1);

    // 50 20 70 10 30 25: a double rotation through 30, which leaned left,
    // leaves 50 leaning right and 20 balanced.
    Tree<AvlIpv4Kind> t;
    // Before 25 arrives, 50 has 20 and 70 below it, and 20 has 10 and 30. Key 25 goes under 30 and
    // gives 50 a left height of 3 against 1. Key 30 rises to the root, 25 moves below 20 beside
    // 10, and 50 keeps only 70, hence its balance of 1.
    for (uint32_t key : {50u, 20u, 70u, 10u, 30u, 25u}) AvlFindOrInsert<AvlIpv4Kind>(t.tree, key);
    const auto* root = AvlNodeAt<AvlIpv4Kind>(t.tree, t.tree.root);
    EXPECT_EQ(root->address, 30u);
    EXPECT_EQ(root->balance, 0);
    EXPECT_EQ(AvlNodeAt<AvlIpv4Kind>(t.tree, root->right)->address, 50u);
    EXPECT_EQ(AvlNodeAt<AvlIpv4Kind>(t.tree, root->right)->balance, 1);
    EXPECT_EQ(AvlNodeAt<AvlIpv4Kind>(t.tree, root->left)->address, 20u);
    EXPECT_EQ(AvlNodeAt<AvlIpv4Kind>(t.tree, root->left)->balance, 0);
}

TEST(PagedAvl, StringsOrderBySignedBytes) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case kCases[] = {
        {"a", "b"},         {"a", "ab"},           // the end of a text sorts as 0
        {"\xff", "a"},      {"\x80", "\x7f"},      // high bytes are negative
        {"a\x80", "a"},     {"a", "a\x01"},        // below and above the end
        {"\xc3\xa9", "e"},  {"ABC", "abc"},        // no case folding
    };
    // Testing both directions catches a comparison that gives the same sign whichever way round
    // the two texts are passed.
    for (const Case& c : kCases) {
        EXPECT_LT(avl_detail::CompareSignedText(c.lower, c.higher), 0) << c.lower;
        EXPECT_GT(avl_detail::CompareSignedText(c.higher, c.lower), 0) << c.higher;
    }
    // The text "a" occurs in five of the pairs, so the insertions also meet an existing key.
    // Twelve different texts remain for the walk.
    Tree<AvlStringKind> t;
    for (const Case& c : kCases) {
        AvlFindOrInsert<AvlStringKind>(t.tree, c.higher);
        AvlFindOrInsert<AvlStringKind>(t.tree, c.lower);
    }
    std::vector<std::string> walked;
    AvlWalk<AvlStringKind>(t.tree, [&](uint32_t, const AvlStringNode& node) {
        walked.push_back(node.text);
        return 0;
    });
    // Sorting a copy with SignedLess gives an order that does not come from the tree. The walk
    // must already be in that order, so the two lists have to be equal.
    std::vector<std::string> sorted = walked;
    std::sort(sorted.begin(), sorted.end(), SignedLess);
    EXPECT_EQ(walked, sorted);
    EXPECT_EQ(AvlFind<AvlStringKind>(t.tree, "abc"), AvlFind<AvlStringKind>(t.tree, "abc"));
    EXPECT_NE(AvlFind<AvlStringKind>(t.tree, "abc"), AvlFind<AvlStringKind>(t.tree, "ABC"));
    // A text that merely extends a stored one is a different key, so the search gives 0.
    EXPECT_EQ(AvlFind<AvlStringKind>(t.tree, "abcd"), 0u);
}

TEST(PagedAvl, LongStringsAreCutAndPagesFillWithoutSpanning) {
    // The three lengths cover both sides of the limit: the longest text kept whole, one byte more,
    // and one far beyond the limit that differs from the second only after the cut.
    Tree<AvlStringKind> t;
    const std::string exact(kAvlMaxStringLength, 'x');
    const std::string longer(kAvlMaxStringLength + 1, 'y');
    const std::string huge = std::string(20000, 'y') + "tail";

    // 8191 bytes do not fit the first page's 8191 free bytes (the NUL): a
    // new page, and the first page stays as it was.
    const uint32_t whole = AvlFindOrInsert<AvlStringKind>(t.tree, exact.c_str()).index;
    EXPECT_EQ(AvlNodeAt<AvlStringKind>(t.tree, whole)->text, exact);
    EXPECT_EQ(t.tree.strings.pageCount, 2u);
    // The first page counts one byte as used from the start, while the second starts empty. The
    // 8191 characters and their NUL therefore fill the second page exactly and leave 0 free.
    EXPECT_EQ(t.tree.strings.pages[0].used, 1u);
    EXPECT_EQ(t.tree.strings.pages[1].used, kAvlStringPageBytes);
    EXPECT_EQ(t.tree.strings.pages[1].free, 0u);

    // The search has to cut its key in the same way as storing does. Comparing the full text with
    // the stored, shortened one would find no match and add a further node at every occurrence.
    const uint32_t cut = AvlFindOrInsert<AvlStringKind>(t.tree, longer.c_str()).index;
    EXPECT_EQ(AvlNodeAt<AvlStringKind>(t.tree, cut)->text,
              std::string(kAvlStringCutLength, 'y') + "...");
    // The same long value, and any sharing its stored form, finds that node
    // again instead of adding a copy per occurrence.
    EXPECT_EQ(AvlFindOrInsert<AvlStringKind>(t.tree, longer.c_str()).index, cut);
    EXPECT_EQ(AvlFindOrInsert<AvlStringKind>(t.tree, huge.c_str()).index, cut);
    EXPECT_EQ(AvlFind<AvlStringKind>(t.tree, huge.c_str()), cut);
    EXPECT_EQ(t.Next(), 3u);

    // A short text goes on the current page while it fits; the rest of a
    // page too small for the next text stays unused.
    Tree<AvlStringKind> s;
    // The two texts take 4001 and 4002 bytes with their NULs, which with the first reserved byte
    // makes 8004 of 8192. The 200 characters below need 201 bytes, but 188 are left, so they open
    // a new page.
    const std::string half(4000, 'h');
    AvlFindOrInsert<AvlStringKind>(s.tree, half.c_str());
    AvlFindOrInsert<AvlStringKind>(s.tree, (half + "2").c_str());
    EXPECT_EQ(s.tree.strings.pageCount, 1u);
    EXPECT_EQ(s.tree.strings.pages[0].used, 1u + 4001u + 4002u);
    AvlFindOrInsert<AvlStringKind>(s.tree, std::string(200, 'z').c_str());
    EXPECT_EQ(s.tree.strings.pageCount, 2u);
    EXPECT_EQ(s.tree.strings.pages[0].used, 1u + 4001u + 4002u);
    EXPECT_EQ(s.tree.strings.pages[1].used, 201u);

    JournalCapture journal;
    // A null key is refused with an argument error and the data step as the place of failure. A
    // search for null reports nothing found and needs no error code.
    const AvlInsertResult none = AvlFindOrInsert<AvlStringKind>(s.tree, nullptr);
    EXPECT_EQ(none.index, 0u);
    EXPECT_EQ(none.result, RC_INVALID_ARGUMENT);
    EXPECT_EQ(none.failedStep, AvlInsertStep::kData);
    EXPECT_TRUE(journal.Has("Dataset string is invalid because it's NULL"));
    EXPECT_EQ(AvlFind<AvlStringKind>(s.tree, nullptr), 0u);
}

// ---------------------------------------------------------------- growth

TYPED_TEST(PagedAvlKinds, Index256AddsTheSecondPage) {
    using Kind = TypeParam;
    Tree<Kind> t;
    // A deque leaves its earlier elements in place when one is added, so the pointers taken from
    // these strings stay valid for the whole test.
    std::deque<std::string> texts;
    auto insert = [&](uint32_t i) {
        if constexpr (std::is_same_v<Kind, AvlStringKind>) {
            texts.push_back(std::to_string(i));
            return AvlFindOrInsert<Kind>(t.tree, texts.back().c_str());
        } else if constexpr (std::is_same_v<Kind, AvlPairKind>) {
            return AvlFindOrInsert<Kind>(t.tree, AvlPairKey{i, i});
        } else if constexpr (std::is_same_v<Kind, AvlTripletKind>) {
            return AvlFindOrInsert<Kind>(t.tree, AvlTripletKey{i, i, i});
        } else {
            return AvlFindOrInsert<Kind>(t.tree, i);
        }
    };
    // Index 0 and these 255 nodes fill the 256 slots of the first page, so neither a second page
    // nor a larger table may exist before the next insertion.
    for (uint32_t i = 1; i < 256; ++i) ASSERT_EQ(insert(i).index, i);
    EXPECT_EQ(t.tree.pageCount, 1u);
    EXPECT_EQ(t.tree.pageTableCapacity, 1u);
    EXPECT_EQ(insert(256).index, 256u);
    EXPECT_EQ(t.tree.pageCount, 2u);
    // The table had room for one page and doubles to two when the second arrives. The node
    // capacity follows the pages, 2 times 256.
    EXPECT_EQ(t.tree.pageTableCapacity, 2u);
    EXPECT_EQ(t.tree.nodeCapacity, 512u);
    if constexpr (std::is_same_v<Kind, AvlCountersKind>) {
        EXPECT_EQ(t.tree.rows.pageCount, 2u);
        // Rows are counted with the one for the reserved node 0, so nodes up to 256 mean 257 rows.
        // Row 256 is the first on the second row page.
        EXPECT_EQ(t.tree.rows.inUse, 257u);
        // Row i belongs to node i and starts at zero.
        AvlRowAt(t.tree, 256)[0] += 5;
        // Adding 5 gives 5 only if the new row started at zero, and row 255 at the end of the
        // previous page must not be touched by the write.
        EXPECT_EQ(AvlRowAt(t.tree, 256)[0], 5);
        EXPECT_EQ(AvlRowAt(t.tree, 255)[0], 0);
    }
    ExpectWhole<Kind>(t.tree);
}

// Rows of eight counters lie each in one cache line, on every page, and
// keep what was added to them.
TEST(PagedAvl, RowsOfEightCountersLieInOneCacheLine) {
    // Rows of 64 bytes hold eight 64-bit counters. The keys below ascend and are all different, so
    // the index of each equals its place in the loop.
    Tree<AvlCountersKind> t(1, 64);
    for (uint32_t key = 1; key <= 1000; ++key) {
        const AvlInsertResult r = AvlFindOrInsert<AvlCountersKind>(t.tree, key * 7);
        ASSERT_EQ(r.index, key);
        AvlRowAt(t.tree, r.index)[7] += key;
    }
    // Row 0 and the 1000 rows of the nodes make 1001, which needs four pages of 256.
    EXPECT_EQ(t.tree.rows.pageCount, 4u);
    for (uint32_t index = 0; index <= 1000; ++index) {
        // A 64-byte row stays within one line only if it starts on a multiple of 64, so the start
        // of every row page must be aligned as well. Row 0 belongs to no node, so the counter read
        // from it must still be 0.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(AvlRowAt(t.tree, index)) % 64, 0u) << index;
        EXPECT_EQ(AvlRowAt(t.tree, index)[7], int64_t(index));
    }
}

TEST(PagedAvl, FailedGrowthLeavesTheTreeAsBefore) {
    struct Case {
        const char* step;
        const char* message;
    };
    const Case kCases[] = {
        {"GrowAvlPages:page", "ERROR: msmalloc failed in GrowAvlPages"},
        {"GrowAvlPages:table", "ERROR: msrealloc failed in GrowAvlPages"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.step);
        Tree<AvlPairKind> t;
        // Fills the first page to its last slot, so the next new key needs both a second page and
        // a longer table. Either step can then be made to fail.
        for (uint32_t i = 1; i < 256; ++i) AvlFindOrInsert<AvlPairKind>(t.tree, {i, 0});
        std::byte** table = t.tree.pages;
        const uint32_t root = t.tree.root;
        // Opened after the filling, so the journal holds just what the failed insertion writes and
        // can be compared as a whole list.
        JournalCapture journal;
        {
            // The inner block ends the fault before the checks, and so before the retry at the
            // end, which has to get its memory.
            AllocFault fault(c.step);
            const AvlInsertResult r = AvlFindOrInsert<AvlPairKind>(t.tree, {999, 0});
            EXPECT_EQ(r.index, 0u);
            EXPECT_EQ(r.result, RC_OUT_OF_MEMORY);
            EXPECT_EQ(r.failedStep, AvlInsertStep::kNodePage);
        }
        EXPECT_EQ(journal.Messages(), std::vector<std::string>{c.message});
        // The table must be the very same pointer with the same capacity: the refused growth may
        // not have swapped it or counted a page that does not exist.
        EXPECT_EQ(t.tree.pages, table);
        EXPECT_EQ(t.tree.pageCount, 1u);
        EXPECT_EQ(t.tree.pageTableCapacity, 1u);
        EXPECT_EQ(t.tree.nodeCapacity, 256u);
        EXPECT_EQ(t.tree.root, root);
        EXPECT_EQ(t.Next(), 256u);
        // Growth takes the page-table lock, and the failure path has to give it back, or later
        // readers and growth would wait on it.
        EXPECT_FALSE(t.tree.pageTableLock.IsHeld());
        EXPECT_EQ(AvlFind<AvlPairKind>(t.tree, {999, 0}), 0u);
        ExpectWhole<AvlPairKind>(t.tree);
        // Once memory is back the same insertion succeeds.
        EXPECT_EQ(AvlFindOrInsert<AvlPairKind>(t.tree, {999, 0}).index, 256u);
    }
}

TEST(PagedAvl, FailedDataPartUndoesTheInsertion) {
    struct Case {
        const char* step;
        const char* message;
    };
    // Counters: the node page is added for index 256, its row page is not.
    const Case kRowCases[] = {
        {"GrowAvlPages_DataSpecific:page", "ERROR: msmalloc failed in GrowAvlPages_DataSpecific"},
        {"GrowAvlPages_DataSpecific:table", "ERROR: msrealloc failed in GrowAvlPages_DataSpecific"},
    };
    for (const Case& c : kRowCases) {
        SCOPED_TRACE(c.step);
        Tree<AvlCountersKind> t;
        for (uint32_t i = 1; i < 256; ++i) AvlFindOrInsert<AvlCountersKind>(t.tree, i);
        JournalCapture journal;
        AvlInsertResult r{};
        {
            // Both steps belong to the row pages, so the node page for index 256 has been added by
            // the time the failure comes. The insertion has to be taken back although part of its
            // growth succeeded.
            AllocFault fault(c.step);
            r = AvlFindOrInsert<AvlCountersKind>(t.tree, 1000);
        }
        EXPECT_EQ(r.index, 0u);
        EXPECT_EQ(r.result, RC_OUT_OF_MEMORY);
        EXPECT_EQ(r.failedStep, AvlInsertStep::kData);
        EXPECT_EQ(journal.Messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(t.Next(), 256u);
        EXPECT_EQ(t.tree.rows.inUse, 256u);
        // The slot can be read because its page stayed, but it must be cleared, since the key was
        // already on its way in. The retry below then uses the same index 256.
        EXPECT_EQ(AvlNodeAt<AvlCountersKind>(t.tree, 256)->key, 0u);
        ExpectWhole<AvlCountersKind>(t.tree);
        EXPECT_EQ(AvlFindOrInsert<AvlCountersKind>(t.tree, 1000).index, 256u);
        EXPECT_EQ(t.tree.rows.inUse, 257u);
    }

    // Strings: the text needs a new string page, which is refused.
    Tree<AvlStringKind> t;
    // The first text takes 5001 bytes after the one reserved byte and leaves 3190 free. The next
    // needs 5002, so it must ask for a new page, which is the step that fails.
    const std::string big(5000, 'b');
    AvlFindOrInsert<AvlStringKind>(t.tree, big.c_str());
    JournalCapture journal;
    AvlInsertResult r{};
    {
        AllocFault fault("GrowAvlPages_DataSpecific:page");
        r = AvlFindOrInsert<AvlStringKind>(t.tree, (big + "!").c_str());
    }
    EXPECT_EQ(r.index, 0u);
    EXPECT_EQ(r.result, RC_OUT_OF_MEMORY);
    EXPECT_EQ(r.failedStep, AvlInsertStep::kData);
    EXPECT_EQ(journal.Messages(),
              std::vector<std::string>{"ERROR: msmalloc failed in GrowAvlPages_DataSpecific"});
    EXPECT_EQ(t.Next(), 2u);
    // Both the text pointer and the self index have to be empty again, so that nothing of the
    // refused string is left in the slot that the next insertion takes.
    EXPECT_EQ(AvlNodeAt<AvlStringKind>(t.tree, 2)->text, nullptr);
    EXPECT_EQ(AvlNodeAt<AvlStringKind>(t.tree, 2)->self, 0u);
    ExpectWhole<AvlStringKind>(t.tree);
    EXPECT_EQ(AvlFindOrInsert<AvlStringKind>(t.tree, (big + "!").c_str()).index, 2u);
}

TEST(PagedAvl, FailedMakeHoldsNothing) {
    struct Case {
        int kind;  // 0 counters, 1 string, 2 triplet
        const char* step;
        // Letting calls through first makes the failure come in the middle: with 2, the third of
        // three node pages is refused and the two before it have to be given back. With 1 for the
        // row pages, the node pages and one row page are already held.
        int pass;
        const char* message;
    };
    const Case kCases[] = {
        {2, "MakeAvlPages:table", 0, "ERROR: page desc msmalloc failed in MakeAvlPages"},
        {2, "MakeAvlPages:page", 2, "ERROR: page msmalloc failed in MakeAvlPages"},
        {0, "MakeAvlPages_DataSpecific:table", 0,
         "ERROR: page desc msmalloc failed in MakeAvlPages_DataSpecific"},
        {0, "MakeAvlPages_DataSpecific:page", 1,
         "ERROR: page msmalloc failed in MakeAvlPages_DataSpecific"},
        {1, "MakeAvlPages_DataSpecific:table", 0,
         "ERROR: page desc msmalloc failed in MakeAvlPages_DataSpecific"},
        {1, "MakeAvlPages_DataSpecific:page", 0,
         "ERROR: page msmalloc failed in MakeAvlPages_DataSpecific"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.step);
        // A plain tree is used here because the Tree helper expects its make to succeed.
        PagedAvlTree tree;
        tree.rows.rowBytes = 16;
        JournalCapture journal;
        int result = 0;
        {
            AllocFault fault(c.step, c.pass);
            result = c.kind == 0   ? MakeAvlPages<AvlCountersKind>(tree, 3)
                     : c.kind == 1 ? MakeAvlPages<AvlStringKind>(tree, 3)
                                   : MakeAvlPages<AvlTripletKind>(tree, 3);
        }
        EXPECT_EQ(result, RC_OUT_OF_MEMORY);
        EXPECT_EQ(journal.Messages(), std::vector<std::string>{c.message});
        // Nothing is held (the leak checker sees any page left behind).
        EXPECT_EQ(tree.pages, nullptr);
        EXPECT_EQ(tree.rows.pages, nullptr);
        EXPECT_EQ(tree.strings.pages, nullptr);
        EXPECT_EQ(tree.pageCount, 0u);
        // A tree without pages has 0 as its next index, unlike an empty one with pages, where it
        // is 1. Insertion tells the two apart and answers with a state error.
        EXPECT_EQ(AvlNextIndex(tree), 0u);
        // A tree without pages refuses insertions.
        EXPECT_EQ(AvlFindOrInsert<AvlTripletKind>(tree, {1, 2, 3}).result, RC_WRONG_STATE);
    }
}

// ---------------------------------------------------------------- walks

TEST(PagedAvl, WalksStopOnTheCallbackAndPruneSubtrees) {
    Tree<AvlPairKind> t;
    for (AvlPairKey key : {AvlPairKey{5, 9}, {5, 2}, {6, 1}, {5, 7}, {4, 8}, {5, 0}, {3, 3}})
        AvlFindOrInsert<AvlPairKind>(t.tree, key);

    int visits = 0;
    // In key order the third node is {5, 0}. The callback's 42 ends the walk there and comes back
    // as the result of the walk, so callers can return their own codes.
    EXPECT_EQ(AvlWalk<AvlPairKind>(t.tree, [&](uint32_t, const AvlPairNode&) {
                  return ++visits == 3 ? 42 : 0;
              }),
              42);
    EXPECT_EQ(visits, 3);

    // The second ids of every pair whose first id is 5, walking only the
    // subtrees that can hold one.
    uint32_t top = t.tree.root;
    while (top && AvlNodeAt<AvlPairKind>(t.tree, top)->first != 5) {
        const auto* node = AvlNodeAt<AvlPairKind>(t.tree, top);
        top = 5 < node->first ? node->left : node->right;
    }
    ASSERT_NE(top, 0u);
    std::vector<uint32_t> seconds;
    int visited = 0;
    // The first condition decides about the left subtree and the second about the right. At {4, 8}
    // the left side is skipped, as it can hold only smaller keys, which leaves out {3, 3}. The
    // walk still visits {4, 8} and {6, 1}, so the callback has to test the id itself.
    AvlWalkSubtree<AvlPairKind>(
        t.tree, top, [](const AvlPairNode& n) { return n.first >= 5; },
        [](const AvlPairNode& n) { return n.first <= 5; },
        [&](uint32_t, const AvlPairNode& n) {
            ++visited;
            if (n.first == 5) seconds.push_back(n.second);
            return 0;
        });
    EXPECT_EQ(seconds, (std::vector<uint32_t>{0, 2, 7, 9}));
    EXPECT_LT(visited, 7);

    Tree<AvlSingleKind> empty;
    // The callback would return 1, so a result of 0 shows that it was not called for the empty
    // tree.
    EXPECT_EQ(AvlWalk<AvlSingleKind>(empty.tree, [](uint32_t, const AvlSingleNode&) { return 1; }),
              0);
}

// ---------------------------------------------------------------- files

struct File {
    FILE* stream = nullptr;
    File(const std::string& path, const char* mode) : stream(MgxFile_Fopen(path.c_str(), mode)) {
        EXPECT_NE(stream, nullptr) << path;
    }
    ~File() {
        // Closing writes out what is still buffered, so a file has to leave its scope before the
        // test reads it back.
        if (stream) fclose(stream);
    }
};

uint32_t ZlibCrc(const std::string& bytes, size_t from, size_t size) {
    // The inner call returns zlib's starting value, which makes this a fresh checksum over just
    // the given range.
    return uint32_t(crc32(crc32(0L, Z_NULL, 0),
                          reinterpret_cast<const Bytef*>(bytes.data() + from), uInt(size)));
}

uint32_t WordAt(const std::string& bytes, size_t at) {
    uint32_t word;
    // Copied byte by byte because the offset may not be aligned for a 32-bit read.
    std::memcpy(&word, bytes.data() + at, 4);
    return word;
}

// A counters tree of `keys` random keys with rows of `rowBytes` filled.
void FillCounters(PagedAvlTree& tree, uint32_t keys, uint32_t rowBytes, uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Counts nodes and not draws: a key drawn twice adds no node and merely adds to its existing
    // row, so the loop continues until the exact number is there.
    while (AvlNextIndex(tree) < keys + 1) {
        const AvlInsertResult r = AvlFindOrInsert<AvlCountersKind>(tree, uint32_t(rng()));
        ASSERT_EQ(r.result, RC_SUCCESS);
        // The row size given must match the one the tree was made with, since it decides how many
        // counters are written from the start of the row.
        for (uint32_t c = 0; c < rowBytes / 8; ++c) AvlRowAt(tree, r.index)[c] += int64_t(rng());
    }
}

// Saves `tree` to `path` as nodes, tree checksum, rows, data checksum.
void SaveCounters(const PagedAvlTree& tree, const std::string& path) {
    File out(path, "wb");
    uint32_t crc = 0;
    ASSERT_EQ(SaveAvlPages<AvlCountersKind>(tree, out.stream, &crc), RC_SUCCESS);
}

// Loads a counters file of `count` nodes into `tree`; the load's result.
int LoadCounters(PagedAvlTree& tree, const std::string& path, uint32_t count, uint32_t root,
                 uint32_t rowBytes) {
    File in(path, "rb");
    tree.rows.rowBytes = rowBytes;
    // Gives room for the count and at least one slot more: 256 nodes make 2 pages, 301 also 2, and
    // 701 make 3. After a successful load the caller has to release the tree; a load refused for a
    // bad file has already done so.
    EXPECT_EQ(MakeAvlPages<AvlCountersKind>(tree, (count >> 8) + 1), RC_SUCCESS);
    uint32_t crc = 0;
    return LoadAvlPages<AvlCountersKind>(tree, count, root, in.stream, &crc);
}

TEST(PagedAvlFiles, CountersRoundTripIsByteIdenticalWithZlibChecksums) {
    TempDir dir;
    // With node 0 these make 1, 256, 257 and 701 records: the reserved node alone, exactly one
    // page, one record beyond it, and two full pages with a partly filled third.
    for (uint32_t keys : {0u, 255u, 256u, 700u}) {
        SCOPED_TRACE(keys);
        const uint32_t rowBytes = 24;
        Tree<AvlCountersKind> t(1, rowBytes);
        FillCounters(t.tree, keys, rowBytes, keys);
        const uint32_t n = keys + 1;
        SaveCounters(t.tree, dir.file("a.cnt"));
        const std::string saved = ReadFile(dir.file("a.cnt"));
        // The file is n records of 16 bytes, their checksum, n rows and the checksum of the rows.
        // The second checksum starts after the first one and does not cover it.
        ASSERT_EQ(saved.size(), size_t(n) * (16 + rowBytes) + 8);
        EXPECT_EQ(WordAt(saved, 16 * n), ZlibCrc(saved, 0, 16 * n));
        EXPECT_EQ(WordAt(saved, saved.size() - 4), ZlibCrc(saved, 16 * n + 4, n * rowBytes));
        EXPECT_EQ(saved.substr(0, 16), std::string(16, '\0'));  // node 0

        PagedAvlTree loaded;
        // The root is passed in by the caller, as the file made here holds records, rows and
        // checksums but no root index.
        ASSERT_EQ(LoadCounters(loaded, dir.file("a.cnt"), n, t.tree.root, rowBytes), RC_SUCCESS);
        EXPECT_EQ(AvlNextIndex(loaded), n);
        EXPECT_EQ(loaded.rows.inUse, n);
        SaveCounters(loaded, dir.file("b.cnt"));
        EXPECT_TRUE(ReadFile(dir.file("b.cnt")) == saved);
        // The loaded tree goes on growing where the saved one stopped.
        const AvlInsertResult r = AvlFindOrInsert<AvlCountersKind>(loaded, 0xFFFFFFFFu);
        // The new key must take the first free index and the next row, which shows that the load
        // restored both counts along with the contents.
        EXPECT_EQ(r.index, n);
        EXPECT_EQ(loaded.rows.inUse, n + 1);
        ExpectWhole<AvlCountersKind>(loaded);
        ReleaseAvlPages<AvlCountersKind>(loaded);
    }
}

template <class Kind>
void DatasetRoundTrip(const TempDir& dir) {
    using K = Keys<Kind>;
    Tree<Kind> t;
    std::mt19937_64 rng(99);
    for (int i = 0; i < 600; ++i) AvlFindOrInsert<Kind>(t.tree, K::AsKey(K::Draw(rng)));
    const uint32_t n = t.Next();
    uint32_t crc = 0;
    {
        File out(dir.file("set"), "wb");
        ASSERT_EQ(SaveAvlPages<Kind>(t.tree, out.stream, &crc), RC_SUCCESS);
    }
    const std::string saved = ReadFile(dir.file("set"));
    // For these kinds the file is nothing but the records. The checksum is handed to the caller
    // and not written, so saving and loading are compared through their results.
    ASSERT_EQ(saved.size(), n * sizeof(typename Kind::Node));
    EXPECT_EQ(crc, ZlibCrc(saved, 0, saved.size()));

    Tree<Kind> loaded((n >> 8) + 1);
    {
        File in(dir.file("set"), "rb");
        uint32_t loadCrc = 0;
        ASSERT_EQ(LoadAvlPages<Kind>(loaded.tree, n, t.tree.root, in.stream, &loadCrc),
                  RC_SUCCESS);
        EXPECT_EQ(loadCrc, crc);
    }
    {
        File out(dir.file("again"), "wb");
        uint32_t again = 0;
        ASSERT_EQ(SaveAvlPages<Kind>(loaded.tree, out.stream, &again), RC_SUCCESS);
    }
    EXPECT_TRUE(ReadFile(dir.file("again")) == saved);
}

TEST(PagedAvlFiles, DatasetNodeRoundTripsAreByteIdentical) {
    // The four kinds share one directory and the same file names. Each save opens its file for
    // writing from the start, so nothing of the previous kind remains.
    TempDir dir;
    DatasetRoundTrip<AvlIpv4Kind>(dir);
    DatasetRoundTrip<AvlSingleKind>(dir);
    DatasetRoundTrip<AvlPairKind>(dir);
    DatasetRoundTrip<AvlTripletKind>(dir);
}

TEST(PagedAvlFiles, ShortFilesFailByWholeAndPartialBlocks) {
    TempDir dir;
    struct Case {
        uint32_t keys;   // nodes - 1
        size_t keep;     // bytes of the file kept
        const char* message;
    };
    // 256 records are read as one partial block; 257 as a page and one.
    const Case kCases[] = {
        {255, 255 * 16, "ERROR: partial page fread failed in LoadAvlPages"},
        {256, 100 * 16, "ERROR: page fread failed in LoadAvlPages"},
        {256, 256 * 16 + 8, "ERROR: partial page fread failed in LoadAvlPages"},
        {256, 257 * 16 + 2, "Failed reading tree checksum of counters file"},
        {300, 301 * 16 + 4 + 8 * 100, "ERROR: page fread failed in LoadAvlPages_DataSpecific"},
        {300, 301 * 16 + 4 + 8 * 300,
         "ERROR: partial page fread failed in LoadAvlPages_DataSpecific"},
        {300, 301 * 16 + 4 + 8 * 301 + 3, "Failed reading data checksum from counters file"},
    };
    // The last three cases have 301 records, and the rows begin after 301 * 16 + 4 bytes. Keeping
    // 100 rows breaks the first block of 256, keeping 300 breaks the remaining block of 45, and
    // keeping all 301 and 3 bytes breaks the final checksum.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        Tree<AvlCountersKind> t(1, 8);
        FillCounters(t.tree, c.keys, 8, 5);
        SaveCounters(t.tree, dir.file("full"));
        WriteFile(dir.file("short"), ReadFile(dir.file("full")).substr(0, c.keep));
        JournalCapture journal;
        PagedAvlTree loaded;
        EXPECT_EQ(LoadCounters(loaded, dir.file("short"), c.keys + 1, t.tree.root, 8),
                  RC_FILE_FORMAT);
        EXPECT_EQ(journal.Messages(), std::vector<std::string>{c.message});
        // The failed load must have released both page sets itself, as this plain tree has no
        // destructor call in the test to do it.
        EXPECT_EQ(loaded.pages, nullptr);
        EXPECT_EQ(loaded.rows.pages, nullptr);
    }
}

// Damaged counters files: each case changes the saved bytes; `fix` makes
// the tree checksum match again, as a file damaged on purpose would.
TEST(PagedAvlFiles, DamagedCountersFilesFailWithoutOutOfBoundsReads) {
    TempDir dir;
    const uint32_t keys = 300;
    const uint32_t n = keys + 1;
    Tree<AvlCountersKind> t(1, 8);
    FillCounters(t.tree, keys, 8, 11);
    SaveCounters(t.tree, dir.file("good"));
    const std::string good = ReadFile(dir.file("good"));
    const uint32_t root = t.tree.root;
    const auto* rootNode = AvlNodeAt<AvlCountersKind>(t.tree, root);
    const uint32_t leftOfRoot = rootNode->left;

    struct Case {
        const char* what;
        // Records are 16 bytes, so a node starts at its index times 16: key at 0, balance at 4,
        // links at 8 and 12.
        size_t at;          // byte offset of the change
        // As a XOR, 0x02 turns a balance of 0 into 2, 1 into 3 and -1 into -3, so the result is
        // wrong whatever the root had. A value of 0 leaves the file unchanged, which suits the
        // cases where just the root index is wrong.
        uint32_t word;      // the word written there (with byte: XOR'ed into the byte)
        bool byte;
        bool fix;
        uint32_t root;
        const char* message;
    };
    const size_t rootAt = size_t(root) * 16;
    const Case kCases[] = {
        {"node byte", 40, 0x5A, true, false, root,
         "Failed testing tree checksum of counters file -- presumed corrupt"},
        {"row byte", 16 * n + 4 + 30, 0x5A, true, false, root,
         "Failed testing data checksum from counters file -- presumed corrupt"},
        {"link beyond the nodes", rootAt + 8, n + 5, false, true, root,
         "ERROR: damaged tree in LoadAvlPages: link out of range at node"},
        {"huge link", rootAt + 12, 0xFFFFFFFFu, false, true, root,
         "ERROR: damaged tree in LoadAvlPages: link out of range at node"},
        {"cycle to the root", size_t(leftOfRoot) * 16 + 8, root, false, true, root,
         "ERROR: damaged tree in LoadAvlPages"},
        {"self loop", rootAt + 8, root, false, true, root, "ERROR: damaged tree in LoadAvlPages"},
        {"balance", rootAt + 4, 0x02, true, true, root,
         "ERROR: damaged tree in LoadAvlPages: balance wrong at node"},
        {"key order", size_t(leftOfRoot) * 16, 0xFFFFFFFFu, false, true, root,
         "ERROR: damaged tree in LoadAvlPages: keys out of order at node"},
        {"root beyond the nodes", 0, 0, true, true, n,
         "ERROR: damaged tree in LoadAvlPages: root out of range at node"},
        {"root not the root", 0, 0, true, true, leftOfRoot,
         "ERROR: damaged tree in LoadAvlPages: nodes not reached"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        if (c.byte)
            bytes[c.at] = char(bytes[c.at] ^ c.word);
        else
            std::memcpy(bytes.data() + c.at, &c.word, 4);
        // With the checksum made to match again, the load gets past it and the structural check
        // has to refuse the tree. Without this step those cases would all end at the checksum
        // message.
        if (c.fix) {
            const uint32_t crc = ZlibCrc(bytes, 0, 16 * n);
            std::memcpy(bytes.data() + 16 * n, &crc, 4);
        }
        WriteFile(dir.file("bad"), bytes);
        JournalCapture journal;
        PagedAvlTree loaded;
        EXPECT_EQ(LoadCounters(loaded, dir.file("bad"), n, c.root, 8), RC_FILE_FORMAT);
        // One message per load means that the first problem found ends it. The expected texts stop
        // before the node number, and for the cycle and the self loop they leave open which check
        // notices the damage.
        EXPECT_EQ(journal.Size(), 1u) << journal.All();
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        EXPECT_EQ(loaded.pages, nullptr);
    }

    // A count the file cannot hold is refused before any memory is asked
    // for it; the exact size passes.
    File in(dir.file("good"), "rb");
    EXPECT_TRUE(AvlFileHolds(in.stream, good.size()));
    EXPECT_FALSE(AvlFileHolds(in.stream, good.size() + 1));
    // The cast comes before the multiplication, so the product is about 68 thousand million and
    // does not wrap to a small size that would pass.
    EXPECT_FALSE(AvlFileHolds(in.stream, uint64_t(0xFFFFFFFFu) * 16));
    char first[4];
    ASSERT_EQ(fread(first, 1, 4, in.stream), 4u);
    // After 4 bytes have been read, the question is about what remains, so 4 less than the size
    // passes and 3 less does not. The position must be back at 4 afterwards, as a load continues
    // from there.
    EXPECT_TRUE(AvlFileHolds(in.stream, good.size() - 4));
    EXPECT_FALSE(AvlFileHolds(in.stream, good.size() - 3));
    EXPECT_EQ(ftell(in.stream), 4);

    // A tree made too small for the count reads nothing.
    PagedAvlTree small;
    small.rows.rowBytes = 8;
    // One page has 256 slots for 301 records. This refusal comes before any reading and leaves the
    // tree as it was made, with its pages, so the test has to release it.
    ASSERT_EQ(MakeAvlPages<AvlCountersKind>(small, 1), RC_SUCCESS);
    JournalCapture journal;
    uint32_t crc = 0;
    EXPECT_EQ(LoadAvlPages<AvlCountersKind>(small, n, root, in.stream, &crc), RC_INVALID_ARGUMENT);
    EXPECT_EQ(ftell(in.stream), 4);
    EXPECT_EQ(AvlNextIndex(small), 1u);
    ReleaseAvlPages<AvlCountersKind>(small);
}

TEST(PagedAvlFiles, SaveFailuresAreReportedAndLeaveTheTree) {
    struct Case {
        uint32_t keys;
        size_t room;  // bytes the stream takes before refusing
        const char* message;
    };
    const Case kCases[] = {
        {300, 100, "ERROR: page fwrite failed in SaveAvlPages"},
        {300, 256 * 16 + 10, "ERROR: partial page fwrite failed in SaveAvlPages"},
        {300, 301 * 16 + 2, "Failed writing tree checksum of counters file"},
        {300, 301 * 16 + 4 + 10, "ERROR: page fwrite failed in SaveAvlPages_DataSpecific"},
        {300, 301 * 16 + 4 + 257 * 8, "ERROR: partial page fwrite failed in SaveAvlPages_DataSpecific"},
        {300, 301 * 24 + 4 + 1, "Failed writing data checksum of counters file"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        Tree<AvlCountersKind> t(1, 8);
        FillCounters(t.tree, c.keys, 8, 3);
        std::vector<char> buffer(c.room);
        // The stream writes into a buffer of exactly the allowed size, so it runs out of room at
        // the chosen byte and no full disk is needed.
        FILE* stream = fmemopen(buffer.data(), buffer.size(), "w");
        ASSERT_NE(stream, nullptr);
        // Without this the C library could accept the bytes into its own buffer and fail only when
        // flushing, after the save had already reported success.
        setvbuf(stream, nullptr, _IONBF, 0);
        JournalCapture journal;
        uint32_t crc = 0;
        EXPECT_EQ(SaveAvlPages<AvlCountersKind>(t.tree, stream, &crc), RC_FILE_FORMAT);
        fclose(stream);
        EXPECT_EQ(journal.Messages(), std::vector<std::string>{c.message});
        // Saving only reads the tree, so a failure halfway must leave its nodes and links whole.
        EXPECT_EQ(t.Next(), c.keys + 1);
        ExpectWhole<AvlCountersKind>(t.tree);
    }
}

// The previous dataset format: string node records (with the pointers of
// the process that wrote them), then one {i32 length, bytes} item per node.
struct OldStringFile {
    std::string bytes;
    uint32_t count = 0;
    uint32_t root = 0;
    size_t itemsAt = 0;
};

OldStringFile WriteOldStrings(const std::vector<std::string>& values) {
    Tree<AvlStringKind> t;
    for (const std::string& v : values) AvlFindOrInsert<AvlStringKind>(t.tree, v.c_str());
    OldStringFile file;
    file.count = t.Next();
    file.root = t.tree.root;
    // The records are copied as they lie in memory, text pointers included, starting with node 0.
    // Those pointers mean nothing to a later reader, which has to set new ones from the items.
    for (uint32_t i = 0; i < file.count; ++i)
        file.bytes.append(reinterpret_cast<const char*>(AvlNodeAt<AvlStringKind>(t.tree, i)),
                          sizeof(AvlStringNode));
    file.itemsAt = file.bytes.size();
    for (uint32_t i = 0; i < file.count; ++i) {
        const char* text = AvlNodeAt<AvlStringKind>(t.tree, i)->text;
        // Node 0 has no text and gets a length of 0 with no bytes after it. The length does not
        // count the NUL, which is not written either.
        const int32_t length = text ? int32_t(strlen(text)) : 0;
        file.bytes.append(reinterpret_cast<const char*>(&length), 4);
        if (text) file.bytes.append(text, size_t(length));
    }
    return file;
}

TEST(PagedAvlFiles, PreviousFormatStringItemsLoadIntoStringPages) {
    TempDir dir;
    std::vector<std::string> values;
    // 7919 and 1000 have no common factor, so the 700 values are all different. The text added
    // after them has the greatest length allowed and fills a string page by itself.
    for (int i = 0; i < 700; ++i) values.push_back("value-" + std::to_string(i * 7919 % 1000));
    values.push_back(std::string(kAvlMaxStringLength, 'L'));
    const OldStringFile old = WriteOldStrings(values);
    WriteFile(dir.file("old"), old.bytes);

    Tree<AvlStringKind> t((old.count >> 8) + 1);
    {
        File in(dir.file("old"), "rb");
        uint32_t crc = 0;
        ASSERT_EQ(LoadAvlPages<AvlStringKind>(t.tree, old.count, old.root, in.stream, &crc),
                  RC_SUCCESS);
        // For strings the checksum runs on over the items after the records, so it covers the
        // whole file.
        EXPECT_EQ(crc, ZlibCrc(old.bytes, 0, old.bytes.size()));
    }
    EXPECT_EQ(AvlNodeAt<AvlStringKind>(t.tree, 0)->text, nullptr);
    for (const std::string& v : values) {
        const uint32_t id = AvlFind<AvlStringKind>(t.tree, v.c_str());
        ASSERT_NE(id, 0u) << v;
        EXPECT_EQ(AvlReadNode<AvlStringKind>(t.tree, id)->text, v);
    }
    // New values go on after the loaded ones.
    EXPECT_EQ(AvlFindOrInsert<AvlStringKind>(t.tree, "new").index, old.count);

    struct Case {
        const char* what;
        int32_t length;  // written over item 2's length
        const char* message;
    };
    // Finds the third item by stepping over the first two. Item 1 is "value-0" with 7 characters,
    // so item 2 begins 4 + 4 + 7 = 15 bytes after the start of the items.
    size_t item2 = old.itemsAt + 4;  // item 0 is empty
    int32_t length1;
    std::memcpy(&length1, old.bytes.data() + item2, 4);
    item2 += 4 + size_t(length1);
    int32_t length2;
    std::memcpy(&length2, old.bytes.data() + item2, 4);
    const Case kCases[] = {
        {"negative length", -1, "ERROR: string length is corrupt in LoadAvlPages_DataSpecific: -1"},
        {"length too long", 8192,
         "ERROR: string length is corrupt in LoadAvlPages_DataSpecific: 8192"},
        // Only node 0 may be without a text.
        {"empty text", 0, "ERROR: damaged tree in LoadAvlPages: unsound record at node 2"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string bytes = old.bytes;
        std::memcpy(bytes.data() + item2, &c.length, 4);
        // For a length of 0 the text has to go as well, or the reader would take its first bytes
        // for the next length and fail there. The other two lengths stop the load at once, so what
        // follows them does not matter.
        if (c.length == 0) bytes.erase(item2 + 4, size_t(length2));
        WriteFile(dir.file("bad"), bytes);
        Tree<AvlStringKind> loaded((old.count >> 8) + 1);
        JournalCapture journal;
        File in(dir.file("bad"), "rb");
        uint32_t crc = 0;
        EXPECT_EQ(LoadAvlPages<AvlStringKind>(loaded.tree, old.count, old.root, in.stream, &crc),
                  RC_FILE_FORMAT);
        EXPECT_EQ(journal.Messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(loaded.tree.pages, nullptr);
    }
    // A file that ends inside the items.
    WriteFile(dir.file("short"), old.bytes.substr(0, old.bytes.size() - 3));
    // The last item is the longest text, and 3 of its bytes are missing, so its length is read
    // correctly and the read of the text comes up short.
    Tree<AvlStringKind> loaded((old.count >> 8) + 1);
    JournalCapture journal;
    File in(dir.file("short"), "rb");
    uint32_t crc = 0;
    EXPECT_EQ(LoadAvlPages<AvlStringKind>(loaded.tree, old.count, old.root, in.stream, &crc),
              RC_FILE_FORMAT);
    EXPECT_TRUE(journal.Has("ERROR: string item fread failed in LoadAvlPages_DataSpecific"));
}

// ---------------------------------------------------------------- readers

// Readers turn ids into texts while the writer adds nodes to a tree made
// with one page, so the page table is replaced each time the page count
// reaches a power of two (it doubles when full). Each id
// must show the text it was given, whatever the table is doing, read under
// the page-table word or through a reader's copy of the table (taken anew
// now and then, and read past the ids it covers).
TEST(PagedAvlConcurrency, ReadersFollowAGrowingPageTable) {
    Tree<AvlStringKind> t;
#ifdef MG_UNDER_TSAN
    constexpr uint32_t kValues = 60000;
#else
    constexpr uint32_t kValues = 200000;
#endif
    // The odd factor gives every id a different text, and a reader can work out the expected text
    // from the id alone, without sharing data with the writer. The result takes at most 12 of the
    // 32 bytes.
    auto text = [](uint32_t id, char* buffer) {
        snprintf(buffer, 32, "v%u", id * 2654435761u);
        return buffer;
    };
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint32_t> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            char expected[32];
            std::optional<AvlNodeReader<AvlStringKind>> copy;
            // Read until the writer is done, and at least a little after.
            for (uint64_t n = 0; !done.load(std::memory_order_acquire) || reads.load() < 1000; ++n) {
                // This holds for n = 0 too, so the copy exists before the first odd round uses it.
                // Between renewals the tree grows on, and the copy is asked for ids newer than
                // itself.
                if (n % 500 == 0) copy.emplace(t.tree);
                // The next index is read first and the id chosen below it, so the node has to be
                // complete already, text included. While the tree is empty the id is 0, for which
                // there is nothing to compare.
                const uint32_t next = AvlNextIndex(t.tree);
                const uint32_t id = next > 1 ? 1 + rng() % (next - 1) : 0;
                const AvlStringNode* node =
                    n % 2 ? copy->Read(id) : AvlReadNode<AvlStringKind>(t.tree, id);
                if (id == 0) continue;
                if (!node || strcmp(node->text, text(id, expected)) != 0) ++wrong;
                ++reads;
            }
        });
    }
    char buffer[32];
    // The writer reuses one buffer for all texts, so the tree must keep a copy of its own for the
    // readers to find the right one later.
    for (uint32_t id = 1; id <= kValues; ++id)
        ASSERT_EQ(AvlFindOrInsert<AvlStringKind>(t.tree, text(id, buffer)).index, id);
    // Set once the last node is in; the release pairs with the acquire in the readers' loop. The
    // totals are examined after the joins, when no thread can change them.
    done.store(true, std::memory_order_release);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GE(reads.load(), 1000u);
    // 200,001 nodes with node 0 need 782 pages, for which doubling from 1 gives a table of 1024.
    // The shorter run needs 235 pages and a table of 256.
    EXPECT_EQ(t.tree.pageTableCapacity, std::bit_ceil(t.tree.pageCount));
    EXPECT_FALSE(t.tree.pageTableLock.IsHeld());
}

}  // namespace
