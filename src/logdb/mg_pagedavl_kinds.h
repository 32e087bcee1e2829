// The node kinds of the paged AVL tree (mg_pagedavl_template.h): their
// node records, keys, key orders, balance conventions and data-specific
// hooks. Node records are written to and read from files page by page, so
// their sizes, offsets and balance conventions are file formats and never
// change.
//
// Node kinds (little-endian; "lean" is height(right) - height(left)):
//
//   kind      node  page   layout                                   balance
//   counters   16   4096   +0 u32 key, +4 i8 balance, +5 3 zero     -lean
//                          bytes, +8 u32 left, +12 u32 right
//   IPv4       20   5120   +0 i16 balance, +2 2 zero bytes, +4 u32   lean
//                          left, +8 u32 right, +12 u32 own index,
//                          +16 u32 address
//   single     20   5120   as IPv4, +16 u32 value                    lean
//   string     24   6144   as IPv4, +16 pointer to the text          lean
//   pair       24   6144   as IPv4, +16 u32 first, +20 u32 second    lean
//   triplet    28   7168   as IPv4, +16, +20, +24 three u32 ids      lean
//
// Key orders: counters, IPv4 and single keys as unsigned 32-bit numbers;
// pairs and triplets by their ids in order, each unsigned; strings byte by
// byte as signed 8-bit numbers up to the first difference, the terminating
// NUL counting as 0 (so bytes 0x80-0xFF sort before the end of a text, and
// the end of a text before 0x01-0x7F).
//
// Data parts. Besides its node pages a tree may carry data of its own,
// handled by the kind's data-specific hooks (the `*_DataSpecific`
// operations): the counters kind keeps row pages, 256 rows of R bytes each
// (R = 8 x the number of counter fields), row i belonging to node i; the
// string kind keeps string pages of 8192 bytes into which the texts of its
// nodes are packed (a text never spans two pages; texts longer than 8191
// bytes are cut to their first 8188 bytes and "..."). The other kinds have
// no data part. The hooks of a kind (see AvlCountersKind, AvlStringKind):
//   MakeData(tree, pages)          after the node pages are made;
//   StoreData(tree, index, key)    for each node added, before it is linked;
//   LoadData(tree, count, file, crc) / SaveData(tree, file, crc)
//                                  after the node records of a file;
//   ReleaseData(tree)              when the tree is released.
//
// A kind names its node record (Node), key (Key), node space (kNodeSpace),
// whether its node records may be saved (kSavable), Compare(key, node) and
// CompareNodes(a, b) (negative, 0 or positive), Lean/SetLean (the node's
// balance in lean terms), Fill(node, index, key) for a new node,
// NodeIsSound(node, index) for records read from a file, and the hooks.
//
// Two further kinds hold keys only and are never linked, read or saved as
// records: pair keys (8 bytes, +0 first, +4 second) and triplet keys (12
// bytes, three ids), the nodes of pair and triplet datasets. A key-only
// kind names Node, Key, kNodeSpace, Fill and the kind of the linked
// records it replaces (LinkedKind); of the operations it serves the pages,
// appending and reading nodes by index.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/mg_db_spaces.h"
#include "core/mg_result.h"

struct PagedAvlTree;

// The records are used in memory as they are stored.
static_assert(std::endian::native == std::endian::little, "files are little-endian images");

// ---------------------------------------------------------------------------
// Node records (file formats: see the table above)
// ---------------------------------------------------------------------------

struct AvlCountersNode {
    uint32_t key;
    int8_t balance;  // height(left) - height(right)
    uint8_t filler[3];
    uint32_t left;
    uint32_t right;
};

struct AvlIpv4Node {
    int16_t balance;  // height(right) - height(left), as every dataset kind
    uint16_t filler;
    uint32_t left;
    uint32_t right;
    uint32_t self;  // the node's own index
    uint32_t address;
};

struct AvlSingleNode {
    int16_t balance;
    uint16_t filler;
    uint32_t left;
    uint32_t right;
    uint32_t self;
    uint32_t value;
};

struct AvlStringNode {
    int16_t balance;
    uint16_t filler;
    uint32_t left;
    uint32_t right;
    uint32_t self;
    const char* text;  // NUL-terminated, in a string page; null for node 0
};

struct AvlPairNode {
    int16_t balance;
    uint16_t filler;
    uint32_t left;
    uint32_t right;
    uint32_t self;
    uint32_t first;
    uint32_t second;
};

