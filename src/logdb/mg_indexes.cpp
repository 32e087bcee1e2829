// The user index: the tree of users with their record ranges, and its file.
#include "logdb/mg_indexes.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "logdb/mg_crc32.h"
#include "logdb/mg_dataset_index.h"
#include "logdb/mg_file_rewrite.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_pagedavl_internal.h"
#include "logdb/mg_pagedavl_template.h"

// Nodes and ranges go to the file as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the file is little-endian");

UserIndexAllocFaultFn g_userIndexAllocFault = nullptr;

using avl_detail::ReadAll;
using avl_detail::WriteAll;

namespace {

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

bool Refused(const char* step) { return g_userIndexAllocFault && g_userIndexAllocFault(step); }

template <class T>
T* AllocateArray(uint32_t count, const char* step) {
    if (Refused(step)) return nullptr;
    return static_cast<T*>(calloc(count, sizeof(T)));
}

// Resizes *array from `from` to `to` elements, zeroing the added ones; on
// failure the array is unchanged.
template <class T>
bool ResizeArray(T** array, uint32_t from, uint32_t to, const char* step) {
    if (Refused(step)) return false;
    T* resized = static_cast<T*>(realloc(*array, size_t(to) * sizeof(T)));
    if (!resized) return false;
    if (to > from) memset(resized + from, 0, size_t(to - from) * sizeof(T));
    *array = resized;
    return true;
}

// The capacity after growing by an eighth (at least kUserIndexMinimumGrowth),
// held to 32 bits; 0 when it cannot grow any more.
uint32_t GrownCapacity(uint32_t capacity) {
    const uint64_t step = std::max<uint64_t>(capacity / 8, kUserIndexMinimumGrowth);
    const uint64_t grown = std::min<uint64_t>(uint64_t(capacity) + step, UINT32_MAX);
    return grown > capacity ? uint32_t(grown) : 0;
}

bool GrowNodes(UserIndex* index) {
    const uint32_t capacity = GrownCapacity(index->nodeCapacity);
    if (!capacity || !ResizeArray(&index->nodes, index->nodeCapacity, capacity, "GrowNodes"))
        return false;
    index->nodeCapacity = capacity;
    return true;
}

bool GrowRanges(UserIndex* index) {
    const uint32_t capacity = GrownCapacity(index->rangeCapacity);
    if (!capacity || !ResizeArray(&index->ranges, index->rangeCapacity, capacity, "GrowRanges"))
        return false;
    index->rangeCapacity = capacity;
    return true;
}

void DropLookup(UserIndex* index) {
    free(index->lookup.slots);
    index->lookup = UserIndexLookup{};
}

void ReleaseArrays(UserIndex* index) {
    DropLookup(index);
    free(index->nodes);
    free(index->ranges);
    index->nodes = nullptr;
    index->ranges = nullptr;
    index->nodeCapacity = 0;
    index->rangeCapacity = 0;
    index->root = 0;
    index->nodesUsed = 1;
    index->rangesUsed = 1;
    index->initialised = 0;
    index->incomplete = false;
}

// Records were left out: reports must not trust the index any more.
void MarkIncomplete(UserIndex* index, const char* why) {
    if (index->incomplete) return;
    index->incomplete = true;
    JOURNAL(JL_ALW, JS_ERRO, JC_USERX,
            "User index incomplete (%s): records are left out of it, so it is not saved", why);
}

// ---------------------------------------------------------------------------
// The tree
// ---------------------------------------------------------------------------

// One step of an insertion path: a node and the side taken from it (+1
// left, -1 right: what the step adds to the node's balance).
struct PathStep {
    uint32_t node;
    int side;
};

// The link that holds the node of path step d.
uint32_t& LinkTo(UserIndex* index, const PathStep* path, int d) {
    if (d == 0) return index->root;
    UserIndexNode& parent = index->nodes[path[d - 1].node];
    return path[d - 1].side > 0 ? parent.left : parent.right;
}

// Rotates at `link`, whose node now has balance `balance` (+2 or -2); the
// node then at the link is balanced.
void Rotate(UserIndexNode* nodes, uint32_t& link, int balance) {
    const uint32_t a = link;
    UserIndexNode& top = nodes[a];
    if (balance > 0) {  // left side too high
        const uint32_t c = top.left;
        UserIndexNode& child = nodes[c];
        if (child.balance >= 0) {
            top.left = child.right;
            child.right = a;
            link = c;
            top.balance = 0;
            child.balance = 0;
            return;
        }
        const uint32_t p = child.right;
        UserIndexNode& pivot = nodes[p];
        child.right = pivot.left;
        top.left = pivot.right;
        pivot.left = c;
        pivot.right = a;
        link = p;
        top.balance = pivot.balance > 0 ? -1 : 0;
        child.balance = pivot.balance < 0 ? 1 : 0;
        pivot.balance = 0;
        return;
    }
    const uint32_t c = top.right;
    UserIndexNode& child = nodes[c];
    if (child.balance <= 0) {
        top.right = child.left;
        child.left = a;
        link = c;
        top.balance = 0;
        child.balance = 0;
        return;
    }
    const uint32_t p = child.left;
    UserIndexNode& pivot = nodes[p];
    child.left = pivot.right;
    top.right = pivot.left;
    pivot.right = c;
    pivot.left = a;
    link = p;
    top.balance = pivot.balance < 0 ? 1 : 0;
    child.balance = pivot.balance > 0 ? -1 : 0;
    pivot.balance = 0;
}

// Walks the insertion path back up, adding each step's side to its node's
// balance, until a node ends balanced or a rotation restores the height.
void Rebalance(UserIndex* index, const PathStep* path, int depth) {
    for (int d = depth - 1; d >= 0; --d) {
        UserIndexNode& node = index->nodes[path[d].node];
        const int balance = node.balance + path[d].side;
        if (balance == 0) {
            node.balance = 0;
            return;
        }
        if (balance == 1 || balance == -1) {
            node.balance = int8_t(balance);
            continue;
        }
        Rotate(index->nodes, LinkTo(index, path, d), balance);
        return;
    }
}

// Appends the node's open range to its list of closed ranges, growing the
// range array when it is full. False (the index incomplete) when it cannot
// grow.
bool CloseOpenRange(UserIndex* index, UserIndexNode* node) {
    if (index->rangesUsed >= index->rangeCapacity && !GrowRanges(index)) {
        MarkIncomplete(index, "out of memory");
        return false;
    }
    const uint32_t r = index->rangesUsed++;
    index->ranges[r] = {node->openFirst, node->openLast, 0};
    if (node->firstRange == 0)
        node->firstRange = r;
    else
        index->ranges[node->lastRange].next = r;
    node->lastRange = r;
    ++node->closedRanges;
    return true;
}

// ---------------------------------------------------------------------------
// The lookup table
// ---------------------------------------------------------------------------

constexpr uint32_t kLookupMinimumBits = 10;

// The slot of `user` in the lookup table, or the free one where it goes.
// The probe starts where a dataset index's would for the id as its tag.
uint64_t* LookupSlot(const UserIndexLookup& lookup, uint32_t user) {
    const uint32_t mask = dataset_index_detail::Mask(lookup.bits);
    for (uint32_t at = dataset_index_detail::Home(user, lookup.bits);; at = (at + 1) & mask) {
        uint64_t& slot = lookup.slots[at];
        if (uint32_t(slot) == 0 || uint32_t(slot >> 32) == user) return &slot;
    }
}

// Makes the lookup table anew with room for `users` users, at most half
// full, holding every node of the tree. False, the old table (if any)
// unchanged, when memory runs out.
bool RebuildLookup(UserIndex* index, uint32_t users) {
    uint32_t bits = kLookupMinimumBits;
    while ((uint64_t(1) << bits) < 2 * uint64_t(users)) ++bits;
    if (bits > 31 || Refused("UserIndexLookup")) return false;
    auto* slots = static_cast<uint64_t*>(calloc(size_t(1) << bits, sizeof(uint64_t)));
    if (!slots) return false;
    free(index->lookup.slots);
    index->lookup.slots = slots;
    index->lookup.bits = bits;
    for (uint32_t node = 1; node < index->nodesUsed; ++node) {
        const uint32_t user = index->nodes[node].userId;
        *LookupSlot(index->lookup, user) = uint64_t(user) << 32 | node;
    }
    index->lookup.used = index->nodesUsed - 1;
    return true;
}

// The slot of `user` or the free one where it goes; null when there is no
// lookup table (the tree walk answers then).
uint64_t* FindInLookup(UserIndex* index, uint32_t user) {
    UserIndexLookup& lookup = index->lookup;
    if (lookup.bits == 0 && (lookup.refused || !RebuildLookup(index, index->nodesUsed))) {
        lookup.refused = true;
        return nullptr;
    }
    return LookupSlot(lookup, user);
}

// Enters the node just added for the user into its free slot `slot`,
// growing the table when it is half full; without memory to grow, the
// table is given up.
void EnterInLookup(UserIndex* index, uint64_t* slot, uint32_t user, uint32_t node) {
    UserIndexLookup& lookup = index->lookup;
    *slot = uint64_t(user) << 32 | node;
    if (++lookup.used <= (1u << lookup.bits) / 2) return;
    if (!RebuildLookup(index, 2 * lookup.used)) {
        DropLookup(index);
        lookup.refused = true;
    }
}

}  // namespace

