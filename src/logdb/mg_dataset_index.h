// The hash index of a dataset (mg_dataset.h): answers "known value -> id"
// without walking the dataset's tree. Every log line interns about fifteen
// values, most of them known already; a tree walk costs two dependent cache
// misses per level (the node, then its text), a probe here one slot and,
// where the slot's tag does not decide, the node (and its text).
//
// An open-addressing table (linear probing, a power of two of slots, at
// most three quarters used) of {tag, id}: id 0 marks a free slot. The tag
// of an IPv4 or single value is the value itself, so equal tags decide; the
// tag of a text, pair or triplet is a 32-bit hash of the value, and a match
// is confirmed on the node. Where a tag starts probing comes from the tag
// and a per-process random seed, so that values sent from outside cannot
// be chosen to pile up on one run of slots.
//
// The index lives in memory only: it is built as values are interned (a
// loaded file re-interns every item, which rebuilds it) or from the nodes
// of a tree read whole, and never stored. Its table comes from the
// page-table space of the database memory. When the table cannot grow, the
// owner gives it up (DataSetIndexRelease) and the tree answers from then on.
//
// Ownership and locks: the index belongs to its dataset, and every use is
// serialised by the dataset's step lock, like the tree's writer; readers
// of ids beside the writer never touch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logdb/mg_pagedavl_template.h"

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// Slots of a new index: 1 << this.
constexpr uint32_t kDataSetIndexInitialBits = 6;
// Slots at most: 1 << this, more than a tree's largest node count, so a
// table at its largest always keeps a free slot.
constexpr uint32_t kDataSetIndexMaxBits = 32;
// The table grows before more than kDataSetIndexLoadNumerator /
// kDataSetIndexLoadDenominator of its slots hold ids (linear probing
// slows down quickly beyond).
constexpr uint64_t kDataSetIndexLoadNumerator = 3;
constexpr uint64_t kDataSetIndexLoadDenominator = 4;

// ---------------------------------------------------------------------------
// The index
// ---------------------------------------------------------------------------

struct DataSetIndexSlot {
    uint32_t tag;
    uint32_t id;  // 0: free
};

struct DataSetIndex {
    DataSetIndexSlot* slots = nullptr;  // 1 << bits of them; null: none yet or given up
    uint32_t bits = 0;
    uint32_t count = 0;  // ids held
    // True once the table could not grow: the tree answers for good.
    bool givenUp = false;
};

// A value prepared for the index: the tree key (a text in its stored form)
// and its tag.
template <class Kind>
struct DataSetProbe {
    typename Kind::Key key;
    uint32_t tag;
};

