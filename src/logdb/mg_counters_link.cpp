#include "logdb/mg_counters_link.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "core/mg_prefetch.h"
#include "core/mg_reused_memory.h"

namespace {

// The radix sort works on key << 32 | index, ordered by the key alone: the
// keys of a tree differ, so the index never decides.
using Entry = uint64_t;

// Keys that lie within this many times the node count of each other are
// ordered through one slot per key instead (4 bytes a slot, against the
// radix sort's 16 bytes a node): the keys of a day's tables, and of the
// hours of a new dataset, are dataset ids handed out in about the order
// the table meets them.
constexpr uint64_t kSlotsPerNode = 2;

// Radix digits of the key: 2,048 counts fit the first-level cache, and the
// keys of a dataset of up to four million values take two passes.
constexpr int kDigitBits = 11;
constexpr uint32_t kDigitValues = 1u << kDigitBits;

// Nodes ahead of the one being linked whose record is fetched for writing:
// the key order visits the node pages at random.
constexpr uint32_t kLinkAhead = 16;

constexpr const char kOperation[] = "LinkCountersBalanced";

uint32_t KeyOf(Entry entry) { return uint32_t(entry >> 32); }
uint32_t IndexOf(Entry entry) { return uint32_t(entry); }
uint32_t IndexOf(uint32_t index) { return index; }

// Sorts `count` entries by key, least significant digit first, through
// `spare`; returns the array that holds the result (`entries` or `spare`).
Entry* SortByKey(Entry* entries, Entry* spare, uint32_t count, uint32_t largestKey) {
    uint32_t counts[kDigitValues];
    const int keyBits = int(std::bit_width(largestKey));
    for (int shift = 0; shift < keyBits; shift += kDigitBits) {
        std::memset(counts, 0, sizeof counts);
        for (uint32_t i = 0; i < count; ++i)
            ++counts[(KeyOf(entries[i]) >> shift) & (kDigitValues - 1)];
        uint32_t start = 0;
        for (uint32_t& c : counts) {
            const uint32_t n = c;
            c = start;
            start += n;
        }
        for (uint32_t i = 0; i < count; ++i)
            spare[counts[(KeyOf(entries[i]) >> shift) & (kDigitValues - 1)]++] = entries[i];
        std::swap(entries, spare);
    }
    return entries;
}

// Height of the balanced tree of n nodes that Link builds: the upper middle
// is the root, so the left part is never the smaller and the height is the
// bit width of n.
int HeightOf(uint32_t n) { return int(std::bit_width(n)); }

uint32_t Middle(uint32_t low, uint32_t high) { return low + (high - low) / 2; }

// Links the nodes whose indexes `sorted` holds in key order (Element: a
// node index, or an Entry).
template <class Element>
class BalancedLinker {
public:
    BalancedLinker(PagedAvlTree& tree, const Element* sorted, uint32_t count)
        : m_tree(tree), m_sorted(sorted), m_count(count) {}

    void LinkAll() {
        if (m_count != 0) Link(0, m_count);
        m_tree.root = m_count != 0 ? IndexAt(Middle(0, m_count)) : 0;
        m_tree.linked = m_count + 1;
    }

private:
    // Links the nodes at sorted positions [low, high), high > low, in
    // ascending position, so the fetch ahead can follow the same order.
    void Link(uint32_t low, uint32_t high) {
        const uint32_t middle = Middle(low, high);
        if (low < middle) Link(low, middle);
        if (middle + kLinkAhead < m_count)
            PrefetchLineForWriting(NodeAt(middle + kLinkAhead));
        AvlCountersNode& node = *NodeAt(middle);
        node.left = low < middle ? IndexAt(Middle(low, middle)) : 0;
        node.right = middle + 1 < high ? IndexAt(Middle(middle + 1, high)) : 0;
        AvlCountersKind::SetLean(node, HeightOf(high - middle - 1) - HeightOf(middle - low));
        if (middle + 1 < high) Link(middle + 1, high);
    }

    uint32_t IndexAt(uint32_t position) const { return IndexOf(m_sorted[position]); }
    AvlCountersNode* NodeAt(uint32_t position) const {
        return AvlNodeAt<AvlCountersKind>(m_tree, IndexAt(position));
    }

    PagedAvlTree& m_tree;
    const Element* m_sorted;
    uint32_t m_count;
};

uint32_t KeyAt(const PagedAvlTree& tree, uint32_t index) {
    return AvlNodeAt<AvlCountersKind>(tree, index)->key;
}

int RefuseKeyTwice(uint32_t laterIndex) {
    avl_detail::JournalDamagedTree(kOperation, "key added twice", laterIndex);
    return RC_FAILURE;
}

// Orders the nodes through one slot per key from `smallest` to `largest`.
// The orderings' arrays are reused memory, kept briefly: the tables of a
// flush are linked one after another on each of its threads, and the next
// flush of a day's tables may come a day of log later. Throws
// std::bad_alloc.
int LinkBySlots(PagedAvlTree& tree, uint32_t count, uint32_t smallest, uint32_t largest) {
    const size_t slotCount = size_t(largest - smallest) + 1;
    BriefReusedVector<uint32_t> slots;
    slots.assign(slotCount, 0);
    for (uint32_t index = 1; index <= count; ++index) {
        uint32_t& slot = slots[KeyAt(tree, index) - smallest];
        if (slot != 0) return RefuseKeyTwice(index);
        slot = index;
    }
    uint32_t filled = 0;
    for (size_t s = 0; s < slotCount; ++s)
        if (slots[s] != 0) slots[filled++] = slots[s];
    BalancedLinker<uint32_t>(tree, slots.data(), count).LinkAll();
    return RC_SUCCESS;
}

// Orders the nodes by a radix sort of their keys. Throws std::bad_alloc.
int LinkByRadix(PagedAvlTree& tree, uint32_t count, uint32_t largest) {
    BriefReusedVector<Entry> entries(size_t(count) * 2);  // the entries, then the sort's spare
    for (uint32_t index = 1; index <= count; ++index)
        entries[index - 1] = Entry(KeyAt(tree, index)) << 32 | index;
    const Entry* sorted = SortByKey(entries.data(), entries.data() + count, count, largest);
    for (uint32_t i = 1; i < count; ++i)
        if (KeyOf(sorted[i]) == KeyOf(sorted[i - 1]))
            return RefuseKeyTwice(std::max(IndexOf(sorted[i]), IndexOf(sorted[i - 1])));
    BalancedLinker<Entry>(tree, sorted, count).LinkAll();
    return RC_SUCCESS;
}

}  // namespace

int LinkCountersBalanced(PagedAvlTree& tree) {
    const uint32_t count = tree.nextIndex.load(std::memory_order_relaxed) - 1;  // slot 0 is no node
    if (g_avlAllocFault && g_avlAllocFault("LinkCountersBalanced:sort")) return RC_OUT_OF_MEMORY;
    if (count == 0) {
        BalancedLinker<uint32_t>(tree, nullptr, 0).LinkAll();
        return RC_SUCCESS;
    }
    uint32_t smallest = UINT32_MAX;
    uint32_t largest = 0;
    for (uint32_t index = 1; index <= count; ++index) {
        const uint32_t key = KeyAt(tree, index);
        smallest = std::min(smallest, key);
        largest = std::max(largest, key);
    }
    try {
        if (uint64_t(largest - smallest) < uint64_t(count) * kSlotsPerNode)
            return LinkBySlots(tree, count, smallest, largest);
        return LinkByRadix(tree, count, largest);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
}