UserIndex* AllocateUserIndex() {
    UserIndex* index = static_cast<UserIndex*>(calloc(1, sizeof(UserIndex)));
    if (!index) return nullptr;
    memcpy(index->tag, kUserIndexTag, sizeof index->tag);
    index->nodesUsed = 1;
    index->rangesUsed = 1;
    return index;
}

int UserIndexInit(UserIndex* index, uint32_t nodeCapacity, uint32_t rangeCapacity) {
    if (!index) return RC_WRONG_STATE;
    ReleaseArrays(index);
    nodeCapacity = std::max(nodeCapacity, 1u);
    rangeCapacity = std::max(rangeCapacity, 1u);
    index->nodes = AllocateArray<UserIndexNode>(nodeCapacity, "UserIndexInit:nodes");
    index->ranges = AllocateArray<UserIndexRange>(rangeCapacity, "UserIndexInit:ranges");
    if (!index->nodes || !index->ranges) {
        ReleaseArrays(index);
        return RC_OUT_OF_MEMORY;
    }
    index->nodeCapacity = nodeCapacity;
    index->rangeCapacity = rangeCapacity;
    index->initialised = 1;
    return RC_SUCCESS;
}

void UserIndexFree(UserIndex* index) {
    if (!index) return;
    ReleaseArrays(index);
    index->tag[0] = '!';
    free(index);
}

