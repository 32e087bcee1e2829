// The hash index of a dataset: its seed and its table's memory and growth.
#include "logdb/mg_dataset_index.h"

#include <random>

#include "core/mg_db_spaces.h"
#include "logdb/mg_pagedavl_internal.h"

namespace dataset_index_detail {

namespace {

uint32_t RandomSeed() {
    try {
        return std::random_device{}();
    } catch (...) {
        // No source of randomness: a fixed seed still indexes correctly.
        return 0x9e3779b9u;
    }
}

}  // namespace

const uint32_t g_seed = RandomSeed();

DataSetIndexSlot* AllocateTable(uint32_t bits) {
    return static_cast<DataSetIndexSlot*>(avl_detail::AllocateZeroed(
        DbSpace(DBS_PAGE_TABLES), (size_t(1) << bits) * sizeof(DataSetIndexSlot),
        "DataSetIndex:table"));
}

void FreeTable(DataSetIndexSlot* slots) {
    if (slots) msfree(DbSpace(DBS_PAGE_TABLES), slots);
}

uint32_t BitsFor(uint64_t ids) {
    uint32_t bits = kDataSetIndexInitialBits;
    while (bits < kDataSetIndexMaxBits && (ids + 1) * kDataSetIndexLoadDenominator >
                                              (uint64_t(1) << bits) * kDataSetIndexLoadNumerator)
        ++bits;
    return bits;
}

}  // namespace dataset_index_detail

bool DataSetIndexGrow(DataSetIndex& index) {
    using namespace dataset_index_detail;
    if (index.bits >= kDataSetIndexMaxBits) return false;
    const uint32_t bits = index.bits + 1;
    DataSetIndexSlot* slots = AllocateTable(bits);
    if (!slots) return false;
    const uint64_t capacity = uint64_t(1) << index.bits;
    for (uint64_t at = 0; at < capacity; ++at) {
        const DataSetIndexSlot slot = index.slots[at];
        if (slot.id != 0) Place(slots, bits, slot.tag, slot.id);
    }
    FreeTable(index.slots);
    index.slots = slots;
    index.bits = bits;
    return true;
}

void DataSetIndexRelease(DataSetIndex& index, bool givingUp) {
    dataset_index_detail::FreeTable(index.slots);
    index.slots = nullptr;
    index.bits = 0;
    index.count = 0;
    if (givingUp) index.givenUp = true;
}
