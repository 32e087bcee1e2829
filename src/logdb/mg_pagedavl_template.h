// The paged AVL tree: the one index structure of the log database. Counters
// tables (one row of counters per dataset id) and the five dataset kinds
// (value dictionaries: IPv4, single value, string, pair, triplet) are
// instances of it.
//
// Nodes live in pages of 256 records and are addressed by a 32-bit node
// index (page = index >> 8, slot = index & 0xFF); index 0 is the null link.
// Slot 0 of page 0 exists, stays zero and is never linked, so the first
// node added gets index 1 and the i-th node added gets index i: the index
// is the identity of what the node stands for (a dataset value id, a
// counters row). Nodes are only ever added; the tree is released whole.
// Pages are written to and read from files in one piece. The six linked
// node kinds (counters, IPv4, single, string, pair, triplet), their record
// layouts, key orders, balance conventions and data-specific hooks, and the
// two key-only kinds of pair and triplet datasets, are in
// mg_pagedavl_kinds.h; the operations below take the kind as their
// template argument: MakeAvlPages<AvlPairKind>(tree, 1).
//
// Memory comes from the database memory spaces (core/mg_db_spaces.h): node
// pages from the kind's node space, row pages from the counters-rows space,
// string pages from the string-bytes space, and every page table and
// string-page descriptor table from the page-table space. MakeAvlPages
// creates the groups it needs on first use. TrimCountersMemory and
// TrimDataSetMemory (core/mg_db_spaces.h) give their free memory back.
//
// Concurrency. Writers of one tree (insertion, growth, loading, saving,
// release) are serialised by the tree's owner: datasets by the database
// context's step lock of their processing step, counters tables by the
// hour or day table that owns them. While one writer runs, any number of
// readers may turn ids into nodes with AvlReadNode, which is safe against
// the growth protocol:
//   - GrowAvlPages adds one zeroed node page; only when the page table is
//     full does it replace the table (msrealloc, which may move it), and
//     only then, under the tree's page-table spin word. Readers take the
//     same word around each read through the table, so none follows a
//     freed table. A waiter for the word spins briefly, then sleeps until
//     it is released (workers may outnumber cores).
//   - Pages never move and are never freed while the tree lives, so a node
//     pointer stays valid after the word is released.
//   - A new node's key fields (and its text or row) are written before the
//     next index is raised (release); AvlReadNode accepts only indexes
//     below the next index (acquire), so a reader sees a node's key fields
//     complete. The links and balance of existing nodes change under
//     rotations: readers without the owner's lock read key fields only.
// Searches (AvlFind), walks (AvlWalk) and CheckAvlTree follow links, so
// they need the owner's lock, as writers do.
//
// Deferred linking. An owner that finds keys by other means (the hash index
// of a dataset or of a counters table) may add nodes with AvlAppend: the
// node gets the next index, its key and data at once, but is linked into
// the key order only by the next AvlLinkPending, which links the pending
// nodes one by one in index order, exactly as AvlFindOrInsert would have at
// their addition, so the tree ends up node for node as if each had been
// inserted on arrival.
// AvlFind, the walks, CheckAvlTree and SaveAvlPages see linked nodes only:
// their callers link first. AvlFindOrInsert links the pending nodes itself.
// A counters table's save links all its nodes anew, as a balanced tree
// (mg_counters_link.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/mg_spin_word.h"
#include "core/mg_db_spaces.h"
#include "core/mg_result.h"
#include "logdb/mg_pagedavl_kinds.h"

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// Node records per page, and the shift from node index to page number.
constexpr uint32_t kAvlPageNodes = 256;
constexpr uint32_t kAvlPageShift = 8;
// Pages per tree: the node capacity (pages x 256) must stay a 32-bit
// number, so a tree holds at most 2^32 - 257 nodes.
constexpr uint32_t kAvlMaxPages = (1u << 24) - 1;
// Entries a full page table of `pages` entries grows by: as many again, up
// to kAvlMaxPages. A tree of n pages then moves its table about log2(n)
// times instead of n times; every move takes the lock of the page-table
// space, which the trees of all processor tasks share.
inline uint32_t AvlTableGrowth(uint32_t pages) {
    return std::max(1u, std::min(pages, kAvlMaxPages - pages));
}
// Levels a search path or walk records. An AVL tree of 2^32 nodes is
// less than 46 levels high; a deeper path means a damaged tree.
constexpr int kAvlMaxDepth = 48;
// Bytes of a string page; the first page's first byte is never handed out.
constexpr uint32_t kAvlStringPageBytes = 8192;
// Longest text stored whole, and the bytes kept of a longer one (then
// followed by "...", making kAvlMaxStringLength again).
constexpr uint32_t kAvlMaxStringLength = 8191;
constexpr uint32_t kAvlStringCutLength = 8188;
// AvlWalk's result when the tree is deeper than kAvlMaxDepth (damaged).
constexpr int kAvlWalkTooDeep = -1;

