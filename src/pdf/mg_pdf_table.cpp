// Tables: columns, bands, column widths and the header measurement.
#include "pdf/mg_pdf_table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"

PDFTableColumn::PDFTableColumn(const char* name, int relativeWidth, int alignment, int band)
    : m_pszName(name ? strdup(name) : nullptr),
      m_nRelativeWidth(std::max(relativeWidth, 0)),
      m_nAlignment(alignment),
      m_nBand(band) {
    if (name && !m_pszName)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "PDFTableColumn::PDFTableColumn: Unable to allocate bytes for column name. Name: %s\n", name);
}

PDFTableColumn::~PDFTableColumn() { free(m_pszName); }

PDFTable::PDFTable(PDFReport* report, uint64_t width, uint64_t height)
    : PDFFixedSizePane(report, width, height), m_pBodyFont(m_pCurrentFont) {
    PDFFont* font = nullptr;
    int result = report->getDefaultFont(true, &font);
    if (result != PDF_OK || !font) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error %d allocating new font for table.", result);
        return;
    }
    font->setStemV(kPdfTextStemV);
    m_pTableFont = font;
}

PDFTable::~PDFTable() {
    // m_vColumns owns the columns; the bands and the leading list only point to them, so they are
    // emptied first.
    clearBands();
    for (PDFTableColumn* column : m_vColumns) delete column;
}

// A negative band puts the column among the leading ones. Neither m_bBandsBuilt nor
// m_bWidthsComputed is cleared here, so a column added after the bands are built joins none until
// buildBands runs again.
int PDFTable::addColumn(const char* name, int relativeWidth, int alignment, int band) {
    if (band > m_nHighestBand) m_nHighestBand = band;
    auto* column = new (std::nothrow) PDFTableColumn(name, relativeWidth, alignment, band);
    if (!column) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFTable::addColumn: Unable to construct PDFTableColumn instance");
        return PDF_NO_MEMORY;
    }
    try {
        m_vColumns.push_back(column);
    } catch (const std::bad_alloc&) {
        delete column;
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFTable::addColumn: Unable to construct PDFTableColumn instance");
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}

uint64_t PDFTable::getUsedHeight() { return ToWholePointsUp(static_cast<double>(getHeight()) - m_dCursor); }

// ------------------------------------------------------------ bands and widths

void PDFTable::clearBands() {
    m_vBands.clear();
    m_vLeading.clear();
    m_vBandHeaderHeights.clear();
    m_bHeaderMeasured = false;
}

// Band numbers that no column uses still get a band: with columns in 0 and 2, band 1 exists and is
// empty. Within a band the columns keep the order in which they were added.
void PDFTable::buildBands() {
    clearBands();
    m_vBands.resize(static_cast<size_t>(m_nHighestBand) + 1);
    for (PDFTableColumn* column : m_vColumns) {
        if (column->m_nBand < 0)
            m_vLeading.push_back(column);
        else
            m_vBands[static_cast<size_t>(column->m_nBand)].push_back(column);
    }
    m_bBandsBuilt = true;
}

namespace {
int64_t RelativeSum(const PDFTable::Band& columns) {
    int64_t sum = 0;
    for (const PDFTableColumn* column : columns) sum += column->m_nRelativeWidth;
    return sum;
}

// Gives each column its share of `width`: relative width x width / `sum`,
// rounded half away from zero. Shares that add up to 0 are equal shares.
// Returns the sum of the widths given.
double ShareOut(const PDFTable::Band& columns, int64_t sum, size_t count, double width) {
    // Three equal shares of 500 round from 166.67 to 167 and total 501, so the widths can add up
    // to slightly more or less than `width`.
    double total = 0;
    for (PDFTableColumn* column : columns) {
        const double share = sum > 0 ? column->m_nRelativeWidth : 1;
        const double parts = sum > 0 ? static_cast<double>(sum) : static_cast<double>(count);
        column->m_dWidth = std::round(share * width / parts);
        total += column->m_dWidth;
    }
    return total;
}
}  // namespace

