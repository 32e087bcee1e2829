// Counters tables: the counters kind of the paged AVL tree with its rows,
// the counters file, and the per-dataset hour and day files.
#include "logdb/mg_counters.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_prefetch.h"
#include "core/mg_run_spread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "logdb/mg_counters_cache.h"
#include "logdb/mg_counters_link.h"
#include "logdb/mg_crc32.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_file_rewrite.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"

namespace {

// Bytes a read of a counters file's body asks for at once: small enough
// that the checksum finds them still in the processor's cache.
constexpr size_t kBodyReadBytes = 256 * 1024;

// Releases the pages and resets the record to its zeroed state.
void ResetCTree(CTree* tree) {
    DataSetIndexRelease(tree->index, false);
    tree->index.givenUp = false;
    ReleaseAvlPages<AvlCountersKind>(tree->tree);
    tree->tree.rows.rowBytes = 0;
    tree->rowWidth = 0;
    tree->initialised = 0;
    tree->dirty = 0;
}

bool ReadWord(FILE* file, uint32_t* word, uint32_t* crc) {
    if (fread(word, 1, sizeof *word, file) != sizeof *word) return false;
    if (crc) *crc = Crc32Update(*crc, word, sizeof *word);
    return true;
}

bool WriteWord(FILE* file, uint32_t word) {
    return fwrite(&word, 1, sizeof word, file) == sizeof word;
}

// The checksums of a counters file's body: as stored, and as computed over
// the bytes read.
struct BodyChecksums {
    uint32_t storedTree = 0, storedData = 0;
    uint32_t tree = 0, data = 0;
};

// The part of a counters file after its header, read straight into the
// pages of `avl` (made for `count` nodes): node records, tree checksum,
// rows, data checksum. The reads are vectored and about kBodyReadBytes
// each, and each read's bytes are checksummed while the cache still holds
// them.
bool ReadBody(PagedAvlTree& avl, uint32_t count, FILE* file, BodyChecksums* sums) {
    std::vector<iovec> pieces;
    std::vector<uint32_t*> crcs;  // the checksum each piece adds to, or null
    try {
        const size_t most = 2 * (size_t(count) / kAvlPageNodes + 2);
        pieces.reserve(most);
        crcs.reserve(most);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto add = [&](void* at, size_t bytes, uint32_t* crc) {
        if (bytes == 0) return;
        pieces.push_back({at, bytes});
        crcs.push_back(crc);
    };
    for (uint32_t done = 0, page = 0; done < count; done += kAvlPageNodes, ++page)
        add(avl.pages[page], std::min(count - done, kAvlPageNodes) * sizeof(AvlCountersNode), &sums->tree);
    add(&sums->storedTree, sizeof sums->storedTree, nullptr);
    for (uint32_t done = 0, page = 0; done < count; done += kAvlPageNodes, ++page)
        add(avl.rows.pages[page], std::min(count - done, kAvlPageNodes) * size_t(avl.rows.rowBytes), &sums->data);
    add(&sums->storedData, sizeof sums->storedData, nullptr);

    // The stream has read ahead: its position, not the descriptor's, is
    // where the body starts.
    off_t at = ftello(file);
    const int descriptor = fileno(file);
    if (at < 0 || descriptor < 0) return false;
    size_t next = 0;
    while (next < pieces.size()) {
        size_t batch = 1, bytes = pieces[next].iov_len;
        while (next + batch < pieces.size() && batch < IOV_MAX && bytes < kBodyReadBytes)
            bytes += pieces[next + batch++].iov_len;
        ssize_t got = preadv(descriptor, &pieces[next], int(batch), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        for (; got > 0; ++next) {
            iovec& piece = pieces[next];
            const size_t filled = std::min(size_t(got), piece.iov_len);
            if (uint32_t* crc = crcs[next]) *crc = Crc32Update(*crc, piece.iov_base, filled);
            got -= ssize_t(filled);
            if (filled < piece.iov_len) {
                piece.iov_base = static_cast<std::byte*>(piece.iov_base) + filled;
                piece.iov_len -= filled;
                break;
            }
        }
    }
    return true;
}

// Reads node records and rows into the pages of `avl` and checks both
// checksums and the tree's shape. 0, or 6 (journalled).
int LoadBody(PagedAvlTree& avl, uint32_t count, uint32_t root, FILE* file) {
    BodyChecksums sums;
    if (!ReadBody(avl, count, file, &sums)) {
        JOURNAL_AT("LoadAvlPages", JL_ALW, JS_ERRO, JC_DATAS, "ERROR: page fread failed in LoadAvlPages");
        return RC_FILE_FORMAT;
    }
    if (sums.tree != sums.storedTree) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed testing tree checksum of counters file -- presumed corrupt");
        return RC_FILE_FORMAT;
    }
    if (sums.data != sums.storedData) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed testing data checksum from counters file -- presumed corrupt");
        return RC_FILE_FORMAT;
    }
    const uint32_t used = std::max(count, 1u);
    avl.nextIndex.store(used, std::memory_order_release);
    avl.linked = used;
    avl.rows.inUse = used;
    avl.root = root;
    // The records came from a file: links, balances and keys are checked
    // before anything follows them.
    const char* problem = "";
    uint32_t node = 0;
    if (!CheckAvlTree<AvlCountersKind>(avl, &problem, &node)) {
        avl_detail::JournalDamagedTree("LoadAvlPages", problem, node);
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

int CountersKind(bool day) { return day ? DFK_DAY_COUNTERS : DFK_HOUR_COUNTERS; }

}  // namespace

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

int CTreeInit(CTree* tree, uint32_t expectedKeys, uint32_t rowWidth) {
    ResetCTree(tree);
    // The counters spaces are created by the first table made (MakeAvlPages).
    tree->tree.rows.rowBytes = rowWidth;
    const int result = MakeAvlPages<AvlCountersKind>(tree->tree, (expectedKeys >> 8) + 1);
    if (result != RC_SUCCESS) {
        ResetCTree(tree);
        return result;
    }
    tree->rowWidth = rowWidth;
    tree->initialised = 1;
    tree->dirty = 1;
    return RC_SUCCESS;
}

void CTreeFree(CTree** tree) {
    if (!tree || !*tree) return;
    ResetCTree(*tree);
    delete *tree;
    *tree = nullptr;
}

void CTreeClear(CTree* tree) {
    if (tree) ResetCTree(tree);
}

int64_t* CTreeFindOrMake(CTree* tree, uint32_t key) {
    if (!tree || !tree->initialised) return nullptr;
    PagedAvlTree& avl = tree->tree;
    DataSetIndex& index = tree->index;
    const DataSetProbe<AvlCountersKind> probe = MakeCountersProbe(key);
    uint32_t freeSlot = 0;
    if (index.groups)
        if (const uint32_t node = DataSetIndexFind(index, avl, probe, &freeSlot))
            return AvlRowAt(avl, node);
    if (!index.givenUp && DataSetIndexNeedsRoom(index)) {
        // Without room the tree alone answers, as it always can.
        if (!DataSetIndexMakeRoom<AvlCountersKind>(index, avl))
            DataSetIndexRelease(index, true);
        else if (const uint32_t node = DataSetIndexFind(index, avl, probe, &freeSlot))
            return AvlRowAt(avl, node);
    }
    const uint32_t next = AvlNextIndex(avl);
    // With the index answering look-ups, a new key is only appended: the
    // tree is linked at the save (CTreeSave), off the path of every log
    // entry.
    const AvlInsertResult inserted = index.groups ? AvlAppend<AvlCountersKind>(avl, key)
                                                  : AvlFindOrInsert<AvlCountersKind>(avl, key);
    if (inserted.index != 0) {
        if (index.groups && inserted.added)
            DataSetIndexPut(index, freeSlot, probe.tag, inserted.index);
        return AvlRowAt(avl, inserted.index);
    }
    switch (inserted.failedStep) {
        case AvlInsertStep::kNodePage:
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                    "'CTreeFindOrMake' failed to add counters node %u='%u' [root:%u]", next, key,
                    avl.root);
            break;
        case AvlInsertStep::kData:
            if (inserted.result == RC_OUT_OF_MEMORY)
                JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                        "'CTreeFindOrMake' failed to add counters data %u='%u' [root:%u]", next,
                        key, avl.root);
            else
                JOURNAL(JL_ALW, JS_ERRO, JC_DATAS,
                        "'CTreeFindOrMake' failed internally to conjure identical AVL indexes "
                        "%u='%u' [root:%u]",
                        next, key, avl.root);
            break;
        case AvlInsertStep::kNone:
            break;  // a damaged tree, journalled by the tree
    }
    return nullptr;
}