// ---------------------------------------------------------------------------
// The tree
// ---------------------------------------------------------------------------

// Row pages of a counters tree.
struct AvlRowPages {
    mspace space = nullptr;         // the counters-rows space
    uint32_t tableCapacity = 0;     // entries allocated in `pages`
    uint32_t pageCount = 0;         // row pages allocated
    uint32_t pageBytes = 0;         // rowBytes x 256
    uint32_t capacity = 0;          // pageCount x 256
    uint32_t inUse = 0;             // rows in use; equals the next index
    uint32_t rowBytes = 0;          // R; set by the owner before MakeAvlPages
    std::byte** pages = nullptr;    // from the page-table space
};

// One string page and its fill.
struct AvlStringPage {
    char* page;
    uint32_t used;
    uint32_t free;
};

// String pages of a string tree.
struct AvlStringPages {
    mspace space = nullptr;         // the string-bytes space
    uint32_t tableCapacity = 0;     // entries allocated in `pages`
    uint32_t pageCount = 0;
    uint32_t current = 0;           // the page new texts go to
    AvlStringPage* pages = nullptr;  // from the page-table space
};

// One tree of any kind; the kind is a template argument of the operations,
// so the owner (a counters table, a dataset of a type chosen at run time)
// embeds this one record and calls the operations of its kind. A
// default-constructed tree holds nothing; MakeAvlPages or LoadAvlPages
// gives it pages and ReleaseAvlPages takes them back. The record must not
// be copied or moved while it holds pages (nodes point into it: the root
// link is a member).
struct PagedAvlTree {
    PagedAvlTree() = default;
    PagedAvlTree(const PagedAvlTree&) = delete;
    PagedAvlTree& operator=(const PagedAvlTree&) = delete;

    mspace nodeSpace = nullptr;  // the kind's node space
    // Page-table spin word (see Concurrency above).
    mutable SpinWord pageTableLock;
    uint32_t root = 0;               // node index, 0 when empty
    uint32_t pageTableCapacity = 0;  // entries allocated in `pages`
    uint32_t pageCount = 0;          // node pages allocated
    uint32_t nodeCapacity = 0;       // pageCount x 256
    // The index the next node receives: the used slots including slot 0
    // (an empty tree has 1). Raised with release after the node is filled.
    std::atomic<uint32_t> nextIndex{0};
    // Nodes below it are linked into the key order; those from it up to
    // the next index were added by AvlAppend and wait for AvlLinkPending.
    // Owner's side only (readers never follow links).
    uint32_t linked = 0;
    std::byte** pages = nullptr;     // node page table (page-table space)

    AvlRowPages rows;        // counters kind only
    AvlStringPages strings;  // string kind only
};

// The next index as a reader sees it: every node below it is complete.
inline uint32_t AvlNextIndex(const PagedAvlTree& tree) {
    return tree.nextIndex.load(std::memory_order_acquire);
}

// Takes the page-table spin word of `tree` for the life of the object.
class AvlPageTableLock {
public:
    explicit AvlPageTableLock(const PagedAvlTree& tree);
    ~AvlPageTableLock();
    AvlPageTableLock(const AvlPageTableLock&) = delete;
    AvlPageTableLock& operator=(const AvlPageTableLock&) = delete;

private:
    const PagedAvlTree& m_tree;
};

// Test seam: when set, it is called with the name of each allocation step
// of the tree code just before it runs ("MakeAvlPages:table",
// "MakeAvlPages:page", "MakeAvlPages_DataSpecific:table",
// "MakeAvlPages_DataSpecific:page", "GrowAvlPages:page",
// "GrowAvlPages:table", "GrowAvlPages_DataSpecific:page",
// "GrowAvlPages_DataSpecific:table", and the sort of a counters tree's
// linking, "LinkCountersBalanced:sort"); true makes the step fail as if the
// memory had been refused. Set it only while no tree is in use elsewhere.
using AvlAllocFaultFn = bool (*)(const char* step);
extern AvlAllocFaultFn g_avlAllocFault;

// ---------------------------------------------------------------------------
// Kind-independent operations (mg_pagedavl_template.cpp)
// ---------------------------------------------------------------------------
// These do the work of the template operations below for a node record
// size; the owner calls the templates, never these.

