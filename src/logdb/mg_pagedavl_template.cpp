// Node pages of the paged AVL tree: making, growing and releasing them, the
// page-table spin word, and reading and writing node records page-wise.
#include "logdb/mg_pagedavl_template.h"

#include <sys/types.h>

#include <algorithm>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "logdb/mg_pagedavl_internal.h"

// Does the storage work beneath the tree templates, which pass in the node size so that one set of
// functions serves the different kinds. A tree is first given zeroed pages and a next index of 1,
// then gains one page at a time when its slots run out, or is filled from a file, and is finally
// emptied again. Failures are journalled here and returned as result codes. Taking the spin word
// covers just the moment when the page table may move; other changes rely on the owner's
// serialisation and on the next index being stored last.
AvlAllocFaultFn g_avlAllocFault = nullptr;

namespace {

mspace PageTableSpace() { return DbSpace(DBS_PAGE_TABLES); }

}  // namespace

// ------------------------------------------------------------ spin word

AvlPageTableLock::AvlPageTableLock(const PagedAvlTree& tree) : m_tree(tree) {
    // The word is a mutable member, so a reader holding just a const tree can still take it.
    tree.pageTableLock.Lock();
}

AvlPageTableLock::~AvlPageTableLock() { m_tree.pageTableLock.Unlock(); }

// ------------------------------------------------------------ allocation

