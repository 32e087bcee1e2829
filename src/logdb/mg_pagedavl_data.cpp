// Data parts of the paged AVL tree: the row pages of counters trees (with
// the counters file's checksummed rows) and the string pages of string
// trees (with the string items of the previous dataset format).
#include <algorithm>
#include <cstring>

#include "core/mg_journal.h"
#include "logdb/mg_pagedavl_internal.h"
#include "logdb/mg_pagedavl_template.h"

using avl_detail::Allocate;
using avl_detail::AllocateZeroed;
using avl_detail::ReadAll;
using avl_detail::Reallocate;
using avl_detail::WriteAll;

namespace {

// Keeps the data that paged AVL trees carry beside their nodes: fixed-size counter rows found by
// node index, and texts packed into string pages that the nodes point into. Page blocks and the
// tables that list them come from different memory spaces, and each must be freed to its own. A
// tree's data part is made first, grows as nodes store their data, and is reset on release. On
// file, counter rows stand between a checksum of the node records and one of the rows, while
// string items are read singly and stored through the same path as new texts.
mspace PageTableSpace() { return DbSpace(DBS_PAGE_TABLES); }

// A row page of zero-width rows still gets a block, so that a null page
// always means a failed allocation.
size_t RowPageBlockBytes(const AvlRowPages& rows) {
    return std::max<size_t>(rows.pageBytes, 1);
}

// Row pages start on a cache line, so that a row of 64 bytes (eight
// counters) lies in one line instead of straddling two: every log entry
// adds to a row of each counters table, and blocks are only 16-byte
// aligned. The block is a line larger; the word before the page holds the
// block's address for its free.
constexpr uintptr_t kRowPageAlignment = 64;

std::byte* TakeRowPage(const AvlRowPages& rows, const char* step) {
    auto* block = static_cast<std::byte*>(
        AllocateZeroed(rows.space, RowPageBlockBytes(rows) + kRowPageAlignment, step));
    if (!block) return nullptr;
    // Rounds up to the next multiple of 64 that leaves at least 8 bytes before it for the block's
    // address. A block ending in 0x10 gives a page ending in 0x40; one already on a line, ending
    // in 0x40, gives 0x80. With 16-byte aligned blocks the shift is 16 to 64 bytes, so the 64
    // extra bytes cover it.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + sizeof(std::byte*) +
                          kRowPageAlignment - 1) & ~(kRowPageAlignment - 1);
    auto* page = reinterpret_cast<std::byte*>(at);
    reinterpret_cast<std::byte**>(page)[-1] = block;
    return page;
}

// Takes only pages from TakeRowPage: the page pointer is not the start of the block, so it must
// not go to msfree itself.
void GiveRowPage(const AvlRowPages& rows, std::byte* page) {
    msfree(rows.space, reinterpret_cast<std::byte**>(page)[-1]);
}

}  // namespace

// ------------------------------------------------------------ counters rows

int MakeAvlRowPages(PagedAvlTree& tree, uint32_t pages) {
    // The caller sets rows.rowBytes beforehand; every other field is overwritten here, so pages of
    // an earlier use must have been released already.
    AvlRowPages& rows = tree.rows;
    CreateCountersSpaces();
    rows.space = DbSpace(DBS_COUNTERS_ROWS);
    // Rows of 64 bytes, for example, make pages of 256 x 64 = 16384 bytes.
    rows.pageBytes = rows.rowBytes * kAvlPageNodes;
    rows.tableCapacity = rows.pageCount = rows.capacity = rows.inUse = 0;
    // The table is attached only once all pages exist. After a failure this null remains, and
    // ReleaseAvlRowPages then finds nothing to free.
    rows.pages = nullptr;

    auto** table = static_cast<std::byte**>(Allocate(
        PageTableSpace(), size_t(pages) * sizeof(std::byte*), "MakeAvlPages_DataSpecific:table"));
    if (!table) {
        JOURNAL_AT("MakeAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: page desc msmalloc failed in MakeAvlPages_DataSpecific");
        return RC_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < pages; ++i) {
        table[i] = TakeRowPage(rows, "MakeAvlPages_DataSpecific:page");
        // If page i fails, pages i-1 down to 0 are given back before the table that lists them is
        // freed.
        if (!table[i]) {
            while (i-- > 0) GiveRowPage(rows, table[i]);
            msfree(PageTableSpace(), table);
            JOURNAL_AT("MakeAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: page msmalloc failed in MakeAvlPages_DataSpecific");
            return RC_OUT_OF_MEMORY;
        }
    }
    rows.pages = table;
    rows.tableCapacity = rows.pageCount = pages;
    rows.capacity = pages * kAvlPageNodes;
    // Row 0 belongs to node 0 and counts as used from the start, so the first index StoreData
    // accepts is 1.
    rows.inUse = 1;
    return RC_SUCCESS;
}

