// Tables: body rows and message rows.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_table.h"

namespace {
// Space a body text block takes around its lines.
constexpr double kRowPadding = 6;
// Must equal the gap insertText leaves between lines, or the measured row heights no longer match
// the drawn text.
constexpr double kLineGap = 2;

// Frees the shortened cell copies of a row, however it ends.
struct ShortenedCells {
    // Entries stay null for cells that were not shortened; free ignores those.
    std::vector<char*> texts;
    ~ShortenedCells() {
        for (char* text : texts) free(text);
    }
};
}  // namespace

// Reports the true line count unless shortening is on, and leaves it to renderRows to decide
// whether that fits. *shortened is written only on success with a cut, so it keeps the caller's
// null otherwise.
int PDFTable::measureCell(const char* text, PDFTableColumn* column, uint64_t allowed, uint64_t* lines,
                          char** shortened) {
    uint64_t breaks[kTableCellBreaks];
    // Goes in as the capacity of `breaks` and comes back as the number of line ends found, which
    // may be larger than the capacity.
    uint64_t found = kTableCellBreaks;
    const uint64_t room = ToWholePoints(column->m_dWidth - 2 * kTableCellInset);
    *lines = computeTextLines(text, kTableBodyFontSize, room, nullptr, breaks, &found);
    // The lower bound keeps one line to cut; the upper bound keeps the index allowed - 2 inside
    // the stored line ends.
    allowed = std::clamp<uint64_t>(allowed, 1, kTableCellBreaks);
    if (!m_bShortenToFit || *lines <= allowed) return PDF_OK;
    // The first allowed - 1 lines stay as they are; the next line is cut
    // with "..." to the cell's width, so the copy wraps to at most
    // `allowed` lines again.
    const uint64_t keep = allowed > 1 ? breaks[allowed - 2] : 0;
    // With `allowed` 3, `keep` is breaks[1], the byte offset where the third line begins: two
    // lines are copied as they are and the rest is cut to one.
    char* last = nullptr;
    int result = shortenString(text + keep, kPdfTruncationSuffix, kTableBodyFontSize, static_cast<double>(room), &last);
    if (result != PDF_OK) return result;
    const size_t lastLength = strlen(last);
    char* copy = static_cast<char*>(malloc(keep + lastLength + 1));
    if (!copy) {
        free(last);
        return PDF_NO_MEMORY;
    }
    memcpy(copy, text, keep);
    // The extra byte brings the terminator along.
    memcpy(copy + keep, last, lastLength + 1);
    free(last);
    *shortened = copy;
    *lines = allowed;
    return PDF_OK;
}