void CTreeReserveIndex(CTree* tree, uint32_t keys) {
    if (!tree || !tree->initialised || tree->index.groups || tree->index.givenUp) return;
    DataSetIndexMakeRoom<AvlCountersKind>(tree->index, tree->tree, keys);
}

void AddCounterRow(int64_t* destination, const int64_t* source, const ProfileContext* context) {
    const uint32_t count = context->layout.counterCount;
    // Sums wrap like the 64-bit hardware adds rather than overflow.
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = int64_t(uint64_t(destination[i]) + uint64_t(source[i]));
}

int CTreeAddCounters(CTree* tree, uint32_t key, const int64_t* source,
                     const ProfileContext* context) {
    int64_t* row = CTreeFindOrMake(tree, key);
    if (!row) return RC_OUT_OF_MEMORY;
    AddCounterRow(row, source, context);
    tree->dirty = 1;
    return RC_SUCCESS;
}

int CTreeAddCountersInOrder(CTree* tree, const uint32_t* keys, const int64_t* const* sources,
                            uint32_t count, const ProfileContext* context) {
    if (count == 0) return RC_SUCCESS;
    if (!tree || !tree->initialised) return RC_OUT_OF_MEMORY;
    PagedAvlTree& avl = tree->tree;
    const DataSetIndex& index = tree->index;
    const size_t rowBytes = tree->rowWidth;
    // Each value passes three stages, kCountersLookAhead values apart: its
    // index group and its counters (mostly a log entry's, written last on
    // the reader's processor) are fetched, then (the group cached) its node
    // is found and its row fetched, then it is added. A node found ahead
    // stays right: nodes are never removed or renumbered, and a key added
    // meanwhile by an earlier value is simply found again by CTreeFindOrMake.
    constexpr uint32_t kRing = 2 * kCountersLookAhead;
    uint32_t found[kRing] = {};
    int result = RC_SUCCESS;
    for (uint32_t i = 0; i < count + 2 * kCountersLookAhead; ++i) {
        if (i < count) {
            DataSetIndexPrefetch(index, keys[i]);
            PrefetchLine(sources[i]);
        }
        if (i >= kCountersLookAhead && i - kCountersLookAhead < count) {
            const uint32_t at = i - kCountersLookAhead;
            uint32_t node = 0;
            if (index.groups)
                node = DataSetIndexFind(index, avl, MakeCountersProbe(keys[at]), nullptr);
            if (node != 0) {
                // Rows are written: another processor's task may have
                // written this one last.
                const auto row = reinterpret_cast<uintptr_t>(AvlRowAt(avl, node));
                PrefetchLineForWriting(reinterpret_cast<const void*>(row));
                // A row may run into the next cache line.
                const uintptr_t last = row + rowBytes - 1;
                if ((last ^ row) >= kCacheLineBytes)
                    PrefetchLineForWriting(reinterpret_cast<const void*>(last));
            }
            found[at % kRing] = node;
        }
        if (i < 2 * kCountersLookAhead) continue;
        const uint32_t at = i - 2 * kCountersLookAhead;
        const uint32_t node = found[at % kRing];
        int64_t* row = node != 0 ? AvlRowAt(avl, node) : CTreeFindOrMake(tree, keys[at]);
        if (!row) {
            result = RC_OUT_OF_MEMORY;
            continue;
        }
        AddCounterRow(row, sources[at], context);
        tree->dirty = 1;
    }
    return result;
}