int GrowAvlRowPages(PagedAvlTree& tree, uint32_t increment) {
    AvlRowPages& rows = tree.rows;
    // The page is taken before the table is touched, so a failure here leaves the tree as it was;
    // if the table then cannot grow, the page is given back.
    std::byte* page = TakeRowPage(rows, "GrowAvlPages_DataSpecific:page");
    if (!page) {
        JOURNAL_AT("GrowAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: msmalloc failed in GrowAvlPages_DataSpecific");
        return RC_OUT_OF_MEMORY;
    }
    if (rows.pageCount == rows.tableCapacity) {
        // An increment of 0 still adds one slot, since the new page needs a place in the table.
        const uint32_t capacity = rows.tableCapacity + std::max(increment, 1u);
        auto** table = static_cast<std::byte**>(Reallocate(PageTableSpace(), rows.pages,
                                                           capacity * sizeof(std::byte*),
                                                           "GrowAvlPages_DataSpecific:table"));
        if (!table) {
            GiveRowPage(rows, page);
            JOURNAL_AT("GrowAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: msrealloc failed in GrowAvlPages_DataSpecific");
            return RC_OUT_OF_MEMORY;
        }
        std::fill(table + rows.tableCapacity, table + capacity, nullptr);
        // Reallocation may have moved the table, so the old pointer is dead from here on. On
        // failure the old table stays valid, which is why the result is held in a local variable
        // first.
        rows.pages = table;
        rows.tableCapacity = capacity;
    }
    rows.pages[rows.pageCount++] = page;
    // Capacity counts rows, not pages, and stays at 256 times pageCount.
    rows.capacity += kAvlPageNodes;
    return RC_SUCCESS;
}

void ReleaseAvlRowPages(PagedAvlTree& tree) {
    AvlRowPages& rows = tree.rows;
    if (rows.pages) {
        // Each page's block address is stored inside the block, so pages are given back while the
        // table can still list them.
        for (uint32_t i = rows.pageCount; i-- > 0;) GiveRowPage(rows, rows.pages[i]);
        msfree(PageTableSpace(), rows.pages);
    }
    // The row size is a property of the tree, not of its pages. It survives the reset so that
    // MakeAvlRowPages can be called again; a second release finds a null table and frees nothing.
    const uint32_t rowBytes = rows.rowBytes;
    rows = AvlRowPages{};
    rows.rowBytes = rowBytes;
}

// Claims the zeroed row that matches a new node; the key itself is not needed. With one page and
// 256 rows in use, index 256 first adds a page (capacity 512) and then leaves 257 rows in use.
int AvlCountersKind::StoreData(PagedAvlTree& tree, uint32_t index, Key) {
    AvlRowPages& rows = tree.rows;
    if (rows.inUse == rows.capacity) {
        const int grown = GrowAvlRowPages(tree, AvlTableGrowth(rows.pageCount));
        if (grown != RC_SUCCESS) return grown;
    }
    // Row i belongs to node i: a row count out of step would hand the new
    // key another key's counters.
    if (rows.inUse != index) return RC_FAILURE;
    rows.inUse = index + 1;
    return RC_SUCCESS;
}