UserIndexNode* UserIndexFind(UserIndex* index, uint32_t user) {
    if (!index || !index->initialised) return nullptr;
    uint32_t at = index->root;
    // A sound tree is never deeper than kUserIndexMaxDepth + 1 levels.
    for (int level = 0; at != 0 && level <= kUserIndexMaxDepth; ++level) {
        UserIndexNode& node = index->nodes[at];
        if (user == node.userId) return &node;
        at = user < node.userId ? node.left : node.right;
    }
    return nullptr;
}

UserIndexNode* UserIndexInsert(UserIndex* index, uint32_t user) {
    if (!index || !index->initialised) return nullptr;
    uint64_t* const slot = FindInLookup(index, user);
    if (slot && uint32_t(*slot) != 0) return &index->nodes[uint32_t(*slot)];
    PathStep path[kUserIndexMaxDepth];
    int depth = 0;
    for (uint32_t at = index->root; at != 0;) {
        UserIndexNode& node = index->nodes[at];
        if (user == node.userId) return &node;
        if (depth == kUserIndexMaxDepth) {
            MarkIncomplete(index, "tree too deep");
            return nullptr;
        }
        const int side = user < node.userId ? 1 : -1;
        path[depth++] = {at, side};
        at = side > 0 ? node.left : node.right;
    }
    // The array is full only when its growth after the last insertion
    // failed; new users then wait for memory.
    if (index->nodesUsed >= index->nodeCapacity && !GrowNodes(index)) {
        MarkIncomplete(index, "out of memory");
        return nullptr;
    }
    const uint32_t added = index->nodesUsed++;
    index->nodes[added] = UserIndexNode{};
    index->nodes[added].userId = user;
    LinkTo(index, path, depth) = added;
    Rebalance(index, path, depth);
    if (slot) EnterInLookup(index, slot, user, added);
    if (index->nodesUsed == index->nodeCapacity && !GrowNodes(index)) {
        MarkIncomplete(index, "out of memory");
        return nullptr;
    }
    return &index->nodes[added];
}

void UserIndexAddRecord(UserIndex* index, uint32_t user, uint32_t record) {
    UserIndexNode* node = UserIndexInsert(index, user);
    if (!node) return;
    if (node->openRange && record - node->openLast < kUserIndexRangeGap) {
        node->openLast = record;
    } else {
        // A record far after the open range, or before it, starts a new one.
        if (node->openRange && !CloseOpenRange(index, node)) return;
        node->openRange = 1;
        node->openFirst = record;
        node->openLast = record;
    }
    ++node->recordCount;
}