namespace avl_detail {

int MakeNodePages(PagedAvlTree& tree, uint32_t pages, size_t nodeBytes, DbSpaceId space);
int GrowNodePages(PagedAvlTree& tree, uint32_t increment, size_t nodeBytes);
void ReleaseNodePages(PagedAvlTree& tree);
int LoadNodeRecords(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc,
                    size_t nodeBytes);
int SaveNodeRecords(const PagedAvlTree& tree, FILE* file, uint32_t* crc, size_t nodeBytes);

// Reports a damaged tree found by CheckAvlTree during a load.
void JournalDamagedTree(const char* operation, const char* problem, uint32_t index);
// Reports a walk that went deeper than kAvlMaxDepth.
void JournalWalkTooDeep(uint32_t index);
// Journals that a string key is null; returns 28.
int RefuseNullText();

inline std::byte* NodeBytes(const PagedAvlTree& tree, uint32_t index, size_t nodeBytes) {
    return tree.pages[index >> kAvlPageShift] + size_t(index & (kAvlPageNodes - 1)) * nodeBytes;
}

}  // namespace avl_detail

// True when at least `bytes` remain in `file` after its current position.
// A caller that takes a node count from a file checks it with this before
// MakeAvlPages, so that a damaged count never asks for memory the file
// cannot fill.
bool AvlFileHolds(FILE* file, uint64_t bytes);

// ---------------------------------------------------------------------------
// Template operations
// ---------------------------------------------------------------------------

// The node of `index` for the owner (writer's side, no lock): index must be
// below the node capacity.
template <class Kind>
typename Kind::Node* AvlNodeAt(PagedAvlTree& tree, uint32_t index) {
    return reinterpret_cast<typename Kind::Node*>(
        avl_detail::NodeBytes(tree, index, sizeof(typename Kind::Node)));
}
template <class Kind>
const typename Kind::Node* AvlNodeAt(const PagedAvlTree& tree, uint32_t index) {
    return reinterpret_cast<const typename Kind::Node*>(
        avl_detail::NodeBytes(tree, index, sizeof(typename Kind::Node)));
}

// Any thread, beside the one writer: the node of `index`, or null when the
// index is 0 or not below the next index. Takes the page-table spin word
// for the read through the table. Read only the node's key fields (see
// Concurrency); the node stays valid as long as the tree.
template <class Kind>
const typename Kind::Node* AvlReadNode(const PagedAvlTree& tree, uint32_t index) {
    if (index == 0 || index >= AvlNextIndex(tree)) return nullptr;
    const std::byte* page;
    {
        AvlPageTableLock hold(tree);
        page = tree.pages[index >> kAvlPageShift];
    }
    return reinterpret_cast<const typename Kind::Node*>(
        page + size_t(index & (kAvlPageNodes - 1)) * sizeof(typename Kind::Node));
}

// Any thread, beside the one writer: AvlReadNode for a walk that reads many
// nodes. It copies the page table once, under the page-table spin word;
// pages never move and are never freed while the tree lives, so the copy
// serves every index below the next index it was taken at without the word,
// which several threads reading at once would otherwise pass between them
// for every node. Later indexes go through AvlReadNode. One per thread; it
// must not outlive the tree.
template <class Kind>
class AvlNodeReader {
public:
    // Without memory for the copy, every read goes through AvlReadNode.
    explicit AvlNodeReader(const PagedAvlTree& tree) : m_tree(tree) {
        const uint32_t bound = AvlNextIndex(tree);
        if (bound == 0) return;
        const size_t pages = size_t((bound - 1) >> kAvlPageShift) + 1;
        try {
            m_pages.resize(pages);
        } catch (const std::bad_alloc&) {
            return;
        }
        AvlPageTableLock hold(tree);
        std::copy(tree.pages, tree.pages + pages, m_pages.begin());
        m_bound = bound;
    }
    // The node of `index`, or null when the index is 0 or not below the
    // tree's next index; key fields only, as with AvlReadNode.
    const typename Kind::Node* Read(uint32_t index) const {
        if (index >= m_bound) return AvlReadNode<Kind>(m_tree, index);
        if (index == 0) return nullptr;
        return reinterpret_cast<const typename Kind::Node*>(
            m_pages[index >> kAvlPageShift] +
            size_t(index & (kAvlPageNodes - 1)) * sizeof(typename Kind::Node));
    }
    // Hints that Read(index) follows soon; only nodes in the copy are hinted.
    void Prefetch(uint32_t index) const {
        if (index == 0 || index >= m_bound) return;
        __builtin_prefetch(m_pages[index >> kAvlPageShift] +
                           size_t(index & (kAvlPageNodes - 1)) * sizeof(typename Kind::Node));
    }

private:
    const PagedAvlTree& m_tree;
    std::vector<const std::byte*> m_pages;
    uint32_t m_bound = 0;  // the next index when the copy was taken
};