// Expects the file just behind the node records and their running CRC in *crc. Rows are read
// straight into the pages, so a failure found later, even in the last checksum, leaves the rows
// already read in the tree.
int LoadAvlRowPages(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc) {
    AvlRowPages& rows = tree.rows;
    uint32_t stored = 0;
    // Stored checksums are read without a running CRC, because they are not part of the data they
    // cover.
    if (!ReadAll(file, &stored, sizeof stored, nullptr)) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed reading tree checksum of counters file");
        return RC_FILE_FORMAT;
    }
    if (stored != *crc) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed testing tree checksum of counters file -- presumed corrupt");
        return RC_FILE_FORMAT;
    }
    // The loops below index the page table by count alone, so this bound keeps them within the
    // pages that exist.
    if (count > rows.capacity) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: page fread failed in LoadAvlPages_DataSpecific");
        return RC_FILE_FORMAT;
    }
    uint32_t rowsCrc = 0;
    uint32_t done = 0;
    uint32_t page = 0;
    // The strict comparison leaves the last page, even a full one, to the read after the loop. For
    // 600 rows the loop reads two pages and the tail 88 rows; for 512 it reads one page and the
    // tail 256 rows.
    while (count - done > kAvlPageNodes) {
        if (!ReadAll(file, rows.pages[page], rows.pageBytes, &rowsCrc)) {
            JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: page fread failed in LoadAvlPages_DataSpecific");
            return RC_FILE_FORMAT;
        }
        done += kAvlPageNodes;
        ++page;
    }
    if (count > done &&
        !ReadAll(file, rows.pages[page], size_t(count - done) * rows.rowBytes, &rowsCrc)) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: partial page fread failed in LoadAvlPages_DataSpecific");
        return RC_FILE_FORMAT;
    }
    // An empty file still leaves row 0 in use, as in a newly made tree. Otherwise the next index
    // to store is count.
    rows.inUse = std::max(count, 1u);
    if (!ReadAll(file, &stored, sizeof stored, nullptr)) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed reading data checksum from counters file");
        return RC_FILE_FORMAT;
    }
    if (stored != rowsCrc) {
        JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed testing data checksum from counters file -- presumed corrupt");
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

// Writes what LoadAvlRowPages reads, in the same order: the caller's node checksum, the rows, then
// their own checksum. Changing the order or the page-wise split on one side alone would break the
// format or its reading.
int SaveAvlRowPages(const PagedAvlTree& tree, FILE* file, uint32_t* crc) {
    const AvlRowPages& rows = tree.rows;
    if (!WriteAll(file, crc, sizeof *crc, nullptr)) {
        JOURNAL_AT("SaveAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed writing tree checksum of counters file");
        return RC_FILE_FORMAT;
    }
    // The number of rows comes from the tree's next index, which rows.inUse follows. A relaxed
    // load orders no other memory access, so it does not by itself make rows written by another
    // thread visible.
    const uint32_t count = tree.nextIndex.load(std::memory_order_relaxed);
    uint32_t rowsCrc = 0;
    uint32_t done = 0;
    uint32_t page = 0;
    while (count - done > kAvlPageNodes) {
        if (!WriteAll(file, rows.pages[page], rows.pageBytes, &rowsCrc)) {
            JOURNAL_AT("SaveAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: page fwrite failed in SaveAvlPages_DataSpecific");
            return RC_FILE_FORMAT;
        }
        done += kAvlPageNodes;
        ++page;
    }
    // Only the used rows of the last page are written, not its unused remainder; with a count of 0
    // nothing is written between the two checksums.
    if (count > done &&
        !WriteAll(file, rows.pages[page], size_t(count - done) * rows.rowBytes, &rowsCrc)) {
        JOURNAL_AT("SaveAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: partial page fwrite failed in SaveAvlPages_DataSpecific");
        return RC_FILE_FORMAT;
    }
    if (!WriteAll(file, &rowsCrc, sizeof rowsCrc, nullptr)) {
        JOURNAL_AT("SaveAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_COUNT,
                   "Failed writing data checksum of counters file");
        return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}

// ------------------------------------------------------------ string pages

int MakeAvlStringPages(PagedAvlTree& tree) {
    AvlStringPages& strings = tree.strings;
    CreateDataSetSpaces();
    // The old descriptor is dropped without freeing, so string pages must have been released
    // before. Until both allocations succeed it stays empty, and a release after a failure has
    // nothing to do.
    strings = AvlStringPages{};
    strings.space = DbSpace(DBS_STRING_BYTES);

    auto* table = static_cast<AvlStringPage*>(
        Allocate(PageTableSpace(), sizeof(AvlStringPage), "MakeAvlPages_DataSpecific:table"));
    if (!table) {
        JOURNAL_AT("MakeAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: page desc msmalloc failed in MakeAvlPages_DataSpecific");
        return RC_OUT_OF_MEMORY;
    }
    auto* page = static_cast<char*>(
        AllocateZeroed(strings.space, kAvlStringPageBytes, "MakeAvlPages_DataSpecific:page"));
    if (!page) {
        msfree(PageTableSpace(), table);
        JOURNAL_AT("MakeAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: page msmalloc failed in MakeAvlPages_DataSpecific");
        return RC_OUT_OF_MEMORY;
    }
    // The first byte of the first page stays 0 and is never handed out.
    table[0] = {page, 1, kAvlStringPageBytes - 1};
    // In every page used plus free is 8192, here 1 + 8191; NextAvlItem_DataSpecific keeps that
    // sum.
    strings.pages = table;
    strings.tableCapacity = 1;
    strings.pageCount = 1;
    strings.current = 0;
    return RC_SUCCESS;
}

// Adds a page behind the existing ones but does not move strings.current; the caller steps to it.
int GrowAvlStringPages(PagedAvlTree& tree, uint32_t increment) {
    AvlStringPages& strings = tree.strings;
    auto* page = static_cast<char*>(
        AllocateZeroed(strings.space, kAvlStringPageBytes, "GrowAvlPages_DataSpecific:page"));
    if (!page) {
        JOURNAL_AT("GrowAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "ERROR: msmalloc failed in GrowAvlPages_DataSpecific");
        return RC_OUT_OF_MEMORY;
    }
    if (strings.pageCount == strings.tableCapacity) {
        const uint32_t capacity = strings.tableCapacity + std::max(increment, 1u);
        auto* table = static_cast<AvlStringPage*>(Reallocate(PageTableSpace(), strings.pages,
                                                             capacity * sizeof(AvlStringPage),
                                                             "GrowAvlPages_DataSpecific:table"));
        if (!table) {
            msfree(strings.space, page);
            JOURNAL_AT("GrowAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: msrealloc failed in GrowAvlPages_DataSpecific");
            return RC_OUT_OF_MEMORY;
        }
        std::fill(table + strings.tableCapacity, table + capacity, AvlStringPage{});
        strings.pages = table;
        strings.tableCapacity = capacity;
    }
    // Later pages reserve no first byte, so only they can hold a text of the full 8191 bytes with
    // its NUL.
    strings.pages[strings.pageCount++] = {page, 0, kAvlStringPageBytes};
    return RC_SUCCESS;
}

void ReleaseAvlStringPages(PagedAvlTree& tree) {
    AvlStringPages& strings = tree.strings;
    if (strings.pages) {
        for (uint32_t i = strings.pageCount; i-- > 0;) msfree(strings.space, strings.pages[i].page);
        msfree(PageTableSpace(), strings.pages);
    }
    strings = AvlStringPages{};
}

namespace avl_detail {

// Returns either the caller's own pointer or buffer, so the result lives no longer than both. The
// buffer needs 8192 bytes: a text of 8192 becomes 8188 bytes, three dots and a NUL. The bounded
// length scan never runs far into a huge text.
const char* StoredText(const char* text, char* buffer) {
    if (strnlen(text, kAvlMaxStringLength + 1) <= kAvlMaxStringLength) return text;
    std::memcpy(buffer, text, kAvlStringCutLength);
    std::memcpy(buffer + kAvlStringCutLength, "...", 4);
    return buffer;
}

int RefuseNullText() {
    JOURNAL_AT("NextAvlItem_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
               "Dataset string is invalid because it's NULL -- and NULL is being returned");
    return RC_INVALID_ARGUMENT;
}

}  // namespace avl_detail

int NextAvlItem_DataSpecific(PagedAvlTree& tree, uint32_t index, const char* text) {
    AvlStringNode& node = *AvlNodeAt<AvlStringKind>(tree, index);
    // Cleared first, so that every failing return below leaves the node without a text.
    node.text = nullptr;
    if (!text) return avl_detail::RefuseNullText();
    char cut[kAvlMaxStringLength + 1];
    text = avl_detail::StoredText(text, cut);
    const uint32_t length = uint32_t(strlen(text));

    AvlStringPages& strings = tree.strings;
    // The NUL needs a byte too, so equality means no room: with 100 bytes free a text of 99 fits
    // and one of 100 moves to the next page.
    if (length >= strings.pages[strings.current].free) {
        if (strings.current + 1 == strings.pageCount) {
            const int grown = GrowAvlStringPages(tree, AvlTableGrowth(strings.pageCount));
            if (grown != RC_SUCCESS) return grown;
        }
        ++strings.current;
    }
    // This reference is taken only after any growth, because growing may move the page table.
    AvlStringPage& page = strings.pages[strings.current];
    // An empty page has 8192 bytes free and a cut text is at most 8191 long, so this holds only if
    // the page stepped to is already partly used.
    if (length >= page.free) {
        JOURNAL_AT("NextAvlItem_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                   "Dataset string is too long (%u > %u) -- NULL is being returned", length,
                   kAvlMaxStringLength);
        return RC_NOT_SUPPORTED_FOR_OUTPUT;  // 30, the code callers test for a refused text
    }
    char* copy = page.page + page.used;
    std::memcpy(copy, text, length + 1);
    page.used += length + 1;
    page.free -= length + 1;
    node.text = copy;
    return RC_SUCCESS;
}

int LoadAvlStringItems(PagedAvlTree& tree, uint32_t count, FILE* file, uint32_t* crc) {
    // The records came with the pointers of the process that wrote them:
    // none may survive, whatever happens below.
    for (uint32_t i = 0; i < count; ++i) AvlNodeAt<AvlStringKind>(tree, i)->text = nullptr;

    // Has room for the longest text and the NUL added after reading. The nodes 0 to count-1 and
    // the first string page must exist before the loop stores anything.
    char text[kAvlMaxStringLength + 1];
    for (uint32_t i = 0; i < count; ++i) {
        int32_t length = 0;
        // Both the length and the bytes go into *crc; comparing it with a stored checksum is left
        // to the caller.
        if (!ReadAll(file, &length, sizeof length, crc)) {
            JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: string item fread failed in LoadAvlPages_DataSpecific");
            return RC_FILE_FORMAT;
        }
        // Must come before the read, since the length decides how many bytes land in the fixed
        // buffer.
        if (length < 0 || length > int32_t(kAvlMaxStringLength)) {
            JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: string length is corrupt in LoadAvlPages_DataSpecific: %d", length);
            return RC_FILE_FORMAT;
        }
        if (!ReadAll(file, text, size_t(length), crc)) {
            JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: string item fread failed in LoadAvlPages_DataSpecific");
            return RC_FILE_FORMAT;
        }
        // Length 0 leaves the node without a text (only node 0 may be so;
        // the tree check refuses any other).
        if (length == 0) continue;
        // Lengths were written without the NUL, so a NUL within one is
        // damage: it would cut the text, and a text cut to nothing would move
        // every later id when the dataset is converted.
        if (memchr(text, '\0', size_t(length))) {
            JOURNAL_AT("LoadAvlPages_DataSpecific", JL_ALW, JS_ERRO, JC_DATAS,
                       "ERROR: string item holds a NUL in LoadAvlPages_DataSpecific: node %u", i);
            return RC_FILE_FORMAT;
        }
        text[length] = '\0';
        // Any refusal, a failed page allocation included, reaches the caller as RC_FILE_FORMAT.
        if (NextAvlItem_DataSpecific(tree, i, text) != RC_SUCCESS) return RC_FILE_FORMAT;
    }
    return RC_SUCCESS;
}