void UserIndexCloseRanges(UserIndex* index) {
    if (!index || !index->initialised) return;
    for (uint32_t i = 1; i < index->nodesUsed; ++i) {
        UserIndexNode* node = &index->nodes[i];
        if (!node->openRange) continue;
        if (!CloseOpenRange(index, node)) return;
        node->openRange = 0;
        node->openFirst = 0;
    }
}

// ---------------------------------------------------------------------------
// Saving and loading
// ---------------------------------------------------------------------------

namespace {

void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// Writes the u32 header words, the array and the CRC-32 of both.
bool WriteBlock(FILE* file, const uint32_t* words, size_t wordCount, const void* array,
                size_t arrayBytes) {
    uint8_t header[12];
    for (size_t i = 0; i < wordCount; ++i) PutU32(header + 4 * i, words[i]);
    uint32_t crc = Crc32(nullptr, 0);
    uint8_t check[4];
    if (!WriteAll(file, header, 4 * wordCount, &crc) || !WriteAll(file, array, arrayBytes, &crc))
        return false;
    PutU32(check, crc);
    return WriteAll(file, check, sizeof check, nullptr);
}

// The largest capacity an array of `count` records that started with
// `initial` can have: it grows by one step only once it is full, so it is
// never more than one step ahead of its count.
uint32_t LargestCapacity(uint32_t count, uint32_t initial) {
    return std::max({initial, count, GrownCapacity(count)});
}

// Reads `count` records of T after the header bytes already read into
// `crc`, checks the CRC-32 that follows them, and allocates the array with
// `capacity` records (the array's capacity when new is `initial`). 0, 2 or
// 6 (journalled); *array is null on failure.
template <class T>
int ReadBlock(FILE* file, uint32_t count, uint32_t capacity, uint32_t initial, uint32_t crc,
              T** array, const char* step, const char* outOfMemory) {
    *array = nullptr;
    if (count == 0 || count > capacity) {
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX, "ERROR: User index file is corrupt");
        return RC_FILE_FORMAT;
    }
    // The count is not checked yet: it must not ask for more memory than the
    // file can fill.
    if (!AvlFileHolds(file, uint64_t(count) * sizeof(T) + 4)) {
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX,
                   "Failed to read correct number of objects in UserIndexLoad()");
        return RC_FILE_FORMAT;
    }
    // Nor may the capacity: a checksum is no bound on what a made-up one
    // asks for.
    if (capacity > LargestCapacity(count, initial)) {
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX, "ERROR: User index file is corrupt");
        return RC_FILE_FORMAT;
    }
    T* records = AllocateArray<T>(count, step);
    if (!records) {
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX, "%s", outOfMemory);
        return RC_OUT_OF_MEMORY;
    }
    uint8_t check[4];
    if (!ReadAll(file, records, size_t(count) * sizeof(T), &crc) ||
        !ReadAll(file, check, sizeof check, nullptr)) {
        free(records);
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX,
                   "Failed to read correct number of objects in UserIndexLoad()");
        return RC_FILE_FORMAT;
    }
    if (GetU32(check) != crc) {
        free(records);
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX, "ERROR: User index file is corrupt");
        return RC_FILE_FORMAT;
    }
    if (!ResizeArray(&records, count, capacity, step)) {
        free(records);
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX, "%s", outOfMemory);
        return RC_OUT_OF_MEMORY;
    }
    *array = records;
    return RC_SUCCESS;
}

// Reads the u32 words of a block's header into `words` and their CRC-32
// into *crc. False on a short read (journalled).
bool ReadHeaderWords(FILE* file, uint32_t* words, size_t wordCount, uint32_t* crc) {
    uint8_t header[12];
    *crc = Crc32(nullptr, 0);
    if (!ReadAll(file, header, 4 * wordCount, crc)) {
        JOURNAL_AT("UserIndexLoad", JL_ALW, JS_ERRO, JC_USERX,
                   "Failed to read correct number of objects in UserIndexLoad()");
        return false;
    }
    for (size_t i = 0; i < wordCount; ++i) words[i] = GetU32(header + 4 * i);
    return true;
}