int PDFTable::computeColumnWidths() {
    if (m_bWidthsComputed) return PDF_OK;
    if (!m_bBandsBuilt) buildBands();
    // Widest means having the most columns, whatever their relative widths; on a tie the first
    // such band wins.
    size_t widest = 0;
    for (size_t i = 1; i < m_vBands.size(); ++i)
        if (m_vBands[i].size() > m_vBands[widest].size()) widest = i;
    const double tableWidth = static_cast<double>(getWidth());
    // The leading columns and the widest band share the table width.
    const int64_t sum = RelativeSum(m_vLeading) + RelativeSum(m_vBands[widest]);
    const size_t count = m_vLeading.size() + m_vBands[widest].size();
    // On a table 600 wide with a leading column of 1 and a widest band of 2 and 3, sum is 6: the
    // leading column gets 100, the band 200 and 300. Another band of 1 and 1 then gets 250 each
    // from the remaining 500.
    const double total = ShareOut(m_vLeading, sum, count, tableWidth);
    if (total > tableWidth) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "PDFTable::computeColumnWidths: The leading columns (%.0f) are wider than the table (%.0f).", total,
                tableWidth);
        return PDF_OUT_OF_BOUNDS;
    }
    ShareOut(m_vBands[widest], sum, count, tableWidth);
    // Every other band fills the width right of the leading columns.
    for (size_t i = 0; i < m_vBands.size(); ++i)
        if (i != widest)
            ShareOut(m_vBands[i], RelativeSum(m_vBands[i]), m_vBands[i].size(), tableWidth - total);
    // measureHeaderBand changes relative widths and bands without clearing this flag, so its
    // changes reach m_dWidth only once the flag is cleared and this method runs again.
    m_bWidthsComputed = true;
    return PDF_OK;
}

// ------------------------------------------------------------ header measurement

int PDFTable::measureHeaderBand(Band& columns, int bandIndex, double* height, bool* tooNarrow) {
    *tooNarrow = false;
    // A column that is too narrow is no error: the result is still PDF_OK, and *tooNarrow tells
    // the caller that the shares have changed and the band needs another measurement.
    const double lh8 = getLineHeight(kTableHeaderFontSize);
    // Starting at 1 keeps the unsigned lines - 1 below from wrapping around. With a line height of
    // 10, three lines give 10 + 12 + 2 * 12 = 46.
    uint64_t lines = 1;
    PDFTableColumn* failed = nullptr;
    for (size_t i = 0; i < columns.size(); ++i) {
        PDFTableColumn* column = columns[i];
        const bool sorted = static_cast<int>(i) == m_nSortColumn;
        double room = column->m_dWidth - 2 * kTableCellInset;
        if (sorted) room -= kTableSortMarkerRoom;
        const double need = sorted ? kTableMinSortColumnWidth : kTableMinColumnWidth;
        bool brokeInWord = false;
        const uint64_t n = computeTextLines(column->m_pszName, kTableHeaderFontSize, ToWholePoints(room),
                                            &brokeInWord, nullptr, nullptr);
        const bool fits = column->m_dWidth > need && !brokeInWord;
        if (fits || column->m_bBreakAccepted) {
            lines = std::max(lines, n);
            continue;
        }
        if (!failed) {
            // At 1 of 5 on 600 points a column has 120; at 2 of 6 it gets 200 and its neighbours
            // shrink. Only the first failing column of a pass is widened.
            column->m_nRelativeWidth += 1;
            *tooNarrow = true;
            failed = column;
        }
        // Bands are measured again at once. The leading columns' header is
        // drawn as it is on this page, so it must be tall enough for the
        // names that break.
        if (bandIndex != kTableLeadingBand) break;
        lines = std::max(lines, n);
    }
    *height = lh8 + 12 + static_cast<double>(lines - 1) * (lh8 + 2);
    if (!failed) return PDF_OK;
    // Widening one column narrows the others, which may fail in their turn. Repeated failures of
    // the same band are therefore counted towards a split; a failure in another band restarts the
    // count at 1.
    if (bandIndex == m_nLastFailedBand) {
        ++m_nFailureCount;
    } else {
        m_nLastFailedBand = bandIndex;
        m_nFailureCount = 1;
    }
    if (m_nFailureCount < kTableSplitAfterFailures || bandIndex == kTableLeadingBand) return PDF_OK;
    m_nLastFailedBand = -2;
    m_nFailureCount = 0;
    if (columns.size() < 2) {
        // Alone in its band the column already has all the width a band
        // gets: splitting would only add empty bands.
        failed->m_bBreakAccepted = true;
        return PDF_OK;
    }
    try {
        // Five columns give 3, so three stay and two move; two columns give 1. Neither half is
        // ever empty.
        const size_t from = (columns.size() - 1) / 2 + 1;
        Band moved(columns.begin() + static_cast<std::ptrdiff_t>(from), columns.end());
        m_vBands.insert(m_vBands.begin() + bandIndex + 1, std::move(moved));
        // The insert may have moved the bands in memory and left `columns` dangling, so the band
        // is looked up again by index. The columns keep their old m_nBand, so running buildBands
        // again would undo the split.
        m_vBands[static_cast<size_t>(bandIndex)].resize(from);
    } catch (const std::bad_alloc&) {
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}