// Row i of a counters tree (I signed 64-bit counters), for the owner; the
// index must be below the rows in use.
inline int64_t* AvlRowAt(PagedAvlTree& tree, uint32_t index) {
    return reinterpret_cast<int64_t*>(tree.rows.pages[index >> kAvlPageShift] +
                                      size_t(index & (kAvlPageNodes - 1)) * tree.rows.rowBytes);
}

// Builds an empty tree in `tree`, which must hold no pages: max(pages, 1)
// zeroed node pages, root 0, next index 1, then the kind's data part
// (counters: as many row pages, of the row width set in tree.rows.rowBytes;
// strings: one string page). Returns 0, or 2 when memory runs out, in which
// case the tree holds nothing.
template <class Kind>
int MakeAvlPages(PagedAvlTree& tree, uint32_t pages) {
    int result = avl_detail::MakeNodePages(tree, pages, sizeof(typename Kind::Node),
                                           Kind::kNodeSpace);
    if (result != RC_SUCCESS) return result;
    result = Kind::MakeData(tree, tree.pageCount);
    if (result != RC_SUCCESS) avl_detail::ReleaseNodePages(tree);
    return result;
}

// Adds one zeroed node page; when the page table is full, first grows it by
// `increment` entries under the page-table spin word. Returns 0; 2 when
// memory runs out (the tree, its table and its spin word as before the
// call); 25 when the tree has kAvlMaxPages pages.
template <class Kind>
int GrowAvlPages(PagedAvlTree& tree, uint32_t increment) {
    return avl_detail::GrowNodePages(tree, increment, sizeof(typename Kind::Node));
}

// Adds one page of the kind's data part (a row page, a string page),
// growing its table by `increment` entries when full. 0 or 2.
template <class Kind>
int GrowAvlPages_DataSpecific(PagedAvlTree& tree, uint32_t increment);
template <>
inline int GrowAvlPages_DataSpecific<AvlCountersKind>(PagedAvlTree& tree, uint32_t increment) {
    return GrowAvlRowPages(tree, increment);
}
template <>
inline int GrowAvlPages_DataSpecific<AvlStringKind>(PagedAvlTree& tree, uint32_t increment) {
    return GrowAvlStringPages(tree, increment);
}

// Frees every page of the tree, its tables and its data part, and resets
// the record to the empty state of a default-constructed tree (the row
// width of a counters tree is kept). Safe on a tree that holds nothing.
template <class Kind>
void ReleaseAvlPages(PagedAvlTree& tree) {
    Kind::ReleaseData(tree);
    avl_detail::ReleaseNodePages(tree);
}

// The index of the node holding `key`, or 0 when there is none (strings: a
// null text finds nothing; a text longer than 8191 bytes is looked for in
// its stored, cut form). Searches linked nodes only.
template <class Kind>
uint32_t AvlFind(const PagedAvlTree& tree, const typename Kind::Key& key);

// True when every node is linked into the key order.
inline bool AvlAllLinked(const PagedAvlTree& tree) {
    return tree.linked == tree.nextIndex.load(std::memory_order_relaxed);
}

// Which step of an insertion failed.
enum class AvlInsertStep : int {
    kNone = 0,
    kNodePage,  // no node page could be added (GrowAvlPages)
    kData,      // the kind's StoreData refused (row page, string page, text)
};

struct AvlInsertResult {
    uint32_t index;  // the key's node; 0 when the insertion failed
    bool added;      // true when this call added the node
    int result;      // 0, or the failing step's ResultCode
    AvlInsertStep failedStep;
};

// Finds `key` or adds a node for it (with the next index, its data part
// stored) and rebalances; nodes pending from AvlAppend are linked first. A
// failed insertion leaves the tree as it was (apart from a node page
// already added and pending nodes linked). Results: 26 at kNodePage for a
// tree without pages; GrowAvlPages' result at kNodePage; StoreData's at kData (strings:
// 28 null text, 30 too long, 2 no string page; counters: 2 no row page, 1
// rows out of step with the nodes); 1 at kNone for a path deeper than
// kAvlMaxDepth (a damaged tree).
template <class Kind>
AvlInsertResult AvlFindOrInsert(PagedAvlTree& tree, const typename Kind::Key& key);

