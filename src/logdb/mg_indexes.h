// The user index: per log hour, for every user id that occurs in the hour,
// the numbers of the hour's records of that user (their positions in the
// hour's ".main" file, from 0) as a list of ranges of nearby record numbers.
// A detail report that asks for one user reads only that user's ranges. The
// user id is the dataset id of the database's user-index field.
//
// In memory: an AVL tree of nodes keyed by user id, in one array addressed
// by index (node 0 is the null node), and one array of closed ranges (range
// 0 is the null range and stays zero). Each node keeps its user's record
// count, a list of closed ranges and one open range that grows while the
// user's records come within kUserIndexRangeGap of each other. A user's
// records are its closed ranges in list order, then its open range; the
// ranges ascend and never overlap. Both arrays grow by an eighth.
//
// File "<h>.uix" in the hour's day directory (little-endian; N nodes used,
// M ranges used):
//   0             12       "VERSION_3.00" (no NUL)
//   12            4        u32 node capacity
//   16            4        u32 N
//   20            4        u32 root
//   24            44 x N   nodes 0 .. N-1 (UserIndexNode)
//   24 + 44N      4        u32 CRC-32 of bytes 12 .. 23 + 44N
//   28 + 44N      4        u32 range capacity
//   32 + 44N      4        u32 M
//   36 + 44N      12 x M   ranges 0 .. M-1 (UserIndexRange)
//   36 + 44N + 12M  4      u32 CRC-32 of bytes 28 + 44N .. 35 + 44N + 12M
// The file is 40 + 44N + 12M bytes; the capacities are stored so that a
// loaded index is allocated with them. An array grows only when full, so a
// capacity is never above the initial one or one growth step past its
// count; a file that says otherwise is refused as corrupt.
//
// Completeness. Reports trust an hour's index to name every record of a
// user. When memory runs out while records are added (a new user, a new
// range, closing the open ranges), the index is marked incomplete: it is
// never saved again, and SaveUserIndex removes the hour's ".uix", so that
// reports read the whole hour instead of missing records.
//
// Concurrency. An index has no lock: it is changed only by the log entry
// processor under the step lock of the record step and saved under the
// hour table's flush; a report works on its own copy loaded from the file.
//
// Journal entries: level 0, ERRO, component USERX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/mg_result.h"

class ProfileContext;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Heap tag of an index; the first byte becomes '!' when it is freed.
constexpr const char kUserIndexTag[8] = "=USERIX";
// The version text at the start of a file (12 characters, no NUL written).
constexpr const char kUserIndexVersion[] = "VERSION_3.00";
constexpr size_t kUserIndexVersionSize = 12;
// Capacities of a new index (node 0 and range 0 included).
constexpr uint32_t kUserIndexInitialNodes = 512;
constexpr uint32_t kUserIndexInitialRanges = 512;
// Growth of an array that is full: capacity / 8, at least this many.
constexpr uint32_t kUserIndexMinimumGrowth = 10;
// A record this many or more after the open range's last record (or before
// it) starts a new range.
constexpr uint32_t kUserIndexRangeGap = 100;
// Levels of a search or insertion path: enough for every tree of fewer than
// 433,494,436 users. A deeper path means a damaged tree.
constexpr int kUserIndexMaxDepth = 40;
// Bytes of the file's fixed parts: version, capacity, N, root, two CRCs,
// range capacity, M.
constexpr size_t kUserIndexFileOverhead = 40;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One node, stored in the file as it is in memory (44 bytes).
struct UserIndexNode {
    uint32_t userId;        // the key
    uint32_t recordCount;   // records of this user
    uint32_t firstRange;    // first closed range (0 none)
    uint32_t lastRange;     // last closed range
    uint32_t closedRanges;  // number of closed ranges
    uint8_t openRange;      // 1 while the open range below is in use
    uint8_t pad1[3];
    uint32_t openFirst;     // first record of the open range
    uint32_t openLast;      // last record of the open range
    int8_t balance;         // height(left) - height(right)
    uint8_t pad2[3];
    uint32_t left;
    uint32_t right;
};
static_assert(sizeof(UserIndexNode) == 44, "the node is stored as it is");

// One closed range (12 bytes).
struct UserIndexRange {
    uint32_t first;  // first record
    uint32_t last;   // last record
    uint32_t next;   // next range of the same user (0 ends the list)
};
static_assert(sizeof(UserIndexRange) == 12, "the range is stored as it is");

// Where each user's node lies, for the insertions of the record step (in
// memory only, made at the first insertion): with thousands of users in an
// hour, its tree walk missed the cache at nearly every level. Open
// addressing, at most half full; a slot holds user << 32 | node, node 0
// marking it free. When memory for it runs out, the tree walk serves alone.
struct UserIndexLookup {
    uint64_t* slots;
    uint32_t bits;  // log2 of the slot count; 0 while there is no table
    uint32_t used;
    bool refused;  // could not be made or grown: not tried again
};