// True when the loaded tree can be searched and grown safely: every link
// and range reference in range, keys ascending in order, every node
// reached once, balances equal to the height differences, no deeper than
// kUserIndexMaxDepth, and every range list running forward through the
// array (so walking it ends).
bool IndexIsSound(const UserIndex* index) {
    const uint32_t nodes = index->nodesUsed;
    const uint32_t ranges = index->rangesUsed;
    if (index->root >= nodes) return false;
    for (uint32_t r = 1; r < ranges; ++r) {
        const uint32_t next = index->ranges[r].next;
        if (next != 0 && (next <= r || next >= ranges)) return false;
    }
    // Post-order with an explicit stack: stage 0 arriving, 1 left subtree
    // done (the node's turn in key order), 2 right subtree done.
    struct Frame {
        uint32_t index;
        int stage;
        int leftHeight;
        int rightHeight;
    };
    Frame stack[kUserIndexMaxDepth];
    int depth = 0;
    uint32_t reached = 0;
    const UserIndexNode* previous = nullptr;
    if (index->root != 0) stack[depth++] = {index->root, 0, 0, 0};
    while (depth > 0) {
        Frame& frame = stack[depth - 1];
        const UserIndexNode& node = index->nodes[frame.index];
        uint32_t child = 0;
        if (frame.stage == 0) {
            if (node.left >= nodes || node.right >= nodes || node.firstRange >= ranges ||
                node.lastRange >= ranges)
                return false;
            frame.stage = 1;
            child = node.left;
        } else if (frame.stage == 1) {
            // Keys strictly ascending also rule out a node reached twice.
            if (++reached >= nodes) return false;
            if (previous && previous->userId >= node.userId) return false;
            previous = &node;
            frame.stage = 2;
            child = node.right;
        } else {
            const int balance = frame.leftHeight - frame.rightHeight;
            if (balance < -1 || balance > 1 || node.balance != balance) return false;
            const int height = 1 + std::max(frame.leftHeight, frame.rightHeight);
            if (--depth > 0) {
                Frame& parent = stack[depth - 1];
                (parent.stage == 1 ? parent.leftHeight : parent.rightHeight) = height;
            }
            continue;
        }
        if (child != 0) {
            if (depth == kUserIndexMaxDepth) return false;
            stack[depth++] = {child, 0, 0, 0};
        }
    }
    return reached == nodes - 1;
}

}  // namespace

int UserIndexSave(const UserIndex* index, FILE* file) {
    if (!index) return RC_SUCCESS;
    if (!index->initialised || !file) return RC_FILE_FORMAT;
    const uint32_t treeWords[3] = {index->nodeCapacity, index->nodesUsed, index->root};
    if (!WriteAll(file, kUserIndexVersion, kUserIndexVersionSize, nullptr) ||
        !WriteBlock(file, treeWords, 3, index->nodes,
                    size_t(index->nodesUsed) * sizeof(UserIndexNode))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "Problem saving in UserIndexSave(): Error %d",
                RC_FILE_FORMAT);
        return RC_FILE_FORMAT;
    }
    const uint32_t rangeWords[2] = {index->rangeCapacity, index->rangesUsed};
    if (!WriteBlock(file, rangeWords, 2, index->ranges,
                    size_t(index->rangesUsed) * sizeof(UserIndexRange))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "Error: Saving the INDEXES data block");
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "Problem saving in UserIndexSave(): Error %d",
                RC_FILE_FORMAT);
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

int UserIndexLoad(UserIndex* index, FILE* file) {
    if (!file) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "UserIndexLoad called without a file pointer");
        return RC_FILE_FORMAT;
    }
    ReleaseArrays(index);
    char version[kUserIndexVersionSize];
    if (!ReadAll(file, version, sizeof version, nullptr)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX,
                "Failed to read correct number of objects in UserIndexLoad()");
        return RC_FILE_FORMAT;
    }
    if (memcmp(version, kUserIndexVersion, kUserIndexVersionSize) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX,
                "ERROR: Data mismatch found in user index file, it may be corrupt.");
        return RC_FILE_FORMAT;
    }
    uint32_t tree[3];  // node capacity, nodes used, root
    uint32_t crc = 0;
    if (!ReadHeaderWords(file, tree, 3, &crc)) return RC_FILE_FORMAT;
    int result = ReadBlock(file, tree[1], tree[0], kUserIndexInitialNodes, crc, &index->nodes,
                           "UserIndexLoad:nodes",
                           "Out of memory in UserIndexLoad() - a->pTree malloc failed");
    if (result != RC_SUCCESS) return result;
    index->nodeCapacity = tree[0];
    index->nodesUsed = tree[1];
    index->root = tree[2];

    uint32_t ranges[2];  // range capacity, ranges used
    if (!ReadHeaderWords(file, ranges, 2, &crc)) {
        ReleaseArrays(index);
        return RC_FILE_FORMAT;
    }
    result = ReadBlock(file, ranges[1], ranges[0], kUserIndexInitialRanges, crc, &index->ranges,
                       "UserIndexLoad:ranges",
                       "Error: Failed to malloc enough room for the indexes data block in "
                       "UserIndexLoad()");
    if (result != RC_SUCCESS) {
        ReleaseArrays(index);
        return result;
    }
    index->rangeCapacity = ranges[0];
    index->rangesUsed = ranges[1];
    if (!IndexIsSound(index)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "ERROR: User index file is corrupt");
        ReleaseArrays(index);
        return RC_FILE_FORMAT;
    }
    index->initialised = 1;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The hour's index file