bool CountersRunMerge::Prepare(uint32_t count, size_t width) {
    try {
        if (m_keys.size() < count) {
            m_keys.resize(count);
            m_sources.resize(count);
        }
        if (m_sums.size() < size_t(count) * width) m_sums.resize(size_t(count) * width);
        uint32_t bits = std::max<uint32_t>(m_slotBits, 11);
        while ((size_t(1) << bits) < 4 * size_t(count)) ++bits;
        if (bits != m_slotBits) {
            m_slots.assign(size_t(1) << bits, Slot{});
            m_slotBits = bits;
            m_stamp = 0;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (++m_stamp == 0) {
        std::fill(m_slots.begin(), m_slots.end(), Slot{});
        m_stamp = 1;
    }
    return true;
}

bool CountersRunMerge::Merge(const uint32_t* keys, const int64_t* const* sources, uint32_t count,
                             const ProfileContext* context) {
    const size_t width = context->layout.counterCount;
    if (!Prepare(count, width)) return false;
    const uint32_t mask = (1u << m_slotBits) - 1;
    m_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A repeat reads its counters, mostly a log entry's that the reader
        // wrote on another processor: fetched ahead, as most keys repeat.
        if (i + kCountersLookAhead < count) PrefetchLine(sources[i + kCountersLookAhead]);
        const uint32_t key = keys[i];
        Slot* slot = &m_slots[(key * 0x9E3779B1u) >> (32 - m_slotBits)];
        while (slot->stamp == m_stamp && slot->key != key)
            slot = &m_slots[(slot - m_slots.data() + 1) & mask];
        if (slot->stamp != m_stamp) {
            *slot = {m_stamp, key, m_count};
            m_keys[m_count] = key;
            m_sources[m_count++] = sources[i];
            continue;
        }
        // A repeat: the first occurrence's counters move into a sum of
        // their own, which takes this one's and any later ones.
        const uint32_t place = slot->place;
        int64_t* sum = m_sums.data() + place * width;
        if (m_sources[place] != sum) {
            memcpy(sum, m_sources[place], width * sizeof(int64_t));
            m_sources[place] = sum;
        }
        AddCounterRow(sum, sources[i], context);
    }
    return true;
}

void AddLogEntryCounters(void* destinationEntry, const void* sourceEntry,
                         const ProfileContext* context) {
    const uint32_t offset = context->layout.entryCountersOffset;
    AddCounterRow(reinterpret_cast<int64_t*>(static_cast<std::byte*>(destinationEntry) + offset),
                  reinterpret_cast<const int64_t*>(
                      static_cast<const std::byte*>(sourceEntry) + offset),
                  context);
}

int64_t* CTreeGetRow(CTree* tree, uint32_t index, uint32_t* key) {
    int64_t* row = CTreeRowAt(tree, index);
    if (key) *key = row ? AvlNodeAt<AvlCountersKind>(tree->tree, index)->key : 0;
    return row;
}

int64_t* CTreeRowAt(CTree* tree, uint32_t index) {
    if (!tree || !tree->initialised || index >= AvlNextIndex(tree->tree)) return nullptr;
    return AvlRowAt(tree->tree, index);
}

uint32_t CTreeKeyAt(const CTree* tree, uint32_t index) {
    if (!tree || !tree->initialised || index >= AvlNextIndex(tree->tree)) return 0;
    return AvlNodeAt<AvlCountersKind>(tree->tree, index)->key;
}

uint32_t CTreeCount(const CTree* tree) {
    return tree && tree->initialised ? AvlNextIndex(tree->tree) : 0;
}

// ---------------------------------------------------------------------------
// The counters file
// ---------------------------------------------------------------------------

int CTreeLoad(CTree* tree, FILE* file, uint32_t rowWidth, const char* path) {
    if (!tree) return RC_INVALID_ARGUMENT;
    ResetCTree(tree);

    char version[kCountersVersionSize + 1] = {};
    if (fread(version, 1, kCountersVersionSize, file) != kCountersVersionSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT, "CTreeLoad(): %s - failed reading counters version",
                path);
        return RC_FILE_FORMAT;
    }
    if (memcmp(version, kCountersVersion, kCountersVersionSize) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT, "CTreeLoad(): %s - failed matching counters version (%s)",
                path, version);
        return RC_FILE_FORMAT;
    }
    uint32_t crc = 0;
    uint32_t size = 0, count = 0, root = 0, stored = 0;
    if (!ReadWord(file, &size, &crc) || !ReadWord(file, &count, &crc) ||
        !ReadWord(file, &root, &crc) || !ReadWord(file, &stored, nullptr)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT,
                "CTreeLoad(): %s - failed to read correct number of objects", path);
        return RC_FILE_FORMAT;
    }
    if (stored != crc) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT, "CTreeLoad(): %s - count file may be corrupt", path);
        return RC_FILE_FORMAT;
    }
    // The count decides how much memory the load takes: the file must hold
    // what it announces before any of it is allocated.
    if (!AvlFileHolds(file, uint64_t(count) * (sizeof(AvlCountersNode) + rowWidth) + 8)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT,
                "CTreeLoad(): %s - failed to read correct number of objects", path);
        return RC_FILE_FORMAT;
    }
    tree->tree.rows.rowBytes = rowWidth;
    int result = MakeAvlPages<AvlCountersKind>(tree->tree, (count >> 8) + 1);
    if (result != RC_SUCCESS) {
        ResetCTree(tree);
        return result;
    }
    result = LoadBody(tree->tree, count, root, file);
    if (result != RC_SUCCESS) {
        ResetCTree(tree);
        return RC_FILE_FORMAT;
    }
    tree->rowWidth = rowWidth;
    tree->initialised = 1;
    tree->dirty = 0;
    return RC_SUCCESS;
}