// Adds a node for `key` with the next index, its data part stored, without
// linking it into the key order (see Deferred linking). The caller knows
// that the tree holds no node with that key: AvlLinkPending refuses a key
// found twice. Results as AvlFindOrInsert's failures; `added` is true on
// success.
template <class Kind>
AvlInsertResult AvlAppend(PagedAvlTree& tree, const typename Kind::Key& key);

// Links the nodes added by AvlAppend into the key order, in index order,
// with the rebalancing of an insertion. Returns 0; 1 (journalled) when a
// node's key is already linked or a path is deeper than kAvlMaxDepth (a
// damaged tree), in which case that node and the ones after it stay
// unlinked.
template <class Kind>
int AvlLinkPending(PagedAvlTree& tree);

// Reads `count` node records (node 0 included) from `file` into a tree made
// by MakeAvlPages with at least (count >> 8) + 1 pages and nothing added,
// folding their bytes into the running CRC-32 *crc (required; 0 starts a
// fresh one): whole pages while more than 256 records remain, then the
// rest in one block. Then sets the root, runs the kind's LoadData and
// checks the tree (CheckAvlTree). Returns 0; 28 when the tree has too few
// pages (nothing read); 6 for a short read, a LoadData failure or a
// damaged tree, each journalled, after which the tree holds nothing
// (ReleaseAvlPages). A loader takes count and root from its file's header,
// checks with AvlFileHolds that the file can hold that many records, then
// makes the pages and calls this.
template <class Kind>
int LoadAvlPages(PagedAvlTree& tree, uint32_t count, uint32_t root, FILE* file, uint32_t* crc);

// Writes the first next-index node records to `file` (whole pages while
// more than 256 remain, then the rest), folding them into *crc (required),
// then the kind's SaveData. Every node must be linked (AvlLinkPending).
// Returns 0, or 6 for a failed write (journalled); the tree is unchanged
// either way. Not for string trees (their records hold pointers).
template <class Kind>
int SaveAvlPages(const PagedAvlTree& tree, FILE* file, uint32_t* crc);

// Visits the nodes of the subtree at `top` in key order with an explicit
// stack: visit(index, node) for each node; descend into a node's left
// subtree only when goLeft(node), into its right one only when
// goRight(node) (pruning for range walks). A non-zero result of visit ends
// the walk and is returned; kAvlWalkTooDeep (journalled) when the tree is
// deeper than kAvlMaxDepth; else 0. Needs the owner's lock; sees linked
// nodes only.
template <class Kind, class GoLeft, class GoRight, class Visit>
int AvlWalkSubtree(const PagedAvlTree& tree, uint32_t top, GoLeft&& goLeft, GoRight&& goRight,
                   Visit&& visit);

// AvlWalkSubtree over the whole tree without pruning.
template <class Kind, class Visit>
int AvlWalk(const PagedAvlTree& tree, Visit&& visit) {
    auto always = [](const typename Kind::Node&) { return true; };
    return AvlWalkSubtree<Kind>(tree, tree.root, always, always, visit);
}

// Checks that the tree is whole: root and links below the next index, every
// node 1 .. next index - 1 reached exactly once, keys strictly ascending in
// order, each node's balance equal to its subtrees' height difference and
// at most 1 either way, at most kAvlMaxDepth levels, and the kind's own
// rule (dataset nodes carry their index; string nodes a text); no node
// may wait for linking. True when whole; otherwise false with *problem (a
// short text) and *index (the node concerned) set when given. Needs the
// owner's lock.
template <class Kind>
bool CheckAvlTree(const PagedAvlTree& tree, const char** problem = nullptr,
                  uint32_t* index = nullptr);


// ---------------------------------------------------------------------------
// Template bodies
// ---------------------------------------------------------------------------