// ---------------------------------------------------------------------------

namespace {

// Removes the hour's ".uix" (`path`), which no longer matches the hour's
// records, so that reports read the hour whole. True when no file is left.
bool RemoveStaleUserIndex(ProfileContext* context, int64_t hour, bool video, const char* path,
                          const char* why) {
    if (OpenDatabaseFile(context, hour, DFK_USER_INDEX, DFM_DELETE, nullptr, nullptr, nullptr,
                         video) == DFR_DELETED) {
        JOURNAL_AT("SaveUserIndex", JL_ALW, JS_ERRO, JC_USERX,
                   "User index '%s' removed (%s): reports read the whole hour", path, why);
        return true;
    }
    const int error = errno;
    if (OpenDatabaseFile(context, hour, DFK_USER_INDEX, DFM_EXISTS, nullptr, nullptr, nullptr,
                         video) != DFR_OPENED)
        return true;
    JOURNAL_AT("SaveUserIndex", JL_ALW, JS_ERRO, JC_USERX,
               "Failed to remove stale user index '%s' (errno = %d)", path, error);
    return false;
}

}  // namespace

UserIndex* LoadUserIndex(ProfileContext* context, int64_t hour, bool create, bool video,
                         int* result) {
    *result = RC_SUCCESS;
    UserIndex* index = AllocateUserIndex();
    if (!index) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "Out of memory in LoadUserIndex()");
        *result = RC_OUT_OF_MEMORY;
        return nullptr;
    }
    FILE* file = nullptr;
    if (OpenDatabaseFile(context, hour, DFK_USER_INDEX, DFM_READ, nullptr, &file, nullptr,
                         video) == DFR_OPENED) {
        const int loaded = UserIndexLoad(index, file);
        fclose(file);
        if (loaded == RC_SUCCESS) return index;
        UserIndexFree(index);
        *result = loaded;
        return nullptr;
    }
    if (create) {
        const int made = UserIndexInit(index, kUserIndexInitialNodes, kUserIndexInitialRanges);
        if (made == RC_SUCCESS) return index;
        *result = made;
    }
    UserIndexFree(index);
    return nullptr;
}

int SaveUserIndex(ProfileContext* context, UserIndex* index, int64_t hour, bool video) {
    if (!index) return RC_SUCCESS;
    char path[kDatabasePathSize] = "";
    const int located =
        OpenDatabaseFile(context, hour, DFK_USER_INDEX, DFM_EXISTS, nullptr, nullptr, path, video);
    if (index->incomplete)
        return RemoveStaleUserIndex(context, hour, video, path, "incomplete") ? RC_SUCCESS
                                                                              : RC_DELETE_FAILED;

    // The new index is complete on disk before it replaces the old one.
    FileRewrite rewrite;
    if (located < 0 || !RewritePathFits(path, sizeof path) || !rewrite.Open(path)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "Failed to fopen '%s%s' for write mode (errno = %d)",
                path, kRewriteSuffix, located < 0 ? EINVAL : errno);
        RemoveStaleUserIndex(context, hour, video, path, "not saved");
        return RC_OPEN_FAILED;
    }
    int result = UserIndexSave(index, rewrite.Stream());
    if (result == RC_SUCCESS && !rewrite.Commit()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_USERX, "Failed to write '%s' to disk (errno = %d)",
                rewrite.TemporaryPath(), errno);
        result = RC_FILE_FORMAT;
    }
    if (result != RC_SUCCESS) {
        rewrite.Abandon();
        RemoveStaleUserIndex(context, hour, video, path, "not saved");
    }
    return result;
}