int CTreeSave(CTree* tree, FILE* file) {
    if (!tree || !tree->initialised) return RC_WRONG_STATE;
    // The file holds the tree's links and root (journalled on failure).
    if (!AvlAllLinked(tree->tree)) {
        int linked = LinkCountersBalanced(tree->tree);
        // Without memory for the sort the nodes are linked one by one.
        if (linked == RC_OUT_OF_MEMORY) linked = AvlLinkPending<AvlCountersKind>(tree->tree);
        if (linked != RC_SUCCESS) return RC_FILE_FORMAT;
    }
    const uint32_t count = AvlNextIndex(tree->tree);
    const uint32_t words[3] = {count + 1, count, tree->tree.root};
    if (fwrite(kCountersVersion, 1, kCountersVersionSize, file) != kCountersVersionSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT, "Error: Writing version header '%s'.", kCountersVersion);
        return RC_FILE_FORMAT;
    }
    static const char* const kWordErrors[3] = {"Error: Saving the COUNTERS array size.",
                                               "Error: Saving the COUNTERS array in use count.",
                                               "Error: Saving the COUNTERS array root."};
    for (int i = 0; i < 3; ++i) {
        if (!WriteWord(file, words[i])) {
            JOURNAL(JL_ALW, JS_ERRO, JC_COUNT, "%s", kWordErrors[i]);
            return RC_FILE_FORMAT;
        }
    }
    if (!WriteWord(file, Crc32(words, sizeof words))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT, "Error: Saving the checksum.");
        return RC_FILE_FORMAT;
    }
    // A failed write keeps the rows: they are the only copy of the counters
    // added since the last save, and the caller may try again.
    uint32_t crc = 0;
    if (SaveAvlPages<AvlCountersKind>(tree->tree, file, &crc) != RC_SUCCESS) return RC_FILE_FORMAT;
    tree->dirty = 0;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Files of a dataset