namespace avl_detail {

// The form a text is stored in: the text itself, or its cut form (first
// 8188 bytes and "...") written into `buffer` (kAvlMaxStringLength + 1
// bytes) when it is longer than kAvlMaxStringLength.
const char* StoredText(const char* text, char* buffer);

template <class Kind>
constexpr bool kIsString = std::is_same_v<Kind, AvlStringKind>;

// One step of an insertion path: the link followed and its direction.
struct PathStep {
    uint32_t* link;
    int direction;  // -1 left, +1 right
};

// Rotates at *link, whose node now leans `lean` (+2 or -2), and sets the
// balances; the node then at the link leans 0.
template <class Kind>
void Rotate(PagedAvlTree& tree, uint32_t* link, int lean) {
    using Node = typename Kind::Node;
    const uint32_t a = *link;
    Node& top = *AvlNodeAt<Kind>(tree, a);
    if (lean > 0) {
        const uint32_t c = top.right;
        Node& child = *AvlNodeAt<Kind>(tree, c);
        if (Kind::Lean(child) >= 0) {  // leans the same way: single rotation
            top.right = child.left;
            child.left = a;
            *link = c;
            Kind::SetLean(top, 0);
            Kind::SetLean(child, 0);
            return;
        }
        // Leans the other way: double rotation through its inner child.
        const uint32_t p = child.left;
        Node& pivot = *AvlNodeAt<Kind>(tree, p);
        const int pivotLean = Kind::Lean(pivot);
        top.right = pivot.left;
        child.left = pivot.right;
        pivot.left = a;
        pivot.right = c;
        *link = p;
        Kind::SetLean(top, pivotLean > 0 ? -1 : 0);
        Kind::SetLean(child, pivotLean < 0 ? 1 : 0);
        Kind::SetLean(pivot, 0);
        return;
    }
    const uint32_t c = top.left;
    Node& child = *AvlNodeAt<Kind>(tree, c);
    if (Kind::Lean(child) <= 0) {
        top.left = child.right;
        child.right = a;
        *link = c;
        Kind::SetLean(top, 0);
        Kind::SetLean(child, 0);
        return;
    }
    const uint32_t p = child.right;
    Node& pivot = *AvlNodeAt<Kind>(tree, p);
    const int pivotLean = Kind::Lean(pivot);
    top.left = pivot.right;
    child.right = pivot.left;
    pivot.right = a;
    pivot.left = c;
    *link = p;
    Kind::SetLean(top, pivotLean < 0 ? 1 : 0);
    Kind::SetLean(child, pivotLean > 0 ? -1 : 0);
    Kind::SetLean(pivot, 0);
}

// Walks the insertion path back up from its deepest step, adding each
// step's direction to the lean of the node at its link, until a node ends
// balanced or a rotation restores the subtree's height.
template <class Kind>
void Rebalance(PagedAvlTree& tree, const PathStep* path, int depth) {
    for (int d = depth - 1; d >= 0; --d) {
        auto& node = *AvlNodeAt<Kind>(tree, *path[d].link);
        const int lean = Kind::Lean(node) + path[d].direction;
        if (lean == 0) {
            Kind::SetLean(node, 0);
            return;
        }
        if (lean == 1 || lean == -1) {
            Kind::SetLean(node, lean);
            continue;
        }
        Rotate<Kind>(tree, path[d].link, lean);
        return;
    }
}

}  // namespace avl_detail

template <class Kind>
uint32_t AvlFind(const PagedAvlTree& tree, const typename Kind::Key& key) {
    typename Kind::Key search = key;
    // The cut form of a long text (strings only).
    [[maybe_unused]] char cut[avl_detail::kIsString<Kind> ? kAvlMaxStringLength + 1 : 1];
    if constexpr (avl_detail::kIsString<Kind>) {
        if (!key) return 0;
        search = avl_detail::StoredText(key, cut);
    }
    uint32_t index = tree.root;
    while (index != 0) {
        const auto& node = *AvlNodeAt<Kind>(tree, index);
        const int c = Kind::Compare(search, node);
        if (c == 0) return index;
        index = c < 0 ? node.left : node.right;
    }
    return 0;
}

namespace avl_detail {

// The way down from the root towards a key: the links followed with their
// directions, and the link where the walk ended.
struct SearchPath {
    PathStep steps[kAvlMaxDepth];
    int depth = 0;
    uint32_t* link = nullptr;
};

// Walks from the root by `compare(node)` (negative: the key lies left)
// until a node compares equal (its index in *found) or the walk reaches an
// empty link (*found 0, path.link points at it). False (journalled under
// `operation`) for a path deeper than kAvlMaxDepth.
template <class Kind, class Compare>
bool FollowPath(PagedAvlTree& tree, Compare&& compare, SearchPath& path, uint32_t* found,
                const char* operation) {
    path.depth = 0;
    path.link = &tree.root;
    while (*path.link != 0) {
        auto& node = *AvlNodeAt<Kind>(tree, *path.link);
        const int c = compare(node);
        if (c == 0) {
            *found = *path.link;
            return true;
        }
        if (path.depth == kAvlMaxDepth) {
            JournalDamagedTree(operation, "path too deep", *path.link);
            return false;
        }
        path.steps[path.depth++] = {path.link, c < 0 ? -1 : 1};
        path.link = c < 0 ? &node.left : &node.right;
    }
    *found = 0;
    return true;
}

// Adds the node of `key` with the next index and its data part; not linked.
template <class Kind>
AvlInsertResult AppendNode(PagedAvlTree& tree, const typename Kind::Key& key) {
    using Node = typename Kind::Node;
    if (!tree.pages) return {0, false, RC_WRONG_STATE, AvlInsertStep::kNodePage};
    const uint32_t index = tree.nextIndex.load(std::memory_order_relaxed);
    if (index == tree.nodeCapacity) {
        const int grown = GrowAvlPages<Kind>(tree, AvlTableGrowth(tree.pageCount));
        if (grown != RC_SUCCESS) return {0, false, grown, AvlInsertStep::kNodePage};
    }
    // Fill the node and its data before raising the next index, so that
    // readers never meet a half-made node.
    Node& added = *AvlNodeAt<Kind>(tree, index);
    Kind::Fill(added, index, key);
    const int stored = Kind::StoreData(tree, index, key);
    if (stored != RC_SUCCESS) {
        std::memset(static_cast<void*>(&added), 0, sizeof added);
        return {0, false, stored, AvlInsertStep::kData};
    }
    tree.nextIndex.store(index + 1, std::memory_order_release);
    return {index, true, RC_SUCCESS, AvlInsertStep::kNone};
}

}  // namespace avl_detail

