// The hash index of a dataset: its seed and its table's memory and growth.
#include "logdb/mg_dataset_index.h"

#include <random>

#include "core/mg_db_spaces.h"
#include "logdb/mg_pagedavl_internal.h"

namespace dataset_index_detail {

namespace {

Keys RandomKeys() {
    try {
        std::random_device source;
        const auto word = [&] { return uint64_t(source()) << 32 | source(); };
        // The `| 1` keeps the multiplier odd, as the multiply-shift in Home requires.
        return {uint32_t(source()), word() | 1, word()};
    } catch (...) {
        // No source of randomness: fixed keys still index correctly.
        return {0x9e3779b9u, 0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull};
    }
}

}  // namespace

const Keys g_keys = RandomKeys();

bool AllocateTable(DataSetIndex& index, uint32_t bits) {
    // The space aligns blocks to kMsAlignment; groups want a cache line.
    const size_t bytes =
        (size_t(1) << bits) * sizeof(DataSetIndexGroup) + alignof(DataSetIndexGroup) - kMsAlignment;
    void* block = avl_detail::AllocateZeroed(DbSpace(DBS_PAGE_TABLES), bytes, "DataSetIndex:table");
    if (!block) return false;
    // Rounds up to the next 64-byte boundary: a block at 0x1010 puts the groups at 0x1040.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + alignof(DataSetIndexGroup) - 1) &
                         ~uintptr_t(alignof(DataSetIndexGroup) - 1);
    // Kept beside `groups` because msfree needs the address as it was allocated.
    index.block = block;
    index.groups = reinterpret_cast<DataSetIndexGroup*>(at);
    index.bits = bits;
    return true;
}

void FreeTable(DataSetIndex& index) {
    if (index.block) msfree(DbSpace(DBS_PAGE_TABLES), index.block);
    index.block = nullptr;
    index.groups = nullptr;
    index.bits = 0;
}

// With 8 groups the limit is 48 of 64 slots: 47 ids give 48 * 4 = 192, not above 64 * 3 = 192, so
// 3 bits do; 48 ids give 196 and take 4.
uint32_t BitsFor(uint64_t ids) {
    uint32_t bits = kDataSetIndexInitialBits;
    while (bits < kDataSetIndexMaxBits &&
           (ids + 1) * kDataSetIndexLoadDenominator >
               (uint64_t(kDataSetIndexGroupSlots) << bits) * kDataSetIndexLoadNumerator)
        ++bits;
    return bits;
}

}  // namespace dataset_index_detail

bool DataSetIndexGrow(DataSetIndex& index) {
    using namespace dataset_index_detail;
    if (index.bits >= kDataSetIndexMaxBits) return false;
    DataSetIndex grown;
    // The old table stays untouched until the new one exists, so a failure leaves the index
    // usable.
    if (!AllocateTable(grown, index.bits + 1)) return false;
    const uint64_t groups = uint64_t(1) << index.bits;
    // Stored tags suffice to find the new homes, so no tree node is read.
    for (uint64_t g = 0; g < groups; ++g)
        for (uint32_t i = 0; i < kDataSetIndexGroupSlots; ++i)
            if (index.groups[g].ids[i] != 0)
                Place(grown, index.groups[g].tags[i], index.groups[g].ids[i]);
    FreeTable(index);
    // `count` is not copied: Place does not count, so `grown.count` is still 0.
    index.block = grown.block;
    index.groups = grown.groups;
    index.bits = grown.bits;
    return true;
}

void DataSetIndexRelease(DataSetIndex& index, bool givingUp) {
    dataset_index_detail::FreeTable(index);
    index.count = 0;
    // Without `givingUp`, the next Intern may build a new table from the tree's nodes.
    if (givingUp) index.givenUp = true;
}