// ---------------------------------------------------------------------------

CTree* LoadCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet, int* result,
                    bool part, bool day, bool load) {
    CTree* tree = new (std::nothrow) CTree;
    if (!tree) {
        *result = RC_OUT_OF_MEMORY;
        return nullptr;
    }
    const uint32_t rowWidth = context->layout.counterBytes;
    if (load) {
        FILE* file = nullptr;
        char path[kDatabasePathSize] = "";
        if (OpenDatabaseFile(context, hour, CountersKind(day), DFM_READ, dataSet, &file, path,
                             part) == DFR_OPENED) {
            *result = CTreeLoad(tree, file, rowWidth, path);
            fclose(file);
            return tree;
        }
    }
    const uint32_t keys = std::min(AvlNextIndex(dataSet->tree), kCountersEmptyTableKeys);
    *result = CTreeInit(tree, keys, rowWidth);
    return tree;
}

CTree* LoadDayCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet,
                       int* result, bool part) {
    return LoadCounters(context, hour, dataSet, result, part, true, true);
}

CTree* LoadExistingCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet,
                            int kind, int* result, bool part, bool suffix, int n, uint32_t id,
                            struct stat* opened) {
    FILE* file = nullptr;
    char path[kDatabasePathSize] = "";
    const int open =
        OpenDatabaseFile(context, hour, kind, DFM_READ, dataSet, &file, path, part, n, suffix, id);
    if (open != DFR_OPENED) {
        *result = open;
        return nullptr;
    }
    if (opened && fstat(fileno(file), opened) != 0) opened->st_ino = 0;
    CTree* tree = new (std::nothrow) CTree;
    if (!tree) {
        fclose(file);
        *result = RC_OUT_OF_MEMORY;
        return nullptr;
    }
    *result = CTreeLoad(tree, file, context->layout.counterBytes, path);
    fclose(file);
    return tree;
}