template <class Kind>
AvlInsertResult AvlFindOrInsert(PagedAvlTree& tree, const typename Kind::Key& key) {
    using Node = typename Kind::Node;
    typename Kind::Key search = key;
    // The cut form of a long text (strings only).
    [[maybe_unused]] char cut[avl_detail::kIsString<Kind> ? kAvlMaxStringLength + 1 : 1];
    if constexpr (avl_detail::kIsString<Kind>) {
        if (!key) return {0, false, avl_detail::RefuseNullText(), AvlInsertStep::kData};
        search = avl_detail::StoredText(key, cut);
    }
    if (!tree.pages) return {0, false, RC_WRONG_STATE, AvlInsertStep::kNodePage};
    if (!AvlAllLinked(tree) && AvlLinkPending<Kind>(tree) != RC_SUCCESS)
        return {0, false, RC_FAILURE, AvlInsertStep::kNone};

    avl_detail::SearchPath path;
    uint32_t found = 0;
    if (!avl_detail::FollowPath<Kind>(
            tree, [&](const Node& node) { return Kind::Compare(search, node); }, path, &found,
            "AvlFindOrInsert"))
        return {0, false, RC_FAILURE, AvlInsertStep::kNone};
    if (found != 0) return {found, false, RC_SUCCESS, AvlInsertStep::kNone};

    const AvlInsertResult added = avl_detail::AppendNode<Kind>(tree, search);
    if (added.index == 0) return added;
    *path.link = added.index;
    tree.linked = added.index + 1;
    avl_detail::Rebalance<Kind>(tree, path.steps, path.depth);
    return added;
}

template <class Kind>
AvlInsertResult AvlAppend(PagedAvlTree& tree, const typename Kind::Key& key) {
    if constexpr (avl_detail::kIsString<Kind>) {
        if (!key) return {0, false, avl_detail::RefuseNullText(), AvlInsertStep::kData};
    }
    return avl_detail::AppendNode<Kind>(tree, key);
}

template <class Kind>
int AvlLinkPending(PagedAvlTree& tree) {
    using Node = typename Kind::Node;
    const uint32_t next = tree.nextIndex.load(std::memory_order_relaxed);
    avl_detail::SearchPath path;
    while (tree.linked < next) {
        const uint32_t index = tree.linked;
        const Node& pending = *AvlNodeAt<Kind>(tree, index);
        uint32_t found = 0;
        if (!avl_detail::FollowPath<Kind>(
                tree, [&](const Node& node) { return Kind::CompareNodes(pending, node); }, path,
                &found, "AvlLinkPending"))
            return RC_FAILURE;
        if (found != 0) {
            avl_detail::JournalDamagedTree("AvlLinkPending", "key added twice", index);
            return RC_FAILURE;
        }
        *path.link = index;
        tree.linked = index + 1;
        avl_detail::Rebalance<Kind>(tree, path.steps, path.depth);
    }
    return RC_SUCCESS;
}

