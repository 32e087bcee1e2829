// The row cache writer (format 4).
#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_output.h"

cCacheOutput::~cCacheOutput() { free(m_pTotals); }

int cCacheOutput::RowOut(int count, const char* const* texts, const uint8_t*, int nesting,
                         int leaf) {
    return m_rowCache.AddRow(count, texts, nesting, leaf);
}

// Copies the grand totals into memory this object owns. The result is 0 whether or not a copy was
// made; m_bHasTotals is set only when one was.
int cCacheOutput::ReportTail(ReportData* report, uint32_t) {
    const ProfileContext* context = report ? report->databaseContext : nullptr;
    if (!context || !report->grandTotals) return 0;
    const uint32_t count = context->layout.counterCount;
    const size_t bytes = sizeof(uint64_t) * count;
    // At least one byte, because malloc(0) may return null and a report without counters would
    // then look like a failed allocation.
    uint64_t* copy = static_cast<uint64_t*>(malloc(bytes ? bytes : 1));
    if (!copy) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to allocate array for report totals.");
        return 0;
    }
    memcpy(copy, report->grandTotals, bytes);
    free(m_pTotals);
    m_pTotals = copy;
    m_nTotalsSize = int32_t(bytes);
    m_nCounterCount = int32_t(count);
    m_bHasTotals = 1;
    return 0;
}

int cCacheOutput::GetFirstRow(int* count, char*** texts, int* nesting, int* leaf) {
    m_rowCache.setCursor(0);
    return GetNextRow(count, texts, nesting, leaf);
}

// Returns -1 once the cursor has passed the last row, else 0. A row that cannot be fetched comes
// back as zero texts and the cursor still moves on, so a reading loop ends. The texts point into
// the cached record; the caller must not free them.
int cCacheOutput::GetNextRow(int* count, char*** texts, int* nesting, int* leaf) {
    if (m_rowCache.cursor() >= m_rowCache.rowCount()) return -1;
    RowCacheRecord* row = nullptr;
    if (m_rowCache.getCurrentRow(&row, false) == 0) {
        *count = row->columnCount;
        *texts = row->texts;
        *nesting = row->nesting;
        *leaf = row->leaf;
    } else {
        *count = 0;
        *texts = nullptr;
        *nesting = 0;
        *leaf = 0;
    }
    m_rowCache.setCursor(m_rowCache.cursor() + 1);
    return 0;
}