// One table on its way to its file.
struct CountersWrite {
    CTree* tree = nullptr;
    const DataSet* dataSet = nullptr;
    char path[kDatabasePathSize] = "";
    FileRewrite rewrite;
    int result = RC_SUCCESS;
};

namespace {

// Counters files written at once, each on its own thread.
constexpr size_t kSaveThreads = 8;

// Renames the written file over the old one; its set syncs the directory.
int PutInPlace(CountersWrite* write) {
    if (write->rewrite.Commit(FileRewrite::DirectorySync::kByCaller)) {
        // The cache's identity check would see the new file too; dropping
        // the old table at once also gives its memory back.
        CountersCacheDropFile(write->path);
        return RC_SUCCESS;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_COUNT, "Failed to replace counters file '%s' (errno = %d)",
            write->path, errno);
    return RC_FILE_FORMAT;
}

}  // namespace

CountersSetSave::CountersSetSave() = default;

CountersSetSave::~CountersSetSave() {
    KeepDirtyFrom(m_placed);  // the temporary files go with m_writes
}

int CountersSetSave::Prepare(ProfileContext* context, CTree* const* trees,
                             const DataSet* const* dataSets, size_t count, int64_t hour,
                             bool part, bool day, bool onlyDirty) {
    auto picks = [&](size_t i) { return trees[i] && (trees[i]->dirty || !onlyDirty); };
    size_t picked = 0;
    for (size_t i = 0; i < count; ++i)
        if (picks(i)) ++picked;
    // The bound lets the compiler see that the array's size cannot overflow.
    if (picked > PTRDIFF_MAX / sizeof(CountersWrite)) return RC_OUT_OF_MEMORY;
    std::unique_ptr<CountersWrite[]> writes(picked ? new (std::nothrow) CountersWrite[picked]
                                                   : nullptr);
    if (picked && !writes) return RC_OUT_OF_MEMORY;
    size_t file = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!picks(i)) continue;
        writes[file].tree = trees[i];
        writes[file++].dataSet = dataSets[i];
    }
    KeepDirtyFrom(m_placed);
    m_context = context;
    m_hour = hour;
    m_part = part;
    m_day = day;
    m_files = picked;
    m_writes = std::move(writes);
    m_placed = 0;
    return RC_SUCCESS;
}

// Writes the table under the file's temporary name; the disk is not waited
// for (Finish).
void CountersSetSave::Write(size_t file) {
    CountersWrite* write = &m_writes[file];
    // OpenDatabaseFile names the file; the new content goes to a temporary
    // file beside it.
    const int kind = CountersKind(m_day);
    const int named = OpenDatabaseFile(m_context, m_hour, kind, DFM_EXISTS, write->dataSet,
                                       nullptr, write->path, m_part);
    const bool fits = RewritePathFits(write->path, kDatabasePathSize);
    if (named < 0 || !fits || !write->rewrite.Open(write->path)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "Failed to fopen '%s' for write mode (type = %d, errno = %d)",
                write->path, kind, fits ? errno : ENAMETOOLONG);
        write->result = RC_OPEN_FAILED;
        return;
    }
    write->result = CTreeSave(write->tree, write->rewrite.Stream());
    // A failed close or finish shows again, journalled, when the file is put
    // in place.
    if (write->result == RC_SUCCESS) write->rewrite.Close();
}

void CountersSetSave::Finish(size_t file) {
    if (m_writes[file].result == RC_SUCCESS) m_writes[file].rewrite.Finish();
}

int CountersSetSave::Commit() {
    // In data set order: the first failure leaves it and every later table
    // dirty, their files as they were.
    const size_t first = m_placed;
    int result = RC_SUCCESS;
    while (m_placed < m_files && result == RC_SUCCESS) {
        CountersWrite* write = &m_writes[m_placed];
        result = write->result != RC_SUCCESS ? write->result : PutInPlace(write);
        if (result == RC_SUCCESS) ++m_placed;
    }
    // The set's files share one directory: one sync makes their renames
    // durable. Without it none of them counts as saved.
    if (m_placed > first && !MgxDir_Sync(GetParentDirectory(m_writes[first].path).c_str())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_COUNT,
                "Failed to sync the directory of counters file '%s' (errno = %d)",
                m_writes[first].path, errno);
        m_placed = first;
        if (result == RC_SUCCESS) result = RC_FILE_FORMAT;
    }
    if (result != RC_SUCCESS) {
        KeepDirtyFrom(m_placed);
        m_writes.reset();  // and their temporary files with them
        m_files = m_placed = 0;
    }
    return result;
}