struct AvlTripletNode {
    int16_t balance;
    uint16_t filler;
    uint32_t left;
    uint32_t right;
    uint32_t self;
    uint32_t first;
    uint32_t second;
    uint32_t third;
};

static_assert(sizeof(void*) == 8, "string nodes hold a 64-bit text pointer at +16");
static_assert(sizeof(AvlCountersNode) == 16 && offsetof(AvlCountersNode, balance) == 4 &&
              offsetof(AvlCountersNode, left) == 8 && offsetof(AvlCountersNode, right) == 12);
static_assert(sizeof(AvlIpv4Node) == 20 && offsetof(AvlIpv4Node, left) == 4 &&
              offsetof(AvlIpv4Node, self) == 12 && offsetof(AvlIpv4Node, address) == 16);
static_assert(sizeof(AvlSingleNode) == 20 && offsetof(AvlSingleNode, value) == 16);
static_assert(sizeof(AvlStringNode) == 24 && offsetof(AvlStringNode, text) == 16);
static_assert(sizeof(AvlPairNode) == 24 && offsetof(AvlPairNode, second) == 20);
static_assert(sizeof(AvlTripletNode) == 28 && offsetof(AvlTripletNode, third) == 24);

// Key of a pair or triplet node.
struct AvlPairKey {
    uint32_t first;
    uint32_t second;
};
struct AvlTripletKey {
    uint32_t first;
    uint32_t second;
    uint32_t third;
};

namespace avl_detail {

// Byte-wise comparison with bytes taken as signed 8-bit numbers.
inline int CompareSignedText(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const signed char*>(a);
    const auto* y = reinterpret_cast<const signed char*>(b);
    while (*x == *y && *x != 0) {
        ++x;
        ++y;
    }
    return int(*x) - int(*y);
}

inline int CompareU32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace avl_detail

// ---------------------------------------------------------------------------
// Data parts (mg_pagedavl_data.cpp)
// ---------------------------------------------------------------------------

// Rows of a counters tree (data part of AvlCountersKind): MakeAvlRowPages
// makes `pages` zeroed row pages of tree.rows.rowBytes x 256 bytes and a
// row table (rows in use 1); GrowAvlRowPages adds one row page; load and
// save are the counters file side (see AvlCountersKind). 0, 2 or 6.
int MakeAvlRowPages(PagedAvlTree& tree, uint32_t pages);
int GrowAvlRowPages(PagedAvlTree& tree, uint32_t increment);
void ReleaseAvlRowPages(PagedAvlTree& tree);
int LoadAvlRowPages(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc);
int SaveAvlRowPages(const PagedAvlTree& tree, FILE* file, uint32_t* crc);

// Strings of a string tree (data part of AvlStringKind): MakeAvlStringPages
// makes the descriptor table and the first string page (used 1, free
// 8191); GrowAvlStringPages adds a page (used 0, free 8192);
// LoadAvlStringItems reads the string items of the previous dataset format
// (see AvlStringKind). 0, 2 or 6.
int MakeAvlStringPages(PagedAvlTree& tree);
int GrowAvlStringPages(PagedAvlTree& tree, uint32_t increment);
void ReleaseAvlStringPages(PagedAvlTree& tree);
int LoadAvlStringItems(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc);

// Stores `text` for the string node `index` (which exists) in the string
// pages and points the node at the copy. A text longer than 8191 bytes is
// stored as its first 8188 bytes and "..."; a text that does not fit the
// current page starts a new one (the rest of the old page stays unused).
// Returns 0; 28 for a null text; 2 when no string page can be added; 30
// when the text does not fit a page. On failure the node's text is null.
int NextAvlItem_DataSpecific(PagedAvlTree& tree, uint32_t index, const char* text);

// ---------------------------------------------------------------------------
// Kinds
// ---------------------------------------------------------------------------
// A kind names its node record, key, node space, key order, balance
// convention and data-specific hooks. Compare(key, node) and
// CompareNodes(a, b) answer negative, 0 or positive.

// Hooks of the kinds without a data part.
struct AvlNoData {
    static int MakeData(PagedAvlTree&, uint32_t) { return RC_SUCCESS; }
    template <class Key>
    static int StoreData(PagedAvlTree&, uint32_t, const Key&) {
        return RC_SUCCESS;
    }
    static int LoadData(PagedAvlTree&, uint32_t, FILE*, uint32_t*) { return RC_SUCCESS; }
    static int SaveData(const PagedAvlTree&, FILE*, uint32_t*) { return RC_SUCCESS; }
    static void ReleaseData(PagedAvlTree&) {}
};

// Common part of the five dataset kinds: lean stored as is, own index.
template <class NodeT>
struct AvlDataSetNodeKind {
    using Node = NodeT;
    static int Lean(const Node& node) { return node.balance; }
    static void SetLean(Node& node, int lean) { node.balance = int16_t(lean); }
    // A node read from a file must carry its own index.
    static bool NodeIsSound(const Node& node, uint32_t index) { return node.self == index; }
};

// Counters tables: key = dataset id, row i of the row pages = node i.
struct AvlCountersKind {
    using Node = AvlCountersNode;
    using Key = uint32_t;
    static constexpr DbSpaceId kNodeSpace = DBS_COUNTERS_NODES;
    static constexpr bool kSavable = true;