namespace dataset_index_detail {

// Seed of the hashes and probe starts: random, chosen once per process.
extern const uint32_t g_seed;

constexpr uint64_t kK0 = 0xa0761d6478bd642full;
constexpr uint64_t kK1 = 0xe7037ed1a0b428dbull;

// Folds the 128-bit product of a and b into 64 bits.
inline uint64_t Mix(uint64_t a, uint64_t b) {
    const __uint128_t product = __uint128_t(a) * b;
    return uint64_t(product) ^ uint64_t(product >> 64);
}

inline uint32_t Fold(uint64_t h) {
    return uint32_t(h ^ (h >> 32));
}

inline uint64_t Load64(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline uint32_t Load32(const char* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline uint32_t TextTag(const char* text, size_t length) {
    uint64_t h = kK0 ^ g_seed ^ length;
    if (length >= 8) {
        // Whole words, then the last eight bytes (overlapping the previous
        // word when the length is not a multiple of eight).
        size_t at = 0;
        for (; at + 8 < length; at += 8) h = Mix(h ^ Load64(text + at), kK1);
        h = Mix(h ^ Load64(text + length - 8), kK1);
    } else if (length >= 4) {
        h = Mix(h ^ (uint64_t(Load32(text)) << 32 | Load32(text + length - 4)), kK1);
    } else if (length > 0) {
        const auto byte = [&](size_t at) { return uint64_t(uint8_t(text[at])); };
        h = Mix(h ^ (byte(0) << 16 | byte(length >> 1) << 8 | byte(length - 1)), kK1);
    }
    return Fold(Mix(h ^ kK1, kK0 ^ length));
}

inline uint32_t IdsTag(uint32_t first, uint32_t second) {
    return Fold(Mix((uint64_t(second) << 32 | first) ^ kK0 ^ g_seed, kK1));
}

inline uint32_t IdsTag(uint32_t first, uint32_t second, uint32_t third) {
    return Fold(Mix(Mix((uint64_t(second) << 32 | first) ^ kK0 ^ g_seed, kK1) ^ third, kK1));
}

// The slot where probing for `tag` starts in a table of 1 << bits slots.
inline uint32_t Home(uint32_t tag, uint32_t bits) {
    uint32_t h = tag ^ g_seed;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h >> (32 - bits);
}

inline uint32_t Mask(uint32_t bits) {
    return uint32_t((uint64_t(1) << bits) - 1);
}

// Allocates a zeroed table of 1 << bits slots (null when memory runs out)
// and frees one.
DataSetIndexSlot* AllocateTable(uint32_t bits);
void FreeTable(DataSetIndexSlot* slots);

// The smallest table size (bits) that holds `ids` ids and one more.
uint32_t BitsFor(uint64_t ids);

// Puts {tag, id} into the first free slot of its run; the table has one.
inline void Place(DataSetIndexSlot* slots, uint32_t bits, uint32_t tag, uint32_t id) {
    const uint32_t mask = Mask(bits);
    uint32_t at = Home(tag, bits);
    while (slots[at].id != 0) at = (at + 1) & mask;
    slots[at] = {tag, id};
}

// How each tree kind is tagged and matched.
template <class Kind>
struct Traits;

template <>
struct Traits<AvlStringKind> {
    static constexpr bool kTagDecides = false;
    static bool Matches(const char* key, const AvlStringNode& node) {
        return std::strcmp(key, node.text) == 0;
    }
    static uint32_t NodeTag(const AvlStringNode& node) {
        return TextTag(node.text, std::strlen(node.text));
    }
};

template <>
struct Traits<AvlIpv4Kind> {
    static constexpr bool kTagDecides = true;
    static uint32_t NodeTag(const AvlIpv4Node& node) { return node.address; }
};

template <>
struct Traits<AvlSingleKind> {
    static constexpr bool kTagDecides = true;
    static uint32_t NodeTag(const AvlSingleNode& node) { return node.value; }
};

template <>
struct Traits<AvlPairKind> {
    static constexpr bool kTagDecides = false;
    static bool Matches(const AvlPairKey& key, const AvlPairNode& node) {
        return key.first == node.first && key.second == node.second;
    }
    static uint32_t NodeTag(const AvlPairNode& node) { return IdsTag(node.first, node.second); }
};

template <>
struct Traits<AvlTripletKind> {
    static constexpr bool kTagDecides = false;
    static bool Matches(const AvlTripletKey& key, const AvlTripletNode& node) {
        return key.first == node.first && key.second == node.second && key.third == node.third;
    }
    static uint32_t NodeTag(const AvlTripletNode& node) {
        return IdsTag(node.first, node.second, node.third);
    }
};

}  // namespace dataset_index_detail

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------

// The probe of a text: the text in its stored form, which is the text
// itself or, for a text longer than kAvlMaxStringLength bytes, its cut form
// written into `buffer` (kAvlMaxStringLength + 1 bytes).
inline DataSetProbe<AvlStringKind> MakeTextProbe(const char* text, char* buffer) {
    size_t length = strnlen(text, kAvlMaxStringLength + 1);
    if (length > kAvlMaxStringLength) {
        text = avl_detail::StoredText(text, buffer);
        length = kAvlMaxStringLength;
    }
    return {text, dataset_index_detail::TextTag(text, length)};
}
inline DataSetProbe<AvlIpv4Kind> MakeIpv4Probe(uint32_t address) {
    return {address, address};
}
inline DataSetProbe<AvlSingleKind> MakeSingleProbe(uint32_t value) {
    return {value, value};
}
inline DataSetProbe<AvlPairKind> MakePairProbe(uint32_t first, uint32_t second) {
    return {{first, second}, dataset_index_detail::IdsTag(first, second)};
}
inline DataSetProbe<AvlTripletKind> MakeTripletProbe(uint32_t first, uint32_t second,
                                                     uint32_t third) {
    return {{first, second, third}, dataset_index_detail::IdsTag(first, second, third)};
}

// ---------------------------------------------------------------------------
// Operations (the dataset's step lock held)
// ---------------------------------------------------------------------------

// The id of the probed value in `tree`, or 0 with *freeSlot (when given)
// set to the slot where it would go. The index must have a table.
template <class Kind>
uint32_t DataSetIndexFind(const DataSetIndex& index, const PagedAvlTree& tree,
                          const DataSetProbe<Kind>& probe, uint32_t* freeSlot) {
    using Traits = dataset_index_detail::Traits<Kind>;
    const uint32_t mask = dataset_index_detail::Mask(index.bits);
    for (uint32_t at = dataset_index_detail::Home(probe.tag, index.bits);; at = (at + 1) & mask) {
        const DataSetIndexSlot slot = index.slots[at];
        if (slot.id == 0) {
            if (freeSlot) *freeSlot = at;
            return 0;
        }
        if (slot.tag != probe.tag) continue;
        if constexpr (Traits::kTagDecides) {
            return slot.id;
        } else {
            if (Traits::Matches(probe.key, *AvlNodeAt<Kind>(tree, slot.id))) return slot.id;
        }
    }
}

// True when one more id needs a table first: there is none, or it is full.
inline bool DataSetIndexNeedsRoom(const DataSetIndex& index) {
    if (!index.slots) return true;
    if (index.bits == kDataSetIndexMaxBits) return false;
    return (uint64_t(index.count) + 1) * kDataSetIndexLoadDenominator >
           (uint64_t(1) << index.bits) * kDataSetIndexLoadNumerator;
}

// Makes room for one more id: a table holding every node of `tree` when
// the index has none yet (built from the nodes), else a table of twice the
// size. False when memory runs out (the index as it was).
template <class Kind>
bool DataSetIndexMakeRoom(DataSetIndex& index, const PagedAvlTree& tree);

// Records `id` with `tag` in the free slot `freeSlot` that DataSetIndexFind
// gave after the last change of the table.
inline void DataSetIndexPut(DataSetIndex& index, uint32_t freeSlot, uint32_t tag, uint32_t id) {
    index.slots[freeSlot] = {tag, id};
    ++index.count;
}

// Frees the table; with `givingUp`, the index is never built again.
void DataSetIndexRelease(DataSetIndex& index, bool givingUp);

// The id of the probed value: through the table when the index has one,
// else through the tree (whose nodes are then all linked).
template <class Kind>
uint32_t DataSetIndexLookup(const DataSetIndex& index, const PagedAvlTree& tree,
                            const DataSetProbe<Kind>& probe) {
    if (index.slots) return DataSetIndexFind<Kind>(index, tree, probe, nullptr);
    return AvlFind<Kind>(tree, probe.key);
}

// Bytes held by the index's table.
inline size_t DataSetIndexBytes(const DataSetIndex& index) {
    return index.slots ? (size_t(1) << index.bits) * sizeof(DataSetIndexSlot) : 0;
}

// Grows the table to twice its size, moving the slots by their tags.
bool DataSetIndexGrow(DataSetIndex& index);

template <class Kind>
bool DataSetIndexMakeRoom(DataSetIndex& index, const PagedAvlTree& tree) {
    if (index.slots) return DataSetIndexGrow(index);
    const uint32_t next = AvlNextIndex(tree);
    const uint32_t ids = next > 1 ? next - 1 : 0;
    const uint32_t bits = dataset_index_detail::BitsFor(ids);
    DataSetIndexSlot* slots = dataset_index_detail::AllocateTable(bits);
    if (!slots) return false;
    for (uint32_t id = 1; id <= ids; ++id)
        dataset_index_detail::Place(
            slots, bits, dataset_index_detail::Traits<Kind>::NodeTag(*AvlNodeAt<Kind>(tree, id)),
            id);
    index.slots = slots;
    index.bits = bits;
    index.count = ids;
    return true;
}
