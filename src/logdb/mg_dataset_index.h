// The hash index of a dataset (mg_dataset.h): answers "known value -> id"
// without walking the dataset's tree. Every log line interns about fifteen
// values, most of them known already; a tree walk costs two dependent cache
// misses per level (the node, then its text), a probe here one slot and,
// where the slot's tag does not decide, the node (and its text).
//
// An open-addressing table of {tag, id} slots (id 0 marks a free one) in
// groups of eight, one cache line each: a value is looked for among the
// eight slots of its home group at once, then in the following groups
// (linear probing by groups) until a group with a free slot. A power of two
// of groups, at most three quarters of the slots used, so nearly every
// value lies in its home group and the search costs one cache line. The tag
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
// owner gives it up (DataSetIndexRelease) and the tree answers from then on;
// a kind without links has no tree to answer, and its table fills up to its
// last spare slot instead (DataSetIndexHasSpareSlot).
//
// Ownership and locks: the index belongs to its dataset, and every use is
// serialised by the dataset's step lock, like the tree's writer; readers
// of ids beside the writer never touch it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/mg_prefetch.h"
#include "logdb/mg_pagedavl_template.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// Slots per group: one cache line of 8-byte slots.
constexpr uint32_t kDataSetIndexGroupSlots = 8;
// Groups of a new index: 1 << this.
constexpr uint32_t kDataSetIndexInitialBits = 3;
// Groups at most: 1 << this, 2^32 slots, more than a tree's largest node
// count, so a table at its largest always keeps a free slot.
constexpr uint32_t kDataSetIndexMaxBits = 29;
// The table grows before more than kDataSetIndexLoadNumerator /
// kDataSetIndexLoadDenominator of its slots hold ids (beyond, values spill
// into the next group more and more often).
constexpr uint64_t kDataSetIndexLoadNumerator = 3;
constexpr uint64_t kDataSetIndexLoadDenominator = 4;

// ---------------------------------------------------------------------------
// The index
// ---------------------------------------------------------------------------

// A group: the tags of its eight slots, then their ids (so that each half
// is compared at once). It fills from its first slot on (nothing is ever
// removed), so a free slot means the slots after it are free too.
struct alignas(64) DataSetIndexGroup {
    uint32_t tags[kDataSetIndexGroupSlots];
    uint32_t ids[kDataSetIndexGroupSlots];  // 0: free
};
static_assert(sizeof(DataSetIndexGroup) == 64, "a group is one cache line");

struct DataSetIndex {
    DataSetIndexGroup* groups = nullptr;  // 1 << bits of them; null: none yet or given up
    void* block = nullptr;                // the allocation `groups` lies in
    uint32_t bits = 0;
    uint32_t count = 0;  // ids held
    // True once the table could not grow: the tree answers for good.
    bool givenUp = false;
    // Kinds without links: true while the table could not grow (journalled
    // once each time it starts).
    bool growthRefused = false;
};

// A value prepared for the index: the tree key (a text in its stored form)
// and its tag.
template <class Kind>
struct DataSetProbe {
    typename Kind::Key key;
    uint32_t tag;
};

namespace dataset_index_detail {

// Keys of the hashes and of the probe starts: random, chosen once per
// process. A probe starts at the top bits of multiplier x tag + addend
// (multiply-shift hashing, universal for a random odd multiplier).
struct Keys {
    uint32_t seed;
    uint64_t multiplier;  // odd
    uint64_t addend;
};
extern const Keys g_keys;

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
    uint64_t h = kK0 ^ g_keys.seed ^ length;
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
    return Fold(Mix((uint64_t(second) << 32 | first) ^ kK0 ^ g_keys.seed, kK1));
}

inline uint32_t IdsTag(uint32_t first, uint32_t second, uint32_t third) {
    return Fold(Mix(Mix((uint64_t(second) << 32 | first) ^ kK0 ^ g_keys.seed, kK1) ^ third, kK1));
}

// The group where the search for `tag` starts in a table of 1 << bits.
inline uint32_t Home(uint32_t tag, uint32_t bits) {
    return uint32_t((uint64_t(tag) * g_keys.multiplier + g_keys.addend) >> (64 - bits));
}

inline uint32_t Mask(uint32_t bits) {
    return uint32_t((uint64_t(1) << bits) - 1);
}

// Bit i set for each of the eight `lanes` (64-byte aligned) equal to
// `value`.
inline uint32_t EqualLanes(const uint32_t* lanes, uint32_t value) {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(int(value));
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 4));
    return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(low, wanted)))) |
           uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(high, wanted)))) << 4;
