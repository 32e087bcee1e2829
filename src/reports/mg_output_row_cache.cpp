/*
 * Stores report rows in fixed-size records, grouped in chunks that are allocated as rows arrive.
 * One cursor serves writing and reading: AddRow stores at the cursor and advances it, while a
 * reader sets it back and steps through with getCurrentRow. Each chunk counts its valid rows, and
 * this count decides which records may be read. The destructor frees the chunks, and with them
 * every text handed out.
 */
#include "reports/mg_output_row_cache.h"

#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"

namespace {
constexpr int kOutOfMemory = -201;
}

cOutputRowCache::~cOutputRowCache() {
    for (int32_t i = 0; i < m_nChunkCount; ++i) free(m_pChunks[i].rows);
    free(m_pChunks);
}

int cOutputRowCache::Reserve(int rows) {
    if (m_nCapacity >= rows) return 0;
    // Rounds up to whole chunks: with 100 rows to a chunk, 101 rows need (101 + 99) / 100 = 2.
    const int32_t needed = (rows + kRowCacheChunkRows - 1) / kRowCacheChunkRows;
    // Only the table of chunks may move here. The records stay where they are, so text pointers
    // into them remain valid.
    Chunk* table = static_cast<Chunk*>(realloc(m_pChunks, sizeof(Chunk) * size_t(needed)));
    if (!table) return kOutOfMemory;
    m_pChunks = table;
    // The destructor and getCurrentRow rely on new entries starting with no rows.
    memset(table + m_nChunkCount, 0, sizeof(Chunk) * size_t(needed - m_nChunkCount));
    // The chunk count follows each chunk made, so a failure part-way keeps
    // the chunks already made usable and freed by the destructor.
    while (m_nChunkCount < needed) {
        void* rowsMemory = calloc(kRowCacheChunkRows, sizeof(RowCacheRecord));
        if (!rowsMemory) return kOutOfMemory;
        table[m_nChunkCount].rows = static_cast<RowCacheRecord*>(rowsMemory);
        ++m_nChunkCount;
        m_nCapacity = m_nChunkCount * kRowCacheChunkRows;
    }
    return 0;
}

int cOutputRowCache::getCurrentRow(RowCacheRecord** row, bool forWriting) {
    const int32_t chunk = m_nCursor / kRowCacheChunkRows;
    if (m_nCursor < 0 || chunk >= m_nChunkCount) {
        JOURNAL(JL_ALW, JS_WARN, JC_PDF, "Invalid current row index: %d", chunk);
        JOURNAL(JL_ALW, JS_WARN, JC_PDF, "Invalid current row chunk. Row chunk was NULL.");
        return -1;
    }
    const int32_t index = m_nCursor % kRowCacheChunkRows;
    const int32_t valid = m_pChunks[chunk].validRows;
    // Writing may also use the record just after the last valid one, which is how a row is
    // appended; reading may not.
    if (forWriting ? index > valid : index >= valid) {
        JOURNAL(JL_ALW, JS_WARN, JC_PDF,
                "Invalid current row index: %d. Index exceeds chunk's valid rows.", index);
        return -1;
    }
    *row = &m_pChunks[chunk].rows[index];
    return 0;
}

int cOutputRowCache::AddRow(int count, const char* const* texts, int nesting, int leaf) {
    // Checked before anything is reserved, so a refused row leaves the
    // cache as it was.
    size_t bytes = 0;
    // The limit on count is part of the loop condition, so a row with too many texts is refused
    // without reading any of them.
    for (int i = 0; i < count && count <= kRowCacheTexts; ++i)
        bytes += (texts[i] ? strlen(texts[i]) : 0) + 1;
    if (count < 0 || count > kRowCacheTexts || bytes > kRowCacheTextBytes) {
        JOURNAL(JL_ALW, JS_WARN, JC_PDF,
                "Row of %d texts and %zu bytes does not fit a cached row record; not stored.",
                count, bytes);
        return -1;
    }
    if (m_nCursor >= m_nCapacity) {
        const int result = Reserve(m_nCapacity + 1);
        if (result != 0) return result;
    }
    RowCacheRecord* row = nullptr;
    if (getCurrentRow(&row, true) != 0) return -1;
    // The texts are packed one after another, each with its terminating zero; the size check above
    // guarantees that they fit.
    row->nextFree = row->textArea;
    for (int i = 0; i < count; ++i) {
        const char* text = texts[i] ? texts[i] : "";
        const size_t length = strlen(text) + 1;
        memcpy(row->nextFree, text, length);
        row->texts[i] = row->nextFree;
        row->nextFree += length;
    }
    for (int i = count; i < kRowCacheTexts; ++i) row->texts[i] = nullptr;
    row->columnCount = count;
    row->leaf = leaf;
    row->nesting = nesting;
    // Counted only after the record is filled, and before the cursor moves, because the cursor
    // selects the chunk.
    ++m_pChunks[m_nCursor / kRowCacheChunkRows].validRows;
    ++m_nCursor;
    ++m_nRowCount;
    return 0;
}
