// Counters tables (CTree): for one dataset of one database, one row of
// 64-bit counters per dataset id that occurred, summed over the log entries
// of one hour (file ".cnt") or one day (file ".dct"). The row holds one
// signed 64-bit sum per stored counter field of the database, in field
// order; its width R is 8 x that number (the context's
// layout.counterBytes).
//
// A table is the counters kind of the paged AVL tree (mg_pagedavl_*):
// 16-byte nodes keyed by the dataset id and row pages in which row i belongs
// to node i. Node 0 and row 0 exist and stay zero; nodes and rows in use are
// always equal in number.
//
// Counters file (little-endian; N = nodes including node 0, R = row width):
//   0          12      "VERSION_3.00" (no NUL)
//   12         4       u32 N + 1 (not used when reading, but checksummed)
//   16         4       u32 N
//   20         4       u32 root node index
//   24         4       u32 CRC-32 of bytes 12..23
//   28         16 x N  node records 0 .. N-1 {u32 key, i8 balance (left
//                      height minus right height), 3 zero bytes, u32 left,
//                      u32 right}
//   28 + 16N   4       u32 CRC-32 of the node records
//   32 + 16N   R x N   rows 0 .. N-1
//   32+16N+RN  4       u32 CRC-32 of the rows
// The file is exactly 36 + N x (16 + R) bytes. The row width is not stored:
// a file is read with the width of the database's current counter fields.
//
// SaveCounters replaces a file through a temporary name (mg_file_rewrite.h),
// so a crash never leaves a half-written counters file.
//
// Concurrency: a table has no lock of its own. Its owner serialises every
// use: the log entry processor changes an hour's tables under the database
// context's step lock of the dataset's processing step, and readers that
// borrow an open hour's tables take the same step lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/mg_result.h"
#include "logdb/mg_dataset_index.h"
#include "logdb/mg_pagedavl_template.h"

class ProfileContext;
struct DataSet;

// The version text that starts a counters file (12 bytes, no NUL).
constexpr const char kCountersVersion[] = "VERSION_3.00";
constexpr size_t kCountersVersionSize = 12;
// Bytes of a counters file ahead of the node records: version and the four
// header words.
constexpr size_t kCountersHeaderSize = 28;
// Keys an empty table made by LoadCounters is sized for at most (3 pages).
constexpr uint32_t kCountersEmptyTableKeys = 512;
// Values CTreeAddCountersInOrder works ahead of the one it adds: far enough
// for a fetch from memory to finish meanwhile, near enough that a batch of
// entries gains from it.
constexpr uint32_t kCountersLookAhead = 8;

struct CTree {
    // The counters tree with its row pages (tree.rows.rowBytes is R).
    PagedAvlTree tree;
    // Key -> node of the rows added through CTreeFindOrMake: every log
    // entry adds to one row per dataset, and a probe here costs one cache
    // line where the tree walk costs a miss per level. Memory only, built
    // from the nodes on first use after a load; its writer is the tree's.
    DataSetIndex index;
    uint32_t rowWidth = 0;     // R, given at creation or load
    int32_t initialised = 0;   // 1 once the tree has pages (made or loaded)
    int32_t dirty = 0;         // 1 when the rows differ from the file
};

// Zeroes the record (releasing pages it may hold) and makes (keys >> 8) + 1
// node pages and as many row pages of `rowWidth` x 256 bytes; initialised
// and dirty become 1. 0, or 2 when memory runs out (the record left zeroed).
int CTreeInit(CTree* tree, uint32_t expectedKeys, uint32_t rowWidth);
// Releases the pages, frees the record (made with new) and sets *tree to
// null; nothing when *tree is null.
void CTreeFree(CTree** tree);
// Releases the pages and zeroes the record, which stays allocated: it is
// then not initialised.
void CTreeClear(CTree* tree);

// The row of `key`, added (zeroed) when absent; null when the tree is not
// initialised or memory runs out (journalled).
int64_t* CTreeFindOrMake(CTree* tree, uint32_t key);
// Builds the table's key index now, with room for `keys` keys: a new hour's
// table that will likely hold as many keys as the hour before then does not
// grow its index through every doubling up to that size. Nothing when the
// table is not initialised, its index is built or given up, or memory runs
// out (the index is then built on first use, as always).
void CTreeReserveIndex(CTree* tree, uint32_t keys);
// Adds the context's counterCount counters of `source` to the row of `key`
// and marks the table dirty. 0, or 2 when the row cannot be made. The row
// width must be the context's counter bytes.
int CTreeAddCounters(CTree* tree, uint32_t key, const int64_t* source,
                     const ProfileContext* context);