    static int Compare(Key key, const Node& node) { return avl_detail::CompareU32(key, node.key); }
    static int CompareNodes(const Node& a, const Node& b) {
        return avl_detail::CompareU32(a.key, b.key);
    }
    static int Lean(const Node& node) { return -node.balance; }
    static void SetLean(Node& node, int lean) { node.balance = int8_t(-lean); }
    static void Fill(Node& node, uint32_t, Key key) { node.key = key; }
    static bool NodeIsSound(const Node&, uint32_t) { return true; }

    // Data part: one row page per node page; rows in use follow the next
    // index. StoreData adds a row page when the rows are full (2 when it
    // cannot) and answers 1 when the rows in use differ from the new index.
    // LoadData/SaveData are the file side of a counters file after its
    // node records: the tree checksum (CRC-32 of the node records, carried
    // in *crc), then the rows page-wise, then the data checksum (CRC-32 of
    // the rows); a short read, short write or mismatch gives 6.
    static int MakeData(PagedAvlTree& tree, uint32_t pages) { return MakeAvlRowPages(tree, pages); }
    static int StoreData(PagedAvlTree& tree, uint32_t index, Key);
    static int LoadData(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc) {
        return LoadAvlRowPages(tree, count, file, crc);
    }
    static int SaveData(const PagedAvlTree& tree, FILE* file, uint32_t* crc) {
        return SaveAvlRowPages(tree, file, crc);
    }
    static void ReleaseData(PagedAvlTree& tree) { ReleaseAvlRowPages(tree); }
};

struct AvlIpv4Kind : AvlDataSetNodeKind<AvlIpv4Node>, AvlNoData {
    using Key = uint32_t;
    static constexpr DbSpaceId kNodeSpace = DBS_IPV4_NODES;
    static constexpr bool kSavable = true;
    static int Compare(Key key, const Node& node) {
        return avl_detail::CompareU32(key, node.address);
    }
    static int CompareNodes(const Node& a, const Node& b) {
        return avl_detail::CompareU32(a.address, b.address);
    }
    static void Fill(Node& node, uint32_t index, Key key) {
        node.self = index;
        node.address = key;
    }
};

struct AvlSingleKind : AvlDataSetNodeKind<AvlSingleNode>, AvlNoData {
    using Key = uint32_t;
    static constexpr DbSpaceId kNodeSpace = DBS_SINGLE_NODES;
    static constexpr bool kSavable = true;
    static int Compare(Key key, const Node& node) { return avl_detail::CompareU32(key, node.value); }
    static int CompareNodes(const Node& a, const Node& b) {
        return avl_detail::CompareU32(a.value, b.value);
    }
    static void Fill(Node& node, uint32_t index, Key key) {
        node.self = index;
        node.value = key;
    }
};

struct AvlPairKind : AvlDataSetNodeKind<AvlPairNode>, AvlNoData {
    using Key = AvlPairKey;
    static constexpr DbSpaceId kNodeSpace = DBS_PAIR_NODES;
    static constexpr bool kSavable = true;
    static int Compare(const Key& key, const Node& node) {
        if (int c = avl_detail::CompareU32(key.first, node.first)) return c;
        return avl_detail::CompareU32(key.second, node.second);
    }
    static int CompareNodes(const Node& a, const Node& b) {
        return Compare(Key{a.first, a.second}, b);
    }
    static void Fill(Node& node, uint32_t index, const Key& key) {
        node.self = index;
        node.first = key.first;
        node.second = key.second;
    }
};

struct AvlTripletKind : AvlDataSetNodeKind<AvlTripletNode>, AvlNoData {
    using Key = AvlTripletKey;
    static constexpr DbSpaceId kNodeSpace = DBS_TRIPLET_NODES;
    static constexpr bool kSavable = true;
    static int Compare(const Key& key, const Node& node) {
        if (int c = avl_detail::CompareU32(key.first, node.first)) return c;
        if (int c = avl_detail::CompareU32(key.second, node.second)) return c;
        return avl_detail::CompareU32(key.third, node.third);
    }
    static int CompareNodes(const Node& a, const Node& b) {
        return Compare(Key{a.first, a.second, a.third}, b);
    }
    static void Fill(Node& node, uint32_t index, const Key& key) {
        node.self = index;
        node.first = key.first;
        node.second = key.second;
        node.third = key.third;
    }
};

// Pairs and triplets as datasets keep them: the key fields only, never
// linked. A dataset finds its values through its hash index and turns ids
// into values by node index; nothing asks for the order of its pairs or
// triplets but one look-up of the pairs of a first id, which keeps an
// order of its own (mg_dataset_lookup.h). Links would cost 16 of every 24
// or 28 bytes, and these datasets grow with every new combination of
// users, clients and hosts. The linked kinds above remain the node records
// of the previous dataset file format (LinkedKind), read on conversion.
struct AvlPairKeysNode {
    uint32_t first;
    uint32_t second;
};
struct AvlTripletKeysNode {
    uint32_t first;
    uint32_t second;
    uint32_t third;
};
static_assert(sizeof(AvlPairKeysNode) == 8 && sizeof(AvlTripletKeysNode) == 12);

struct AvlPairKeysKind : AvlNoData {
    using Node = AvlPairKeysNode;
    using Key = AvlPairKey;
    using LinkedKind = AvlPairKind;
    static constexpr DbSpaceId kNodeSpace = DBS_PAIR_NODES;
    static void Fill(Node& node, uint32_t, const Key& key) {
        node.first = key.first;
        node.second = key.second;
    }
};

struct AvlTripletKeysKind : AvlNoData {
    using Node = AvlTripletKeysNode;
    using Key = AvlTripletKey;
    using LinkedKind = AvlTripletKind;
    static constexpr DbSpaceId kNodeSpace = DBS_TRIPLET_NODES;
    static void Fill(Node& node, uint32_t, const Key& key) {
        node.first = key.first;
        node.second = key.second;
        node.third = key.third;
    }
};

// True for the kinds whose nodes are linked into a key order.
template <class Kind>
constexpr bool kAvlLinked = requires(const typename Kind::Node& node) { node.left; };

// Strings: the key is a NUL-terminated text. Searches and insertions cut a
// text longer than 8191 bytes to its stored form first, so a long value
// finds the node it was stored as. The node records hold pointers, so a
// string tree is never saved node-wise; LoadData reads the string items
// of the previous dataset format ({i32 length 0..8191, bytes} per node,
// length 0 only for node 0, no NUL among the bytes), folded into *crc.
struct AvlStringKind : AvlDataSetNodeKind<AvlStringNode> {
    using Key = const char*;
    static constexpr DbSpaceId kNodeSpace = DBS_STRING_NODES;
    static constexpr bool kSavable = false;
    static int Compare(Key key, const Node& node) {
        return avl_detail::CompareSignedText(key, node.text);
    }
    static int CompareNodes(const Node& a, const Node& b) {
        return avl_detail::CompareSignedText(a.text, b.text);
    }
    static void Fill(Node& node, uint32_t index, Key) {
        node.self = index;
        node.text = nullptr;  // set by StoreData
    }
    static bool NodeIsSound(const Node& node, uint32_t index) {
        return node.self == index && node.text != nullptr;
    }
    static int MakeData(PagedAvlTree& tree, uint32_t) { return MakeAvlStringPages(tree); }
    static int StoreData(PagedAvlTree& tree, uint32_t index, Key text) {
        return NextAvlItem_DataSpecific(tree, index, text);
    }
    static int LoadData(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc) {
        return LoadAvlStringItems(tree, count, file, crc);
    }
    static void ReleaseData(PagedAvlTree& tree) { ReleaseAvlStringPages(tree); }
};