// Measures all cells before drawing, so a row answered with -206 has drawn nothing and left the
// cursor and the row counter alone; the caller can offer it again on the next page. `cell` runs
// through the leading columns and then the bands, the order in which the cells arrive.
int PDFTable::renderRows(const char* const* cells, uint64_t count) {
    const size_t columns = m_vColumns.size();
    std::vector<const char*> texts;
    std::vector<double> bandHeights;
    ShortenedCells shortened;
    try {
        // The report's builder hands over its visible columns only: a
        // missing cell is an empty text, never a read past the cells.
        texts.assign(columns, "");
        shortened.texts.assign(columns, nullptr);
        // Reserved inside the try so that the push_back calls further down, which have no handler,
        // need no allocation.
        bandHeights.reserve(m_vBands.size());
    } catch (const std::bad_alloc&) {
        return PDF_NO_MEMORY;
    }
    for (size_t i = 0; cells && i < columns && i < count; ++i)
        if (cells[i]) texts[i] = cells[i];

    // Set before getLineHeight, which reads the current font; after flushRows that is still the
    // header's.
    int result = setCurrentFont(m_pTableFont);
    if (result != PDF_OK) return result;
    const double lh7 = getLineHeight(kTableBodyFontSize);
    const double block = lh7 + kRowPadding;
    // `lines` is unsigned and must be at least 1, which is why the maxima below start at 1. With a
    // line height of 8, one line takes 14 points and three take 34.
    auto blockHeight = [&](uint64_t lines) { return block + static_cast<double>(lines - 1) * (lh7 + kLineGap); };
    const int64_t bands = static_cast<int64_t>(m_vBands.size());
    // The cursor's height above the pane's bottom is the room left. With 100 points, two bands and
    // a line height of 8, (100 - 12) / 10 gives a budget of 8 lines, which the bands share.
    const double lineRoom = (m_dCursor - kRowPadding * static_cast<double>(bands)) / (lh7 + kLineGap);
    const int64_t maxLines = m_dCursor > kRowPadding && lineRoom >= 1 ? static_cast<int64_t>(lineRoom) : 0;

    // Stands when there is not room for even one line, so that this case also reaches the
    // first-row test below.
    result = PDF_NO_ROOM;
    double rowHeight = 0;
    if (maxLines > 0) {
        size_t cell = 0;
        uint64_t leadingLines = 1;
        // A leading cell runs beside all bands, so it may use the whole budget and takes nothing
        // from theirs.
        for (PDFTableColumn* column : m_vLeading) {
            uint64_t n = 0;
            result = measureCell(texts[cell], column, static_cast<uint64_t>(maxLines), &n, &shortened.texts[cell]);
            if (result != PDF_OK) return result;
            leadingLines = std::max(leadingLines, n);
            ++cell;
        }
        rowHeight = m_vLeading.empty() ? 0 : blockHeight(leadingLines);
        // Used up by the bands from top to bottom. With 8 lines and two bands the first may keep 0
        // + 8 - 2 = 6; if it uses them all, the second gets 1 + 2 - 2 = 1.
        int64_t remaining = maxLines;
        double bandSum = 0;
        result = PDF_OK;
        for (int64_t d = 0; d < bands && result == PDF_OK; ++d) {
            // Reached when there are more bands than lines, which shortening cannot cure.
            if (remaining < 1) {
                result = PDF_NO_ROOM;
                break;
            }
            // The allowance leaves a line for each band from this one on,
            // and never less than one line for this one.
            const int64_t allowed = std::max<int64_t>(d + remaining - bands, 1);
            uint64_t v = 1;
            for (PDFTableColumn* column : m_vBands[static_cast<size_t>(d)]) {
                uint64_t n = 0;
                result = measureCell(texts[cell], column, static_cast<uint64_t>(allowed), &n, &shortened.texts[cell]);
                if (result != PDF_OK) return result;
                v = std::max(v, n);
                ++cell;
            }
            // Happens without shortening, when `v` is the full line count; a shortened band stays
            // within what remains.
            if (remaining < static_cast<int64_t>(v)) {
                result = PDF_NO_ROOM;
                break;
            }
            bandHeights.push_back(blockHeight(v));
            bandSum += bandHeights.back();
            remaining -= static_cast<int64_t>(v);
        }
        if (result == PDF_OK) {
            // With leading cells of 60 and bands of 14 and 24, `extra` is 11: the first band
            // becomes 25 and the last 60 - 25 = 35. Taking the rest keeps rounding out of the
            // row's bottom edge.
            if (rowHeight > bandSum) {
                // Bands share what the leading cells need beyond them; the
                // last takes exactly the rest.
                const double extra = (rowHeight - bandSum) / static_cast<double>(bands);
                double placed = 0;
                for (size_t b = 0; b + 1 < bandHeights.size(); ++b) placed += (bandHeights[b] += extra);
                bandHeights.back() = rowHeight - placed;
            } else {
                rowHeight = bandSum;
            }
            if (rowHeight > m_dCursor) result = PDF_NO_ROOM;
        }
    }
    // All three conditions count: without shortenToFit the answer stays -206, which lets the
    // caller retry with it set, and after a first row a fresh page may still help.
    if (result == PDF_NO_ROOM && m_bShortenToFit && m_nRowCounter == 1) {
        // Offered shortened on a fresh page and still too tall: another
        // page would not help.
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFTable::renderRows: The row does not fit an empty page of %.0f points.",
                m_dCursor);
        return PDF_OUT_OF_BOUNDS;
    }
    if (result != PDF_OK) return result;
    // The copies belong to `shortened`, which lives until drawRow has returned.
    for (size_t i = 0; i < columns; ++i)
        if (shortened.texts[i]) texts[i] = shortened.texts[i];
    return drawRow(texts, rowHeight, bandHeights);
}