// CTreeAddCounters of sources[i] under keys[i] for i = 0 .. count - 1, in
// that order, with the same rows, sums and node order as one call per
// value; the rows of the next values are fetched into the cache ahead of
// their turn. 0, or 2 when some row could not be made (that value added
// nowhere, the others added).
int CTreeAddCountersInOrder(CTree* tree, const uint32_t* keys, const int64_t* const* sources,
                            uint32_t count, const ProfileContext* context);

// A run of additions with the counters of equal keys summed: the keys in
// the order of their first occurrence, each with its sum. Added to a table
// (CTreeAddCountersInOrder of Keys() and Sources()), they leave it as the
// run itself would, byte for byte: the new rows come in the same order, and
// the sums wrap alike in any order. In a batch of consecutive log lines
// most keys repeat (seven in ten over a generated day: the same client,
// user, action or category), and each addition to a table looks its key up
// in the table's index and its row up in memory, where a sum here stays in
// the cache. One object per thread; Merge overwrites the last run.
class CountersRunMerge {
public:
    // Merges keys[i] and sources[i] for i below count; the sources must stay
    // valid while the result is used. False, with nothing merged, when
    // memory for a longer run than any before runs out.
    bool Merge(const uint32_t* keys, const int64_t* const* sources, uint32_t count,
               const ProfileContext* context);
    const uint32_t* Keys() const { return m_keys.data(); }
    const int64_t* const* Sources() const { return m_sources.data(); }
    uint32_t Count() const { return m_count; }

private:
    bool Prepare(uint32_t count, size_t width);

    std::vector<uint32_t> m_keys;
    std::vector<const int64_t*> m_sources;
    uint32_t m_count = 0;
    // An open-addressing table of at least four slots per key. A slot holds
    // a key of this run when it carries this run's stamp, so no run clears
    // the table; it names the key's place in m_keys.
    struct Slot {
        uint32_t stamp;
        uint32_t key;
        uint32_t place;
    };
    uint32_t m_slotBits = 0;
    uint32_t m_stamp = 0;
    std::vector<Slot> m_slots;
    // The sums of keys that repeat, a row of the counter count per place.
    std::vector<int64_t> m_sums;
};

// Adds the context's counterCount counters of `source` to `destination`
// (a sum past the 64-bit range wraps around).
void AddCounterRow(int64_t* destination, const int64_t* source, const ProfileContext* context);
// Adds the counters of one parsed log entry (at the context's
// layout.entryCountersOffset) to another's.
void AddLogEntryCounters(void* destinationEntry, const void* sourceEntry,
                         const ProfileContext* context);

// The row of node `index` and (in *key) the node's key; null and key 0 when
// the tree is not initialised or the index is not below the next index.
// Index 0 gives the zero row of node 0.
int64_t* CTreeGetRow(CTree* tree, uint32_t index, uint32_t* key);
// The row of node `index`, or null unless the tree is initialised and the
// index below the next index.
int64_t* CTreeRowAt(CTree* tree, uint32_t index);
// The key of node `index` under the same condition, else 0.
uint32_t CTreeKeyAt(const CTree* tree, uint32_t index);
// Nodes in use including node 0 (the next index); 0 when not initialised.
uint32_t CTreeCount(const CTree* tree);

// Reads a counters file from `file` (at its start) with rows of `rowWidth`
// bytes into `tree`, which is first zeroed (pages released); `path` names
// the file in messages. 0 (initialised, not dirty); 6 for a wrong version,
// a short file, a checksum mismatch or a damaged tree (journalled); 2 when
// memory runs out; 28 for a null tree. On failure the tree is left cleared.
// The body is read through the stream's descriptor, straight into the
// pages: the stream's position afterwards is unspecified.
int CTreeLoad(CTree* tree, FILE* file, uint32_t rowWidth, const char* path);
// Writes the table to `file` (at its position) in the counters file layout.
// When CTreeFindOrMake appended keys since the tree was last linked, every
// node is first linked anew into the balanced tree of the keys
// (mg_counters_link.h), so the file's tree depends only on its keys and
// node indexes; without memory for that, the appended nodes are linked one
// by one into the tree as it stands.
// 0 (not dirty afterwards); 26 when the tree is not initialised; 6 when a
// write fails or the tree is damaged (journalled): the rows are unchanged
// and the table stays dirty.
int CTreeSave(CTree* tree, FILE* file);

// The counters table of `dataSet` for `hour`: with `load`, the table read
// from the dataset's ".dct" (`day`) or ".cnt" file in the main part, or the
// video part with `part`, when that file opens (*result the CTreeLoad
// result; on failure the table is cleared). Without `load`, or when the file
// does not open: an empty table sized for min(dataset next id, 512) keys,
// dirty, *result 0 (2 and a cleared table when memory runs out). Null (and
// *result 2) only when the record cannot be allocated. The caller owns the
// table (CTreeFree).
CTree* LoadCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet, int* result,
                    bool part, bool day, bool load);