template <class Kind>
int LoadAvlPages(PagedAvlTree& tree, uint32_t count, uint32_t root, FILE* file, uint32_t* crc) {
    int result =
        avl_detail::LoadNodeRecords(tree, count, file, crc, sizeof(typename Kind::Node));
    if (result == RC_INVALID_ARGUMENT) return result;
    if (result == RC_SUCCESS) {
        tree.root = root;
        result = Kind::LoadData(tree, count, file, crc);
    }
    if (result == RC_SUCCESS) {
        // The records came from a file: links, balances and keys are
        // checked before anything follows them.
        const char* problem = "";
        uint32_t at = 0;
        if (!CheckAvlTree<Kind>(tree, &problem, &at)) {
            avl_detail::JournalDamagedTree("LoadAvlPages", problem, at);
            result = RC_FILE_FORMAT;
        }
    }
    if (result != RC_SUCCESS) {
        ReleaseAvlPages<Kind>(tree);
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

template <class Kind>
int SaveAvlPages(const PagedAvlTree& tree, FILE* file, uint32_t* crc) {
    static_assert(Kind::kSavable, "string node records hold pointers and are never saved");
    const int result =
        avl_detail::SaveNodeRecords(tree, file, crc, sizeof(typename Kind::Node));
    if (result != RC_SUCCESS) return result;
    return Kind::SaveData(tree, file, crc);
}

template <class Kind, class GoLeft, class GoRight, class Visit>
int AvlWalkSubtree(const PagedAvlTree& tree, uint32_t top, GoLeft&& goLeft, GoRight&& goRight,
                   Visit&& visit) {
    // The stack holds the nodes whose left subtree is being walked.
    uint32_t stack[kAvlMaxDepth];
    int depth = 0;
    uint32_t index = top;
    for (;;) {
        while (index != 0) {
            if (depth == kAvlMaxDepth) {
                avl_detail::JournalWalkTooDeep(index);
                return kAvlWalkTooDeep;
            }
            stack[depth++] = index;
            const auto& node = *AvlNodeAt<Kind>(tree, index);
            index = goLeft(node) ? node.left : 0;
        }
        if (depth == 0) return 0;
        const uint32_t current = stack[--depth];
        const auto& node = *AvlNodeAt<Kind>(tree, current);
        if (const int result = visit(current, node)) return result;
        index = goRight(node) ? node.right : 0;
    }
}

template <class Kind>
bool CheckAvlTree(const PagedAvlTree& tree, const char** problem, uint32_t* index) {
    using Node = typename Kind::Node;
    auto fail = [&](const char* what, uint32_t at) {
        if (problem) *problem = what;
        if (index) *index = at;
        return false;
    };
    const uint32_t next = tree.nextIndex.load(std::memory_order_relaxed);
    if (!tree.pages || next == 0 || next > tree.nodeCapacity) return fail("no pages", next);
    if (tree.linked != next) return fail("nodes not linked", tree.linked);
    if (tree.root >= next) return fail("root out of range", tree.root);

    // Post-order with an explicit stack: stage 0 arriving, 1 left subtree
    // done (the node's turn in key order), 2 right subtree done.
    struct Frame {
        uint32_t index;
        int stage;
        int leftHeight;
        int rightHeight;
    };
    Frame stack[kAvlMaxDepth];
    int depth = 0;
    uint32_t reached = 0;
    const Node* previous = nullptr;
    if (tree.root != 0) stack[depth++] = {tree.root, 0, 0, 0};
    while (depth > 0) {
        Frame& frame = stack[depth - 1];
        const Node& node = *AvlNodeAt<Kind>(tree, frame.index);
        uint32_t child = 0;
        if (frame.stage == 0) {
            if (!Kind::NodeIsSound(node, frame.index)) return fail("unsound record", frame.index);
            if (node.left >= next || node.right >= next)
                return fail("link out of range", frame.index);
            // The right child is next needed only after the whole left
            // subtree: fetching it now overlaps the two walks' misses.
            if (node.right != 0) __builtin_prefetch(AvlNodeAt<Kind>(tree, node.right));
            frame.stage = 1;
            child = node.left;
        } else if (frame.stage == 1) {
            // Keys strictly ascending in order also rule out a node reached twice.
            if (++reached >= next) return fail("node reached twice", frame.index);
            if (previous && Kind::CompareNodes(*previous, node) >= 0)
                return fail("keys out of order", frame.index);
            previous = &node;
            frame.stage = 2;
            child = node.right;
        } else {
            const int lean = frame.rightHeight - frame.leftHeight;
            if (lean < -1 || lean > 1 || Kind::Lean(node) != lean)
                return fail("balance wrong", frame.index);
            const int height = 1 + (lean > 0 ? frame.rightHeight : frame.leftHeight);
            if (--depth > 0) {
                Frame& parent = stack[depth - 1];
                (parent.stage == 1 ? parent.leftHeight : parent.rightHeight) = height;
            }
            continue;
        }
        if (child != 0) {
            if (depth == kAvlMaxDepth) return fail("tree too deep", child);
            stack[depth++] = {child, 0, 0, 0};
        }
    }
    if (reached != next - 1) return fail("nodes not reached", reached + 1);
    return true;
}