// CTreeSave counts a table saved once it is written: those not put in place
// are not.
void CountersSetSave::KeepDirtyFrom(size_t file) {
    for (size_t i = file; i < m_files; ++i)
        if (m_writes[i].tree->initialised) m_writes[i].tree->dirty = 1;
}

void WriteCountersSets(CountersSetSave* const* sets, size_t count) {
    struct File {
        CountersSetSave* set;
        size_t index;
        uint32_t rows;
    };
    std::vector<File> files;
    try {
        for (size_t s = 0; s < count; ++s)
            for (size_t i = 0; i < sets[s]->m_files; ++i)
                files.push_back({sets[s], i, AvlNextIndex(sets[s]->m_writes[i].tree->tree)});
    } catch (const std::bad_alloc&) {
        // Each file on the calling thread, in order.
        for (size_t s = 0; s < count; ++s)
            for (size_t i = 0; i < sets[s]->m_files; ++i) {
                sets[s]->Write(i);
                sets[s]->Finish(i);
            }
        return;
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const File& a, const File& b) { return a.rows > b.rows; });
    // All files are written before any is forced to disk: a thread that
    // waited for the disk after each file would leave its processor idle
    // meanwhile, while each written file is already on its way to the disk
    // (Close) when the syncs ask for it. Forced together, they share the
    // waits.
    const size_t threads = SpreadThreadCount(kSaveThreads);
    RunSpread(files.size(), threads, [&](size_t i) { files[i].set->Write(files[i].index); });
    RunSpread(files.size(), threads, [&](size_t i) { files[i].set->Finish(files[i].index); });
}

int PrepareFieldSets(ProfileContext* context, CTree** single, CTree** multi, int64_t hour,
                     bool part, bool day, CountersSetSave (&sets)[2]) {
    CTree** const trees[2] = {single, multi};
    const std::vector<DataSet*>* const dataSets[2] = {&context->singleDataSets,
                                                      &context->multiDataSets};
    for (int i = 0; i < 2; ++i) {
        if (!trees[i]) continue;
        const int result = sets[i].Prepare(context, trees[i], dataSets[i]->data(),
                                           dataSets[i]->size(), hour, part, day);
        if (result != RC_SUCCESS) return result;
    }
    return RC_SUCCESS;
}

int CommitFieldSets(ProfileContext* context, CountersSetSave (&sets)[2], const char* what) {
    for (CountersSetSave& set : sets) {
        const int result = set.Commit();
        if (result != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB, "%s for %s FAILED %d", what, context->handle,
                    result);
            return result;
        }
    }
    return RC_SUCCESS;
}

void WriteFieldSets(CountersSetSave (&sets)[2]) {
    CountersSetSave* const written[] = {&sets[0], &sets[1]};
    WriteCountersSets(written, 2);
}

namespace {

// Writes trees[i] (every one given, or only the dirty ones) into the file
// of dataSets[i], as SaveCountersSet describes.
int SaveTables(ProfileContext* context, CTree* const* trees, const DataSet* const* dataSets,
               size_t count, int64_t hour, bool part, bool day, bool onlyDirty) {
    CountersSetSave save;
    const int result = save.Prepare(context, trees, dataSets, count, hour, part, day, onlyDirty);
    if (result != RC_SUCCESS) return result;
    CountersSetSave* sets[] = {&save};
    WriteCountersSets(sets, 1);
    return save.Commit();
}

}  // namespace

int SaveCounters(ProfileContext* context, CTree* tree, int64_t hour, const DataSet* dataSet,
                 bool part, bool day) {
    const DataSet* dataSets[] = {dataSet};
    return SaveTables(context, &tree, dataSets, 1, hour, part, day, false);
}

int SaveCountersSet(ProfileContext* context, CTree* const* trees, const DataSet* const* dataSets,
                    size_t count, int64_t hour, bool part, bool day) {
    return SaveTables(context, trees, dataSets, count, hour, part, day, true);
}