namespace avl_detail {

void* Allocate(mspace space, size_t bytes, const char* step) {
    if (g_avlAllocFault && g_avlAllocFault(step)) return nullptr;
    return msmalloc(space, bytes);
}

void* AllocateZeroed(mspace space, size_t bytes, const char* step) {
    if (g_avlAllocFault && g_avlAllocFault(step)) return nullptr;
    return mscalloc(space, bytes);
}

// On a null result the old block must still be valid, because GrowNodePages goes on using its old
// table after a failure.
void* Reallocate(mspace space, void* block, size_t bytes, const char* step) {
    if (g_avlAllocFault && g_avlAllocFault(step)) return nullptr;
    return msrealloc(space, block, bytes);
}

// A short read returns before the CRC is touched, so the sum covers complete blocks only. With
// zero bytes the file is not read.
bool ReadAll(FILE* file, void* data, size_t bytes, uint32_t* crc) {
    if (bytes > 0 && fread(data, 1, bytes, file) != bytes) return false;
    if (crc) *crc = Crc32Update(*crc, data, bytes);
    return true;
}

bool WriteAll(FILE* file, const void* data, size_t bytes, uint32_t* crc) {
    if (bytes > 0 && fwrite(data, 1, bytes, file) != bytes) return false;
    if (crc) *crc = Crc32Update(*crc, data, bytes);
    return true;
}

// ------------------------------------------------------------ node pages

int MakeNodePages(PagedAvlTree& tree, uint32_t pages, size_t nodeBytes, DbSpaceId spaceId) {
    // Page tables of every kind live in the dataset group's page-table space.
    if (spaceId == DBS_COUNTERS_NODES) CreateCountersSpaces();
    CreateDataSetSpaces();

    // The empty state is set before the first allocation, so both failure returns below leave null
    // pages and a next index of 0. A table still held by the tree would be lost here.
    tree.nodeSpace = DbSpace(spaceId);
    tree.root = 0;
    tree.pageTableCapacity = 0;
    tree.pageCount = 0;
    tree.nodeCapacity = 0;
    tree.nextIndex.store(0, std::memory_order_relaxed);
    tree.linked = 0;
    tree.pages = nullptr;

    // Even a request for 0 pages makes one, since slot 0 must exist as the null link's record.
    pages = std::max(pages, 1u);
    auto** table = pages <= kAvlMaxPages
                       ? static_cast<std::byte**>(Allocate(
                             PageTableSpace(), pages * sizeof(std::byte*), "MakeAvlPages:table"))
                       : nullptr;
    if (!table) {
        JOURNAL_AT("MakeAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: page desc msmalloc failed in MakeAvlPages");
        return RC_OUT_OF_MEMORY;
    }
    const size_t pageBytes = nodeBytes * kAvlPageNodes;
    for (uint32_t i = 0; i < pages; ++i) {
        table[i] = static_cast<std::byte*>(
            AllocateZeroed(tree.nodeSpace, pageBytes, "MakeAvlPages:page"));
        // If page 2 fails, i counts down through 1 and 0, so exactly the pages already made are
        // freed, before the table that holds their pointers.
        if (!table[i]) {
            while (i-- > 0) msfree(tree.nodeSpace, table[i]);
            msfree(PageTableSpace(), table);
            JOURNAL_AT("MakeAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: page msmalloc failed in MakeAvlPages");
            return RC_OUT_OF_MEMORY;
        }
    }
    tree.pages = table;
    tree.pageTableCapacity = pages;
    tree.pageCount = pages;
    tree.nodeCapacity = pages * kAvlPageNodes;
    // Stored after the table and counts: AvlNodeReader copies the table as soon as it sees a
    // non-zero next index.
    tree.nextIndex.store(1, std::memory_order_release);
    tree.linked = 1;
    return RC_SUCCESS;
}

// Raises the capacity but not the next index; AppendNode does that once the new node is filled.
// The page is allocated before the table is touched, so a failure at either step leaves the tree
// unchanged.
int GrowNodePages(PagedAvlTree& tree, uint32_t increment, size_t nodeBytes) {
    if (tree.pageCount >= kAvlMaxPages) {
        JOURNAL_AT("GrowAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: node index space exhausted in GrowAvlPages");
        return RC_CAPACITY_EXHAUSTED;
    }
    auto* page = static_cast<std::byte*>(
        AllocateZeroed(tree.nodeSpace, nodeBytes * kAvlPageNodes, "GrowAvlPages:page"));
    if (!page) {
        JOURNAL_AT("GrowAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: msmalloc failed in GrowAvlPages");
        return RC_OUT_OF_MEMORY;
    }
    // With the increment from AvlTableGrowth, a full table of 4 entries grows to 8, and the next
    // three pages after this one need no move.
    if (tree.pageCount == tree.pageTableCapacity) {
        // The only change readers must not see half-done: the table may
        // move. Everything else a reader reads is published by the next
        // index.
        const uint32_t capacity = tree.pageTableCapacity + std::max(increment, 1u);
        bool grown = false;
        {
            AvlPageTableLock hold(tree);
            auto** table = static_cast<std::byte**>(Reallocate(
                PageTableSpace(), tree.pages, capacity * sizeof(std::byte*), "GrowAvlPages:table"));
            if (table) {
                std::fill(table + tree.pageTableCapacity, table + capacity, nullptr);
                tree.pages = table;
                tree.pageTableCapacity = capacity;
                grown = true;
            }
        }
        // Tested after the lock's scope has ended, so freeing the page and journalling do not keep
        // readers waiting for the word.
        if (!grown) {
            msfree(tree.nodeSpace, page);
            JOURNAL_AT("GrowAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: msrealloc failed in GrowAvlPages");
            return RC_OUT_OF_MEMORY;
        }
    }
    // Needs no spin word: with one page present, this entry serves indexes 256 to 511, which
    // readers do not look up until the next index has passed them.
    tree.pages[tree.pageCount] = page;
    tree.nodeCapacity += kAvlPageNodes;
    tree.pageCount += 1;
    return RC_SUCCESS;
}

// Takes no spin word, so no reader may be active. MakeAvlPages and LoadAvlPages also come here to
// clean up after a failure.
void ReleaseNodePages(PagedAvlTree& tree) {
    if (tree.pages) {
        // The pages go first, because their addresses are found only in the table.
        for (uint32_t i = tree.pageCount; i-- > 0;) msfree(tree.nodeSpace, tree.pages[i]);
        msfree(PageTableSpace(), tree.pages);
    }
    tree.nodeSpace = nullptr;
    tree.root = 0;
    tree.pageTableCapacity = 0;
    tree.pageCount = 0;
    tree.nodeCapacity = 0;
    tree.nextIndex.store(0, std::memory_order_relaxed);
    tree.linked = 0;
    tree.pages = nullptr;
}

// ------------------------------------------------------------ files

int LoadNodeRecords(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc,
                    size_t nodeBytes) {
    // This refusal has its own code: LoadAvlPages returns it at once and keeps the tree's pages,
    // whereas its other failures release the tree.
    if (!tree.pages || count > tree.nodeCapacity) {
        JOURNAL_AT("LoadAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: %u node records do not fit %u pages in LoadAvlPages", count,
                   tree.pageCount);
        return RC_INVALID_ARGUMENT;
    }
    // With the next index at 0, AvlReadNode turns down every index while the slots are being
    // overwritten, and still does so if a read fails.
    tree.nextIndex.store(0, std::memory_order_relaxed);
    tree.linked = 0;
    const size_t pageBytes = nodeBytes * kAvlPageNodes;
    // For 600 records the reads take 256, 256 and 88; done stays equal to page times 256 until the
    // last one.
    uint32_t done = 0;
    uint32_t page = 0;
    // One read per whole page while more than a page remains, then the rest
    // in one read (a count of exactly 256 is such a rest).
    while (count - done > kAvlPageNodes) {
        if (!ReadAll(file, tree.pages[page], pageBytes, crc)) {
            JOURNAL_AT("LoadAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: page fread failed in LoadAvlPages");
            return RC_FILE_FORMAT;
        }
        done += kAvlPageNodes;
        ++page;
    }
    if (count > done) {
        if (!ReadAll(file, tree.pages[page], (count - done) * nodeBytes, crc)) {
            JOURNAL_AT("LoadAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: partial page fread failed in LoadAvlPages");
            return RC_FILE_FORMAT;
        }
        done = count;
    }
    // A count of 0 reads nothing and still gives 1, the state of an empty tree whose slot 0 is in
    // use.
    tree.nextIndex.store(std::max(done, 1u), std::memory_order_release);
    // The records bring their links with them, so none is pending; CheckAvlTree rejects a tree
    // where the two numbers differ.
    tree.linked = std::max(done, 1u);
    return RC_SUCCESS;
}

int SaveNodeRecords(const PagedAvlTree& tree, FILE* file, uint32_t* crc, size_t nodeBytes) {
    // The count includes slot 0, so on loading each record returns to the index it had.
    const uint32_t count = tree.nextIndex.load(std::memory_order_relaxed);
    const size_t pageBytes = nodeBytes * kAvlPageNodes;
    uint32_t done = 0;
    uint32_t page = 0;
    while (count - done > kAvlPageNodes) {
        if (!WriteAll(file, tree.pages[page], pageBytes, crc)) {
            JOURNAL_AT("SaveAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: page fwrite failed in SaveAvlPages");
            return RC_FILE_FORMAT;
        }
        done += kAvlPageNodes;
        ++page;
    }
    // The count equals done here only when it is 0, as in a tree without pages; the test then
    // keeps the null table from being read.
    if (count > done && !WriteAll(file, tree.pages[page], (count - done) * nodeBytes, crc)) {
        JOURNAL_AT("SaveAvlPages", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: partial page fwrite failed in SaveAvlPages");
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

// ------------------------------------------------------------ journal

void JournalDamagedTree(const char* operation, const char* problem, uint32_t index) {
    JOURNAL_AT(operation, JL_ALW, JS_ERRO, JC_DATAS, "ERROR: damaged tree in %s: %s at node %u",
               operation, problem, index);
}

// AvlWalkSubtree calls this when its stack is full, naming the node it could not push, and then
// returns kAvlWalkTooDeep.
void JournalWalkTooDeep(uint32_t index) {
    JOURNAL_AT("AvlWalk", JL_ALW, JS_ERRO, JC_DATAS,
               "ERROR: damaged tree in AvlWalk: deeper than %d levels at node %u", kAvlMaxDepth,
               index);
}

}  // namespace avl_detail

// Measures by seeking to the end and back, so the caller's position is kept on success. A stream
// that cannot seek gives false.
bool AvlFileHolds(FILE* file, uint64_t bytes) {
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    // A failed ftello gives -1, which is below here and so refused too. Without this test a
    // negative difference would turn into a huge unsigned size.
    if (fseeko(file, here, SEEK_SET) != 0 || end < here) return false;
    return uint64_t(end - here) >= bytes;
}