#else
    uint32_t equal = 0;
    for (uint32_t i = 0; i < kDataSetIndexGroupSlots; ++i)
        equal |= uint32_t(lanes[i] == value) << i;
    return equal;
#endif
}

inline uint32_t FreeSlots(const DataSetIndexGroup& group) {
    return EqualLanes(group.ids, 0);
}

// Allocates a zeroed table of 1 << bits groups into `index` (its block
// and groups; false when memory runs out, or when the allocation seam
// g_avlAllocFault refuses the step "DataSetIndex:table") and frees one.
bool AllocateTable(DataSetIndex& index, uint32_t bits);
void FreeTable(DataSetIndex& index);

// The smallest table size (bits) that holds `ids` ids and one more.
uint32_t BitsFor(uint64_t ids);

// Puts {tag, id} into the first free slot from its home group on; the
// table has one.
inline void Place(DataSetIndex& index, uint32_t tag, uint32_t id) {
    const uint32_t mask = Mask(index.bits);
    for (uint32_t g = Home(tag, index.bits);; g = (g + 1) & mask) {
        if (const uint32_t free = FreeSlots(index.groups[g])) {
            const int at = __builtin_ctz(free);
            index.groups[g].tags[at] = tag;
            index.groups[g].ids[at] = id;
            return;
        }
    }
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
struct Traits<AvlCountersKind> {
    static constexpr bool kTagDecides = true;
    static uint32_t NodeTag(const AvlCountersNode& node) { return node.key; }
};

// Pairs and triplets, linked or keys only.
struct PairTraits {
    static constexpr bool kTagDecides = false;
    template <class Node>
    static bool Matches(const AvlPairKey& key, const Node& node) {
        return key.first == node.first && key.second == node.second;
    }
    template <class Node>
    static uint32_t NodeTag(const Node& node) {
        return IdsTag(node.first, node.second);
    }
};
struct TripletTraits {
    static constexpr bool kTagDecides = false;
    template <class Node>
    static bool Matches(const AvlTripletKey& key, const Node& node) {
        return key.first == node.first && key.second == node.second && key.third == node.third;
    }
    template <class Node>
    static uint32_t NodeTag(const Node& node) {
        return IdsTag(node.first, node.second, node.third);
    }
};
template <>
struct Traits<AvlPairKind> : PairTraits {};
template <>
struct Traits<AvlPairKeysKind> : PairTraits {};
template <>
struct Traits<AvlTripletKind> : TripletTraits {};
template <>
struct Traits<AvlTripletKeysKind> : TripletTraits {};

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
inline DataSetProbe<AvlCountersKind> MakeCountersProbe(uint32_t key) {
    return {key, key};
}
inline DataSetProbe<AvlPairKeysKind> MakePairProbe(uint32_t first, uint32_t second) {
    return {{first, second}, dataset_index_detail::IdsTag(first, second)};
}
inline DataSetProbe<AvlTripletKeysKind> MakeTripletProbe(uint32_t first, uint32_t second,
                                                         uint32_t third) {
    return {{first, second, third}, dataset_index_detail::IdsTag(first, second, third)};
}

// ---------------------------------------------------------------------------
// Operations (the dataset's step lock held)
// ---------------------------------------------------------------------------

// The id of the probed value in `tree`, or 0 with *freeSlot (when given)
// set to the slot where it would go (group x 8 + slot). The index must have
// a table.
template <class Kind>
uint32_t DataSetIndexFind(const DataSetIndex& index, const PagedAvlTree& tree,
                          const DataSetProbe<Kind>& probe, uint32_t* freeSlot) {
    using namespace dataset_index_detail;
    const uint32_t mask = Mask(index.bits);
    for (uint32_t g = Home(probe.tag, index.bits);; g = (g + 1) & mask) {
        const DataSetIndexGroup& group = index.groups[g];
        const uint32_t free = FreeSlots(group);
        // A free slot has tag 0 and must not pass for a value with tag 0.
        for (uint32_t same = EqualLanes(group.tags, probe.tag) & ~free; same != 0;
             same &= same - 1) {
            const uint32_t id = group.ids[__builtin_ctz(same)];
            if constexpr (Traits<Kind>::kTagDecides) {
                return id;
            } else {
                if (Traits<Kind>::Matches(probe.key, *AvlNodeAt<Kind>(tree, id))) return id;
            }
        }
        if (free != 0) {
            if (freeSlot) *freeSlot = g * kDataSetIndexGroupSlots + uint32_t(__builtin_ctz(free));
            return 0;
        }
    }
}

// Look-ahead for callers that intern or count a run of values: each call is
// a hint that changes nothing, so any later change of the table is harmless.
// DataSetIndexPrefetch brings the home group of `tag` into the cache;
// DataSetIndexPeek, once that group is cached, gives the id of its first
// slot holding `tag` (0 for none or no table): for kinds whose tag does not
// decide, the node to bring in before the look-up confirms the match.
inline void DataSetIndexPrefetch(const DataSetIndex& index, uint32_t tag) {
    if (index.groups) PrefetchLine(&index.groups[dataset_index_detail::Home(tag, index.bits)]);
}
inline uint32_t DataSetIndexPeek(const DataSetIndex& index, uint32_t tag) {
    using namespace dataset_index_detail;
    if (!index.groups) return 0;
    const DataSetIndexGroup& group = index.groups[Home(tag, index.bits)];
    const uint32_t same = EqualLanes(group.tags, tag) & ~FreeSlots(group);
    return same ? group.ids[__builtin_ctz(same)] : 0;
}

// True when one more id needs a table first: there is none, or it is full.
inline bool DataSetIndexNeedsRoom(const DataSetIndex& index) {
    if (!index.groups) return true;
    if (index.bits == kDataSetIndexMaxBits) return false;
    return (uint64_t(index.count) + 1) * kDataSetIndexLoadDenominator >
           (uint64_t(kDataSetIndexGroupSlots) << index.bits) * kDataSetIndexLoadNumerator;
}

// Makes room for one more id: a table holding every node of `tree` when
// the index has none yet (built from the nodes, with room for `expectedIds`
// ids when that is more), else a table of twice the size. False when memory
// runs out (the index as it was).
template <class Kind>
bool DataSetIndexMakeRoom(DataSetIndex& index, const PagedAvlTree& tree,
                          uint32_t expectedIds = 0);

// Records `id` with `tag` in the free slot `freeSlot` that DataSetIndexFind
// gave after the last change of the table.
inline void DataSetIndexPut(DataSetIndex& index, uint32_t freeSlot, uint32_t tag, uint32_t id) {
    DataSetIndexGroup& group = index.groups[freeSlot / kDataSetIndexGroupSlots];
    group.tags[freeSlot % kDataSetIndexGroupSlots] = tag;
    group.ids[freeSlot % kDataSetIndexGroupSlots] = id;
    ++index.count;
}

// Frees the table; with `givingUp`, the index is never built again.
void DataSetIndexRelease(DataSetIndex& index, bool givingUp);

// The id of the probed value: through the table when the index has one,
// else through the tree (whose nodes are then all linked), or, for a kind
// without links, node by node: an index short of memory for its first table.
template <class Kind>
uint32_t DataSetIndexLookup(const DataSetIndex& index, const PagedAvlTree& tree,
                            const DataSetProbe<Kind>& probe) {
    if (index.groups) return DataSetIndexFind<Kind>(index, tree, probe, nullptr);
    if constexpr (kAvlLinked<Kind>) {
        return AvlFind<Kind>(tree, probe.key);
    } else {
        const uint32_t next = AvlNextIndex(tree);
        for (uint32_t id = 1; id < next; ++id)
            if (dataset_index_detail::Traits<Kind>::Matches(probe.key, *AvlNodeAt<Kind>(tree, id)))
                return id;
        return 0;
    }
}

// True when the table can take one more id beyond its load limit and still
// keep a free slot, which ends every search: a table that cannot grow for
// want of memory fills up to that, for kinds without a tree to fall back on.
inline bool DataSetIndexHasSpareSlot(const DataSetIndex& index) {
    return index.groups &&
           uint64_t(index.count) + 2 <= uint64_t(kDataSetIndexGroupSlots) << index.bits;
}

// Bytes held by the index's table.
inline size_t DataSetIndexBytes(const DataSetIndex& index) {
    return index.groups ? (size_t(1) << index.bits) * sizeof(DataSetIndexGroup) : 0;
}

// Grows the table to twice its size, moving the slots by their tags.
bool DataSetIndexGrow(DataSetIndex& index);

template <class Kind>
bool DataSetIndexMakeRoom(DataSetIndex& index, const PagedAvlTree& tree, uint32_t expectedIds) {
    using namespace dataset_index_detail;
    if (index.groups) return DataSetIndexGrow(index);
    const uint32_t next = AvlNextIndex(tree);
    const uint32_t ids = next > 1 ? next - 1 : 0;
    DataSetIndex built;
    if (!AllocateTable(built, BitsFor(std::max(ids, expectedIds)))) return false;
    for (uint32_t id = 1; id <= ids; ++id)
        Place(built, Traits<Kind>::NodeTag(*AvlNodeAt<Kind>(tree, id)), id);
    index.groups = built.groups;
    index.block = built.block;
    index.bits = built.bits;
    index.count = ids;
    return true;
}
