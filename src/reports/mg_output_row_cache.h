// A store of report rows as copied texts: fixed-size row records in chunks
// of kRowCacheChunkRows, so adding a row copies only its texts and
// allocates at most one chunk, and reading is by index.
//
// Rows are added only while the cursor equals the row count; reading starts
// at a cursor set by the owner (cCacheOutput::GetFirstRow rewinds it) and
// UngetRow steps back one row so a row that did not fit a page can be read
// again. Texts handed out point into the row records and stay valid until
// the cache is destroyed. One cache belongs to one writer; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Row records per chunk.
constexpr int kRowCacheChunkRows = 10;
// Texts of one row record: a group report of 32 columns passes 33 (its
// group label takes two texts).
constexpr int kRowCacheTexts = 33;
// Bytes of a row record's text area, terminators included.
constexpr size_t kRowCacheTextBytes = 32768;

struct RowCacheRecord {
    int32_t columnCount;
    int32_t leaf;
    int32_t nesting;
    char* texts[kRowCacheTexts];
    char* nextFree;
    char textArea[kRowCacheTextBytes];
};

class cOutputRowCache {
public:
    cOutputRowCache() = default;
    virtual ~cOutputRowCache();
    cOutputRowCache(const cOutputRowCache&) = delete;
    cOutputRowCache& operator=(const cOutputRowCache&) = delete;

    // Makes room for `rows` rows. 0, or -201 out of memory (what was
    // allocated stays).
    int Reserve(int rows);
    // Copies the row at the cursor and advances. 0; -201 out of memory;
    // -1 when the cursor is inconsistent or the row does not fit a record
    // (more than kRowCacheTexts texts or kRowCacheTextBytes bytes), which is
    // journalled and stores nothing.
    int AddRow(int count, const char* const* texts, int nesting, int leaf);
    // Moves the cursor back by one row, not below 0.
    void UngetRow() {
        if (m_nCursor > 0) --m_nCursor;
    }
    // The record at the cursor: for reading it must hold a row, for writing
    // it may be the next free record. 0, or -1 (journalled).
    int getCurrentRow(RowCacheRecord** row, bool forWriting);

    int32_t cursor() const { return m_nCursor; }
    void setCursor(int32_t cursor) { m_nCursor = cursor; }
    int32_t rowCount() const { return m_nRowCount; }
    int32_t chunkCount() const { return m_nChunkCount; }
    int32_t capacity() const { return m_nCapacity; }

private:
    struct Chunk {
        int32_t validRows;
        RowCacheRecord* rows;
    };
    Chunk* m_pChunks = nullptr;
    int32_t m_nChunkCount = 0;
    int32_t m_nCursor = 0;
    int32_t m_nRowCount = 0;
    int32_t m_nCapacity = 0;
};