// Draws what renderRows has already fitted, without checking the room again; bandHeights must add
// up to rowHeight. The tint comes first so that text and lines lie over it.
int PDFTable::drawRow(const std::vector<const char*>& texts, double rowHeight, const std::vector<double>& bandHeights) {
    const double tableWidth = static_cast<double>(getWidth());
    int result = pushState();
    if (result != PDF_OK) return result;
    // Taken before the cells are drawn, because drawCell moves the cursor.
    const double top = m_dCursor;
    const double bottom = top - rowHeight;
    // flushRows resets the counter to 1, so each page starts with a plain row.
    if (m_nRowCounter % 2 == 0) {
        result = setFillColor(0.949, 0.961, 0.976);
        if (result == PDF_OK) result = setFillStrokeOp(FS_FILL, nullptr);
        if (result == PDF_OK) result = insertRectangle(0, bottom, tableWidth, rowHeight - 1);
    }
    if (result == PDF_OK) result = setFillColor(0.2, 0.2, 0.2);
    if (result == PDF_OK) result = setStrokeColor(0.835, 0.804, 0.71);
    if (result == PDF_OK) result = setFillStrokeOp(FS_STROKE, nullptr);
    if (result == PDF_OK) result = setLineWidth(0.1);
    size_t cell = 0;
    double x = 0;
    for (size_t i = 0; i < m_vLeading.size() && result == PDF_OK; ++i, ++cell) {
        result = drawCell(texts[cell], m_vLeading[i], x, bottom, rowHeight);
        if (result == PDF_OK && i > 0) result = insertLine(x, bottom, x, top);
        x += m_vLeading[i]->m_dWidth;
    }
    const double xl = x;
    if (result == PDF_OK && !m_vLeading.empty()) result = insertLine(xl, bottom, xl, top);
    double bandTop = top;
    for (size_t b = 0; b < m_vBands.size() && result == PDF_OK; ++b) {
        // A local that hides the method of the same name, which is about header bands.
        const double bandBottom = bandTop - bandHeights[b];
        x = xl;
        for (size_t k = 0; k < m_vBands[b].size() && result == PDF_OK; ++k, ++cell) {
            PDFTableColumn* column = m_vBands[b][k];
            result = drawCell(texts[cell], column, x, bandBottom, bandHeights[b]);
            if (result == PDF_OK && k > 0) result = insertLine(x, bandBottom, x, bandTop);
            x += column->m_dWidth;
        }
        if (result == PDF_OK && b > 0) result = insertLine(xl, bandTop, tableWidth, bandTop);
        bandTop = bandBottom;
    }
    // Each row draws its sides and bottom only; its top edge is the bottom line of the header or
    // row above.
    if (result == PDF_OK) result = insertLine(0, bottom, 0, top);
    if (result == PDF_OK) result = insertLine(tableWidth, bottom, tableWidth, top);
    if (result == PDF_OK) result = insertLine(0, bottom, tableWidth, bottom);
    if (result == PDF_OK) result = setCursor(bottom);
    if (result != PDF_OK) {
        popState();
        return result;
    }
    ++m_nRowCounter;
    return popState();
}

// Wraps at the same width as measureCell, so the line count agrees with the height the row was
// given. The text is centred in that height: two lines of 8 in a cell of 34 form a block of 18,
// and the cursor goes to y + 18, the bottom of the first line.
int PDFTable::drawCell(const char* text, PDFTableColumn* column, double x, double y, double height) {
    const double lh7 = getLineHeight(kTableBodyFontSize);
    const uint64_t room = ToWholePoints(column->m_dWidth - 2 * kTableCellInset);
    int result = pushState();
    if (result != PDF_OK) return result;
    const uint64_t n = computeTextLines(text, kTableBodyFontSize, room, nullptr, nullptr, nullptr);
    const double block = n < 2 ? lh7 : (lh7 + kLineGap) * static_cast<double>(n - 1) + lh7;
    result = setCursor(y + (height - block) / 2 + block - lh7);
    // The column's 1 means right-aligned, which is 2 for insertText, where 1 centres.
    if (result == PDF_OK)
        result = insertText(text, kTableBodyFontSize, x + kTableCellInset, room, column->m_nAlignment == 1 ? 2 : 0);
    if (result != PDF_OK) {
        popState();
        return result;
    }
    return popState();
}

int PDFTable::insertMessageRow(const char* text) {
    int result = setCurrentFont(m_pTableFont);
    if (result == PDF_OK) result = pushState();
    if (result != PDF_OK) return result;
    const double tableWidth = static_cast<double>(getWidth());
    const uint64_t wrap = ToWholePoints(tableWidth - 2 * kTableCellInset);
    const double lh7 = getLineHeight(kTableBodyFontSize);
    const uint64_t n = computeTextLines(text, kTableBodyFontSize, wrap, nullptr, nullptr, nullptr);
    const double extent = (lh7 + kLineGap) * static_cast<double>(n) + kRowPadding;
    // Tested before anything is drawn; a message is not shortened, whatever shortenToFit says.
    if (m_dCursor < extent) {
        popState();
        return PDF_NO_ROOM;
    }
    // Worked out before setCursor changes m_dCursor, and kept for the tint and the final cursor.
    const double bottom = static_cast<double>(ToWholePoints(m_dCursor - extent));
    result = setCursor(m_dCursor - (lh7 + 5));
    if (result == PDF_OK && m_nRowCounter % 2 == 0) {
        result = setFillColor(0.949, 0.961, 0.976);
        if (result == PDF_OK) result = setFillStrokeOp(FS_FILL, nullptr);
        if (result == PDF_OK) result = insertRectangle(0, bottom, tableWidth, extent);
    }
    if (result == PDF_OK) result = setFillColor(0.2, 0.2, 0.2);
    if (result == PDF_OK) result = insertText(text, kTableBodyFontSize, kTableCellInset, wrap, 1);
    if (result == PDF_OK) result = setCursor(bottom);
    if (result != PDF_OK) {
        popState();
        return result;
    }
    // A message counts as a row: the striping goes on after it, and a body row that follows is no
    // longer the first of its page, so it gets -206 instead of -205.
    ++m_nRowCounter;
    return popState();
}