// LoadCounters of the day file, always trying to load.
CTree* LoadDayCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet,
                       int* result, bool part);
// The table read from an existing counters file of `kind` (DFK_HOUR_COUNTERS
// with the name suffix "_<n>_<id>" when `suffix`, or DFK_DAY_COUNTERS), with
// *result the CTreeLoad result; null with *result the OpenDatabaseFile result
// when the file is missing or cannot be opened (2 when no record can be
// allocated). With `opened`, the identity of the file read, taken from the
// open file (st_ino 0 when it could not be had).
CTree* LoadExistingCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet,
                            int kind, int* result, bool part, bool suffix = false, int n = 0,
                            uint32_t id = 0, struct stat* opened = nullptr);
// Writes the table into the dataset's ".dct" (`day`) or ".cnt" file of
// `hour` in the main part (video part with `part`), replacing the file as a
// whole. 10 when the file cannot be written (journalled); else the CTreeSave
// result, or 6 when the new file cannot be forced to disk or put in place
// (journalled; the old file stays, the table is kept and stays dirty).
int SaveCounters(ProfileContext* context, CTree* tree, int64_t hour, const DataSet* dataSet,
                 bool part, bool day);
// SaveCounters of every dirty table among trees[0..count) (null allowed),
// trees[i] into the file of dataSets[i]. The tables are written and forced
// to disk together, on several threads, and put in place in order once all
// are written. The first failure in that order is returned (journalled as
// by SaveCounters): the files from it on stay as they were and their tables
// dirty; the files before it are replaced.
int SaveCountersSet(ProfileContext* context, CTree* const* trees, const DataSet* const* dataSets,
                    size_t count, int64_t hour, bool part, bool day);

struct CountersWrite;

// SaveCountersSet in steps, for a caller that writes the files of several
// sets on the same threads (a flush of every open hour and day): Prepare
// picks the dirty tables, WriteCountersSets writes the files of any number
// of prepared sets and forces them to disk, and Commit puts one set's
// files in place in order, as SaveCountersSet does. A set gone without its
// Commit leaves its files as they were and its picked tables dirty.
class CountersSetSave {
public:
    CountersSetSave();
    ~CountersSetSave();
    CountersSetSave(const CountersSetSave&) = delete;
    CountersSetSave& operator=(const CountersSetSave&) = delete;

    // Picks the dirty tables (every one with `onlyDirty` false) among
    // trees[0..count) (null allowed) for the files of dataSets[i] of
    // `hour`, as SaveCounters names them. 2 when memory runs out (nothing
    // picked); else 0.
    int Prepare(ProfileContext* context, CTree* const* trees, const DataSet* const* dataSets,
                size_t count, int64_t hour, bool part, bool day, bool onlyDirty = true);
    // SaveCountersSet's result for the files written; 0 when none was picked.
    int Commit();

private:
    friend void WriteCountersSets(CountersSetSave* const* sets, size_t count);

    void Write(size_t file);
    void Finish(size_t file);
    void KeepDirtyFrom(size_t file);

    ProfileContext* m_context = nullptr;
    int64_t m_hour = 0;
    bool m_part = false;
    bool m_day = false;
    size_t m_files = 0;
    std::unique_ptr<CountersWrite[]> m_writes;
    size_t m_placed = 0;  // files put in place, from the first on
};

// Writes the files of sets[0..count) under their temporary names and forces
// them to disk, on several threads, the tables with the most rows first so
// that the longest writes do not come last. The sets' owners then commit
// them.
void WriteCountersSets(CountersSetSave* const* sets, size_t count);

// The counters files of one hour or day in two sets: sets[0] for the
// tables of the context's single-field datasets (`single`), sets[1] for
// those of its multi-field ones (`multi`); a null array makes no set.
// Prepare picks the changed tables (0, or 2 when memory runs out). Commit
// puts sets[0], then sets[1] in place; the first failure is journalled as
// "<what> for <database> FAILED <code>" and returned, the later set left
// dirty. Write writes both sets together (WriteCountersSets), before they
// are committed.
int PrepareFieldSets(ProfileContext* context, CTree** single, CTree** multi, int64_t hour,
                     bool part, bool day, CountersSetSave (&sets)[2]);
void WriteFieldSets(CountersSetSave (&sets)[2]);
int CommitFieldSets(ProfileContext* context, CountersSetSave (&sets)[2], const char* what);