// One hour's index: a heap record, made by AllocateUserIndex or
// LoadUserIndex and freed by UserIndexFree.
struct UserIndex {
    char tag[8];
    int32_t initialised;      // 1 after a successful Init or load
    UserIndexNode* nodes;     // nodeCapacity nodes
    uint32_t root;
    uint32_t nodeCapacity;
    uint32_t nodesUsed;       // starts at 1
    uint32_t rangesUsed;      // starts at 1
    uint32_t rangeCapacity;
    UserIndexRange* ranges;   // rangeCapacity ranges
    // Records were left out for want of memory (in memory only; see the
    // file comment).
    bool incomplete;
    UserIndexLookup lookup;
};

// ---------------------------------------------------------------------------
// The hour's index file
// ---------------------------------------------------------------------------

// Loads the index of `hour` (main part, or video part with `video`). When
// "<h>.uix" opens for reading: the loaded index (result 0), or null with
// UserIndexLoad's result. When it does not open: with `create`, a new index
// of kUserIndexInitialNodes and kUserIndexInitialRanges (result 0, or null
// with 2 when the arrays cannot be allocated); without it, null with result
// 0 (the hour has no index: reports read it whole). Out of memory for the
// record: null, result 2 ("Out of memory in LoadUserIndex()"). The caller
// frees the index with UserIndexFree.
UserIndex* LoadUserIndex(ProfileContext* context, int64_t hour, bool create, bool video,
                         int* result);

// Saves `index` as the ".uix" of `hour`: written to a temporary name,
// flushed to disk and renamed over the old file, so the file is always
// either the old or the new index. 0 for a null index. An incomplete index
// is not saved: its hour's file is removed (journalled once, when a file
// was there) and the result is 0, or 13 when a file there cannot be
// removed. Every failure removes the hour's file too, since it no longer
// matches the records: 10 when the temporary file cannot be created, else
// 6 (UserIndexSave's failure, or a failed flush or rename), each
// journalled. Call UserIndexCloseRanges first.
int SaveUserIndex(ProfileContext* context, UserIndex* index, int64_t hour, bool video);

// ---------------------------------------------------------------------------
// The index
// ---------------------------------------------------------------------------

// A zeroed record with its tag and nodes and ranges used 1, not initialised;
// null without memory. Free it with UserIndexFree.
UserIndex* AllocateUserIndex();

// Allocates zeroed arrays of the given capacities (at least 1 each: node 0
// and range 0 always exist; arrays it held before are freed): 0, 2 out of
// memory, 26 for a null index.
int UserIndexInit(UserIndex* index, uint32_t nodeCapacity, uint32_t rangeCapacity);

// Frees both arrays, clears the initialised flag, marks the tag and frees
// the record. Nothing for null.
void UserIndexFree(UserIndex* index);

// Adds `record` to the records of `user`. Nothing for a null or uninitialised
// index; a record that cannot be added for want of memory marks the index
// incomplete.
void UserIndexAddRecord(UserIndex* index, uint32_t user, uint32_t record);

// Moves every open range into its user's list of closed ranges; called
// before every save. When the range array cannot grow the pass stops and
// the index is incomplete.
void UserIndexCloseRanges(UserIndex* index);

// The node of `user`, or null (null or uninitialised index, or absent).
UserIndexNode* UserIndexFind(UserIndex* index, uint32_t user);

// The node of `user`, found or added (rebalancing the tree). Null for a null
// or uninitialised index, and when the node array cannot grow: an insertion
// that fills the array grows it at once and gives null when that fails, and
// new users give null while the array stays full (the index is then
// incomplete). Node pointers are valid until the next insertion.
UserIndexNode* UserIndexInsert(UserIndex* index, uint32_t user);

// Writes the index to `file` at its position (format above). 0 (also for a
// null index), or 6: not initialised, no file, or a failed write ("Problem
// saving in UserIndexSave(): Error %d"; a failed write of the ranges
// journals "Error: Saving the INDEXES data block" first).
int UserIndexSave(const UserIndex* index, FILE* file);

// Replaces the index's content with the one read from `file` at its
// position. 0 when the file is sound; 2 when memory runs out (the arrays are
// allocated with the stored capacities); 6 for no file, a short read, a
// wrong version, a count above its capacity (or 0), a capacity above both
// the initial one and one growth step past its count, a checksum mismatch or
// a tree or range list that is not sound (out-of-range links, keys out of
// order, wrong balances, range lists that do not run forward), each
// journalled. On failure the index holds no arrays and is not initialised.
int UserIndexLoad(UserIndex* index, FILE* file);

// ---------------------------------------------------------------------------
// Test seam
// ---------------------------------------------------------------------------

// When set, it is called with the name of each array allocation just before
// it runs ("UserIndexInit:nodes", "UserIndexInit:ranges", "GrowNodes",
// "GrowRanges" (adding records and closing ranges), "UserIndexLoad:nodes",
// "UserIndexLoad:ranges"); true makes it fail as if the system had refused. Set it only while no index is in use elsewhere.
using UserIndexAllocFaultFn = bool (*)(const char* step);
extern UserIndexAllocFaultFn g_userIndexAllocFault;
