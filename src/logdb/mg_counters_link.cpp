#include "logdb/mg_counters_link.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "core/mg_prefetch.h"

namespace {

// The sort works on key << 32 | index, ordered by the key alone: the keys
// of a tree differ, so the index never decides.
using Entry = uint64_t;

// Radix digits of the key: 2,048 counts fit the first-level cache, and the
// keys of a dataset of up to four million values take two passes.
constexpr int kDigitBits = 11;
constexpr uint32_t kDigitValues = 1u << kDigitBits;

// Nodes ahead of the one being linked whose record is fetched for writing:
// the sorted order visits the node pages at random.
constexpr uint32_t kLinkAhead = 16;

uint32_t KeyOf(Entry entry) { return uint32_t(entry >> 32); }
uint32_t IndexOf(Entry entry) { return uint32_t(entry); }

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

// Height of the balanced tree of n nodes that Link builds: the lower middle
// is the root, so the left part is never the smaller and the height is the
// bit width of n.
int HeightOf(uint32_t n) { return int(std::bit_width(n)); }

uint32_t Middle(uint32_t low, uint32_t high) { return low + (high - low) / 2; }

class BalancedLinker {
public:
    BalancedLinker(PagedAvlTree& tree, const Entry* sorted, uint32_t count)
        : m_tree(tree), m_sorted(sorted), m_count(count) {}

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

    uint32_t RootIndex() const { return m_count != 0 ? IndexAt(Middle(0, m_count)) : 0; }

private:
    uint32_t IndexAt(uint32_t position) const { return IndexOf(m_sorted[position]); }
    AvlCountersNode* NodeAt(uint32_t position) const {
        return AvlNodeAt<AvlCountersKind>(m_tree, IndexAt(position));
    }

    PagedAvlTree& m_tree;
    const Entry* m_sorted;
    uint32_t m_count;
};

}  // namespace

int LinkCountersBalanced(PagedAvlTree& tree) {
    const uint32_t next = tree.nextIndex.load(std::memory_order_relaxed);
    const uint32_t count = next - 1;  // slot 0 is never a node
    if (g_avlAllocFault && g_avlAllocFault("LinkCountersBalanced:sort")) return RC_OUT_OF_MEMORY;
    std::unique_ptr<Entry[]> entries(new (std::nothrow) Entry[size_t(count) * 2]);
    if (!entries) return RC_OUT_OF_MEMORY;

    uint32_t largestKey = 0;
    for (uint32_t index = 1; index < next; ++index) {
        const uint32_t key = AvlNodeAt<AvlCountersKind>(tree, index)->key;
        largestKey = std::max(largestKey, key);
        entries[index - 1] = Entry(key) << 32 | index;
    }
    const Entry* sorted = SortByKey(entries.get(), entries.get() + count, count, largestKey);
    for (uint32_t i = 1; i < count; ++i) {
        if (KeyOf(sorted[i]) == KeyOf(sorted[i - 1])) {
            avl_detail::JournalDamagedTree("LinkCountersBalanced", "key added twice",
                                           std::max(IndexOf(sorted[i]), IndexOf(sorted[i - 1])));
            return RC_FAILURE;
        }
    }

    BalancedLinker linker(tree, sorted, count);
    if (count != 0) linker.Link(0, count);
    tree.root = linker.RootIndex();
    tree.linked = next;
    return RC_SUCCESS;
}
